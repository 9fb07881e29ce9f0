/*
 * Opens the file to learn whether it can be read, then judges it by its size alone, without
 * reading its contents.
 */
#include "common/tls_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "common/c_handles.h"

std::optional<std::string> tls_file_refusal(const char* setting, const std::string& path) {
  const fd_handle fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::string("cannot read ") + setting + " " + path + ": " + std::strerror(errno);
  struct stat st {};
  // Exactly 1048576 bytes still passes; 1048577 is refused.
  if (::fstat(fd.get(), &st) == 0 && st.st_size > c_tls_file_max_bytes)
    return std::string(setting) + " " + path + " has " + std::to_string(st.st_size) + " bytes, more than the " +
           std::to_string(c_tls_file_max_bytes) + " a TLS file may have: not used";
  return std::nullopt;
}
