// Reading the device ID, its backups and the version file from a sandboxed
// home: the fallback matrix, waiting for a missing ID, backup selection and
// the line limits.
#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <future>
#include <string>
#include <vector>

#include "identity/device_fileopen.h"
#include "modules/logger/mylog.h"
#include "tests/logger/log_record.h"
#include "tests/support/sandbox.h"

using namespace std::chrono_literals;
using cartest::read_lines;
using cartest::sandbox;

namespace {

// A sandbox with logging up in it.
struct home {
  // Built before the constructor's body and destroyed after the destructor's, so the log is opened
  // and closed while the sandbox still stands.
  sandbox box;
  // EXPECT and not ASSERT, because ASSERT returns from the function, which a constructor does not
  // allow.
  home() { EXPECT_EQ(mylog_init(), 0); }
  ~home() { my_log_close(); }
  std::string id_file() const { return box.home_path("Deviceld.txt"); }
  void backup(const std::string& name, const std::string& content) const {
    sandbox::write_file(box.home_path("deviceback/" + name), content);
  }
  // "[LEVEL] message" of every record so far.
  std::vector<std::string> log() const { return cartest::log_messages(box.home_path("log/log.log")); }
  // Compares whole records, level included, and reads the log file anew on each call, so it can be
  // polled while another thread is logging.
  int count(const std::string& message) const {
    int n = 0;
    for (const auto& l : log()) n += l == message;
    return n;
  }
};

// Building a std::string from a null pointer is undefined, so null gets a text of its own, which
// also keeps it apart from an empty line.
std::string text(const char* p) { return p == nullptr ? "<nothing>" : p; }

// tm counts years from 1900 and months from 0, so 2024 and 3 become 124 and 2. mktime reads the
// fields as local time, so the expected values follow the zone of the machine running the tests.
time_t local_minute(int y, int mo, int d, int h, int mi) {
  tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_isdst = 0;
  return mktime(&t);
}

}  // namespace

TEST(DeviceId, IdFileWinsAndBackupFillsInForAMissingOrEmptyOne) {
  struct row {
    const char* what;
    const char* id_file;  // nullptr: no file
    bool with_backup;
    const char* want;
    // Pins a side effect: a backup is read once even when the ID file wins, and an empty ID file
    // costs a second read.
    int backup_reads;  // how often the backup's line was read
  };
  const std::vector<row> rows = {
      {"content and backup", "12020300000001\n", true, "12020300000001\n", 1},
      {"content, no backup", "12010100000001", false, "12010100000001", 0},
      {"missing, backup", nullptr, true, "12030100000009", 1},
      {"empty, backup", "", true, "12030100000009", 2},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // A new home for each row, so the log counts below start from zero.
    home h;
    if (r.id_file != nullptr) sandbox::write_file(h.id_file(), r.id_file);
    if (r.with_backup) h.backup("Deviceld.txt.202403010905", "12030100000009");
    ASSERT_EQ(device_id_file_init(), 0);
    EXPECT_EQ(text(device_id_function()), r.want);
    EXPECT_EQ(h.count("[DEBUG] 读取到备份文件内容: 12030100000009"), r.backup_reads);
    // Nothing waited.
    EXPECT_EQ(h.count("[DEBUG] 文件 " + h.id_file() + " 打开失败，等待中..."), 0);
    EXPECT_EQ(h.count("[DEBUG] 文件为空，等待中..."), 0);
  }
}

TEST(DeviceId, WithoutFileAndBackupStartUpWaitsUntilTheFileAppears) {
  struct row {
    const char* what;
    bool empty_file_first;
    std::string waiting_message;
  };
  // Both rows share this home and its log, but each waits for a message of its own, so the first
  // row's waiting records do not count towards the second.
  home h;
  const std::vector<row> rows = {
      {"missing", false, "[DEBUG] 文件 " + h.id_file() + " 打开失败，等待中..."},
      {"empty", true, "[DEBUG] 文件为空，等待中..."},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    std::remove(h.id_file().c_str());
    if (r.empty_file_first) sandbox::write_file(h.id_file(), "");
    const auto started = std::chrono::steady_clock::now();
    // launch::async forces a thread; a deferred call would not start before get(), and no attempt
    // would ever be logged. text() copies the result inside that thread.
    auto reading = std::async(std::launch::async, [] { return text(device_inspect()); });
    // One attempt per (scaled) second: 10 ms here. A few attempts, no spinning.
    ASSERT_TRUE(cartest::wait_until([&] { return h.count(r.waiting_message) >= 3; }, 10s));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(reading.wait_for(0s), std::future_status::timeout) << "it must still wait";
    // Counted before the elapsed time is taken, so a slow machine can only loosen the bound: 230
    // ms, for example, allows 230 / 10 + 2 = 25 attempts.
    const int attempts = h.count(r.waiting_message);
    const auto waited_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    EXPECT_LE(attempts, waited_ms / 10 + 2) << "about 20 expected in 200 ms; one per pause at most";
    sandbox::write_file(h.id_file(), "12010200000007\n");
    ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(reading.get(), "12010200000007\n");
  }
}

TEST(DeviceId, FirstLineOnlyAndAtMost29Characters) {
  struct row {
    std::string file;
    std::string want;
  };
  // A file starting with a line feed yields just "\n": such a line counts as content, so the call
  // returns it and does not wait as it does for an empty file.
  const std::vector<row> rows = {
      {"12020300000001\n", "12020300000001\n"},  // the line feed stays here
      {std::string(40, '7'), std::string(29, '7')},
      {"12020300000001\nsecond line\n", "12020300000001\n"},
      {"\n12020300000001", "\n"},
  };
  for (const auto& r : rows) {
    home h;
    sandbox::write_file(h.id_file(), r.file);
    EXPECT_EQ(text(device_inspect()), r.want);
  }
  home h;
  // Backups have a longer limit than the ID file: 39 of these 50 characters come back, against 29
  // there.
  h.backup("Deviceld.txt.202403010905", std::string(50, 'b') + "\n");
  EXPECT_EQ(text(read_device_back_fail()), std::string(39, 'b'));
}

TEST(Backups, TimestampIsTheMinuteAfterTheLastPoint) {
  struct row {
    const char* name;
    // 0 stands for a name without a usable stamp.
    time_t want;
  };
  const time_t march = local_minute(2024, 3, 1, 9, 5);
  // The stamp is year, month, day, hour and minute, twelve digits in all. Text after them is
  // ignored, while "2024030109" stops at the hour and gives 0.
  const std::vector<row> rows = {
      {"Deviceld.txt.202403010905", march},
      {"a.b.c.202403010905", march},
      {"Deviceld.txt.202403010905trailing", march},
      {"Deviceld.txt.2024030109059999999999999", march},  // only 19 characters are looked at
      {"Deviceld.txt.203512312359", local_minute(2035, 12, 31, 23, 59)},
      {"Deviceld.txt", 0},
      {"noextension", 0},
      {"Deviceld.txt.", 0},
      {"Deviceld.txt.2024030109", 0},  // no minute
      {"Deviceld.txt.abcdefghijkl", 0},
      {"Deviceld.txt.000001010000", 0},  // before 1970: never a timestamp
  };
  for (const auto& r : rows) EXPECT_EQ(extract_timestamp(r.name), r.want) << r.name;
}

TEST(Backups, NewestRegularFileWins) {
  struct file {
    std::string name;
    std::string content;  // "/" : a directory instead of a file
  };
  struct row {
    const char* what;
    std::vector<file> files;
    std::string want;  // "<nothing>" when no backup
    // Tells apart two failures that both return null: no name with a usable stamp, or a chosen
    // file that gives no line. Each has its own log message.
    bool none_found = false;  // no file qualified at all (rather than an unreadable one)
  };
  const std::vector<row> rows = {
      {"several dated",
       {{"Deviceld.txt.202401010000", "A"}, {"Deviceld.txt.202403010905", "B"}, {"Deviceld.txt.202312312359", "C"}},
       "B"},
      {"undated never win", {{"Deviceld.txt", "U"}, {"notes", "N"}, {"x.txt", "T"}}, "<nothing>", true},
      {"dated beside undated", {{"zz", "U"}, {"Deviceld.txt.201001010000", "D"}, {"Deviceld.txt", "V"}}, "D"},
      {"trailing text after the minute", {{"Deviceld.txt.202403010904", "E"}, {"Deviceld.txt.202403010905old", "F"}}, "F"},
      {"a newer directory is no backup", {{"Deviceld.txt.209912312359", "/"}, {"Deviceld.txt.202001010000", "G"}}, "G"},
      {"stamps before 1970 never win", {{"Deviceld.txt.000001010000", "H"}}, "<nothing>", true},
      {"empty backup yields nothing", {{"Deviceld.txt.202403010905", ""}}, "<nothing>"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    home h;
    // mkdir makes one level only, and the row with a directory in it creates that directory before
    // any file is written, so deviceback has to exist first.
    mkdir(h.box.home_path("deviceback").c_str(), 0755);
    for (const auto& f : r.files) {
      if (f.content == "/") {
        mkdir(h.box.home_path("deviceback/" + f.name).c_str(), 0755);
      } else {
        h.backup(f.name, f.content);
      }
    }
    EXPECT_EQ(text(read_device_back_fail()), r.want);
    EXPECT_EQ(h.count("[WARN] 未找到任何备份文件"), r.none_found ? 1 : 0);
    // With the check above: "B" expects neither message, the undated row only the warning, and the
    // empty backup only this one, since its name qualifies but its content does not.
    EXPECT_EQ(h.count("[DEBUG] 读取备份文件失败"), r.want == "<nothing>" && !r.none_found ? 1 : 0);
  }
}

TEST(Backups, EqualStampsGoToTheFirstInDirectoryOrderAndAMissingDirectoryIsReported) {
  home h;
  h.backup("one.202403010905", "first");
  h.backup("two.202403010905", "second");
  std::string first;
  DIR* dir = opendir(h.box.home_path("deviceback").c_str());
  ASSERT_NE(dir, nullptr);
  // Directory order is up to the file system, neither alphabetical nor by creation, so the
  // expected winner is found by scanning the folder here. This relies on an unchanged folder
  // listing in the same order again.
  while (dirent* e = readdir(dir)) {
    const std::string n = e->d_name;
    if (n == "one.202403010905" || n == "two.202403010905") {
      first = n;
      break;
    }
  }
  closedir(dir);
  EXPECT_EQ(text(find_latest_file(h.box.home_path("deviceback").c_str())), first);
  char* path = device_changename_back_fail();
  EXPECT_EQ(text(path), h.box.home_path("deviceback/" + first));
  // The path is the caller's to release, and with free, not delete.
  std::free(path);

  // Comes up while h is still alive; the calls and their log records must now go to this sandbox,
  // which has no deviceback folder. That case logs both the error and the warning that no backup
  // was found.
  home empty;
  EXPECT_EQ(read_device_back_fail(), nullptr);
  EXPECT_EQ(empty.count("[ERROR] 无法打开目录: " + empty.box.home_path("deviceback")), 1);
  EXPECT_EQ(empty.count("[WARN] 未找到任何备份文件"), 1);
}

TEST(VersionFile, FirstLineOnEveryCallOrNothing) {
  home h;
  const std::string path = h.box.home_path("version.conf");
  EXPECT_EQ(program_version(), nullptr);
  EXPECT_EQ(h.count("[DEBUG] 版本文件无"), 1);
  sandbox::write_file(path, "");
  // Despite the "waiting" in the logged message, an empty version file returns null at once,
  // unlike an empty ID file, which holds up device_inspect.
  EXPECT_EQ(program_version(), nullptr);
  EXPECT_EQ(h.count("[DEBUG] 文件为空，等待中..."), 1);
  sandbox::write_file(path, "V1.0.3\nignored\n");
  EXPECT_EQ(text(program_version()), "V1.0.3\n");
  // The text comes back without a line feed because the file has none; nothing is added or
  // stripped.
  sandbox::write_file(path, "V1.0.4");  // replaced while running: seen at the next read
  EXPECT_EQ(text(program_version()), "V1.0.4");
  sandbox::write_file(path, std::string(35, 'v'));
  EXPECT_EQ(text(program_version()), std::string(29, 'v'));
}
