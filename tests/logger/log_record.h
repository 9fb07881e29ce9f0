// Reading the controller's log back in tests: one record per line,
// "YYYY-mm-dd HH:MM:SS.mmm [LEVEL] message".
#pragma once

#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/sandbox.h"

namespace cartest {

// "[LEVEL] message" of a whole record, or "" when the line is none.
inline std::string record_message(const std::string& line) {
  static const std::string shape = "dddd-dd-dd dd:dd:dd.ddd [";
  if (line.size() < shape.size()) return "";
  for (size_t i = 0; i < shape.size(); ++i) {
    const bool digit = std::isdigit(static_cast<unsigned char>(line[i])) != 0;
    if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return "";
  }
  const size_t close = line.find("] ", shape.size());
  if (close == std::string::npos) return "";
  static const char* const levels[] = {"DEBUG", "INFO", "NOTICE", "WARN", "ERROR", "FATAL"};
  const std::string level = line.substr(shape.size(), close - shape.size());
  for (const char* l : levels)
    if (level == l) return line.substr(shape.size() - 1);
  return "";
}

// The messages of every record of a log file; lines that are no whole record
// (a message with a line feed of its own continues on the next line) are skipped.
inline std::vector<std::string> log_messages(const std::string& path) {
  std::vector<std::string> out;
  for (const auto& line : read_lines(path)) {
    std::string m = record_message(line);
    if (!m.empty()) out.push_back(m);
  }
  return out;
}

// Whether want appears in got in this order (other records may stand between).
inline bool in_order(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  size_t k = 0;
  for (const auto& line : got)
    if (k < want.size() && line == want[k]) ++k;
  return k == want.size();
}

// The files of a log rotated by size, oldest first: path.N .. path.1, path
// (those that exist).
inline std::vector<std::string> rotated_files(const std::string& path) {
  std::vector<std::string> out;
  for (int k = 1000; k >= 1; --k) {
    const std::string name = path + "." + std::to_string(k);
    if (sandbox::exists(name)) out.push_back(name);
  }
  if (sandbox::exists(path)) out.push_back(path);
  return out;
}

// Bytes of the regular files directly in a folder.
inline long long folder_bytes(const std::string& dir) {
  long long total = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.is_regular_file()) total += static_cast<long long>(e.file_size());
  return total;
}

// Permission bits of a file, -1 when it is missing.
inline int file_mode(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

}  // namespace cartest
