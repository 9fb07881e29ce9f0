#include "blackbox/blackbox_read.h"

#include <fcntl.h>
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
                                        "watchdog", "link", "signal", "exit",    "sensors",  "angle"};
constexpr const char* c_verdicts[] = {"acted", "queued", "refused", "dropped", "ignored", "done"};
// Inbound v1: 0 not judged, then the connection layer's fresh_proof.
constexpr const char* c_proofs[] = {"", "none", "hop", "end-to-end"};
constexpr const char* c_calls[] = {"digitalWrite", "pwmWrite", "softPwmWrite", "softPwmCreate"};
constexpr const char* c_link_events[] = {"connected", "failed", "lost", "refused"};
constexpr const char* c_modes[] = {"controller", "rest", "replay"};

template <size_t N>
const char* name_in(const char* const (&table)[N], int i) {
  return i >= 0 && static_cast<size_t>(i) < N ? table[i] : "unknown";
}

// The record at stream position p, if a whole committed one starts there.
bool record_at(std::string_view data, uint64_t capacity, uint64_t salt, uint64_t p, uint64_t end, entry* out,
               uint32_t* size_out) {
  unsigned char rec[c_record_max];
  const auto copy = [&](size_t n) {
    const size_t at = static_cast<size_t>(p % capacity);
    const size_t first = std::min<size_t>(n, capacity - at);
    std::memcpy(rec, data.data() + at, first);
    if (first < n) std::memcpy(rec + first, data.data(), n - first);
  };
  if (end - p < c_record_head_bytes) return false;
  copy(c_record_head_bytes);
  const auto size = load<uint32_t>(rec + at_size);
  if (size < c_record_head_bytes || size > c_record_max || size % 8 != 0 || size > end - p) return false;
  if (load<uint64_t>(rec + at_pos) != p) return false;
  const auto len0 = load<uint16_t>(rec + at_len0);
  const auto len1 = load<uint16_t>(rec + at_len1);
  if (len0 > c_topic_max || len1 > c_payload_max || at_text + len0 + len1 > size) return false;
  copy(size);
  const auto check = load<uint32_t>(rec + at_check);
  if (check == 0 || check != check_of(rec, size, salt)) return false;
  out->pos = p;
  out->mono_ns = load<int64_t>(rec + at_mono);
  out->wall_ns = load<int64_t>(rec + at_wall);
  out->kind = load<uint16_t>(rec + at_kind);
  out->thread = rec[at_thread];
  out->flags = rec[at_flags];
  std::memcpy(out->v, rec + at_values, sizeof out->v);
  out->t0.assign(reinterpret_cast<const char*>(rec + at_text), len0);
  out->t1.assign(reinterpret_cast<const char*>(rec + at_text + len0), len1);
  *size_out = size;
  return true;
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

reading read_ring(std::string_view file) {
  reading r;
  if (file.size() < c_header_bytes) {
    r.error = "shorter than a black box header";
    return r;
  }
  const auto* head = reinterpret_cast<const unsigned char*>(file.data());
  if (std::memcmp(head + at_magic, c_magic, sizeof c_magic) != 0) {
    r.error = "not a black box file";
    return r;
  }
  if (load<uint32_t>(head + at_version) != c_version || load<uint32_t>(head + at_header_bytes) != c_header_bytes) {
    r.error = "a black box of another version";
    return r;
  }
  const auto capacity = load<uint64_t>(head + at_capacity);
  if (capacity < c_record_head_bytes || capacity % 8 != 0 || capacity > file.size() - c_header_bytes) {
    r.error = "the header's capacity does not match the file";
    return r;
  }
  const auto salt = load<uint64_t>(head + at_salt);
  // Only whole records are written, so a position off the grid is no writer's.
  const uint64_t reserved = load<uint64_t>(head + at_reserved) & ~uint64_t{7};
  r.ok = true;
  r.capacity = capacity;
  r.reserved = reserved;
  const std::string_view data = file.substr(c_header_bytes, static_cast<size_t>(capacity));
  // The ring holds the last `capacity` bytes of the stream. Where it has
  // wrapped, it starts inside an overwritten record: that stretch is no
  // fault and gets no note.
  const uint64_t first = reserved > capacity ? align8(reserved - capacity) : 0;
  bool seen = first == 0;
  uint64_t gap_from = first;
  bool in_gap = false;
  for (uint64_t p = first; p < reserved;) {
    entry e;
    uint32_t size = 0;
    if (record_at(data, capacity, salt, p, reserved, &e, &size)) {
      if (in_gap && seen) r.notes.push_back({gap_from, p - gap_from, "torn record skipped"});
      in_gap = false;
      seen = true;
      r.entries.push_back(std::move(e));
      p += size;
      continue;
    }
    if (!in_gap) {
      in_gap = true;
      gap_from = p;
    }
    p += 8;
  }
  if (in_gap && seen) r.notes.push_back({gap_from, reserved - gap_from, "torn record skipped"});
  return r;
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
      break;
    case kind::model:
      member(out, "device_type", e.v[0]);
      break;
    case kind::inbound:
      member(out, "topic", e.t0);
      member(out, "size", e.v[0]);
      member_bool(out, "retained", (e.flags & flag_retained) != 0);
      member(out, "payload", e.t1);
      // The proof its freshness was judged by and the age bound it gave
      // (none before the judgement, as for a retained message).
      if (e.v[1] > 0) {
        member(out, "proof", name_in(c_proofs, e.v[1]));
        if (e.v[2] >= 0) member(out, "bound_ms", e.v[2]);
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
  member(out, "bytes", static_cast<long long>(n.bytes));
  out += '}';
  return out;
}

bool parse_since(std::string_view text, const reading& r, int64_t* wall_ns) {
  if (text.empty()) return false;
  const std::string s(text);
  // A span back from the newest record.
  const char unit = s.back();
  if (unit == 's' || unit == 'm' || unit == 'h') {
    char* end = nullptr;
    const double n = std::strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size() - 1 || !(n >= 0) || n > 1e7) return false;
    const double scale = unit == 's' ? 1 : unit == 'm' ? 60 : 3600;
    const int64_t newest = r.entries.empty() ? 0 : r.entries.back().wall_ns;
    *wall_ns = newest - static_cast<int64_t>(n * scale * 1e9);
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

std::string json_lines(const reading& r, const print_filter& filter) {
  size_t from = 0;
  if (filter.since_set) {
    while (from < r.entries.size() && r.entries[from].wall_ns < filter.since_wall_ns) ++from;
  }
  if (filter.last >= 0 && r.entries.size() - from > static_cast<size_t>(filter.last))
    from = r.entries.size() - static_cast<size_t>(filter.last);
  // Notes from the first record printed on; all of them when none is.
  const uint64_t notes_from = from < r.entries.size() ? r.entries[from].pos : 0;
  std::string out;
  size_t n = 0;
  while (n < r.notes.size() && r.notes[n].pos < notes_from) ++n;
  for (size_t i = from; i < r.entries.size(); ++i) {
    while (n < r.notes.size() && r.notes[n].pos < r.entries[i].pos) out += note_json(r.notes[n++]) + "\n";
    out += entry_json(r.entries[i]) + "\n";
  }
  while (n < r.notes.size()) out += note_json(r.notes[n++]) + "\n";
  return out;
}

// The whole file, read once: a live ring keeps changing under a reader, and
// the reader checks every record it takes anyway.
bool read_ring_file(const std::string& path, std::string* out, std::string* error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = std::strerror(errno);
    return false;
  }
  char buf[1 << 16];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = std::strerror(errno);
      ok = false;
      break;
    }
    if (n == 0) break;
    out->append(buf, static_cast<size_t>(n));
    if (out->size() > c_header_bytes + c_max_bytes) {
      *error = "larger than any black box";
      ok = false;
      break;
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace blackbox
