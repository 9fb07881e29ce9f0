#include "common/utf8_text.h"

namespace {

constexpr char c_replacement[] = "\xEF\xBF\xBD";  // U+FFFD

struct lead_row {
  unsigned char first, last;  // range of the lead byte
  int length;                 // of the whole sequence
  unsigned char lo, hi;       // allowed range of the second byte
};

// Well-formed sequences by their lead byte (Unicode, table 3-7); the bytes
// after the second are always 80..BF.
constexpr lead_row c_leads[] = {
    {0xC2, 0xDF, 2, 0x80, 0xBF}, {0xE0, 0xE0, 3, 0xA0, 0xBF}, {0xE1, 0xEC, 3, 0x80, 0xBF},
    {0xED, 0xED, 3, 0x80, 0x9F}, {0xEE, 0xEF, 3, 0x80, 0xBF}, {0xF0, 0xF0, 4, 0x90, 0xBF},
    {0xF1, 0xF3, 4, 0x80, 0xBF}, {0xF4, 0xF4, 4, 0x80, 0x8F},
};

const lead_row* lead_of(unsigned char c) {
  for (const auto& row : c_leads) {
    if (c >= row.first && c <= row.last) return &row;
  }
  return nullptr;
}

}  // namespace

std::string utf8_valid(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    const lead_row* row = lead_of(c);
    if (row == nullptr) {
      out += c_replacement;
      ++i;
      continue;
    }
    // How far the sequence is well-formed: that much is one ill-formed part
    // when it ends early.
    int good = 1;
    while (good < row->length && i + good < text.size()) {
      const auto b = static_cast<unsigned char>(text[i + good]);
      const bool fits = good == 1 ? (b >= row->lo && b <= row->hi) : (b >= 0x80 && b <= 0xBF);
      if (!fits) break;
      ++good;
    }
    if (good == row->length) {
      out.append(text.substr(i, good));
    } else {
      out += c_replacement;
    }
    i += good;
  }
  return out;
}
