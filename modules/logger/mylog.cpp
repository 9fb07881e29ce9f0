#include "modules/logger/mylog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/c_handles.h"
#include "common/privileged.h"
#include "common/process_run.h"
#include "common/settings.h"
#include "files/safe_file.h"
#include "modules/logger/zlog.h"

namespace {

// Written only by the initial thread while no other thread runs (set-up and
// close); atomic so that late readers on other threads see null or a handle.
std::atomic<zlog_category_t*> s_zlog_c{nullptr};

constexpr double c_log_limit_mb = 100.0;
// The configuration file's mode: root writes it, anyone may read it.
constexpr mode_t c_config_mode = 0644;
// Read for group and others on top of the configuration's "file perms =
// 600": the log is for reading by anyone on the board (an operator's tools,
// a support session), and only root writes it. The fixed configuration text
// cannot say so, and a chmod after set-up would not reach the files the
// rotation opens later.
constexpr int c_log_read_for_all = 044;
// A configuration file larger than this is none we or an operator wrote.
constexpr off_t c_config_max_bytes = 64 * 1024;

std::string config_path() { return car_home_path("zlog.conf"); }
std::string log_file_path() { return car_home_path("log/log.log"); }

std::string build_config_text() {
  return std::string(
             "[global]\n"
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
             "my_log.*    \"") +
         log_file_path() + "\", 30D; millisecond\n";
}

void log_at(const char* func, size_t funclen, long line, int level, const char* format, va_list args) {
  zlog_category_t* c = s_zlog_c.load(std::memory_order_acquire);
  if (c == nullptr) return;
  vzlog(c, __FILE__, sizeof(__FILE__) - 1, func, funclen, line, level, format, args);
}

}  // namespace

#define MYLOG_WRAPPER(name, level)                                   \
  void name(const char* format, ...) {                               \
    va_list args;                                                    \
    va_start(args, format);                                          \
    log_at(#name, sizeof(#name) - 1, __LINE__, level, format, args); \
    va_end(args);                                                    \
  }

MYLOG_WRAPPER(my_zlog_debug, ZLOG_LEVEL_DEBUG)
MYLOG_WRAPPER(my_zlog_info, ZLOG_LEVEL_INFO)
MYLOG_WRAPPER(my_zlog_notice, ZLOG_LEVEL_NOTICE)
MYLOG_WRAPPER(my_zlog_warn, ZLOG_LEVEL_WARN)
MYLOG_WRAPPER(my_zlog_error, ZLOG_LEVEL_ERROR)
MYLOG_WRAPPER(my_zlog_fatal, ZLOG_LEVEL_FATAL)
#undef MYLOG_WRAPPER

const char* log_config_text() {
  static thread_local std::string text;
  text = build_config_text();
  return text.c_str();
}

namespace {

enum class config_state { missing, usable, unusable };

// Whether the configuration file can be used as it stands: a regular file
// (not a link) of this process's user that no one else may write, holding a
// text the backend takes with a rule for our category. Anything else was cut
// short (a full disk while it was written), or may have been written by
// someone other than root, who would then choose the file that root appends
// log lines to. Such a file is written anew; a valid file an operator edited
// as root is kept.
config_state read_config_state(const std::string& path) {
  // O_NONBLOCK: a FIFO in its place must not stall the start.
  const safe_file::unique_fd fd = safe_file::open_file(path, O_RDONLY | O_NONBLOCK);
  if (!fd) return errno == ENOENT || errno == ENOTDIR ? config_state::missing : config_state::unusable;
  struct stat st{};
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || st.st_size <= 0 || st.st_size > c_config_max_bytes)
    return config_state::unusable;
  std::string text(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got != text.size()) return config_state::unusable;
  return zlog_conf_check(text.data(), text.size(), "my_log") == 0 ? config_state::usable : config_state::unusable;
}

// Written beside path and renamed into place, so that path holds either its
// old content or the whole text, never a part, not even after a power cut
// (the board's battery can go at any time). The new file is this process's
// own, with the configuration mode. false with errno set when any step
// failed; path is then unchanged.
bool write_config_file(const std::string& path, const std::string& text) {
  return safe_file::replace_file(path, text, c_config_mode);
}

}  // namespace

int logconf_create() {
  const std::string path = config_path();
  switch (read_config_state(path)) {
    case config_state::usable:
      std::printf("zlog.conf already exists.\n");
      return 0;
    case config_state::unusable:
      std::printf("zlog.conf is empty, invalid or open to other users; writing it anew.\n");
      break;
    case config_state::missing:
      break;
  }
  if (!write_config_file(path, build_config_text())) {
    std::perror("Failed to create zlog.conf");
    return 1;
  }
  std::printf("zlog.conf has been created.\n");
  return 0;
}

void check_and_delete_log() {
  const std::string path = log_file_path();
  struct stat st{};
  if (stat(path.c_str(), &st) != 0) {
    std::perror("stat");
    return;
  }
  const double size_mb = static_cast<double>(st.st_size) / 1048576.0;
  if (size_mb > c_log_limit_mb) {
    std::printf("日志文件大小 %.2f MB 超过 %d MB，删除中...\n", size_mb, static_cast<int>(c_log_limit_mb));
    if (safe_file::unlink_file(path) != 0) {
      std::perror("删除文件失败");
      return;
    }
    std::printf("日志文件已删除。\n");
    std::fflush(stdout);
    board_reboot();
    return;
  }
  std::printf("日志文件大小 %.2f MB，未超过 %d MB，无需删除。\n", size_mb, static_cast<int>(c_log_limit_mb));
}

int create_log_dir_if_not_exist(const char* path) {
  const size_t len = std::strlen(path);
  if (len >= 256) return -1;  // the path must be shorter than the buffer
  // Each folder made in its parent as opened without following a link. A
  // file standing where a folder belongs is a failure, not success: the log
  // could not be opened behind it.
  for (size_t i = 1; i < len; ++i) {
    if (path[i] != '/' || path[i + 1] == '\0') continue;
    const std::string dir(path, i);
    if (!safe_file::open_dir(dir, true, 0755)) {
      std::fprintf(stderr, "Failed to create directory: %s/\n", dir.c_str());
      return -1;
    }
  }
  return 0;
}

int logprject_Init() {
  const std::string log_path = log_file_path();
  if (create_log_dir_if_not_exist(log_path.c_str()) != 0) {
    std::fprintf(stderr, "Failed to create log directory\n");
    return -1;
  }
  zlog_file_perms_add(c_log_read_for_all);
  if (zlog_init(config_path().c_str()) != 0) {
    std::fprintf(stderr, "zlog init failed\n");
    return -2;
  }
  zlog_category_t* c = zlog_get_category("my_log");
  if (c == nullptr) {
    std::fprintf(stderr, "get category failed\n");
    zlog_fini();
    return -3;
  }
  // The log file's mode, the configuration's "file perms" and read for all,
  // is set by the backend on every file it opens.
  s_zlog_c.store(c, std::memory_order_release);
  return 0;
}

int mylog_init() {
  // Set-up reports on standard output, which the journal takes through a
  // pipe: flushed here, or the lines wait in the buffer until an exit that
  // a killed or rebooted controller never makes.
  struct flush_stdout {
    ~flush_stdout() { std::fflush(stdout); }
  } flush;
  if (logconf_create() != 0) {
    my_zlog_fatal("日志创建失败");
    return 1;
  }
  check_and_delete_log();
  if (logprject_Init() != 0) {
    my_zlog_fatal("日志初始化失败");
    return 2;
  }
  my_zlog_info("LOG_FILE权限成功");
  my_zlog_info("日志初始化成功");
  return 0;
}

void my_log_close() {
  if (s_zlog_c.load() == nullptr) return;
  s_zlog_c.store(nullptr);
  zlog_fini();
}
