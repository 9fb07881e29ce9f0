#include "identity/device_id_change.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "common/privileged.h"
#include "common/process_run.h"
#include "common/settings.h"
#include "files/safe_file.h"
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
  const safe_file::unique_fd fd = safe_file::open_dir(directory);
  return fd && fsync(fd.get()) == 0;
}

using safe_file::write_all;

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
    // Made in its parent as opened without following a link, so a link put
    // on the way makes nothing elsewhere. Something else standing there
    // fails the step that needs the folder.
    if (safe_file::open_dir(prefix) || errno != ENOENT) continue;
    const safe_file::unique_fd parent = safe_file::open_dir(parent_of(prefix));
    if (!parent || mkdirat(parent.get(), prefix.substr(prefix.rfind('/') + 1).c_str(), 0755) != 0) {
      my_zlog_error("创建目录失败: %s (%s)", prefix.c_str(), std::strerror(errno));
      return -1;
    }
    my_zlog_debug("已创建目录: %s", prefix.c_str());
  }
  return 0;
}

int copy_file(const char* source, const char* target) {
  const safe_file::unique_fd in = safe_file::open_file(source, O_RDONLY);
  if (!in) {
    my_zlog_warn("无法打开源文件: %s", source);
    return -1;
  }
  const safe_file::unique_fd out = safe_file::open_file(target, O_WRONLY | O_CREAT | O_TRUNC, 0644);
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
      safe_file::unlink_file(target);
      return -1;
    }
    if (!write_all(out.get(), buf, static_cast<size_t>(n))) {
      my_zlog_warn("写入文件出错: %s", target);
      safe_file::unlink_file(target);
      return -1;
    }
  }
  // On disk before the caller deletes the source.
  if (fsync(out.get()) != 0) {
    my_zlog_warn("写入文件出错: %s", target);
    safe_file::unlink_file(target);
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
  if (safe_file::rename_file(source, target) == 0) {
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
  if (safe_file::unlink_file(source) != 0) {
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
    // A new file of its own: a leftover of a change cut short (or a link
    // in its place) goes by name first.
    safe_file::unlink_file(temp);
    const safe_file::unique_fd fd = safe_file::open_file(temp, O_WRONLY | O_CREAT | O_EXCL, 0644);
    ok = fd && write_all(fd.get(), id, std::strlen(id)) && fsync(fd.get()) == 0;
  }
  if (!ok) safe_file::unlink_file(temp);
  return ok;
}

// Renames the written ID over the ID file (one step: the file holds the old
// ID or the new one, never neither), then asks for the reboot.
int put_id_in_place(const std::string& temp, const char* path) {
  if (safe_file::rename_file(temp, path) != 0) {
    safe_file::unlink_file(temp);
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
  int rc = safe_file::link_file(source, target);
  if (rc != 0 && errno == EEXIST && safe_file::unlink_file(target) == 0) rc = safe_file::link_file(source, target);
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
    safe_file::unlink_file(target);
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
    safe_file::unlink_file(temp);
    my_zlog_warn("设备文件备份失败");
    return -1;
  }
  const int rc = put_id_in_place(temp, id_file.c_str());
  // Not in place: the ID file is still the old one, so its backup goes too.
  if (rc != 0) safe_file::unlink_file(backup_dir + "/" + name);
  return rc;
}
