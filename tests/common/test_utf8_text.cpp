// Text echoed in replies: well-formed UTF-8 unchanged, each ill-formed part
// replaced by one U+FFFD.
#include <gtest/gtest.h>

#include "common/utf8_text.h"

// Each row passes one string through utf8_valid and compares the whole result, so the number of
// replacements matters as much as their place. E5 AE at the end is a sound beginning of one
// character and becomes one U+FFFD; in E0 80 AF the 80 cannot follow E0, so each byte stands alone
// and three come out.
TEST(Utf8Text, IllFormedPartsBecomeOneReplacementEach) {
  struct row {
    const char* what;
    std::string in, out;
  };
  const std::string r = "\xEF\xBF\xBD";
  // The literal ending in BF is split before "b" because a hex escape swallows every hex digit
  // that follows, and b is one.
  const std::vector<row> rows = {
      {"empty", "", ""},
      {"ASCII with controls", "home\t\x01net", "home\t\x01net"},
      {"two, three and four bytes", "caf\xC3\xA9 \xE5\xAE\xB6 \xF0\x9F\x94\x8C", "caf\xC3\xA9 \xE5\xAE\xB6 \xF0\x9F\x94\x8C"},
      {"edges of the ranges", "\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
       "\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
      {"lone continuation bytes", "a\x80\xBF" "b", "a" + r + r + "b"},
      {"bytes that never lead", "\xC0\xC1\xF5\xFF", r + r + r + r},
      {"overlong slash", "\xC0\xAF", r + r},
      {"overlong three bytes", "\xE0\x80\xAF", r + r + r},
      {"surrogate", "\xED\xA0\x80", r + r + r},
      {"past U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"character cut at the end", "ok\xE5\xAE", "ok" + r},
      {"four-byte character cut after three", "\xF0\x9F\x94x", r + "x"},
      {"lead followed by ASCII", "\xC3(", r + "("},
      {"Latin-1 name", "Caf\xE9", "Caf" + r},
  };
  for (const auto& row : rows) EXPECT_EQ(utf8_valid(row.in), row.out) << row.what;
}
