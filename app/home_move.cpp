#include "app/home_move.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "files/safe_file.h"

namespace {

using safe_file::unique_fd;

// What moves, by folder: each file of a folder that names no files (every
// regular file there, the ID backups), or the files named.
struct move_row {
  const char* folder;  // "" for the home itself
  mode_t folder_mode;
  const char* const* names;  // nullptr: every entry of the folder (at most c_max_entries)
  mode_t file_mode;
  off_t max_bytes;  // a bigger file is no file of ours: not copied
};

constexpr const char* c_home_files[] = {"Deviceld.txt", "version.conf", nullptr};
constexpr const char* c_wifi_files[] = {"device_wifi.conf", nullptr};
constexpr const char* c_log_files[] = {"log.log",   "log.log.1", "log.log.2", "log.log.3", "log.log.4",
                                       "log.log.5", "log.log.6", "log.log.7", nullptr};
constexpr const char* c_ring_files[] = {"ring.bin", nullptr};

// The bounds keep what the old folder's owner could put there from filling
// root's file system: the log folder held at most 64 MiB (one older file
// past its size may be larger), the ring at most 1 GiB and its header.
constexpr off_t c_small = 64 << 10;
constexpr move_row c_moves[] = {
    {"", 0755, c_home_files, 0644, c_small},
    {"", 0755, c_wifi_files, 0600, c_small},  // it holds the network's password
    {"deviceback", 0755, nullptr, 0644, c_small},
    {"log", 0755, c_log_files, 0644, 256LL << 20},
    {"blackbox", 0700, c_ring_files, 0600, (1LL << 30) + (1 << 20)},
};
constexpr size_t c_max_entries = 1000;

struct mover {
  std::string old_home, new_home;
  int refused = 0;
  std::vector<std::string> moved;
};

std::string shown(const std::string& home, const char* folder, const char* name) {
  return home + "/" + (folder[0] != '\0' ? std::string(folder) + "/" : "") + name;
}

void refuse(mover& m, const std::string& what, const char* why) {
  std::printf("not moved: %s: %s\n", what.c_str(), why);
  ++m.refused;
}

// At most size bytes: a file its owner keeps writing to ends the copy
// where it stood when it was opened.
bool copy_bytes(int in, int out, off_t size) {
  char buf[64 * 1024];
  while (size > 0) {
    const ssize_t n = read(in, buf, static_cast<size_t>(std::min<off_t>(size, sizeof buf)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!safe_file::write_all(out, buf, static_cast<size_t>(n))) return false;
    size -= n;
  }
  return true;
}

// One file from the old folder to the new one.
void move_file(mover& m, int from_dir, int to_dir, const move_row& row, const char* name) {
  const std::string from = shown(m.old_home, row.folder, name);
  struct stat st {};
  if (fstatat(from_dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;  // not there: nothing to move
  if (fstatat(to_dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    std::printf("kept: %s is there already; %s left in place\n", shown(m.new_home, row.folder, name).c_str(),
                from.c_str());
    return;
  }
  // O_NONBLOCK: a FIFO in the file's place must not hold up the install.
  const unique_fd in = safe_file::open_at(from_dir, name, O_RDONLY | O_NONBLOCK);
  if (!in) return refuse(m, from, errno == ELOOP ? "a symbolic link" : std::strerror(errno));
  if (fstat(in.get(), &st) != 0) return refuse(m, from, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return refuse(m, from, "not a regular file");
  if (st.st_nlink != 1) return refuse(m, from, "a file with other names (a hard link)");
  if (st.st_size > row.max_bytes) return refuse(m, from, "larger than any such file of the home");
  const std::string tmp = std::string(name) + ".move";
  unlinkat(to_dir, tmp.c_str(), 0);
  bool ok = false;
  {
    const unique_fd out = safe_file::open_at(to_dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, row.file_mode);
    ok = out && fchmod(out.get(), row.file_mode) == 0 && copy_bytes(in.get(), out.get(), st.st_size) &&
         fsync(out.get()) == 0;
  }
  // RENAME_NOREPLACE: a file that appeared meanwhile is kept as well.
  if (!ok || renameat2(to_dir, tmp.c_str(), to_dir, name, RENAME_NOREPLACE) != 0) {
    const int err = errno;
    unlinkat(to_dir, tmp.c_str(), 0);
    return refuse(m, from, std::strerror(err));
  }
  fsync(to_dir);
  // By name in the folder as opened: whatever stands there now is removed
  // as itself, never followed.
  unlinkat(from_dir, name, 0);
  std::printf("moved: %s -> %s\n", from.c_str(), shown(m.new_home, row.folder, name).c_str());
  m.moved.push_back(shown("", row.folder, name).substr(1));
}

std::vector<std::string> entries_of(int dir) {
  std::vector<std::string> names;
  DIR* d = fdopendir(dup(dir));
  if (d == nullptr) return names;
  while (const dirent* e = readdir(d)) {
    if (e->d_name[0] != '.' && names.size() < c_max_entries) names.emplace_back(e->d_name);
  }
  closedir(d);
  return names;
}

void move_row_files(mover& m, int old_dir, int new_dir, const move_row& row) {
  unique_fd from, to;
  if (row.folder[0] == '\0') {
    from = unique_fd(dup(old_dir));
    to = unique_fd(dup(new_dir));
  } else {
    from = unique_fd(openat(old_dir, row.folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!from) {
      if (errno != ENOENT) {
        refuse(m, m.old_home + "/" + row.folder, errno == ENOTDIR ? "not a folder (a link?)" : std::strerror(errno));
      }
      return;
    }
    if (mkdirat(new_dir, row.folder, row.folder_mode) != 0 && errno != EEXIST) {
      return refuse(m, m.new_home + "/" + row.folder, std::strerror(errno));
    }
    to = unique_fd(openat(new_dir, row.folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!to) return refuse(m, m.new_home + "/" + row.folder, std::strerror(errno));
  }
  if (row.names != nullptr) {
    for (const char* const* n = row.names; *n != nullptr; ++n) move_file(m, from.get(), to.get(), row, *n);
  } else {
    for (const std::string& n : entries_of(from.get())) move_file(m, from.get(), to.get(), row, n.c_str());
  }
  if (row.folder[0] != '\0') unlinkat(old_dir, row.folder, AT_REMOVEDIR);  // only when emptied
}

}  // namespace

int home_move_main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: car_master --move-home OLD NEW\n");
    return 2;
  }
  mover m;
  m.old_home = argv[2];
  m.new_home = argv[3];
  if (const std::string why = safe_file::home_refusal(m.new_home); !why.empty()) {
    std::fprintf(stderr, "nothing moved: the new home %s can be changed by another user: %s\n", m.new_home.c_str(),
                 why.c_str());
    return 2;
  }
  const unique_fd new_dir = safe_file::open_dir(m.new_home);
  if (!new_dir) {
    std::fprintf(stderr, "nothing moved: %s: %s\n", m.new_home.c_str(), std::strerror(errno));
    return 2;
  }
  const unique_fd old_dir = safe_file::open_dir(m.old_home);
  if (!old_dir) {
    if (errno == ENOENT) return 0;  // no old home: nothing to move
    std::fprintf(stderr, "nothing moved: %s: %s\n", m.old_home.c_str(), std::strerror(errno));
    return 1;
  }
  for (const move_row& row : c_moves) move_row_files(m, old_dir.get(), new_dir.get(), row);
  if (!m.moved.empty()) {
    std::string list;
    for (const std::string& f : m.moved) list += (list.empty() ? "" : ", ") + f;
    std::printf("car-master: moved the vehicle's state from %s to %s (%s)\n", m.old_home.c_str(), m.new_home.c_str(),
                list.c_str());
  }
  return m.refused == 0 ? 0 : 1;
}
