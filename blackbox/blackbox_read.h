// Reading a black box ring: any bytes in, the committed records out, oldest
// first, and a note for every stretch that is not a whole record (a record
// torn by a power cut or a crash while it was written). Never trusts the
// file: every size and length is checked against the bytes there are.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "blackbox/blackbox.h"

namespace blackbox {

struct entry {
  uint64_t pos = 0;  // where it starts in the stream of everything recorded
  int64_t mono_ns = 0;
  int64_t wall_ns = 0;
  uint16_t kind = 0;
  uint8_t thread = 0;
  uint8_t flags = 0;
  int32_t v[4] = {0, 0, 0, 0};
  std::string t0, t1;
};

struct note {
  uint64_t pos = 0;
  uint64_t bytes = 0;
  std::string text;
};

struct reading {
  bool ok = false;
  std::string error;  // when not ok: why the bytes are no ring
  uint64_t capacity = 0;
  uint64_t reserved = 0;
  std::vector<entry> entries;  // oldest first
  std::vector<note> notes;     // by position
};

reading read_ring(std::string_view file);

// Reads a whole black box file, at most a ring's largest size. false with
// the reason (without the path) in *error.
bool read_ring_file(const std::string& path, std::string* out, std::string* error);

// One JSON object (no line feed) per record; the member names are stable
// (README "Black box").
std::string entry_json(const entry& e);
std::string note_json(const note& n);

struct print_filter {
  bool since_set = false;
  int64_t since_wall_ns = 0;  // records at or after this wall-clock time
  long long last = -1;        // only the newest N (after since); -1 all
};

// Parses a --since value: seconds since the epoch ("1709283900"), a UTC time
// ("2024-03-01T09:05:00", a trailing Z allowed), or a span back from the
// newest record ("90s", "10m", "2h"). false for anything else.
bool parse_since(std::string_view text, const reading& r, int64_t* wall_ns);

// The JSON lines of a reading, notes among the records by position.
std::string json_lines(const reading& r, const print_filter& filter);

// Names used in the JSON, by number; "unknown" past the table.
const char* kind_name(uint16_t kind);
const char* thread_name(uint8_t thread);
const char* output_call_name(int call);

}  // namespace blackbox
