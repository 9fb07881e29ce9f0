// A small tmpfs on a folder for the life of a test, in a mount namespace of
// the test process's own: nothing outside the test sees it, and the
// processes the test starts do. A process with threads cannot have a
// namespace of its own; then ok() is false and nothing is mounted.
#pragma once

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace cartest {

class small_tmpfs {
 public:
  small_tmpfs(std::string dir, const char* size) : dir_(std::move(dir)) {
    if (unshare(CLONE_NEWNS) != 0) {
      why_ = std::string("unshare: ") + std::strerror(errno);
      return;
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      why_ = std::string("private mounts: ") + std::strerror(errno);
      return;
    }
    const std::string options = std::string("size=") + size + ",mode=0755";
    if (mount("tmpfs", dir_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      why_ = std::string("mount tmpfs: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~small_tmpfs() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }
  small_tmpfs(const small_tmpfs&) = delete;
  small_tmpfs& operator=(const small_tmpfs&) = delete;
  bool ok() const { return mounted_; }
  const std::string& why() const { return why_; }

  // A file as large as the file system takes; true when not one more block
  // can be had.
  bool fill() const {
    FILE* f = std::fopen((dir_ + "/filler").c_str(), "w");
    if (f == nullptr) return false;
    const std::string block(4096, 'f');
    while (std::fwrite(block.data(), 1, block.size(), f) == block.size()) {
    }
    std::fclose(f);
    FILE* probe = std::fopen((dir_ + "/probe").c_str(), "w");
    if (probe == nullptr) return true;
    const bool full = std::fputs("x", probe) < 0 || std::fflush(probe) != 0;
    std::fclose(probe);
    std::remove((dir_ + "/probe").c_str());
    return full;
  }
  void free_up() const { std::remove((dir_ + "/filler").c_str()); }

 private:
  std::string dir_, why_;
  bool mounted_ = false;
};

}  // namespace cartest
