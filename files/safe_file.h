#pragma once
// Files root writes under its home, opened so that no other user can steer
// where the bytes go: every folder on the way is opened component by
// component from "/" without following a link (O_DIRECTORY | O_NOFOLLOW),
// and the file relative to the last one (openat, O_NOFOLLOW). A path whose
// folders another user may change is refused before anything is written
// (home_refusal), so nothing can be swapped between these steps either.
//
// Calls report as the system calls they stand for: -1 (or an empty handle)
// with errno set, so callers keep their own log lines.
#include <sys/types.h>

#include <string>

namespace safe_file {

// Owns one file descriptor; closes it when it goes.
class unique_fd {
 public:
  unique_fd() = default;
  explicit unique_fd(int fd) : fd_(fd) {}
  unique_fd(unique_fd&& o) noexcept : fd_(o.release()) {}
  unique_fd& operator=(unique_fd&& o) noexcept;
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  ~unique_fd();
  int get() const { return fd_; }
  int release();
  void reset(int fd = -1) { *this = unique_fd(fd); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The folder path, opened from "/" (or the working folder for a relative
// path) one component at a time, none of them a link. With create, missing
// folders are made with mode (an existing one keeps its own).
unique_fd open_dir(const std::string& path, bool create = false, mode_t mode = 0755);

// name in the folder dir: flags as for open(2), with O_NOFOLLOW and O_CLOEXEC
// added (a link there: ELOOP). A regular file opened for writing must have
// one name, not be a hard link made to another file (else EMLINK); a FIFO or
// a device (a log rule on /dev/null) is written as itself.
unique_fd open_at(int dir, const char* name, int flags, mode_t mode = 0600);

// The same for a whole path: its folder through open_dir, its last
// component through open_at.
unique_fd open_file(const std::string& path, int flags, mode_t mode = 0600);

// rename(2), link(2) (never following the source either) and unlink(2) with
// both ends' folders opened as above.
int rename_file(const std::string& from, const std::string& to);
int link_file(const std::string& from, const std::string& to);
int unlink_file(const std::string& path);

// Replaces path with content whole: a new temporary file beside it
// (path.tmp, O_EXCL), written, flushed and renamed over it, then the folder flushed.
// The file gets mode exactly.
bool replace_file(const std::string& path, const std::string& content, mode_t mode);

// Writes all of size bytes (EINTR retried).
bool write_all(int fd, const void* data, size_t size);

// Why another user could change what path names, or "" when none can: each
// folder from "/" to path and path itself must be a folder (no link), owned
// by root or by this process's user and writable by no group and no others.
// A sticky folder (/tmp) writable by others passes for an entry in it that
// such a user owns, as nobody else may rename or remove that one.
std::string home_refusal(const std::string& path);

}  // namespace safe_file
