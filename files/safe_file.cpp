#include "files/safe_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

namespace safe_file {

unique_fd& unique_fd::operator=(unique_fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

unique_fd::~unique_fd() {
  if (fd_ >= 0) ::close(fd_);
}

int unique_fd::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

namespace {

constexpr int c_dir_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    size_t j = i;
    while (j < path.size() && path[j] != '/') ++j;
    if (j > i) out.emplace_back(path.substr(i, j - i));
    i = j;
  }
  return out;
}

// The folder and last component of path ("a/b" -> "a", "b"; "b" -> ".", "b").
bool split(const std::string& path, std::string* dir, std::string* name) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t slash = p.rfind('/');
  *dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
  *name = slash == std::string::npos ? p : p.substr(slash + 1);
  if (name->empty() || *name == "." || *name == "..") {
    errno = EINVAL;
    return false;
  }
  return true;
}

unique_fd open_start(const std::string& path) {
  return unique_fd(::open(!path.empty() && path[0] == '/' ? "/" : ".", c_dir_flags));
}

bool owner_trusted(uid_t uid) { return uid == 0 || uid == geteuid(); }

}  // namespace

unique_fd open_dir(const std::string& path, bool create, mode_t mode) {
  unique_fd dir = open_start(path);
  for (const std::string& part : components(path)) {
    if (!dir) return dir;
    int fd = ::openat(dir.get(), part.c_str(), c_dir_flags);
    if (fd < 0 && errno == ENOENT && create) {
      if (::mkdirat(dir.get(), part.c_str(), mode) != 0 && errno != EEXIST) return unique_fd();
      fd = ::openat(dir.get(), part.c_str(), c_dir_flags);
    }
    dir = unique_fd(fd);
  }
  return dir;
}

unique_fd open_at(int dir, const char* name, int flags, mode_t mode) {
  unique_fd fd(::openat(dir, name, flags | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd || (flags & O_ACCMODE) == O_RDONLY) return fd;
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return unique_fd();
  if (S_ISREG(st.st_mode) && st.st_nlink != 1) {
    errno = EMLINK;
    return unique_fd();
  }
  return fd;
}

unique_fd open_file(const std::string& path, int flags, mode_t mode) {
  std::string dir_path, name;
  if (!split(path, &dir_path, &name)) return unique_fd();
  const unique_fd dir = open_dir(dir_path);
  if (!dir) return unique_fd();
  return open_at(dir.get(), name.c_str(), flags, mode);
}

namespace {

// Both ends' folders and names, for the calls that take two paths.
struct two_ends {
  unique_fd from_dir, to_dir;
  std::string from_name, to_name;
};

bool open_ends(const std::string& from, const std::string& to, two_ends* e) {
  std::string from_dir, to_dir;
  if (!split(from, &from_dir, &e->from_name) || !split(to, &to_dir, &e->to_name)) return false;
  e->from_dir = open_dir(from_dir);
  if (!e->from_dir) return false;
  e->to_dir = open_dir(to_dir);
  return static_cast<bool>(e->to_dir);
}

}  // namespace

int rename_file(const std::string& from, const std::string& to) {
  two_ends e;
  if (!open_ends(from, to, &e)) return -1;
  return ::renameat(e.from_dir.get(), e.from_name.c_str(), e.to_dir.get(), e.to_name.c_str());
}

int link_file(const std::string& from, const std::string& to) {
  two_ends e;
  if (!open_ends(from, to, &e)) return -1;
  // No AT_SYMLINK_FOLLOW: a link in the source's place is linked as itself.
  return ::linkat(e.from_dir.get(), e.from_name.c_str(), e.to_dir.get(), e.to_name.c_str(), 0);
}

int unlink_file(const std::string& path) {
  std::string dir_path, name;
  if (!split(path, &dir_path, &name)) return -1;
  const unique_fd dir = open_dir(dir_path);
  if (!dir) return -1;
  return ::unlinkat(dir.get(), name.c_str(), 0);
}

bool write_all(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool replace_file(const std::string& path, const std::string& content, mode_t mode) {
  std::string dir_path, name;
  if (!split(path, &dir_path, &name)) return false;
  const unique_fd dir = open_dir(dir_path);
  if (!dir) return false;
  // A leftover of a start that died half-way is removed first (unlinked by
  // name, never opened: a link there is removed as itself).
  const std::string tmp = name + ".tmp";
  ::unlinkat(dir.get(), tmp.c_str(), 0);
  unique_fd fd = open_at(dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
  bool ok = fd && fchmod(fd.get(), mode) == 0 && write_all(fd.get(), content.data(), content.size()) &&
       fsync(fd.get()) == 0;
  int saved = errno;
  // A write error some file systems report only here is a failed write too.
  if (fd && ::close(fd.release()) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (ok && ::renameat(dir.get(), tmp.c_str(), dir.get(), name.c_str()) == 0) {
    fsync(dir.get());
    return true;
  }
  const int err = ok ? errno : saved;
  ::unlinkat(dir.get(), tmp.c_str(), 0);
  errno = err;
  return false;
}

std::string home_refusal(const std::string& path) {
  if (path.empty() || path[0] != '/') return path + ": not an absolute path";
  unique_fd dir = open_start(path);
  std::string shown = "/";
  const std::vector<std::string> parts = components(path);
  for (size_t i = 0;; ++i) {
    if (!dir) return shown + ": " + std::strerror(errno);
    struct stat st {};
    if (fstat(dir.get(), &st) != 0) return shown + ": " + std::strerror(errno);
    const bool last = i == parts.size();
    char why[160] = "";
    if (!owner_trusted(st.st_uid)) {
      std::snprintf(why, sizeof why, "owned by user %u, not root", static_cast<unsigned>(st.st_uid));
    } else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (last || (st.st_mode & S_ISVTX) == 0)) {
      std::snprintf(why, sizeof why, "writable by %s (mode %04o)",
                    (st.st_mode & S_IWOTH) != 0 ? "others" : "its group",
                    static_cast<unsigned>(st.st_mode & 07777));
    }
    if (why[0] != '\0') return shown + ": " + why + ": another user could change what is written there";
    if (last) return "";
    const bool shared = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    const int fd = ::openat(dir.get(), parts[i].c_str(), c_dir_flags);
    const int err = errno;
    shown += (shown.size() > 1 ? "/" : "") + parts[i];
    // Not there yet: only this process's user can make it in a folder that
    // passed and is not shared, so what gets made later is as safe. In a
    // sticky one anybody may make it first.
    if (fd < 0 && err == ENOENT) {
      return shared ? shown + ": missing, in a folder others may write to: another user could make it first" : "";
    }
    if (fd < 0 && (err == ELOOP || err == ENOTDIR)) {
      struct stat lst {};
      const bool link = fstatat(dir.get(), parts[i].c_str(), &lst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(lst.st_mode);
      // A file where a folder belongs holds no home: the first write fails.
      if (!link) return "";
      return shown + ": a symbolic link: the home's path must name its folders themselves";
    }
    dir = unique_fd(fd);
    errno = err;
  }
}

}  // namespace safe_file
