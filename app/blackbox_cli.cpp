/*
 * Starts the recording at process launch, brackets a run with a start and an exit record, and
 * prints a recorded ring as JSON lines. Printing goes in stages: arguments fill a filter, the
 * file's bytes are read, parsed into a reading, then rendered through that filter. Starting and
 * printing share one default ring path; printing itself records nothing.
 */
#include "app/blackbox_cli.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "blackbox/blackbox_read.h"
#include "common/c_handles.h"
#include "common/settings.h"
#include "files/safe_file.h"

namespace {

std::string ring_path() { return car_home_path("blackbox/ring.bin"); }

}  // namespace

bool blackbox_read_file(const std::string& path, std::string* out, std::string* error) {
  if (blackbox::read_ring_file(path, out, error)) return true;
  *error = path + ": " + *error;
  // The path goes in front here, so callers print the error without naming the file again.
  return false;
}

void blackbox_start(blackbox::run_mode mode) {
  const car_settings& s = car_settings_get();
  if (s.blackbox_bytes == 0) return;
  const std::string dir = car_home_path("blackbox");
  const safe_file::unique_fd dir_fd = safe_file::open_dir(dir, true, 0700);
  if (!dir_fd) {
    std::fprintf(stderr, "black box off: %s: %s\n", dir.c_str(), std::strerror(errno));
    return;
  }
  // Applied to the opened descriptor, so a folder that already existed with wider permissions is
  // narrowed too.
  fchmod(dir_fd.get(), 0700);
  std::string error;
  if (!blackbox::open_file(ring_path(), s.blackbox_bytes, &error)) {
    std::fprintf(stderr, "black box off: %s\n", error.c_str());
    return;
  }
  blackbox::thread_is("main");
  // The mode goes second because the replay reads it back as v[1] to find controller runs.
  blackbox::record(blackbox::kind::start, static_cast<int>(getpid()), static_cast<int>(mode));
}

int blackbox_exit(int status, const char* reason) {
  blackbox::record(blackbox::kind::exit, status, 0, 0, 0, reason);
  return status;
}

int blackbox_print_main(int argc, char** argv) {
  std::string path;
  blackbox::print_filter filter;
  const char* since = nullptr;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    // An option given last, without its value, fails this test and, starting with '-', ends in the
    // usage message.
    if (a == "--since" && i + 1 < argc) {
      since = argv[++i];
    } else if (a == "--last" && i + 1 < argc) {
      char* end = nullptr;
      errno = 0;
      const long long n = std::strtoll(argv[++i], &end, 10);
      // Refuses "12x" (end stops at the x), an empty argument (end has not moved), "-1", and a
      // number too large for long long (errno is ERANGE).
      if (*end != '\0' || end == argv[i] || n < 0 || errno != 0) {
        std::fprintf(stderr, "car_master --blackbox: --last takes a count\n");
        return 2;
      }
      filter.last = n;
    } else if (path.empty() && !a.empty() && a[0] != '-') {
      path = a;
    } else {
      std::fprintf(stderr, "usage: car_master --blackbox [FILE] [--since TIME] [--last N]\n");
      return 2;
    }
  }
  if (path.empty()) path = ring_path();
  std::string bytes, error;
  if (!blackbox_read_file(path, &bytes, &error)) {
    std::fprintf(stderr, "car_master --blackbox: %s\n", error.c_str());
    return 1;
  }
  const blackbox::reading r = blackbox::read_ring(bytes);
  if (!r.ok) {
    std::fprintf(stderr, "car_master --blackbox: %s: %s\n", path.c_str(), r.error.c_str());
    return 1;
  }
  // Parsed only now, since a span such as 10m counts back from the newest record in r; a bad TIME
  // is therefore reported after any file error.
  if (since != nullptr) {
    if (!blackbox::parse_since(since, r, &filter.since_wall_ns)) {
      std::fprintf(stderr,
                   "car_master --blackbox: --since takes seconds since the epoch, a UTC time "
                   "(2024-03-01T09:05:00) or a span back from the newest record (90s, 10m, 2h)\n");
      return 2;
    }
    filter.since_set = true;
  }
  const std::string out = blackbox::json_lines(r, filter);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
