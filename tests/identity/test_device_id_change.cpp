// The device ID change: input checks, the dated backup, the move across file
// systems, the new ID file written whole, the reboot, and the start after a
// change cut short, which falls back to the old ID.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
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

namespace {

// A small tmpfs on the sandbox's home for the life of the test, in a mount
// namespace of the process's own where it can have one (a process with
// threads cannot: then in place, and unmounted at the end), with the log
// folder bound to a real folder, so that the log takes records while the
// home is full.
class small_home {
 public:
  explicit small_home(const sandbox& box) : home_(box.home()), log_(box.home_path("log")) {
    if (unshare(CLONE_NEWNS) == 0) mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    if (mount("tmpfs", home_.c_str(), "tmpfs", 0, "size=256k,mode=0755") != 0) {
      why_ = std::string("mount tmpfs: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
    std::filesystem::create_directories(box.path("real_log"));
    std::filesystem::create_directories(log_);
    if (mount(box.path("real_log").c_str(), log_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      why_ = std::string("bind mount: ") + std::strerror(errno);
      return;
    }
    bound_ = true;
  }
  ~small_home() {
    if (bound_) umount2(log_.c_str(), MNT_DETACH);
    if (mounted_) umount2(home_.c_str(), MNT_DETACH);
  }
  bool ok() const { return bound_; }
  const std::string& why() const { return why_; }
  // A file as large as the home takes: nothing more can be written.
  void fill() const {
    FILE* f = std::fopen((home_ + "/filler").c_str(), "w");
    ASSERT_NE(f, nullptr);
    const std::string block(4096, 'f');
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
    }
    std::fclose(f);
    FILE* probe = std::fopen((home_ + "/probe").c_str(), "w");
    ASSERT_NE(probe, nullptr);
    const bool full = std::fputs("x", probe) < 0 || std::fflush(probe) != 0;
    std::fclose(probe);
    std::remove((home_ + "/probe").c_str());
    ASSERT_TRUE(full) << "the home is not full";
  }
  void free_up() const { std::remove((home_ + "/filler").c_str()); }

 private:
  std::string home_, log_, why_;
  bool mounted_ = false, bound_ = false;
};

// The log's messages that hold one of the texts, in the order logged.
std::vector<std::string> logged_of(const sandbox& box, const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const auto& line : cartest::read_lines(box.home_path("log/log.log")))
    for (const auto& t : texts)
      if (line.find(t) != std::string::npos) out.push_back(t);
  return out;
}

}  // namespace

// A change on a full file system: the new ID cannot be written. The ID file
// stays as it was (no moment without it, nothing half done), and once there
// is room again the same change goes through whole, its lines in their order.
TEST(DeviceIdChange, AFullFileSystemLeavesTheIdFileAndALaterChangeWorks) {
  sandbox box;
  small_home fs(box);
  if (!fs.ok()) GTEST_SKIP() << "no small file system to fill here (" << fs.why() << ")";
  ASSERT_EQ(mylog_init(), 0);
  const std::string id_file = box.home_path("Deviceld.txt");
  const std::string backup = box.home_path(std::string("deviceback/Deviceld.txt.") + c_date);
  sandbox::write_file(id_file, c_old_id);
  box.clear_calls();
  fs.fill();

  EXPECT_EQ(device_changename_back(c_date, "12010100000002"), -1);
  EXPECT_EQ(sandbox::read_file(id_file), c_old_id);
  EXPECT_FALSE(sandbox::exists(id_file + ".tmp"));
  EXPECT_FALSE(sandbox::exists(backup));
  EXPECT_TRUE(box.calls().empty()) << "no reboot";
  EXPECT_EQ(logged_of(box, {"无法写入文件: " + id_file, "设备文件备份失败"}),
            std::vector<std::string>{"无法写入文件: " + id_file});
  EXPECT_STREQ(device_inspect(), c_old_id) << "the next start has the old ID";

  fs.free_up();
  ASSERT_EQ(truncate(box.home_path("log/log.log").c_str(), 0), 0);
  EXPECT_EQ(device_changename_back(c_date, "12010100000002"), 0);
  EXPECT_EQ(sandbox::read_file(id_file), "12010100000002");
  EXPECT_EQ(sandbox::read_file(backup), c_old_id);
  EXPECT_FALSE(sandbox::exists(id_file + ".tmp"));
  EXPECT_EQ(box.calls("sudo"), (std::vector<argv_t>{{"sudo", "reboot"}}));
  const std::vector<std::string> steps = {"设备文件存在，准备备份", "新文件名: Deviceld.txt." + std::string(c_date),
                                          "尝试移动文件: " + id_file + " -> " + backup, "文件已移动至 " + backup,
                                          "成功写入设备ID到 " + id_file};
  EXPECT_EQ(logged_of(box, steps), steps);
  my_log_close();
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
  // A tmpfs of this process's own mount namespace on the backup folder (a
  // link to another file system is no longer followed).
  const std::string other = b.box.home_path("deviceback");
  std::filesystem::create_directories(other);
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", other.c_str(), "tmpfs", 0, "mode=0755") != 0) {
    GTEST_SKIP() << "no mount namespace here (needs root): " << std::strerror(errno);
  }
  sandbox::write_file(b.id_file(), c_old_id);
  EXPECT_EQ(device_changename_back(c_date, "12010100000002"), 0);
  EXPECT_EQ(sandbox::read_file(other + "/Deviceld.txt." + c_date), c_old_id);
  EXPECT_EQ(sandbox::read_file(b.id_file()), "12010100000002");
  EXPECT_TRUE(b.logged("rename()失败: "));
  EXPECT_TRUE(b.logged("跨文件系统移动成功: " + b.backup()));
  EXPECT_TRUE(b.rebooted());
  umount2(other.c_str(), MNT_DETACH);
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

// Links in the places the change writes (a leftover temporary file, a backup
// of the same date, the backup folder): none is written through; where the
// folder itself is a link the change is refused, the ID as it was.
TEST(DeviceIdChange, PlantedLinksAreNeverWrittenThrough) {
  struct row {
    const char* name;  // in the home
    bool folder;       // the link points at a folder
    int rc;
  };
  const row rows[] = {
      {"Deviceld.txt.tmp", false, 0},
      {"deviceback/Deviceld.txt.202403010905", false, 0},
      {"deviceback", true, -1},
  };
  for (const row& r : rows) {
    id_box b;
    const std::string victim = b.box.path("victim");
    if (r.folder) {
      std::filesystem::create_directories(victim);
    } else {
      sandbox::write_file(victim, "keep");
      std::filesystem::create_directories(b.box.home_path("deviceback"));
    }
    ASSERT_EQ(symlink(victim.c_str(), b.box.home_path(r.name).c_str()), 0) << r.name;
    sandbox::write_file(b.id_file(), c_old_id);
    EXPECT_EQ(device_changename_back(c_date, "12010100000002"), r.rc) << r.name;
    EXPECT_EQ(sandbox::read_file(b.id_file()), r.rc == 0 ? "12010100000002" : c_old_id) << r.name;
    if (r.folder) {
      EXPECT_TRUE(std::filesystem::is_empty(victim)) << r.name;
    } else {
      EXPECT_EQ(sandbox::read_file(victim), "keep") << r.name;
      EXPECT_EQ(sandbox::read_file(b.backup()), c_old_id) << r.name;
    }
  }
}
