// The device ID change: input checks, the dated backup, the move across file
// systems, the new ID file written whole, the reboot, and the start after a
// change cut short, which falls back to the old ID.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "identity/device_fileopen.h"
#include "identity/device_id_change.h"
#include "modules/logger/mylog.h"
#include "tests/support/controller.h"
#include "tests/support/sandbox.h"

using namespace std::chrono_literals;
using cartest::sandbox;
using argv_t = std::vector<std::string>;

namespace {

constexpr char c_old_id[] = "12020300000001\n";
constexpr char c_date[] = "202403010905";

struct id_box {
  sandbox box;
  id_box() {
    EXPECT_EQ(mylog_init(), 0);
    box.clear_calls();
  }
  ~id_box() { my_log_close(); }
  std::string id_file() const { return box.home_path("Deviceld.txt"); }
  std::string backup(const std::string& date = c_date) const {
    return box.home_path("deviceback/Deviceld.txt." + date);
  }
  bool logged(const std::string& text) const {
    return sandbox::read_file(box.home_path("log/log.log")).find(text) != std::string::npos;
  }
  bool rebooted() const { return box.calls("sudo") == std::vector<argv_t>{{"sudo", "reboot"}}; }
};

}  // namespace

TEST(DeviceIdChange, OldIdKeptAsDatedBackupNewIdWrittenWholeThenReboot) {
  id_box b;
  sandbox::write_file(b.id_file(), c_old_id);
  EXPECT_EQ(device_changename_back(c_date, "12010100000002"), 0);
  EXPECT_EQ(sandbox::read_file(b.backup()), c_old_id);
  EXPECT_EQ(sandbox::read_file(b.id_file()), "12010100000002");
  EXPECT_FALSE(sandbox::exists(b.id_file() + ".tmp"));
  EXPECT_TRUE(b.rebooted());
  EXPECT_TRUE(b.logged("设备文件存在，准备备份"));
  EXPECT_TRUE(b.logged("新文件名: Deviceld.txt.202403010905"));
  EXPECT_TRUE(b.logged("文件已移动至 " + b.backup()));
  EXPECT_TRUE(b.logged("成功写入设备ID到 " + b.id_file()));

  // The same date again replaces that backup; the newest backup is the ID
  // the board had before this change.
  b.box.clear_calls();
  EXPECT_EQ(device_changename_back(c_date, "7"), 0);
  EXPECT_EQ(sandbox::read_file(b.backup()), "12010100000002");
  EXPECT_EQ(sandbox::read_file(b.id_file()), "7");
}

TEST(DeviceIdChange, RefusedInputsTouchNoFile) {
  struct row {
    const char* date;
    const char* id;
  };
  const std::vector<row> rows = {
      {"../x", "12010100000002"},          {"2024/03/01", "12010100000002"}, {"2024..030109", "12010100000002"},
      {"20240301090", "12010100000002"},   {"2024030109051", "12010100000002"}, {"20240301090a", "12010100000002"},
      {"", "12010100000002"},              {nullptr, "12010100000002"},     {c_date, "123456789012345"},
      {c_date, "1201a100000002"},          {c_date, "1201 100000002"},      {c_date, "../../x"},
      {c_date, ""},                        {c_date, nullptr},
  };
  id_box b;
  for (const row& r : rows) {
    b.box.clear_calls();
    ASSERT_EQ(truncate(b.box.home_path("log/log.log").c_str(), 0), 0);
    sandbox::write_file(b.id_file(), c_old_id);
    const std::string what = std::string(r.date ? r.date : "(null)") + " / " + (r.id ? r.id : "(null)");
    EXPECT_EQ(device_changename_back(r.date, r.id), -1) << what;
    EXPECT_EQ(sandbox::read_file(b.id_file()), c_old_id) << what;
    EXPECT_FALSE(sandbox::exists(b.box.home_path("deviceback"))) << what;
    EXPECT_TRUE(b.box.calls().empty()) << what;
    EXPECT_TRUE(b.logged("设备ID修改被拒绝")) << what;
  }
}

TEST(DeviceIdChange, NoIdFileChangesNothing) {
  id_box b;
  EXPECT_EQ(device_changename_back(c_date, "12010100000002"), 0);
  EXPECT_TRUE(b.logged("设备文件不存在: " + b.id_file()));
  EXPECT_FALSE(sandbox::exists(b.id_file()));
  EXPECT_FALSE(sandbox::exists(b.box.home_path("deviceback")));
  EXPECT_TRUE(b.box.calls().empty());
}

TEST(DeviceIdChange, BackupOnAnotherFileSystemIsCopiedAndFlushedThenDeleted) {
  id_box b;
  // /dev/shm is a tmpfs; the sandbox lives on another file system.
  char tmpl[] = "/dev/shm/car_test_backup.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string other = tmpl;
  ASSERT_EQ(symlink(other.c_str(), b.box.home_path("deviceback").c_str()), 0);
  sandbox::write_file(b.id_file(), c_old_id);
  EXPECT_EQ(device_changename_back(c_date, "12010100000002"), 0);
  EXPECT_EQ(sandbox::read_file(other + "/Deviceld.txt." + c_date), c_old_id);
  EXPECT_EQ(sandbox::read_file(b.id_file()), "12010100000002");
  EXPECT_TRUE(b.logged("rename()失败: "));
  EXPECT_TRUE(b.logged("跨文件系统移动成功: " + b.backup()));
  EXPECT_TRUE(b.rebooted());
  std::filesystem::remove_all(other);
}

TEST(DeviceIdChange, BackupThatCannotBeMadeStopsTheChange) {
  {
    // A file stands where the backup directory belongs: the move fails.
    id_box b;
    sandbox::write_file(b.id_file(), c_old_id);
    sandbox::write_file(b.box.home_path("deviceback"), "x");
    EXPECT_EQ(device_changename_back(c_date, "12010100000002"), -1);
    EXPECT_EQ(sandbox::read_file(b.id_file()), c_old_id);
    EXPECT_TRUE(b.logged("设备文件备份失败"));
    EXPECT_TRUE(b.box.calls().empty());
  }
}

TEST(DeviceIdChange, NewIdThatCannotBeWrittenMeansNoReboot) {
  {
    id_box b;
    EXPECT_EQ(write_device_id(b.box.path("missing/Deviceld.txt").c_str(), "1"), -1);
    EXPECT_TRUE(b.logged("无法写入文件: " + b.box.path("missing/Deviceld.txt")));
    EXPECT_TRUE(b.box.calls().empty());
  }
}

TEST(DeviceIdChange, CopyFailsOnAReadError) {
  {
    // A read error is not the end of the file: the copy fails rather than
    // leave a short backup behind while the source is deleted.
    id_box b;
    std::filesystem::create_directories(b.box.path("a_directory"));
    EXPECT_EQ(copy_file(b.box.path("a_directory").c_str(), b.box.path("copy").c_str()), -1);
    EXPECT_FALSE(sandbox::exists(b.box.path("copy"))) << "no empty copy left to pass for a backup";
    EXPECT_EQ(copy_file(b.box.path("none").c_str(), b.box.path("copy").c_str()), -1);
    EXPECT_TRUE(b.logged("无法打开源文件: " + b.box.path("none")));
  }
}

TEST(DeviceIdChange, DirectoryCreation) {
  id_box b;
  const std::string deep = b.box.path("a/b/c");
  EXPECT_EQ(create_directory_if_not_exists(deep.c_str()), 0);
  struct stat st{};
  ASSERT_EQ(stat(deep.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_TRUE(b.logged("已创建目录: " + b.box.path("a")));
  EXPECT_EQ(create_directory_if_not_exists(deep.c_str()), 0);
  const std::string too_long = "/" + std::string(1023, 'x');
  EXPECT_EQ(create_directory_if_not_exists(too_long.c_str()), -1);
  EXPECT_TRUE(b.logged("路径过长: "));
}

// A change cut short after the move and before the new ID is in place (a
// half-written temporary file included) leaves no ID file: the start takes
// the newest backup, the old ID.
TEST(DeviceIdChange, CutShortAfterTheMoveStartsWithTheOldId) {
  id_box b;
  sandbox::write_file(b.id_file(), c_old_id);
  ASSERT_EQ(create_directory_if_not_exists(b.box.home_path("deviceback").c_str()), 0);
  ASSERT_EQ(rename_and_move_file(b.id_file().c_str(), "Deviceld.txt.202403010905",
                                 b.box.home_path("deviceback").c_str()),
            0);
  sandbox::write_file(b.id_file() + ".tmp", "1201");
  EXPECT_STREQ(device_inspect(), c_old_id);
}

TEST(DeviceIdChangeE2E, ControllerStartedAfterACutShortChangeUsesTheOldId) {
  sandbox box;
  sandbox::write_file(box.home_path("deviceback/Deviceld.txt.202001010000"), "12010100000005\n");
  sandbox::write_file(box.home_path("deviceback/Deviceld.txt.202403010905"), c_old_id);
  sandbox::write_file(box.home_path("Deviceld.txt.tmp"), "1201");
  cartest::controller car(box);
  car.start();
  EXPECT_TRUE(car.wait_log("1:app2dev/12020300000001,2:dev2app/12020300000001,3:12020300000001", 20s))
      << car.stdout_text();
  car.kill_now();
}
