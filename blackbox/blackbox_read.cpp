#include "blackbox/blackbox_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "blackbox/ring_format.h"

namespace blackbox {

namespace {

using namespace format;

constexpr const char* c_kind_names[] = {"unknown", "start",  "model",   "inbound", "dispatch", "output",
                                        "watchdog", "link", "signal", "exit",    "sensors",  "angle",
                                        "update"};
constexpr const char* c_verdicts[] = {"acted", "queued", "refused", "dropped", "ignored", "done", "failed"};
// Inbound v2: 0 not judged, then the connection layer's fresh_proof.
constexpr const char* c_proofs[] = {"", "none", "hop", "end-to-end"};
constexpr const char* c_calls[] = {"digitalWrite", "pwmWrite", "softPwmWrite", "softPwmCreate"};
constexpr const char* c_link_events[] = {"connected", "failed", "lost", "refused"};
constexpr const char* c_modes[] = {"controller", "rest", "replay"};
constexpr const char* c_update_steps[] = {"downloading", "verified",    "waiting for rest", "installing",
                                          "healthy",     "rolled back", "refused"};

template <size_t N>
const char* name_in(const char* const (&table)[N], int i) {
  return i >= 0 && static_cast<size_t>(i) < N ? table[i] : "unknown";
}

// n bytes of the data area from data offset `at`, across the ring's end.
void copy_data(ring_bytes& bytes, uint64_t capacity, uint64_t at, unsigned char* out, size_t n) {
  at %= capacity;
  const size_t first = static_cast<size_t>(std::min<uint64_t>(n, capacity - at));
  bytes.read(c_header_bytes + at, out, first);
  if (first < n) bytes.read(c_header_bytes, out + first, n - first);
}

// The record at stream position p, if a whole committed one starts there
// and ends by `end`. Its texts are taken only with `texts`.
bool record_at(ring_bytes& bytes, uint64_t capacity, uint64_t salt, uint64_t p, uint64_t end, bool texts,
               entry* out, uint32_t* size_out) {
  unsigned char rec[c_record_max];
  if (end - p < c_record_head_bytes) return false;
  copy_data(bytes, capacity, p, rec, c_record_head_bytes);
  const auto size = load<uint32_t>(rec + at_size);
  if (size < c_record_head_bytes || size > c_record_max || size % 8 != 0 || size > end - p || size > capacity)
    return false;
  if (load<uint64_t>(rec + at_pos) != p) return false;
  const auto len0 = load<uint16_t>(rec + at_len0);
  const auto len1 = load<uint16_t>(rec + at_len1);
  if (len0 > c_topic_max || len1 > c_payload_max || at_text + len0 + len1 > size) return false;
  copy_data(bytes, capacity, p + c_record_head_bytes, rec + c_record_head_bytes, size - c_record_head_bytes);
  const auto check = load<uint32_t>(rec + at_check);
  if (check == 0 || check != check_of(rec, size, salt)) return false;
  out->pos = p;
  out->mono_ns = load<int64_t>(rec + at_mono);
  out->wall_ns = load<int64_t>(rec + at_wall);
  out->kind = load<uint16_t>(rec + at_kind);
  out->thread = rec[at_thread];
  out->flags = rec[at_flags];
  std::memcpy(out->v, rec + at_values, sizeof out->v);
  if (texts) {
    out->t0.assign(reinterpret_cast<const char*>(rec + at_text), len0);
    out->t1.assign(reinterpret_cast<const char*>(rec + at_text + len0), len1);
  }
  *size_out = size;
  return true;
}

// Whether the bytes at stream position p begin like a record of their own
// (a size it could have, its own position), whether or not the rest holds.
bool head_claims(ring_bytes& bytes, uint64_t capacity, uint64_t p) {
  if (capacity < 16) return false;
  unsigned char head[16];
  copy_data(bytes, capacity, p, head, sizeof head);
  const auto size = load<uint32_t>(head + at_size);
  return load<uint64_t>(head + at_pos) == p && size >= c_record_head_bytes && size <= c_record_max && size % 8 == 0;
}

// JSON string: control characters and the bytes of invalid UTF-8 escaped,
// the latter as U+FFFD, so every line is valid JSON whatever was recorded.
void put_string(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20 || c == 0x7f) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
      ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else {
      // The length of a well-formed sequence starting here, or 0.
      size_t n = 0;
      uint32_t cp = 0;
      if (c >= 0xc2 && c <= 0xdf) {
        n = 2;
        cp = c & 0x1f;
      } else if (c >= 0xe0 && c <= 0xef) {
        n = 3;
        cp = c & 0x0f;
      } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4;
        cp = c & 0x07;
      }
      bool good = n != 0 && i + n <= s.size();
      for (size_t k = 1; good && k < n; ++k) {
        const auto d = static_cast<unsigned char>(s[i + k]);
        good = (d & 0xc0) == 0x80;
        cp = (cp << 6) | (d & 0x3f);
      }
      good = good && !(n == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) &&
             !(n == 4 && (cp < 0x10000 || cp > 0x10ffff));
      if (good) {
        out.append(s.substr(i, n));
        i += n;
      } else {
        out += "\\ufffd";
        ++i;
      }
    }
  }
  out += '"';
}

void member(std::string& out, const char* name) {
  out += ",\"";
  out += name;
  out += "\":";
}
void member(std::string& out, const char* name, long long v) {
  member(out, name);
  out += std::to_string(v);
}
void member(std::string& out, const char* name, std::string_view s) {
  member(out, name);
  put_string(out, s);
}
void member_bool(std::string& out, const char* name, bool b) {
  member(out, name);
  out += b ? "true" : "false";
}
void member_fixed(std::string& out, const char* name, long long v, int scale_digits) {
  member(out, name);
  char text[40];
  const long long div = scale_digits == 3 ? 1000 : 100;
  std::snprintf(text, sizeof text, "%s%lld.%0*lld", v < 0 ? "-" : "", (v < 0 ? -v : v) / div, scale_digits,
                (v < 0 ? -v : v) % div);
  out += text;
}

std::string utc_text(int64_t wall_ns) {
  const time_t secs = static_cast<time_t>(wall_ns / 1000000000LL - (wall_ns % 1000000000LL < 0 ? 1 : 0));
  const long long ms = ((wall_ns % 1000000000LL) + 1000000000LL) % 1000000000LL / 1000000LL;
  tm t{};
  if (gmtime_r(&secs, &t) == nullptr) return "";
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03lldZ", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, ms);
  return text;
}

}  // namespace

const char* kind_name(uint16_t kind) { return name_in(c_kind_names, kind); }
const char* thread_name(uint8_t thread) { return name_in(thread_names, thread); }
const char* output_call_name(int call) { return name_in(c_calls, call); }

ring_bytes::~ring_bytes() {
  if (fd_ >= 0) ::close(fd_);
}

bool ring_bytes::open(const std::string& path, std::string* error, size_t window_bytes) {
  // Not waiting for a writer: a FIFO is refused below, never read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *error = std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    *error = std::strerror(errno);
    ::close(fd);
    return false;
  }
  const char* what = S_ISDIR(st.st_mode)    ? "a folder"
                     : S_ISFIFO(st.st_mode) ? "a FIFO"
                     : S_ISCHR(st.st_mode)  ? "a character device"
                     : S_ISBLK(st.st_mode)  ? "a block device"
                     : S_ISSOCK(st.st_mode) ? "a socket"
                                            : nullptr;
  if (!S_ISREG(st.st_mode)) {
    *error = std::string("not a regular file (") + (what != nullptr ? what : "not a file") + ")";
    ::close(fd);
    return false;
  }
  if (static_cast<uint64_t>(st.st_size) > c_header_bytes + c_max_bytes) {
    *error = "larger than any black box";
    ::close(fd);
    return false;
  }
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  size_ = static_cast<uint64_t>(st.st_size);
  memory_ = {};
  window_.assign(std::max<size_t>(window_bytes, 8), 0);
  window_len_ = 0;
  return true;
}

void ring_bytes::read(uint64_t offset, unsigned char* out, size_t n) {
  while (n > 0) {
    const size_t k = std::min(n, fd_ < 0 ? n : window_.size());
    std::memcpy(out, peek(offset, k), k);
    out += k;
    offset += k;
    n -= k;
  }
}

const unsigned char* ring_bytes::peek(uint64_t offset, size_t n) {
  if (fd_ < 0) return reinterpret_cast<const unsigned char*>(memory_.data()) + offset;
  if (offset >= window_at_ && offset + n <= window_at_ + window_len_) return window_.data() + (offset - window_at_);
  // The window moves to the offset asked for: the walks go forward.
  window_at_ = offset;
  window_len_ = static_cast<size_t>(std::min<uint64_t>(window_.size(), size_ - offset));
  size_t got = 0;
  while (got < window_len_) {
    const ssize_t r = ::pread(fd_, window_.data() + got, window_len_ - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  std::memset(window_.data() + got, 0, window_len_ - got);
  return window_.data();
}

ring_summary survey_ring(ring_bytes& bytes) {
  ring_summary s;
  if (bytes.size() < c_header_bytes) {
    s.error = "shorter than a black box header";
    return s;
  }
  unsigned char head[c_header_bytes];
  bytes.read(0, head, sizeof head);
  if (std::memcmp(head + at_magic, c_magic, sizeof c_magic) != 0) {
    s.error = "not a black box file";
    return s;
  }
  if (load<uint32_t>(head + at_version) != c_version || load<uint32_t>(head + at_header_bytes) != c_header_bytes) {
    s.error = "a black box of another version";
    return s;
  }
  const auto capacity = load<uint64_t>(head + at_capacity);
  if (capacity < c_record_head_bytes || capacity % 8 != 0 || capacity > bytes.size() - c_header_bytes) {
    s.error = "the header's capacity does not match the file";
    return s;
  }
  s.ok = true;
  s.capacity = capacity;
  s.salt = load<uint64_t>(head + at_salt);
  // Where the records end by their own positions. A record lies at its
  // position modulo the capacity, so each is found where it stands, in file
  // order, whatever the header says.
  uint64_t end = 0;
  bool any = false;
  entry e;
  for (uint64_t o = 0; o < capacity;) {
    // Most of a ring is records, but a hole or a torn stretch is looked at
    // word by word: read in place.
    uint64_t p = 0;
    if (o + at_pos + 8 <= capacity) {
      p = load<uint64_t>(bytes.peek(c_header_bytes + o + at_pos, 8));
    } else {
      unsigned char pos[8];
      copy_data(bytes, capacity, o + at_pos, pos, sizeof pos);
      p = load<uint64_t>(pos);
    }
    uint32_t size = 0;
    if (p % capacity == o && p <= UINT64_MAX - c_record_max &&
        record_at(bytes, capacity, s.salt, p, p + c_record_max, false, &e, &size)) {
      if (!any || p + size > end) {
        end = p + size;
        s.newest_wall_ns = e.wall_ns;
      }
      any = true;
      o += size;
    } else {
      o += 8;
    }
  }
  // Read after the records: on a live ring the writers have moved it on
  // meanwhile, never back. Only whole records are written, so a position
  // off the grid is no writer's.
  bytes.read(at_reserved, head, 8);
  s.header_reserved = load<uint64_t>(head) & ~uint64_t{7};
  s.reserved = s.header_reserved;
  // Behind the newest record, or so far past it that none of the records
  // would be in the ring: a damaged header, not a writer's.
  if (any && (s.header_reserved < end || s.header_reserved - end > capacity)) {
    s.header_damaged = true;
    s.reserved = end;
  }
  return s;
}

void walk_ring(ring_bytes& bytes, const ring_summary& summary, const std::function<void(const entry&)>& on_entry,
               const std::function<void(const note&)>& on_note) {
  if (!summary.ok) return;
  const uint64_t capacity = summary.capacity;
  const uint64_t reserved = summary.reserved;
  // The ring holds the last `capacity` bytes of the stream.
  const uint64_t first = reserved > capacity ? align8(reserved - capacity) : 0;
  if (summary.header_damaged) {
    note n{first, 0, c_note_header, true, summary.header_reserved};
    on_note(n);
  }
  // Where the ring has wrapped, it starts inside an overwritten record: that
  // stretch (shorter than a record, and holding no record's start) is no
  // fault and gets no note.
  bool seen = first == 0;
  uint64_t gap_from = first;
  bool in_gap = false;
  for (uint64_t p = first; p < reserved;) {
    entry e;
    uint32_t size = 0;
    if (record_at(bytes, capacity, summary.salt, p, reserved, true, &e, &size)) {
      if (in_gap && seen) on_note(note{gap_from, p - gap_from, c_note_torn});
      in_gap = false;
      seen = true;
      on_entry(e);
      p += size;
      continue;
    }
    if (!in_gap) {
      in_gap = true;
      gap_from = p;
    }
    if (!seen && (p - first >= c_record_max || head_claims(bytes, capacity, p))) {
      // A damaged oldest record, not the tail of an overwritten one.
      seen = true;
      gap_from = p - first >= c_record_max ? first : p;
    }
    p += 8;
  }
  if (in_gap && seen) on_note(note{gap_from, reserved - gap_from, c_note_torn});
}

namespace {

reading collect(ring_bytes& bytes) {
  reading r;
  const ring_summary s = survey_ring(bytes);
  r.ok = s.ok;
  r.error = s.error;
  r.capacity = s.capacity;
  r.reserved = s.reserved;
  walk_ring(
      bytes, s, [&](const entry& e) { r.entries.push_back(e); }, [&](const note& n) { r.notes.push_back(n); });
  return r;
}

}  // namespace

reading read_ring(std::string_view file) {
  ring_bytes bytes(file);
  return collect(bytes);
}

bool read_ring_file(const std::string& path, reading* out, std::string* error) {
  ring_bytes bytes;
  if (!bytes.open(path, error)) return false;
  *out = collect(bytes);
  if (!out->ok) *error = out->error;
  return out->ok;
}

std::string entry_json(const entry& e) {
  std::string out = "{\"pos\":" + std::to_string(e.pos);
  member(out, "time", utc_text(e.wall_ns));
  member(out, "wall_ns", e.wall_ns);
  member(out, "mono_ns", e.mono_ns);
  member(out, "thread", thread_name(e.thread));
  member(out, "kind", kind_name(e.kind));
  switch (static_cast<kind>(e.kind)) {
    case kind::start:
      member(out, "pid", e.v[0]);
      member(out, "mode", name_in(c_modes, e.v[1]));
      member(out, "version", e.t0);
      break;
    case kind::model:
      member(out, "device_type", e.v[0]);
      break;
    case kind::inbound:
      member(out, "topic", e.t0);
      member(out, "size", e.v[0]);
      if (e.v[1] > 0) member(out, "number", e.v[1]);
      member_bool(out, "retained", (e.flags & flag_retained) != 0);
      member(out, "payload", e.t1);
      // The proof its freshness was judged by and the age bound it gave
      // (none before the judgement, as for a retained message).
      if (e.v[2] > 0) {
        member(out, "proof", name_in(c_proofs, e.v[2]));
        if (e.v[3] >= 0) member(out, "bound_ms", e.v[3]);
      }
      break;
    case kind::dispatch:
      member(out, "message_type", e.v[0]);
      member(out, "verdict", name_in(c_verdicts, e.v[1]));
      if (!e.t0.empty()) member(out, "reason", e.t0);
      break;
    case kind::output:
      member(out, "call", output_call_name(e.v[0]));
      member(out, "pin", e.v[1]);
      member(out, "value", e.v[2]);
      if (e.v[0] == static_cast<int>(output_call::soft_pwm_create)) member(out, "range", e.v[3]);
      break;
    case kind::watchdog:
      member(out, "device_type", e.v[0]);
      member(out, "ticks", e.v[1]);
      break;
    case kind::link:
      member(out, "event", name_in(c_link_events, e.v[0]));
      member(out, "endpoint", e.t0);
      if (!e.t1.empty()) member(out, "reason", e.t1);
      member(out, "code", e.v[1]);
      break;
    case kind::signal:
      member(out, "signal", e.t0);
      member(out, "number", e.v[0]);
      member_bool(out, "crash", (e.flags & flag_crash) != 0);
      break;
    case kind::exit:
      member(out, "status", e.v[0]);
      if (!e.t0.empty()) member(out, "reason", e.t0);
      break;
    case kind::sensors:
      member_fixed(out, "volts", e.v[0], 3);
      member_fixed(out, "amps", e.v[1], 3);
      member(out, "temperature", e.t0);
      break;
    case kind::angle:
      member_fixed(out, "degrees", e.v[0], 2);
      break;
    case kind::update:
      member(out, "step", name_in(c_update_steps, e.v[0]));
      member(out, "version", e.t0);
      if (!e.t1.empty()) member(out, "reason", e.t1);
      break;
    default:
      member(out, "number", e.kind);
      member(out, "values");
      out += "[" + std::to_string(e.v[0]) + "," + std::to_string(e.v[1]) + "," + std::to_string(e.v[2]) + "," +
             std::to_string(e.v[3]) + "]";
      member(out, "text0", e.t0);
      member(out, "text1", e.t1);
      break;
  }
  if (e.flags & flag_truncated) member_bool(out, "truncated", true);
  if (e.flags & flag_masked) member_bool(out, "masked", true);
  out += '}';
  return out;
}

std::string note_json(const note& n) {
  std::string out = "{\"pos\":" + std::to_string(n.pos);
  member(out, "kind", "note");
  member(out, "note", n.text);
  if (n.header) {
    member(out, "header_pos", static_cast<long long>(n.header_pos));
  } else {
    member(out, "bytes", static_cast<long long>(n.bytes));
  }
  out += '}';
  return out;
}

bool parse_since(std::string_view text, int64_t newest_wall_ns, int64_t* wall_ns) {
  if (text.empty()) return false;
  const std::string s(text);
  // A span back from the newest record.
  const char unit = s.back();
  if (unit == 's' || unit == 'm' || unit == 'h') {
    char* end = nullptr;
    const double n = std::strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size() - 1 || !(n >= 0) || n > 1e7) return false;
    const double scale = unit == 's' ? 1 : unit == 'm' ? 60 : 3600;
    *wall_ns = newest_wall_ns - static_cast<int64_t>(n * scale * 1e9);
    return true;
  }
  tm t{};
  const char* end = strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &t);
  if (end != nullptr && (*end == '\0' || (end[0] == 'Z' && end[1] == '\0'))) {
    *wall_ns = static_cast<int64_t>(timegm(&t)) * 1000000000LL;
    return true;
  }
  char* num_end = nullptr;
  const double secs = std::strtod(s.c_str(), &num_end);
  if (num_end == s.c_str() + s.size() && secs >= 0 && secs < 1e11) {
    *wall_ns = static_cast<int64_t>(secs * 1e9);
    return true;
  }
  return false;
}

namespace {

// Which lines a filter prints, from the records' count and the index of the
// first at or after `since`: the records from `skip` on, the notes after the
// last record left out (all of them when it leaves out every record), a
// header note always.
struct line_choice {
  uint64_t skip = 0;
  bool all_notes = false;
  uint64_t seen = 0;
  line_choice(const print_filter& f, uint64_t count, uint64_t first_since) {
    skip = f.since_set ? first_since : 0;
    if (f.last >= 0 && count - skip > static_cast<uint64_t>(f.last)) skip = count - static_cast<uint64_t>(f.last);
    all_notes = skip >= count;
  }
  bool entry_printed() { return seen++ >= skip; }
  bool note_printed(const note& n) const { return n.header || all_notes || seen >= skip; }
};

bool filters(const print_filter& f) { return f.since_set || f.last >= 0; }

}  // namespace

std::string json_lines(const reading& r, const print_filter& filter) {
  uint64_t first_since = 0;
  if (filter.since_set)
    while (first_since < r.entries.size() && r.entries[first_since].wall_ns < filter.since_wall_ns) ++first_since;
  line_choice choice(filter, r.entries.size(), first_since);
  std::string out;
  size_t n = 0;
  const auto notes_before = [&](uint64_t pos) {
    for (; n < r.notes.size() && (r.notes[n].header || r.notes[n].pos < pos); ++n)
      if (choice.note_printed(r.notes[n])) out += note_json(r.notes[n]) + "\n";
  };
  for (const entry& e : r.entries) {
    notes_before(e.pos);
    if (choice.entry_printed()) out += entry_json(e) + "\n";
  }
  notes_before(UINT64_MAX);
  return out;
}

void json_lines_each(ring_bytes& bytes, const ring_summary& summary, const print_filter& filter,
                     const std::function<void(const std::string&)>& line) {
  uint64_t count = 0, first_since = 0;
  bool since_found = false;
  if (filters(filter)) {
    walk_ring(
        bytes, summary,
        [&](const entry& e) {
          if (!since_found && filter.since_set && e.wall_ns < filter.since_wall_ns) ++first_since;
          else since_found = true;
          ++count;
        },
        [](const note&) {});
  }
  line_choice choice(filter, count, first_since);
  walk_ring(
      bytes, summary,
      [&](const entry& e) {
        if (choice.entry_printed()) line(entry_json(e));
      },
      [&](const note& n) {
        if (choice.note_printed(n)) line(note_json(n));
      });
}

}  // namespace blackbox
