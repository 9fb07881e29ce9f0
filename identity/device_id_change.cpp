#include "identity/device_id_change.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "common/c_handles.h"
#include "common/privileged.h"
#include "common/process_run.h"
#include "common/settings.h"
#include "modules/logger/mylog.h"

namespace {

bool digits_only(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The date becomes part of a file name and the ID a file's content, the topic
// names and the camera page address: both are checked before anything else.
bool inputs_valid(const char* date, const char* id) {
  if (date == nullptr || std::strlen(date) != 12 || !digits_only(date)) {
    my_zlog_warn("设备ID修改被拒绝：日期必须是12位数字");
    return false;
  }
  const size_t id_len = id == nullptr ? 0 : std::strlen(id);
  if (id_len < 1 || id_len > 14 || !digits_only(id)) {
    my_zlog_warn("设备ID修改被拒绝：设备ID必须是1到14位数字");
    return false;
  }
  return true;
}

std::string parent_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Makes a rename or a new entry in the directory survive a crash.
bool sync_directory(const std::string& directory) {
  fd_handle fd(open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd && fsync(fd.get()) == 0;
}

bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool file_exists(const char* path) { return access(path, F_OK) == 0; }

int create_directory_if_not_exists(const char* path) {
  const size_t len = std::strlen(path);
  if (len >= 1024 || len + 2 > 1024) {
    my_zlog_error("路径过长: %s", path);
    return -1;
  }
  std::string copy = path;
  if (copy.empty() || copy.back() != '/') copy += '/';
  for (size_t i = 1; i < copy.size(); ++i) {
    if (copy[i] != '/') continue;
    const std::string prefix = copy.substr(0, i);
    struct stat st{};
    if (stat(prefix.c_str(), &st) == 0) continue;
    if (mkdir(prefix.c_str(), 0755) != 0) {
      my_zlog_error("创建目录失败: %s (%s)", prefix.c_str(), std::strerror(errno));
      return -1;
    }
    my_zlog_debug("已创建目录: %s", prefix.c_str());
  }
  return 0;
}

int copy_file(const char* source, const char* target) {
  fd_handle in(open(source, O_RDONLY | O_CLOEXEC));
  if (!in) {
    my_zlog_warn("无法打开源文件: %s", source);
    return -1;
  }
  fd_handle out(open(target, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!out) {
    my_zlog_warn("无法打开目标文件: %s", target);
    return -1;
  }
  char buf[1024];
  for (;;) {
    const ssize_t n = read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) break;
    // A read error is not the end of the file: the source is deleted after a
    // successful copy, so a short copy would lose the old ID.
    // No torn copy stays behind either: it would pass for the newest backup.
    if (n < 0) {
      my_zlog_warn("读取文件出错: %s", source);
      unlink(target);
      return -1;
    }
    if (!write_all(out.get(), buf, static_cast<size_t>(n))) {
      my_zlog_warn("写入文件出错: %s", target);
      unlink(target);
      return -1;
    }
  }
  // On disk before the caller deletes the source.
  if (fsync(out.get()) != 0) {
    my_zlog_warn("写入文件出错: %s", target);
    unlink(target);
    return -1;
  }
  return 0;
}

int rename_and_move_file(const char* source, const char* name, const char* directory) {
  const std::string target = std::string(directory) + "/" + name;
  if (target.size() > 1023) {
    my_zlog_warn("移动文件失败: %s", std::strerror(ENAMETOOLONG));
    return -1;
  }
  my_zlog_debug("尝试移动文件: %s -> %s", source, target.c_str());
  if (rename(source, target.c_str()) == 0) {
    sync_directory(directory);
    my_zlog_debug("文件已移动至 %s", target.c_str());
    return 0;
  }
  const int err = errno;
  my_zlog_warn("rename()失败: %s -> %s, 错误: %s", source, target.c_str(), std::strerror(err));
  if (err != EXDEV) {
    my_zlog_warn("移动文件失败: %s", std::strerror(err));
    return -1;
  }
  if (copy_file(source, target.c_str()) != 0 || !sync_directory(directory)) {
    my_zlog_warn("复制文件失败: %s -> %s", source, target.c_str());
    return -1;
  }
  if (unlink(source) != 0) {
    my_zlog_warn("删除源文件失败: %s", source);
    return -1;
  }
  my_zlog_debug("跨文件系统移动成功: %s", target.c_str());
  return 0;
}

namespace {

// The new ID written whole beside the ID file (temp) and flushed to disk.
// false, with no temporary file left, when it cannot be (a full disk).
bool write_id_beside(const std::string& temp, const char* id) {
  bool ok = false;
  {
    fd_handle fd(open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ok = fd && write_all(fd.get(), id, std::strlen(id)) && fsync(fd.get()) == 0;
  }
  if (!ok) unlink(temp.c_str());
  return ok;
}

// Renames the written ID over the ID file (one step: the file holds the old
// ID or the new one, never neither), then asks for the reboot.
int put_id_in_place(const std::string& temp, const char* path) {
  if (rename(temp.c_str(), path) != 0) {
    unlink(temp.c_str());
    my_zlog_error("无法写入文件: %s", path);
    return -1;
  }
  sync_directory(parent_of(path));
  my_zlog_debug("成功写入设备ID到 %s", path);
  board_reboot();
  return 0;
}

// Keeps the ID file as directory/name while it stays in place: a second
// name for it (a hard link, which needs no room for data), or a flushed copy
// where the backup is on another file system or the file system has no such
// links. The ID file itself goes only when the new one is renamed over it,
// so that the old ID then lives on in the backup alone. The log lines are
// those of a move. 0, or -1 with no new backup.
int keep_as_backup(const char* source, const char* name, const char* directory) {
  const std::string target = std::string(directory) + "/" + name;
  if (target.size() > 1023) {
    my_zlog_warn("移动文件失败: %s", std::strerror(ENAMETOOLONG));
    return -1;
  }
  my_zlog_debug("尝试移动文件: %s -> %s", source, target.c_str());
  // A backup of the same date is replaced, as a rename would.
  int rc = link(source, target.c_str());
  if (rc != 0 && errno == EEXIST && unlink(target.c_str()) == 0) rc = link(source, target.c_str());
  if (rc == 0) {
    sync_directory(directory);
    my_zlog_debug("文件已移动至 %s", target.c_str());
    return 0;
  }
  const int err = errno;
  my_zlog_warn("rename()失败: %s -> %s, 错误: %s", source, target.c_str(), std::strerror(err));
  if (err != EXDEV && err != EPERM && err != EMLINK && err != EOPNOTSUPP) {
    my_zlog_warn("移动文件失败: %s", std::strerror(err));
    return -1;
  }
  if (copy_file(source, target.c_str()) != 0 || !sync_directory(directory)) {
    my_zlog_warn("复制文件失败: %s -> %s", source, target.c_str());
    unlink(target.c_str());
    return -1;
  }
  my_zlog_debug("跨文件系统移动成功: %s", target.c_str());
  return 0;
}

}  // namespace

int write_device_id(const char* path, const char* id) {
  // Written beside the ID file and renamed over it: a crash leaves the old
  // file or the whole new ID, never a torn one.
  const std::string temp = std::string(path) + ".tmp";
  if (!write_id_beside(temp, id)) {
    my_zlog_error("无法写入文件: %s", path);
    return -1;
  }
  return put_id_in_place(temp, path);
}

int device_changename_back(const char* date, const char* id) {
  if (!inputs_valid(date, id)) return -1;
  const std::string id_file = car_home_path("Deviceld.txt");
  if (!file_exists(id_file.c_str())) {
    my_zlog_warn("设备文件不存在: %s", id_file.c_str());
    return 0;
  }
  my_zlog_debug("设备文件存在，准备备份");
  const std::string backup_dir = car_home_path("deviceback");
  if (create_directory_if_not_exists(backup_dir.c_str()) != 0) {
    my_zlog_error("创建备份目录失败");
    return -1;
  }
  const std::string name = std::string("Deviceld.txt.") + date;
  my_zlog_debug("新文件名: %s", name.c_str());
  // The new ID is on disk before anything else changes: a full disk refuses
  // the change here, with the vehicle exactly as it was. Moving the old file
  // away first left no ID file at all then, and every later change was
  // refused for the missing file.
  const std::string temp = id_file + ".tmp";
  if (!write_id_beside(temp, id)) {
    my_zlog_error("无法写入文件: %s", id_file.c_str());
    return -1;
  }
  if (keep_as_backup(id_file.c_str(), name.c_str(), backup_dir.c_str()) != 0) {
    unlink(temp.c_str());
    my_zlog_warn("设备文件备份失败");
    return -1;
  }
  const int rc = put_id_in_place(temp, id_file.c_str());
  // Not in place: the ID file is still the old one, so its backup goes too.
  if (rc != 0) unlink((backup_dir + "/" + name).c_str());
  return rc;
}
