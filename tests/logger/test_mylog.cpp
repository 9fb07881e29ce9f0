// The logging facade and its housekeeping against a sandboxed home: the
// configuration file (written anew when unusable, kept when valid), the record
// format across threads, set-up failures, the folder's bound under the
// default rotation, and the oversized-log check with its reboot.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/settings.h"
#include "modules/logger/mylog.h"
#include "tests/logger/log_record.h"
#include "tests/support/sandbox.h"

using cartest::read_lines;
using cartest::sandbox;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

// A long long, so that products such as 100 * c_mib (104,857,600) are formed in 64 bits, like the
// sizes they are compared with.
constexpr long long c_mib = 1048576;

// The configuration text, as it must stand for a home whose log file is path.
std::string expected_config(const std::string& log_path) {
  // Written out here instead of being built from log_config_text(), so that the comparison has a
  // text of its own to hold against. Spaces and the Chinese comments count too: callers compare
  // byte for byte, and only the log path varies.
  return "[global]\n"
         "strict init = true\n"
         "buffer min = 1024\n"
         "buffer max = 2MB\n"
         "default format = \"%d(%Y-%m-%d %H:%M:%S.%ms) %-6V (%c:%F:%L) - %m%n\"\n"
         "file perms = 600              # 设置文件权限\n"
         "\n"
         "[formats]\n"
         "millisecond = \"%d(%Y-%m-%d %H:%M:%S.%ms) [%V] %m%n\"\n"
         "\n"
         "[rules]\n"
         "# 日志文件路径，30天轮询，自动创建目录\n"
         "my_log.*    \"" +
         log_path + "\", 30D; millisecond\n";
}

// The messages of the log, each checked against the record format.
std::vector<std::string> messages(const sandbox& box) {
  // A line that is no whole record fails the test but is still returned as it stands, so positions
  // and counts in the result keep matching the lines of the file.
  std::vector<std::string> out;
  for (const auto& line : read_lines(box.home_path("log/log.log"))) {
    const std::string m = cartest::record_message(line);
    EXPECT_FALSE(m.empty()) << "not a whole record: " << line;
    out.push_back(m.empty() ? line : m);
  }
  return out;
}

// argv must not be empty: its first element picks the program whose recorded calls are searched. A
// call counts only when all its arguments match, so "sudo reboot" with one more argument would
// not.
bool called(const sandbox& box, const std::vector<std::string>& argv) {
  for (const auto& c : box.calls(argv[0]))
    if (c == argv) return true;
  return false;
}

}  // namespace

// Byte for byte for the default home (380 bytes with the home of older
// packages, /home/orangepi/car/master).
TEST(LogConfig, DefaultHomeGivesTheFixed374Bytes) {
  sandbox box;
  const std::string home = std::getenv("CAR_HOME");
  unsetenv("CAR_HOME");
  car_settings_reload();
  const std::string text = log_config_text();
  setenv("CAR_HOME", home.c_str(), 1);
  car_settings_reload();

  EXPECT_EQ(text.size(), 374u);
  EXPECT_EQ(text, expected_config("/var/lib/car-master/log/log.log"));
  EXPECT_EQ(std::string(log_config_text()), expected_config(box.home_path("log/log.log")));
}

TEST(LogConfig, CreatedByteExactWhenMissingAndLeftAloneWhenPresent) {
  sandbox box;
  const std::string conf = box.home_path("zlog.conf");
  CaptureStdout();
  EXPECT_EQ(logconf_create(), 0);
  EXPECT_NE(GetCapturedStdout().find("zlog.conf has been created."), std::string::npos);
  EXPECT_EQ(sandbox::read_file(conf), expected_config(box.home_path("log/log.log")));
  EXPECT_EQ(cartest::file_mode(conf), 0644);
  EXPECT_TRUE(box.calls().empty());  // no shell, no sudo
  // The name of the temporary file the text goes through; it must be gone once the configuration
  // is in place.
  EXPECT_FALSE(sandbox::exists(conf + ".tmp"));

  // A second start uses whatever valid text the file holds (an operator's
  // edit, as root).
  const std::string other = "[rules]\nmy_log.*    \"" + box.home_path("log/log.log") + "\"\n";
  sandbox::write_file(conf, other);
  // 0640 gives write permission to the owner alone, so the file stays acceptable; 0664 and 0666
  // are among the modes that get it rewritten in the next test.
  ASSERT_EQ(chmod(conf.c_str(), 0640), 0);
  box.clear_calls();
  CaptureStdout();
  EXPECT_EQ(logconf_create(), 0);
  EXPECT_NE(GetCapturedStdout().find("zlog.conf already exists."), std::string::npos);
  EXPECT_EQ(sandbox::read_file(conf), other);
  EXPECT_TRUE(box.calls("sudo").empty());
  // Keeping the text is not enough: the logger must also come up with it and follow its rule,
  // which names no format.
  EXPECT_EQ(mylog_init(), 0);
  my_zlog_info("kept");
  my_log_close();
  EXPECT_NE(sandbox::read_file(box.home_path("log/log.log")).find("kept"), std::string::npos);
}

// Each row puts one kind of unusable file in place. Where a row has a complete rule, it points at
// the victim file, so a logger that loaded the old text would write its records there and the
// check on the victim's content would fail.
TEST(LogConfig, UnusableFilesAreWrittenAnew) {
  struct row {
    const char* what;
    // Puts the file in place; victim is a file its rule must not reach.
    std::function<void(const std::string& conf, const std::string& victim)> prepare;
  };
  // Declared before the table and outside the loop because the rows' lambdas hold it by reference
  // and run later.
  const auto rule_at = [](const std::string& path) { return "[rules]\nmy_log.*    \"" + path + "\"\n"; };
  const std::vector<row> rows = {
      {"empty (the disk was full at the first start)", [](const std::string& conf, const std::string&) {
         sandbox::write_file(conf, "");
       }},
      {"cut short", [](const std::string& conf, const std::string&) {
         sandbox::write_file(conf, "[global]\nstrict init = true\nbuffer mi");
       }},
      {"no rule for our category", [](const std::string& conf, const std::string& victim) {
         sandbox::write_file(conf, "[rules]\nother.*    \"" + victim + "\"\n");
       }},
      {"writable by others", [&](const std::string& conf, const std::string& victim) {
         sandbox::write_file(conf, rule_at(victim));
         chmod(conf.c_str(), 0666);
       }},
      {"writable by the group", [&](const std::string& conf, const std::string& victim) {
         sandbox::write_file(conf, rule_at(victim));
         chmod(conf.c_str(), 0664);
       }},
      {"owned by another user", [&](const std::string& conf, const std::string& victim) {
         sandbox::write_file(conf, rule_at(victim));
         // Mode 0644 would be acceptable, which leaves the owner as the only objection. Giving the
         // file to uid 1000 takes root privilege.
         chmod(conf.c_str(), 0644);
         ASSERT_EQ(chown(conf.c_str(), 1000, 1000), 0);
       }},
      {"a link to a valid file", [&](const std::string& conf, const std::string& victim) {
         // The target is a regular file with a complete rule, so the link itself is what makes
         // this row unusable.
         sandbox::write_file(conf + ".target", rule_at(victim));
         std::filesystem::create_symlink(conf + ".target", conf);
       }},
      {"a FIFO", [](const std::string& conf, const std::string&) { ASSERT_EQ(mkfifo(conf.c_str(), 0600), 0); }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    sandbox box;
    const std::string conf = box.home_path("zlog.conf");
    const std::string victim = box.path("authorized_keys");
    sandbox::write_file(victim, "ssh-ed25519 AAAA root@host\n");
    r.prepare(conf, victim);
    CaptureStdout();
    ASSERT_EQ(logconf_create(), 0);
    const std::string out = GetCapturedStdout();
    EXPECT_NE(out.find("zlog.conf is empty, invalid or open to other users; writing it anew.\n"
                       "zlog.conf has been created.\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(sandbox::read_file(conf), expected_config(box.home_path("log/log.log")));
    struct stat st{};
    // lstat, not stat: with the link row, stat would follow a link left in place and report the
    // target as a regular file.
    ASSERT_EQ(lstat(conf.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_uid, geteuid());

    // Second half of the check: the logger starts from the rewritten file, and its record must
    // reach the sandbox's log while the victim keeps its one line.
    ASSERT_EQ(mylog_init(), 0);
    my_zlog_info("after the rewrite");
    my_log_close();
    EXPECT_EQ(sandbox::read_file(victim), "ssh-ed25519 AAAA root@host\n");
    const auto got = messages(box);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), "[INFO] after the rewrite");
  }
}

TEST(LogConfig, AFailedWriteLeavesTheOldFileAndNoPartOfTheNewOne) {
  sandbox box;
  const std::string conf = box.home_path("zlog.conf");
  sandbox::write_file(conf, "");  // what a full disk left at the first start
  // Files may not grow past 100 bytes: the next write fails as on a full
  // disk (EFBIG instead of ENOSPC), with the signal ignored.
  struct rlimit old_limit{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct rlimit small = old_limit;
  // Below the 343 fixed bytes of the configuration, so the write cannot complete whatever the
  // sandbox's path is. Only the soft limit is lowered, which lets the process raise it again
  // without privilege.
  small.rlim_cur = 100;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  // The default action of SIGXFSZ ends the process; ignored, it lets the write return an error
  // that the code under test can handle.
  auto* old_handler = signal(SIGXFSZ, SIG_IGN);
  CaptureStdout();
  CaptureStderr();
  const int rc = logconf_create();
  // The limit covers the whole process, including the files gtest captures output in, so this
  // works only while the messages stay within 100 bytes.
  const std::string err = GetCapturedStderr();
  GetCapturedStdout();
  // Limit and handler are process-wide, so they are put back before the retry below, which has to
  // write more than 100 bytes.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);

  EXPECT_EQ(rc, 1);
  EXPECT_NE(err.find("Failed to create zlog.conf: File too large"), std::string::npos) << err;
  // The failed attempt must leave the empty file as it was and remove its temporary file, so the
  // next start meets the same state and tries again.
  EXPECT_TRUE(sandbox::exists(conf));
  EXPECT_EQ(sandbox::read_file(conf), "");
  EXPECT_FALSE(sandbox::exists(conf + ".tmp"));
  // The next start, with room again, writes it.
  CaptureStdout();
  EXPECT_EQ(logconf_create(), 0);
  GetCapturedStdout();
  EXPECT_EQ(sandbox::read_file(conf), expected_config(box.home_path("log/log.log")));
}

TEST(LogFacade, FirstStartCreatesTheDirectoryAndLogsTheStartUpLines) {
  sandbox box;
  CaptureStderr();
  ASSERT_EQ(mylog_init(), 0);
  // No log file yet: the size check reports the failed stat and set-up goes on.
  EXPECT_NE(GetCapturedStderr().find("stat: No such file or directory"), std::string::npos);
  // The configuration's "file perms = 600" and read for everyone, set by the
  // process itself.
  EXPECT_EQ(cartest::file_mode(box.home_path("log/log.log")), 0644);
  EXPECT_TRUE(box.calls().empty());

  my_zlog_debug("d %d", 1);
  my_zlog_info("i %s", "two");
  my_zlog_notice("n %.1f", 3.0);
  my_zlog_warn("w %c", '4');
  my_zlog_error("e %05d", 5);
  my_zlog_fatal("f %%");
  my_log_close();
  const std::vector<std::string> want = {
      "[INFO] LOG_FILE权限成功", "[INFO] 日志初始化成功", "[DEBUG] d 1",  "[INFO] i two",
      "[NOTICE] n 3.0",        "[WARN] w 4",           "[ERROR] e 00005", "[FATAL] f %",
  };
  EXPECT_EQ(messages(box), want);
}

TEST(LogFacade, NothingIsWrittenBeforeSetUpOrAfterClose) {
  sandbox box;
  my_zlog_error("before %s", "set-up");
  my_log_close();  // closing what was never open does nothing
  EXPECT_FALSE(sandbox::exists(box.home_path("log")));

  ASSERT_EQ(mylog_init(), 0);
  my_zlog_info("while up");
  my_log_close();
  my_zlog_fatal("after close");
  my_log_close();
  const auto got = messages(box);
  // Two records from set-up and one written while the log was open; a record from before set-up or
  // after the close would raise the count.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got.back(), "[INFO] while up");
}

TEST(LogFacade, RecordsFromManyThreadsStayWhole) {
  sandbox box;
  ASSERT_EQ(mylog_init(), 0);
  constexpr int threads = 8, lines = 2000;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([t] {
      for (int i = 0; i < lines; ++i) my_zlog_info("thread %d line %d %s", t, i, "padding-padding-padding");
    });
  }
  for (auto& th : pool) th.join();
  my_log_close();

  std::vector<int> next(threads, 0);
  int records = 0;
  // Only log.log is read here. The 16,000 records come to little more than 1 MB, so they must all
  // still be in that file, with none rotated away.
  for (const auto& m : messages(box)) {
    int t = -1, i = -1, end = 0;
    // %n stores the characters consumed and is not counted in the result, so 2 means both numbers
    // were read. end stays 0 when the padding does not match, and comparing it with the length
    // rejects text glued on behind. The set-up records fail this test and are passed over.
    if (std::sscanf(m.c_str(), "[INFO] thread %d line %d padding-padding-padding%n", &t, &i, &end) != 2 ||
        static_cast<size_t>(end) != m.size() || t < 0 || t >= threads)
      continue;
    ++records;
    EXPECT_EQ(i, next[t]++) << "each thread's records keep their order: " << m;
  }
  // The order check alone would miss records lost at a thread's end; the total of 8 * 2000 does
  // not.
  EXPECT_EQ(records, threads * lines);
}

// The obstacles are files and directories of the wrong kind, not missing permissions, so root
// meets the same failures as any other user.
TEST(LogFacade, SetUpFailuresGiveTheirCodes) {
  struct row {
    const char* what;
    std::function<void(const sandbox&)> prepare;
    bool home_under_a_file;
    int code;
    const char* stderr_text;
  };
  const std::vector<row> rows = {
      {"home cannot hold the configuration", [](const sandbox&) {}, true, 1, "Failed to create zlog.conf"},
      {"a file stands where the log directory goes",
       [](const sandbox& b) { sandbox::write_file(b.home_path("log"), "x"); }, false, 2, "Failed to create log directory"},
      {"a directory stands where the log file goes",
       [](const sandbox& b) { std::filesystem::create_directories(b.home_path("log/log.log")); }, false, 2,
       "zlog init failed"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    sandbox box;
    if (r.home_under_a_file) {
      sandbox::write_file(box.path("file"), "x");
      // A directory cannot be made below a regular file. The setting is changed after the sandbox
      // is built and then reloaded, so that mylog_init() sees this home.
      setenv("CAR_HOME", box.path("file/home").c_str(), 1);
      car_settings_reload();
    }
    r.prepare(box);
    CaptureStderr();
    EXPECT_EQ(mylog_init(), r.code);
    EXPECT_NE(GetCapturedStderr().find(r.stderr_text), std::string::npos);
    my_zlog_error("dropped");  // logging is down: nothing happens
    // Asks for a regular file rather than mere existence, because the last row has a directory of
    // that name.
    EXPECT_FALSE(std::filesystem::is_regular_file(box.home_path("log/log.log")));
  }
}

TEST(LogFacade, LogDirectoriesAreCreatedButNotTheLastComponent) {
  sandbox box;
  EXPECT_EQ(create_log_dir_if_not_exist(box.path("a/b/c/file.log").c_str()), 0);
  EXPECT_TRUE(std::filesystem::is_directory(box.path("a/b/c")));
  EXPECT_FALSE(sandbox::exists(box.path("a/b/c/file.log")));
  EXPECT_EQ(create_log_dir_if_not_exist(box.path("a/b/c/").c_str()), 0);  // trailing "/" names no new one
  EXPECT_EQ(create_log_dir_if_not_exist(box.path("a/b/c/file.log").c_str()), 0);  // already there

  sandbox::write_file(box.path("plain"), "x");
  CaptureStderr();
  EXPECT_EQ(create_log_dir_if_not_exist(box.path("plain/sub/file.log").c_str()), -1);
  EXPECT_NE(GetCapturedStderr().find("Failed to create directory: " + box.path("plain/")), std::string::npos);
  // This path starts at the root directory, outside the sandbox. Its 300-character component
  // exceeds the 255 that the usual Linux file systems allow for one name, so nothing is left
  // behind there.
  EXPECT_EQ(create_log_dir_if_not_exist(("/" + std::string(300, 'x') + "/f").c_str()), -1);  // too long
}

TEST(LogHousekeeping, OversizedLogIsDeletedAndTheBoardRebootedAboveExactly100MiB) {
  struct row {
    long long size;
    bool deleted;
    const char* says;
  };
  const std::vector<row> rows = {
      {0, false, "日志文件大小 0.00 MB，未超过 100 MB，无需删除。\n"},
      {100 * c_mib, false, "日志文件大小 100.00 MB，未超过 100 MB，无需删除。\n"},
      {100 * c_mib + 1, true, "日志文件大小 100.00 MB 超过 100 MB，删除中...\n日志文件已删除。\n"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.size);
    sandbox box;
    const std::string log = box.home_path("log/log.log");
    sandbox::write_file(log, "");
    ASSERT_EQ(truncate(log.c_str(), r.size), 0);  // sparse: no real 100 MiB written
    CaptureStdout();
    check_and_delete_log();
    EXPECT_EQ(GetCapturedStdout(), r.says);
    EXPECT_EQ(sandbox::exists(log), !r.deleted);
    // Deletion and reboot go together: a log within the limit must cause neither.
    EXPECT_EQ(called(box, {"sudo", "reboot"}), r.deleted);
  }
}

// An older build kept one file: 9 MiB of its records, past the 8 MiB the
// rotation allows. The first record rotates it like any full file, whole, with
// one line saying so; the start-up check leaves it alone.
TEST(LogHousekeeping, ALogPastItsRotationSizeAtStartIsRotatedNotLost) {
  sandbox box;
  const std::string log = box.home_path("log/log.log");
  std::string old;
  old.reserve(9 * c_mib);
  for (int i = 0; old.size() < 9 * c_mib; ++i) {
    char line[129];
    const int n = std::snprintf(line, sizeof line, "2024-01-01 00:00:00.000 [INFO] old %07d ", i);
    old += line + std::string(127 - static_cast<size_t>(n), '.') + "\n";
  }
  ASSERT_EQ(old.size(), static_cast<size_t>(9 * c_mib));
  sandbox::write_file(log, old);
  CaptureStdout();
  ASSERT_EQ(mylog_init(), 0);
  EXPECT_NE(GetCapturedStdout().find("日志文件大小 9.00 MB，未超过 100 MB，无需删除。"), std::string::npos);
  my_zlog_info("after");
  my_log_close();

  EXPECT_TRUE(sandbox::read_file(log + ".1") == old) << "log.log.1 is not the old log, byte for byte";
  EXPECT_FALSE(sandbox::exists(log + ".2"));
  const std::vector<std::string> want = {
      "[NOTICE] log file found past its rotation size (9437184 bytes, size 8388608): kept as " + log + ".1",
      "[INFO] LOG_FILE权限成功", "[INFO] 日志初始化成功", "[INFO] after"};
  EXPECT_EQ(messages(box), want);
  EXPECT_TRUE(box.calls("sudo").empty());
}

TEST(LogHousekeeping, TheDefaultConfigurationKeepsTheFolderWithin64MiB) {
  sandbox box;
  // A log an older version left: 78 MiB (below the start-up check's limit),
  // world-writable. It gets the configured mode; at the first rotation it
  // keeps the newest 56 MiB the older files may hold, and ages out from there.
  const std::string log = box.home_path("log/log.log");
  sandbox::write_file(log, "");
  ASSERT_EQ(truncate(log.c_str(), 78 * c_mib), 0);
  ASSERT_EQ(chmod(log.c_str(), 0666), 0);
  CaptureStdout();
  CaptureStderr();
  ASSERT_EQ(mylog_init(), 0);
  GetCapturedStderr();
  GetCapturedStdout();
  EXPECT_EQ(cartest::file_mode(log), 0644);

  // 96 MB of records of 240 bytes from four threads: the folder passes 64
  // MiB half-way.
  constexpr int threads = 4, records = 100000;
  const std::string pad(200, '.');
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([t, &pad] {
      for (int i = 0; i < records; ++i) my_zlog_info("t%d %07d %s", t, i, pad.c_str());
    });
  }
  for (auto& th : pool) th.join();
  my_log_close();

  const auto files = cartest::rotated_files(log);
  ASSERT_EQ(files.size(), 8u);
  EXPECT_EQ(files.front(), log + ".7");
  EXPECT_LE(cartest::folder_bytes(box.home_path("log")), 64 * c_mib);
  for (const auto& f : files) EXPECT_LE(static_cast<long long>(std::filesystem::file_size(f)), 8 * c_mib) << f;
  // Every line a whole record, every thread's records without a gap up to
  // its last one, oldest file first.
  std::vector<int> next(threads, -1);
  for (const auto& f : files) {
    EXPECT_EQ(cartest::file_mode(f), 0644) << f;
    for (const auto& line : read_lines(f)) {
      int t = -1, i = -1, end = 0;
      const std::string m = cartest::record_message(line);
      ASSERT_EQ(std::sscanf(m.c_str(), "[INFO] t%d %d %*[.]%n", &t, &i, &end), 2) << f << ": " << line;
      ASSERT_EQ(static_cast<size_t>(end), m.size()) << line;
      ASSERT_TRUE(t >= 0 && t < threads);
      if (next[t] >= 0) {
        ASSERT_EQ(i, next[t]) << f << ": " << line;
      }
      next[t] = i + 1;
    }
  }
  for (int t = 0; t < threads; ++t) EXPECT_EQ(next[t], records) << t;
  // The start-up check finds the log far below its limit.
  CaptureStdout();
  check_and_delete_log();
  EXPECT_NE(GetCapturedStdout().find("未超过 100 MB，无需删除。"), std::string::npos);
}

namespace {
// Sets the immutable attribute on a file for its lifetime: even root cannot
// delete it then. false from ok() when the filesystem has no such attribute.
class immutable_file {
 public:
  // The descriptor stays open for the object's lifetime because the destructor needs it to clear
  // the attribute again. Reading access is enough for these ioctls.
  explicit immutable_file(const std::string& path) : fd_(open(path.c_str(), O_RDONLY)) { ok_ = set(true); }
  ~immutable_file() {
    // Cleared only if it was set here; while the attribute stands, the file cannot be removed with
    // its sandbox.
    if (ok_) set(false);
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  bool set(bool on) {
    int flags = 0;
    // The current flags are read first so that only the immutable bit changes and the file's other
    // attributes survive. A failed open, a file system without these flags or a lack of privilege
    // all end in false.
    if (fd_ < 0 || ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0) return false;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    return ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
  }
  int fd_;
  bool ok_ = false;
};
}  // namespace

TEST(LogHousekeeping, FailedDeletionReportsAndDoesNotReboot) {
  sandbox box;
  const std::string log = box.home_path("log/log.log");
  sandbox::write_file(log, "");
  ASSERT_EQ(truncate(log.c_str(), 101 * c_mib), 0);
  // Comes after truncate, since an immutable file cannot be resized. Being declared after the
  // sandbox, it is destroyed first, so the attribute is gone before the sandbox's own destructor
  // runs.
  immutable_file pinned(log);
  if (!pinned.ok()) GTEST_SKIP() << "no immutable attribute on this filesystem";
  CaptureStdout();
  CaptureStderr();
  check_and_delete_log();
  const std::string err = GetCapturedStderr();
  const std::string out = GetCapturedStdout();
  // The deletion is announced on standard output before it is tried, so that text appears even
  // here; the failure shows in this error, the absent confirmation and the absent reboot.
  EXPECT_NE(err.find("删除文件失败: Operation not permitted"), std::string::npos) << err;
  EXPECT_NE(out.find("超过 100 MB，删除中..."), std::string::npos);
  EXPECT_EQ(out.find("日志文件已删除。"), std::string::npos);
  EXPECT_TRUE(sandbox::exists(log));
  EXPECT_TRUE(box.calls("sudo").empty());
}
