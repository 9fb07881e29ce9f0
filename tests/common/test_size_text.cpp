// Sizes in the settings: one reading for every size setting. What is a size
// is taken exactly (no silent rounding, no value wrapped round); anything
// else, and a size out of range, gives the default and a warning naming the
// value and the default.
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/settings.h"
#include "common/size_text.h"

namespace {

// The flag is needed because 0 is itself a size: "0" and "abc" both carry 0 here, and only is_size
// tells them apart. For refused texts bytes is never compared.
struct size_row {
  const char* text;
  bool is_size;
  uint64_t bytes;
};

// The suffixes count in powers of 1024, in either case. The largest whole G that fits 64 bits is
// 17179869183G, (2^34 - 1) * 2^30; one G more is 2^64 and must be refused.
const size_row c_size_rows[] = {
    {"0", true, 0},
    {"65536", true, 65536},
    {"64K", true, 64u << 10},
    {"64k", true, 64u << 10},
    {"8M", true, 8u << 20},
    {"8m", true, 8u << 20},
    {"1G", true, 1u << 30},
    {"1g", true, 1u << 30},
    {"18446744073709551615", true, UINT64_MAX},
    {"17179869183G", true, 17179869183ULL << 30},
    {"", false, 0},
    {"abc", false, 0},
    {"-1", false, 0},
    {"+1", false, 0},
    {"1.5M", false, 0},
    {" 8M", false, 0},
    {"8M ", false, 0},
    {"8 M", false, 0},
    {"8MB", false, 0},
    {"8MiB", false, 0},
    {"8T", false, 0},
    {"M", false, 0},
    {"0x100", false, 0},
    {"18446744073709551616", false, 0},
    {"17592186044416M", false, 0},  // 2^64: wrapped round, it was 0
    {"17179869184G", false, 0},
};

class SizeText : public ::testing::TestWithParam<size_row> {};
INSTANTIATE_TEST_SUITE_P(Table, SizeText, ::testing::ValuesIn(c_size_rows));

TEST_P(SizeText, ASizeIsReadExactlyAndAnythingElseIsNone) {
  const size_row& r = GetParam();
  const std::optional<uint64_t> n = size_parse(r.text);
  // Has to stop the test on a mismatch: going on with a size that was refused would dereference an
  // empty optional below.
  ASSERT_EQ(n.has_value(), r.is_size) << r.text;
  if (r.is_size) {
    EXPECT_EQ(*n, r.bytes) << r.text;
  }
}

struct setting_row {
  const char* text;
  size_t bytes;
  const char* warning;  // "" when none
};

// The two wordings separate text that does not parse from a size outside the limits: 63K is 64512,
// below 65536, and 1073741825 is 1G plus one byte. 0 lies below 64K too but is taken, as off. An
// empty text gives the default silently.
const setting_row c_setting_rows[] = {
    {"", 8u << 20, ""},
    {"0", 0, ""},
    {"64K", 64u << 10, ""},
    {"1G", 1u << 30, ""},
    {"1073741824", 1u << 30, ""},
    {"2M", 2u << 20, ""},
    {"abc", 8u << 20, "CAR_BLACKBOX_BYTES=abc is not a size (64K to 1G, or 0 for off): 8M is used"},
    {"-1", 8u << 20, "CAR_BLACKBOX_BYTES=-1 is not a size (64K to 1G, or 0 for off): 8M is used"},
    {"1.5M", 8u << 20, "CAR_BLACKBOX_BYTES=1.5M is not a size (64K to 1G, or 0 for off): 8M is used"},
    {"17592186044416M", 8u << 20,
     "CAR_BLACKBOX_BYTES=17592186044416M is not a size (64K to 1G, or 0 for off): 8M is used"},
    {"2G", 8u << 20, "CAR_BLACKBOX_BYTES=2G is out of range (64K to 1G, or 0 for off): 8M is used"},
    {"1073741825", 8u << 20, "CAR_BLACKBOX_BYTES=1073741825 is out of range (64K to 1G, or 0 for off): 8M is used"},
    {"63K", 8u << 20, "CAR_BLACKBOX_BYTES=63K is out of range (64K to 1G, or 0 for off): 8M is used"},
};

class BlackboxBytesSetting : public ::testing::TestWithParam<setting_row> {};
INSTANTIATE_TEST_SUITE_P(Table, BlackboxBytesSetting, ::testing::ValuesIn(c_setting_rows));

TEST_P(BlackboxBytesSetting, TakesASizeInRangeOrTheDefaultWithAWarning) {
  const setting_row& r = GetParam();
  setenv("CAR_BLACKBOX_BYTES", r.text, 1);
  testing::internal::CaptureStderr();
  // The warning is written during the reload, so the variable must be set and the capture running
  // before it.
  car_settings_reload();
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(car_settings_get().blackbox_bytes, r.bytes) << r.text;
  // Compares everything written to stderr, so a second message or a repeated warning fails too.
  EXPECT_EQ(said, *r.warning == '\0' ? std::string() : std::string(r.warning) + "\n") << r.text;
  // Reached even after a failed check, since EXPECT does not return; later tests in this process
  // must not inherit the row's value.
  unsetenv("CAR_BLACKBOX_BYTES");
}

}  // namespace
