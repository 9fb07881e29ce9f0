// One owner type for every C handle: std::unique_ptr with a deleter that calls
// the C library's own free function.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <memory>

template <class T, auto Free>
struct c_deleter {
  void operator()(T* p) const noexcept {
    if (p != nullptr) Free(p);
  }
};

template <class T, auto Free>
using c_handle = std::unique_ptr<T, c_deleter<T, Free>>;

using file_ptr = c_handle<FILE, std::fclose>;

// A file descriptor owned like a handle; -1 when empty.
class fd_handle {
 public:
  fd_handle() = default;
  explicit fd_handle(int fd) : fd_(fd) {}
  fd_handle(const fd_handle&) = delete;
  fd_handle& operator=(const fd_handle&) = delete;
  fd_handle(fd_handle&& o) noexcept : fd_(o.release()) {}
  fd_handle& operator=(fd_handle&& o) noexcept {
    reset(o.release());
    return *this;
  }
  ~fd_handle() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};
