#include "modules/logger/mylog.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/process_run.h"
#include "common/settings.h"
#include "modules/logger/zlog.h"

namespace {

// Written only by the initial thread while no other thread runs (set-up and
// close); atomic so that late readers on other threads see null or a handle.
std::atomic<zlog_category_t*> s_zlog_c{nullptr};

constexpr double c_log_limit_mb = 100.0;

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

int logconf_create() {
  const std::string path = config_path();
  if (access(path.c_str(), F_OK) == 0) {
    std::printf("zlog.conf already exists.\n");
    return 0;
  }
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) {
    std::perror("Failed to create zlog.conf");
    return 1;
  }
  const std::string text = build_config_text();
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  process_shell(("sudo chmod +666 " + shell_quote(path)).c_str());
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
    if (std::remove(path.c_str()) != 0) {
      std::perror("删除文件失败");
      return;
    }
    std::printf("日志文件已删除。\n");
    std::fflush(stdout);
    process_shell("sudo reboot");
    return;
  }
  std::printf("日志文件大小 %.2f MB，未超过 %d MB，无需删除。\n", size_mb, static_cast<int>(c_log_limit_mb));
}

int create_log_dir_if_not_exist(const char* path) {
  char buffer[256] = {0};
  const size_t len = std::strlen(path);
  if (len >= sizeof buffer) return -1;  // the path must be shorter than the buffer
  for (size_t i = 0; i < len; ++i) {
    buffer[i] = path[i];
    if (path[i] != '/' || path[i + 1] == '\0' || i == 0) continue;
    // A file standing where a directory belongs is a failure, not success:
    // the log could not be opened behind it.
    struct stat st{};
    if (stat(buffer, &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (mkdir(buffer, 0755) != 0 && !(errno == EEXIST && stat(buffer, &st) == 0 && S_ISDIR(st.st_mode))) {
      std::fprintf(stderr, "Failed to create directory: %s\n", buffer);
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
  s_zlog_c.store(c, std::memory_order_release);
  process_shell(("sudo chmod +666 " + shell_quote(log_path)).c_str());
  return 0;
}

int mylog_init() {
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
