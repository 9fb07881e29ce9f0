/*
 * Converts between size text and byte counts through one table of units and shifts. A setting is
 * parsed first and checked against its range second, so the warning can tell text that is no size
 * from a size out of range. The warning writes its limits with the same formatter, in the form the
 * parser accepts.
 */
#include "common/size_text.h"

namespace {

struct unit_row {
  char letter;
  int shift;
};
constexpr unit_row c_units[] = {{'G', 30}, {'M', 20}, {'K', 10}};

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c; }

}  // namespace

std::optional<uint64_t> size_parse(std::string_view text) {
  int shift = 0;
  if (!text.empty()) {
    for (const unit_row& u : c_units) {
      if (upper(text.back()) == u.letter) {
        shift = u.shift;
        text.remove_suffix(1);
        break;
      }
    }
  }
  if (text.empty()) return std::nullopt;
  uint64_t n = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so the count cannot wrap: n * 10 + digit fits only up to this
    // bound.
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  // With G, 2^34 is refused: shifted by 30 it would be 2^64 and wrap to 0.
  if (shift != 0 && n > (UINT64_MAX >> shift)) return std::nullopt;
  return n << shift;
}

std::string size_text(uint64_t bytes) {
  for (const unit_row& u : c_units) {
    const uint64_t unit = uint64_t{1} << u.shift;
    if (bytes != 0 && bytes % unit == 0) return std::to_string(bytes / unit) + u.letter;
  }
  return std::to_string(bytes);
}

uint64_t size_setting(const char* name, std::string_view text, uint64_t min, uint64_t max, bool zero_allowed,
                      uint64_t fallback, std::string* warning) {
  if (text.empty()) return fallback;
  const std::optional<uint64_t> n = size_parse(text);
  if (n && ((*n >= min && *n <= max) || (zero_allowed && *n == 0))) return *n;
  *warning = std::string(name) + "=" + std::string(text) + (n ? " is out of range" : " is not a size") + " (" +
             size_text(min) + " to " + size_text(max) + (zero_allowed ? ", or 0 for off" : "") + "): " +
             size_text(fallback) + " is used";
  return fallback;
}
