// A black box file is read after a crash or a power cut, and may be any
// bytes: the reader must never crash, read out of bounds or leak, must give
// records only from inside the ring's window, in order, and every line it
// prints must be valid JSON. Each input is read three ways: as the whole
// file; as the data of a ring with a valid header (its write position
// anywhere, as a damaged header has it); and as that data with the records'
// check words made valid wherever a plausible size stands, so that the
// decoding of whole records (kinds, lengths, texts, the wrap) is reached
// too, not only their rejection. Each is also written to a file and read
// from there through a window of a few bytes, as --blackbox reads it: the
// lines must be those of the reading in memory, with and without a filter.
#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "blackbox/blackbox_read.h"
#include "blackbox/ring_format.h"
#include "tests/fuzz/fuzz_sandbox.h"

namespace {

namespace f = blackbox::format;

std::string s_file;  // the file the input is written to, in the sandbox's home

// The lines of the same bytes read from a file through a small window.
std::string file_lines(const std::string& bytes, const blackbox::print_filter& filter, size_t window) {
  FILE* out = std::fopen(s_file.c_str(), "wb");
  if (out == nullptr) __builtin_trap();
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), out) != bytes.size()) __builtin_trap();
  std::fclose(out);
  blackbox::ring_bytes file;
  std::string error;
  if (!file.open(s_file, &error, window)) __builtin_trap();
  const blackbox::ring_summary s = blackbox::survey_ring(file);
  std::string lines;
  blackbox::json_lines_each(file, s, filter, [&](const std::string& l) { lines += l + "\n"; });
  return lines;
}

void check_reading(const std::string& bytes) {
  const blackbox::reading r = blackbox::read_ring(bytes);
  if (!r.ok) return;
  uint64_t last = 0;
  bool first = true;
  const uint64_t window = r.reserved > r.capacity ? r.reserved - r.capacity : 0;
  for (const auto& e : r.entries) {
    if (e.pos < window || e.pos >= r.reserved || (!first && e.pos <= last)) __builtin_trap();
    last = e.pos;
    first = false;
  }
  blackbox::print_filter filter;
  const std::string out = blackbox::json_lines(r, filter);
  size_t at = 0;
  while (at < out.size()) {
    const size_t end = out.find('\n', at);
    if (end == std::string::npos) __builtin_trap();
    const std::string line = out.substr(at, end - at);
    cJSON* j = cJSON_Parse(line.c_str());
    if (j == nullptr) __builtin_trap();
    cJSON_Delete(j);
    at = end + 1;
  }
  // A window smaller than a record on small inputs (every read crosses
  // one), a few KiB on the rest (one system call per refill).
  const size_t file_window = bytes.size() < 8192 ? 8 + bytes.size() % 200 : 4096 + bytes.size() % 4096;
  if (file_lines(bytes, filter, file_window) != out) __builtin_trap();
  filter.last = 3;
  if (file_lines(bytes, filter, file_window) != blackbox::json_lines(r, filter)) __builtin_trap();
}

std::string with_header(const uint8_t* data, size_t size, uint64_t* salt_out) {
  const size_t capacity = size / 8 * 8;
  std::string file(blackbox::c_header_bytes + capacity, '\0');
  auto* base = reinterpret_cast<unsigned char*>(file.data());
  std::memcpy(base, f::c_magic, sizeof f::c_magic);
  f::store<uint32_t>(base + f::at_version, f::c_version);
  f::store<uint32_t>(base + f::at_header_bytes, static_cast<uint32_t>(blackbox::c_header_bytes));
  f::store<uint64_t>(base + f::at_capacity, capacity);
  const uint64_t salt = 0x1234567890abcdefULL;
  f::store<uint64_t>(base + f::at_salt, salt);
  // The write position from the first bytes: anywhere, wrapped or not.
  uint64_t reserved = 0;
  std::memcpy(&reserved, data, std::min<size_t>(size, 8));
  f::store<uint64_t>(base + f::at_reserved, reserved % (4 * capacity + 1));
  std::memcpy(base + blackbox::c_header_bytes, data, capacity);
  *salt_out = salt;
  return file;
}

// Makes the records the writer would have made wherever a size fits.
void sign_records(std::string& file, uint64_t salt) {
  auto* base = reinterpret_cast<unsigned char*>(file.data());
  const uint64_t capacity = f::load<uint64_t>(base + f::at_capacity);
  const uint64_t reserved = f::load<uint64_t>(base + f::at_reserved) & ~uint64_t{7};
  unsigned char* data = base + blackbox::c_header_bytes;
  uint64_t p = reserved > capacity ? f::align8(reserved - capacity) : 0;
  while (p + blackbox::c_record_head_bytes <= reserved) {
    const size_t at = p % capacity;
    if (at + blackbox::c_record_max > capacity) break;  // signed only where not wrapping
    const uint32_t size = f::load<uint32_t>(data + at + f::at_size) % 512 / 8 * 8;
    if (size < blackbox::c_record_head_bytes || p + size > reserved) {
      p += 8;
      continue;
    }
    f::store<uint32_t>(data + at + f::at_size, size);
    f::store<uint64_t>(data + at + f::at_pos, p);
    f::store<uint32_t>(data + at + f::at_check, f::check_of(data + at, size, salt));
    p += size;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_sandbox_enter();
  s_file = std::string(std::getenv("CAR_HOME")) + "/ring.bin";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  check_reading(std::string(reinterpret_cast<const char*>(data), size));
  if (size < 64) return 0;
  uint64_t salt = 0;
  std::string file = with_header(data, size, &salt);
  check_reading(file);
  sign_records(file, salt);
  check_reading(file);
  return 0;
}
