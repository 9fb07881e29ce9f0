/*
 * Reads and writes the small text files through which controller and installer hand an update to
 * each other, and tells by a file lock whether an installer is at work. The readers build on
 * update_read_file and take an unreadable file as nothing recorded: no valid pending update, no
 * mark, no failed version. Version texts for an install are checked before they are handed on.
 */
#include "services/fleet_update_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "common/c_handles.h"
#include "files/safe_file.h"
#include "services/fleet_update.h"

// On false, out may hold the part read before the failure. A missing file leaves it empty, which
// number_in in the installer turns into 0.
bool update_read_file(const std::string& path, long long max_bytes, std::string& out) {
  out.clear();
  const fd_handle fd(safe_file::open_file(path, O_RDONLY).release());
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > max_bytes) return false;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, static_cast<size_t>(n));
    // A file that grew after the check is held to the bound all the same.
    if (static_cast<long long>(out.size()) > max_bytes) return false;
  }
}

bool update_write_file(const std::string& path, const std::string& text) {
  // Beside the target, so the rename stays within one file system.
  const std::string tmp = path + ".new";
  {
    const fd_handle fd(safe_file::open_file(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0600).release());
    if (!fd) return false;
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::unlink(tmp.c_str());
        return false;
      }
      done += static_cast<size_t>(n);
    }
    // Synced before the rename, or a power cut could leave the final name on missing data.
    if (::fsync(fd.get()) != 0) {
      ::unlink(tmp.c_str());
      return false;
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

update_pending update_read_pending() {
  update_pending p;
  std::string text;
  if (!update_read_file(update_dir_path("pending"), 4096, text)) return p;
  std::istringstream in(text);
  std::string key, value;
  while (in >> key >> value) {
    if (key == "new") p.next = value;
    if (key == "old") p.prev = value;
  }
  // Both versions are needed: "new 1.3" without an "old" line leaves prev empty, so the record is
  // not valid.
  p.valid = update_version_valid(p.next) && update_version_valid(p.prev);
  return p;
}

std::string update_install_mark() {
  std::string text;
  if (!update_read_file(update_dir_path("installing"), 4096, text)) return "";
  text = text.substr(0, text.find('\n'));
  return update_version_valid(text) ? text : "";
}

// The lock lasts as long as the returned handle stays open, so the caller must keep it for the
// whole install.
fd_handle update_lock_installer() {
  fd_handle fd(safe_file::open_file(update_dir_path("installer.lock"), O_RDWR | O_CREAT, 0600).release());
  if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return fd_handle();
  return fd;
}

bool update_installer_alive() {
  // Taken for a moment: whoever gets it knows that no installer holds it.
  const fd_handle fd(safe_file::open_file(update_dir_path("installer.lock"), O_RDWR).release());
  if (!fd) return false;
  // Only EWOULDBLOCK means that another holds the lock; other errors count as no installer.
  return ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

bool update_version_failed(const std::string& version) {
  std::string text;
  if (!update_read_file(update_dir_path("failed"), 1 << 20, text)) return false;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Whole lines are compared, so a recorded "1.2.1" does not block "1.2".
    if (line == version) return true;
  }
  return false;
}

void update_record_failed(const std::string& version) {
  if (update_version_failed(version)) return;
  std::string text;
  update_read_file(update_dir_path("failed"), 1 << 20, text);
  // Without this, a last line "1.2" lacking its newline would join a new "1.3" into "1.21.3".
  if (!text.empty() && text.back() != '\n') text += '\n';
  update_write_file(update_dir_path("failed"), text + version + "\n");
}
