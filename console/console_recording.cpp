/*
 * Holds the paths given to recording_add() and serves them by position: the "n" listed by
 * recordings_json() is the index recording_lines() takes back. The list shows file names without
 * their directories. Each recording_lines() call opens the file, surveys the ring and writes it
 * out line by line.
 */
#include "console/console_recording.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "blackbox/blackbox_read.h"
#include "common/c_handles.h"
#include "common/cjson_handles.h"

namespace {

// Written before the server's thread exists, read-only afterwards.
std::vector<std::string> s_paths;

std::string base_name(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

void recording_add(const std::string& path) { s_paths.push_back(path); }

std::string recordings_json() {
  cjson_ptr list(cJSON_CreateArray());
  for (size_t i = 0; i < s_paths.size(); ++i) {
    cJSON* item = cJSON_CreateObject();
    cJSON_AddNumberToObject(item, "n", static_cast<double>(i));
    cJSON_AddStringToObject(item, "name", base_name(s_paths[i]).c_str());
    cJSON_AddItemToArray(list.get(), item);
  }
  cjson_text text(cJSON_PrintUnformatted(list.get()));
  return text ? text.get() : "[]";
}

bool recording_lines(const std::string& n, std::string* out, std::string* error) {
  // The digit and length checks come first, so std::stoul never sees text it would throw on. With
  // two recordings, "1" and "0001" both pick the second, and "2" is refused.
  if (n.empty() || n.size() > 4 || n.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(n) >= s_paths.size()) {
    *error = "no such recording";
    return false;
  }
  blackbox::ring_bytes bytes;
  if (!bytes.open(s_paths[std::stoul(n)], error)) return false;
  const blackbox::ring_summary r = blackbox::survey_ring(bytes);
  if (!r.ok) {
    *error = r.error;
    return false;
  }
  out->clear();
  blackbox::json_lines_each(bytes, r, {}, [&](const std::string& line) { *out += line + "\n"; });
  return true;
}
