// Versions are ordered as dpkg orders them: each pair compared here and by
// the real dpkg (--compare-versions), which must agree.
#include <gtest/gtest.h>

#include <string>

#include "common/process_run.h"
#include "services/fleet_update.h"

namespace {

struct version_pair {
  const char* a;
  const char* b;
};

// Where a text comparison, or one that reads numbers only, would go wrong.
constexpr version_pair c_pairs[] = {
    {"1.0.0", "1.0.1"},     {"1.0.9", "1.0.10"},    {"1.0.10", "1.0.10"},   {"1.0", "1.0.0"},
    {"1.0~rc1", "1.0"},     {"1.0~rc1", "1.0~rc2"}, {"1.0~~", "1.0~"},      {"1.0a", "1.0"},
    {"1.0a", "1.0+b1"},     {"1.0-1", "1.0-2"},     {"1.0-9", "1.0-10"},    {"1.0", "1.0-0"},
    {"2.0", "10.0"},        {"1.02", "1.2"},        {"1.0.0+git1", "1.0.0"}, {"1:1.0", "2.0"},
    {"1.0-1~bpo1", "1.0-1"}, {"0.9.99", "1.0"},     {"1.0.a", "1.0.1"},     {"1.0-a", "1.0-1"},
};

int dpkg_order(const std::string& a, const std::string& b) {
  for (const auto& [op, result] : {std::pair{"lt", -1}, std::pair{"eq", 0}, std::pair{"gt", 1}}) {
    if (process_run({"dpkg", "--compare-versions", a, op, b}, child_output::discard).exited_ok()) return result;
  }
  return 99;
}

int sign(int v) { return (v > 0) - (v < 0); }

}  // namespace

TEST(FleetUpdateVersion, OrdersVersionsAsDpkgDoes) {
  for (const auto& [a, b] : c_pairs) {
    const int want = dpkg_order(a, b);
    ASSERT_NE(want, 99) << "dpkg cannot compare " << a << " and " << b;
    EXPECT_EQ(sign(update_version_compare(a, b)), want) << a << " vs " << b;
    EXPECT_EQ(sign(update_version_compare(b, a)), -want) << b << " vs " << a;
  }
}
