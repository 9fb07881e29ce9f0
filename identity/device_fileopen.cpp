#include "identity/device_fileopen.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/c_handles.h"
#include "common/delay.h"
#include "common/settings.h"
#include "modules/logger/mylog.h"

namespace {

// The device ID and the lines it is read from: it points into one of them.
struct device_id_store {
  char file_line[30];    // the ID file's first line
  char backup_line[40];  // the newest backup's first line
  char* id = nullptr;
};
device_id_store s_id;

char s_buffer_version[30];  // heartbeat thread only

std::string id_file_path() { return car_home_path("Deviceld.txt"); }
std::string backup_dir_path() { return car_home_path("deviceback"); }

// fgets into the buffer; false when no line could be read.
bool read_first_line(FILE* f, char* buffer, int size) { return std::fgets(buffer, size, f) != nullptr; }

}  // namespace

// "Deviceld.txt.202501020930" gives the local time 2025-01-02 09:30; plain "Deviceld.txt" leaves
// "txt", which does not parse, and gives 0.
time_t extract_timestamp(const char* filename) {
  const char* dot = std::strrchr(filename, '.');
  if (dot == nullptr) return 0;
  // Zero-filled and one byte longer than the copy, because strncpy adds no terminator when it cuts
  // a long suffix.
  char text[20] = {0};
  std::strncpy(text, dot + 1, 19);
  tm t{};
  if (strptime(text, "%Y%m%d%H%M", &t) == nullptr) return 0;
  t.tm_isdst = 0;
  time_t secs = mktime(&t);
  return secs < 0 ? 0 : secs;
}

const char* find_latest_file(const char* directory) {
  static char latest_name[256];
  DIR* dir = opendir(directory);
  if (dir == nullptr) {
    my_zlog_error("无法打开目录: %s", directory);
    return nullptr;
  }
  // Starting at 0 also shuts out names without a usable stamp, since their 0 is never greater.
  time_t latest = 0;
  bool found = false;
  while (dirent* entry = readdir(dir)) {
    std::string path = std::string(directory) + "/" + entry->d_name;
    struct stat st{};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    time_t ts = extract_timestamp(entry->d_name);
    // Strictly greater: of two equal stamps the one met first wins.
    if (ts > latest) {
      latest = ts;
      std::snprintf(latest_name, sizeof latest_name, "%s", entry->d_name);
      found = true;
    }
  }
  closedir(dir);
  return found ? latest_name : nullptr;
}

char* device_changename_back_fail() {
  const std::string dir = backup_dir_path();
  const char* name = find_latest_file(dir.c_str());
  if (name == nullptr) {
    my_zlog_warn("未找到任何备份文件");
    return nullptr;
  }
  const std::string full = dir + "/" + name;
  char* path = static_cast<char*>(std::malloc(full.size() + 1));
  if (path == nullptr) {
    my_zlog_error("内存分配失败");
    return nullptr;
  }
  std::memcpy(path, full.c_str(), full.size() + 1);
  my_zlog_debug("回退路径为: %s", path);
  return path;
}

char* read_device_back_fail() {
  c_handle<char, std::free> path(device_changename_back_fail());
  if (!path) return nullptr;
  file_ptr f(std::fopen(path.get(), "r"));
  if (!f || !read_first_line(f.get(), s_id.backup_line, sizeof s_id.backup_line)) {
    my_zlog_debug("读取备份文件失败");
    return nullptr;
  }
  my_zlog_debug("读取到备份文件内容: %s", s_id.backup_line);
  return s_id.backup_line;
}

char* device_inspect() {
  char* backup = read_device_back_fail();
  const std::string path = id_file_path();
  for (;;) {
    file_ptr f(std::fopen(path.c_str(), "r"));
    if (!f) {
      if (backup != nullptr) return backup;
      my_zlog_debug("文件 %s 打开失败，等待中...", path.c_str());
      delay_s(1);
      continue;
    }
    if (read_first_line(f.get(), s_id.file_line, sizeof s_id.file_line)) {
      my_zlog_debug("读取到文件内容: %s", s_id.file_line);
      return s_id.file_line;
    }
    if (backup != nullptr) {
      f.reset();
      // The backup is read a second time; should it have gone meanwhile, the
      // ID is still never nothing: wait for the file like without a backup.
      if (char* again = read_device_back_fail()) return again;
      backup = nullptr;
    }
    my_zlog_debug("文件为空，等待中...");
    f.reset();
    delay_s(1);
  }
}

int device_id_file_init() {
  s_id.id = device_inspect();
  return 0;
}

char* device_id_function() { return s_id.id; }

// Never waits, unlike device_inspect: a missing or empty file gives nullptr at once.
char* program_version() {
  file_ptr f(std::fopen(car_home_path("version.conf").c_str(), "r"));
  if (!f) {
    my_zlog_debug("版本文件无");
    return nullptr;
  }
  if (read_first_line(f.get(), s_buffer_version, sizeof s_buffer_version)) {
    my_zlog_debug("读取到文件内容: %s", s_buffer_version);
    return s_buffer_version;
  }
  my_zlog_debug("文件为空，等待中...");
  return nullptr;
}
