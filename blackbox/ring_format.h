// The ring file's layout, shared by the recorder and the reader
// (blackbox/blackbox.h describes it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace blackbox::format {

inline constexpr char c_magic[8] = {'C', 'A', 'R', 'B', 'B', 'O', 'X', '1'};
inline constexpr uint32_t c_version = 1;

// Header fields, by their offset in the header page.
inline constexpr size_t at_magic = 0;
inline constexpr size_t at_version = 8;
inline constexpr size_t at_header_bytes = 12;
inline constexpr size_t at_capacity = 16;
inline constexpr size_t at_salt = 24;
inline constexpr size_t at_reserved = 32;  // the write position, u64, updated atomically
inline constexpr size_t at_created_ns = 40;

// Record fields, by their offset in the record.
inline constexpr size_t at_check = 0;
inline constexpr size_t at_size = 4;
inline constexpr size_t at_pos = 8;
inline constexpr size_t at_mono = 16;
inline constexpr size_t at_wall = 24;
inline constexpr size_t at_kind = 32;
inline constexpr size_t at_thread = 34;
inline constexpr size_t at_flags = 35;
inline constexpr size_t at_values = 36;
inline constexpr size_t at_len0 = 52;
inline constexpr size_t at_len1 = 54;
inline constexpr size_t at_text = 56;

inline constexpr size_t align8(size_t n) { return (n + 7) & ~size_t{7}; }

template <class T>
inline T load(const unsigned char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class T>
inline void store(unsigned char* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

// The check word of a whole record (size a multiple of 8, at least the head):
// a salted hash of everything after the word itself. The salt is drawn when
// the ring is made, so bytes that merely look like a record (a payload that
// holds one, the tail of one half overwritten) do not pass. Never 0, which
// marks a record not yet committed. A word at a time: some 40 ns for a
// drive command's record.
inline uint32_t check_of(const unsigned char* record, uint32_t size, uint64_t salt) {
  constexpr uint64_t k = 0x9E3779B97F4A7C15ULL;
  uint64_t h = salt ^ (static_cast<uint64_t>(size) * k);
  for (size_t i = 8; i + 8 <= size; i += 8) {
    h = (h ^ load<uint64_t>(record + i)) * k;
    h ^= h >> 29;
  }
  const auto c = static_cast<uint32_t>(h ^ (h >> 32));
  return c == 0 ? 1 : c;
}

}  // namespace blackbox::format
