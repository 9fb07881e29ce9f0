// Reading a black box ring: any bytes in, the committed records out, oldest
// first, and a note for every stretch that is not a whole record (a record
// torn by a power cut or a crash while it was written). Never trusts the
// file: every size and length is checked against the bytes there are.
#pragma once

#include <cstdint>
#include <functional>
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
  // The header's write position does not match the records (a damaged
  // header): they are read by their own positions instead. pos is then the
  // window's start, header_pos the header's value.
  bool header = false;
  uint64_t header_pos = 0;
};

inline constexpr const char* c_note_torn = "torn record skipped";
inline constexpr const char* c_note_header = "the header's write position does not match the records";

struct reading {
  bool ok = false;
  std::string error;  // when not ok: why the bytes are no ring
  uint64_t capacity = 0;
  uint64_t reserved = 0;       // the stream's end as read (past a damaged header: the records' own)
  std::vector<entry> entries;  // oldest first
  std::vector<note> notes;     // by position (a header note first)
};

// The bytes of a ring, from memory or from a file read piece by piece
// through a window of c_window_bytes, so that reading takes the same few
// MiB whatever the ring's size.
class ring_bytes {
 public:
  static constexpr size_t c_window_bytes = 1u << 20;
  ring_bytes() = default;
  explicit ring_bytes(std::string_view bytes) : memory_(bytes), size_(bytes.size()) {}
  ~ring_bytes();
  ring_bytes(const ring_bytes&) = delete;
  ring_bytes& operator=(const ring_bytes&) = delete;
  // A file: false with the reason (without the path) in *error unless it is
  // a regular file no larger than a ring can be. Never waits (a FIFO is
  // refused, not read). A smaller window (at least 8 bytes) only for tests.
  bool open(const std::string& path, std::string* error, size_t window_bytes = c_window_bytes);
  uint64_t size() const { return size_; }
  // n bytes at offset (offset + n <= size()); zeros for what a file no
  // longer holds (it was made anew while it was read).
  void read(uint64_t offset, unsigned char* out, size_t n);
  // The same bytes in place (n at most the window, 8 at least), valid until
  // the next call.
  const unsigned char* peek(uint64_t offset, size_t n);

 private:
  std::string_view memory_;
  int fd_ = -1;
  uint64_t size_ = 0;
  std::vector<unsigned char> window_;
  uint64_t window_at_ = 0;
  size_t window_len_ = 0;
};

// One pass over the ring's data in file order: its header checked, and
// where its records end by their own positions, to tell a damaged write
// position in the header.
struct ring_summary {
  bool ok = false;
  std::string error;
  uint64_t capacity = 0;
  uint64_t salt = 0;
  uint64_t reserved = 0;         // the stream's end the walk takes
  bool header_damaged = false;   // the header's write position was not taken
  uint64_t header_reserved = 0;  // what the header says
  int64_t newest_wall_ns = 0;    // of the newest record; 0 when none
};
ring_summary survey_ring(ring_bytes& bytes);

// The records and notes, oldest first, each handed over as it is found and
// not kept (a header note first). The summary is survey_ring's.
void walk_ring(ring_bytes& bytes, const ring_summary& summary, const std::function<void(const entry&)>& on_entry,
               const std::function<void(const note&)>& on_note);

// All of a ring in memory (a snapshot, a test's bytes, the fuzzer's input).
reading read_ring(std::string_view file);
// All of a ring file, read in a window; false with the reason (without the
// path) in *error when it is no ring or cannot be read.
bool read_ring_file(const std::string& path, reading* out, std::string* error);

// One JSON object (no line feed) per record; the member names are stable
// (docs/blackbox.md).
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
bool parse_since(std::string_view text, int64_t newest_wall_ns, int64_t* wall_ns);

// The JSON lines of a reading, notes among the records by position: the
// notes after the last record left out by the filter (all of them when the
// filter leaves none), a header note always.
std::string json_lines(const reading& r, const print_filter& filter);
// The same, one line (without its line feed) at a time, straight from the
// ring's bytes (a second pass when the filter must count the records).
void json_lines_each(ring_bytes& bytes, const ring_summary& summary, const print_filter& filter,
                     const std::function<void(const std::string&)>& line);

// Names used in the JSON, by number; "unknown" past the table.
const char* kind_name(uint16_t kind);
const char* thread_name(uint8_t thread);
const char* output_call_name(int call);

}  // namespace blackbox
