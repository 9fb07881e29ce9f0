// The log backend's subset of the configuration language, driven directly
// with configuration files of our own.
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>
#include <vector>

#include "modules/logger/zlog.h"
#include "tests/logger/log_record.h"
#include "tests/support/sandbox.h"

using cartest::read_lines;
using cartest::sandbox;

namespace {

void log(zlog_category_t* c, int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vzlog(c, "src/unit.cpp", 12, "caller", 6, 42, level, format, args);
  va_end(args);
}

// Writes the configuration, sets the backend up and returns the category.
zlog_category_t* set_up(const sandbox& box, const std::string& conf) {
  const std::string path = box.path("zlog.conf");
  sandbox::write_file(path, conf);
  EXPECT_EQ(zlog_init(path.c_str()), 0) << conf;
  return zlog_get_category("my_log");
}

constexpr int c_levels[] = {ZLOG_LEVEL_DEBUG, ZLOG_LEVEL_INFO,  ZLOG_LEVEL_NOTICE,
                            ZLOG_LEVEL_WARN,  ZLOG_LEVEL_ERROR, ZLOG_LEVEL_FATAL};

}  // namespace

TEST(LogBackend, LevelSelectorDropsLowerLevels) {
  sandbox box;
  const std::string out = box.path("out.log");
  auto* c = set_up(box, "[formats]\nf = \"%V %m%n\"\n[rules]\nmy_log.WARN  \"" + out + "\"; f\n");
  ASSERT_NE(c, nullptr);
  for (int level : c_levels) log(c, level, "m%d", level);
  zlog_fini();
  EXPECT_EQ(read_lines(out), (std::vector<std::string>{"WARN m80", "ERROR m100", "FATAL m120"}));
}

TEST(LogBackend, PatternConversionsAndTheDefaultFormat) {
  struct row {
    const char* pattern;  // "" : the rule names no format, the default one is used
    const char* want;
  };
  const std::vector<row> rows = {
      {"", "<INFO  |my_log|src/unit.cpp|caller|42|hi 7>"},
      {"f = \"%-6V|%6V|%v|%%|%m%n\"", "INFO  |  INFO|info|%|hi 7"},
      {"f = \"(%c:%F:%L) - %m%n\"", "(my_log:src/unit.cpp:42) - hi 7"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.pattern);
    sandbox box;
    const std::string out = box.path("out.log");
    const bool named = *r.pattern != '\0';
    const std::string conf = std::string("[global]\ndefault format = \"<%-6V|%c|%F|%U|%L|%m>%n\"\n") +
                             "[formats]\n" + r.pattern + "\n[rules]\nmy_log.*    \"" + out + "\"" +
                             (named ? "; f" : "") + "\n";
    auto* c = set_up(box, conf);
    ASSERT_NE(c, nullptr);
    log(c, ZLOG_LEVEL_INFO, "hi %d", 7);
    zlog_fini();
    EXPECT_EQ(read_lines(out), std::vector<std::string>{r.want});
  }
}

TEST(LogBackend, DateWithMillisecondsAndLongMessagesStayOneRecord) {
  sandbox box;
  const std::string out = box.path("out.log");
  auto* c = set_up(box, "[formats]\nf = \"%d(%Y-%m-%d %H:%M:%S.%ms) [%V] %m%n\"\n[rules]\nmy_log.* \"" + out + "\"; f\n");
  ASSERT_NE(c, nullptr);
  const std::string big(5000, 'x');
  log(c, ZLOG_LEVEL_ERROR, "%s|", big.c_str());
  zlog_fini();
  const auto lines = read_lines(out);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(cartest::record_message(lines[0]), "[ERROR] " + big + "|");
  EXPECT_EQ(lines[0].size(), 23 + 9 + 5000 + 1);
}

TEST(LogBackend, BadConfigurationsAndUnknownCategories) {
  sandbox box;
  const std::string out = box.path("out.log");
  const std::vector<std::string> refused = {
      "[rules]\nmy_log.* \"" + out + "\"; nosuchformat\n",
      "[rules]\nmy_log.LOUD \"" + out + "\"\n",
      "[rules]\nmy_log.* no quotes\n",
      "[global]\nnot a key value line\n",
  };
  for (const auto& conf : refused) {
    sandbox::write_file(box.path("bad.conf"), conf);
    EXPECT_NE(zlog_init(box.path("bad.conf").c_str()), 0) << conf;
  }
  EXPECT_NE(zlog_init(box.path("missing.conf").c_str()), 0);
  EXPECT_EQ(zlog_get_category("my_log"), nullptr);  // no set-up: no handle

  auto* c = set_up(box, "[rules]\nmy_log.* \"" + out + "\"\n");
  EXPECT_NE(c, nullptr);
  EXPECT_EQ(zlog_get_category("other"), nullptr);
  EXPECT_EQ(zlog_get_category("my_log"), c);
  zlog_fini();
}

TEST(LogBackend, HandleKeptAcrossFiniAndInitIsHarmless) {
  sandbox box;
  const std::string out = box.path("out.log");
  auto* c = set_up(box, "[formats]\nf = \"%m%n\"\n[rules]\nmy_log.* \"" + out + "\"; f\n");
  ASSERT_NE(c, nullptr);
  zlog_fini();
  log(c, ZLOG_LEVEL_INFO, "while down");  // dropped
  auto* again = set_up(box, "[formats]\nf = \"%m%n\"\n[rules]\nmy_log.* \"" + out + "\"; f\n");
  log(c, ZLOG_LEVEL_INFO, "old handle");
  log(again, ZLOG_LEVEL_INFO, "new handle");
  zlog_fini();
  EXPECT_EQ(read_lines(out), (std::vector<std::string>{"old handle", "new handle"}));
}
