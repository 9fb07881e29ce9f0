// The log backend's subset of the configuration language, its rotation by
// size and its escaping and cutting of messages, driven directly with
// configuration files of our own.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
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

TEST(LogBackend, MessagesAreEscapedAndCutSoThatARecordIsOneLine) {
  const std::string x4094(4094, 'x'), x4095(4095, 'x'), x4096(4096, 'x');
  struct row {
    std::string text;  // the printf text of the message
    std::string want;  // the record's message
  };
  const std::vector<row> rows = {
      {"plain 中文 text", "plain 中文 text"},
      {"ssid\n2024-03-01 09:05:00.123 [INFO] forged", "ssid\\n2024-03-01 09:05:00.123 [INFO] forged"},
      {"a\r\nb\tc\x1b[31md\x7f\x02" "e", "a\\r\\nb\\tc\\x1b[31md\\x7f\\x02e"},
      {"ends in line feeds\r\n\n", "ends in line feeds"},
      {x4096, x4096},  // exactly the cap: whole
      {x4096 + "y", x4096 + "…[cut 1 bytes]"},
      {x4094 + "\n" + "yz", x4094 + "\\n…[cut 2 bytes]"},  // the escape fills the cap
      {x4094 + "\x01", x4094 + "…[cut 1 bytes]"},          // an escape that does not fit is left out whole
      {x4095 + "中" + "abc", x4095 + "…[cut 6 bytes]"},     // no character is split
      {std::string(100 << 20, 'z'), std::string(4096, 'z') + "…[cut " + std::to_string((100 << 20) - 4096) + " bytes]"},
  };
  sandbox box;
  const std::string out = box.path("out.log");
  auto* c = set_up(box, "[formats]\nf = \"%d(%Y-%m-%d %H:%M:%S.%ms) [%V] %m%n\"\n[rules]\nmy_log.* \"" + out + "\"; f\n");
  ASSERT_NE(c, nullptr);
  // The text goes in as an argument, as outside text does.
  for (const auto& r : rows) log(c, ZLOG_LEVEL_ERROR, "%s", r.text.c_str());
  zlog_fini();
  const auto lines = read_lines(out);
  ASSERT_EQ(lines.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(cartest::record_message(lines[i]), "[ERROR] " + rows[i].want);
  }
}

namespace {

// Writes records "<tag> <seq> <padding>" of exactly 100 bytes with the line feed.
void write_numbered(zlog_category_t* c, const std::string& tag, int from, int to) {
  for (int i = from; i < to; ++i) {
    char head[32];
    const int n = std::snprintf(head, sizeof head, "%s %06d ", tag.c_str(), i);
    log(c, ZLOG_LEVEL_INFO, "%s%s", head, std::string(99 - static_cast<size_t>(n), '.').c_str());
  }
}

// The sequence numbers of a tag's records, oldest file first; every line must
// be one whole record of 100 bytes.
std::vector<int> sequence(const std::vector<std::string>& files, const std::string& tag) {
  std::vector<int> seq;
  for (const auto& f : files) {
    const std::string text = sandbox::read_file(f);
    EXPECT_TRUE(text.empty() || text.back() == '\n') << f;
    for (const auto& line : read_lines(f)) {
      EXPECT_EQ(line.size(), 99u) << f << ": " << line;
      if (line.compare(0, tag.size() + 1, tag + " ") == 0) seq.push_back(std::stoi(line.substr(tag.size() + 1)));
    }
  }
  return seq;
}

// The backend set up with one rule on box's "log/out.log", the size field
// given (", 1KB * 2"), and records of the bare message.
zlog_category_t* set_up_rotating(const sandbox& box, const std::string& size_field,
                                 const std::string& global = "") {
  std::filesystem::create_directories(box.path("log"));
  return set_up(box, global + "[formats]\nf = \"%m%n\"\n[rules]\nmy_log.*    \"" + box.path("log/out.log") + "\"" +
                         size_field + "; f\n");
}

// The records kept end in the last one written, without a gap.
void expect_newest_without_gap(const std::vector<int>& seq, int last) {
  ASSERT_FALSE(seq.empty());
  EXPECT_EQ(seq.back(), last);
  for (size_t i = 1; i < seq.size(); ++i) ASSERT_EQ(seq[i], seq[i - 1] + 1) << i;
}

}  // namespace

TEST(LogBackend, FilesRotateBySizeAndKeepTheNewestRecords) {
  struct row {
    const char* size_field;  // between the path and the format
    int records;             // of 100 bytes
    size_t file_bytes;       // each file at most
    int older_files;         // path.1 .. path.N afterwards
  };
  const std::vector<row> rows = {
      {", 1KB * 2", 35, 1000, 2},       // 10 records a file: 35 fill 4, the oldest 5 are gone
      {", 2k * 1", 25, 2000, 1},
      {", 1500 * 0", 40, 1500, 0},       // no older file: a full file starts over
      {", 1kb", 95, 1000, 7},            // the count defaults to 7
      {", 30D", 2000, 200000, 0},        // no size named: 8 MiB, far from full
      {"", 2000, 200000, 0},             // no size field at all: the same
      {", 50 * 2", 5, 100, 2},          // smaller than a record: one record a file
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.size_field);
    sandbox box;
    const std::string out = box.path("log/out.log");
    auto* c = set_up_rotating(box, r.size_field);
    ASSERT_NE(c, nullptr);
    write_numbered(c, "r", 0, r.records);
    zlog_fini();
    const auto files = cartest::rotated_files(out);
    ASSERT_EQ(files.size(), static_cast<size_t>(r.older_files + 1));
    EXPECT_EQ(files.front(), r.older_files == 0 ? out : out + "." + std::to_string(r.older_files));
    for (const auto& f : files) EXPECT_LE(std::filesystem::file_size(f), std::max<size_t>(r.file_bytes, 100)) << f;
    // The records left are the newest, without a gap, ending in the last one.
    const auto seq = sequence(files, "r");
    expect_newest_without_gap(seq, r.records - 1);
    const long long kept = static_cast<long long>(seq.size()) * 100;
    EXPECT_EQ(cartest::folder_bytes(box.path("log")), kept);
  }
}

TEST(LogBackend, RotationUnderManyThreadsKeepsRecordsWholeAndInOrder) {
  sandbox box;
  const std::string out = box.path("log/out.log");
  auto* c = set_up_rotating(box, ", 4KB * 5");
  ASSERT_NE(c, nullptr);
  constexpr int threads = 6, records = 3000;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([c, t] { write_numbered(c, "t" + std::to_string(t), 0, records); });
  for (auto& th : pool) th.join();
  zlog_fini();

  const auto files = cartest::rotated_files(out);
  ASSERT_EQ(files.size(), 6u);
  EXPECT_LE(cartest::folder_bytes(box.path("log")), 6 * 4096);
  for (int t = 0; t < threads; ++t) {
    SCOPED_TRACE(t);
    const auto seq = sequence(files, "t" + std::to_string(t));
    // Every thread's newest records are there; of the older ones some
    // threads may have none left.
    if (!seq.empty()) expect_newest_without_gap(seq, records - 1);
  }
}

namespace {

// Every line of the files, oldest file first.
std::vector<std::string> all_lines(const std::vector<std::string>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) {
    const auto lines = read_lines(f);
    out.insert(out.end(), lines.begin(), lines.end());
  }
  return out;
}

// Records "o <seq> ..." of 100 bytes as an older version wrote them, from..to.
std::string old_records(int from, int to) {
  std::string text;
  for (int i = from; i < to; ++i) {
    char head[32];
    const int n = std::snprintf(head, sizeof head, "o %06d ", i);
    text += head + std::string(99 - static_cast<size_t>(n), '.') + "\n";
  }
  return text;
}

}  // namespace

// A file already past its size at start (an older version's single log, or a
// size lowered since) is rotated into the sequence like any full file, with
// one line saying so; the folder's bound holds: older files the kept one
// leaves no room for go, and a file larger than all older files may hold
// keeps its newest records only.
TEST(LogBackend, ALogFoundPastItsSizeIsRotatedWithALineSayingSo) {
  struct row {
    const char* what;
    const char* size_field;
    int count;
    int found_from, found_to;  // the records of the file found in place
    int older_files;           // path.1 .. path.N found beside it, 30 records each, older first
    int kept_from;             // the oldest record of the found ones kept
  };
  const std::vector<row> rows = {
      {"an older version's single file", ", 1KB * 7", 7, 0, 50, 0, 0},
      {"larger than all older files may hold: its newest part", ", 1KB * 2", 2, 0, 50, 0, 30},
      {"the size lowered: older files past the bound go", ", 1KB * 3", 3, 60, 90, 2, 60},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    sandbox box;
    const std::string out = box.path("log/out.log");
    std::filesystem::create_directories(box.path("log"));
    for (int k = 1; k <= r.older_files; ++k) {
      const int from = r.found_from - 30 * k;
      sandbox::write_file(out + "." + std::to_string(k), old_records(from, from + 30));
    }
    const std::string found = old_records(r.found_from, r.found_to);
    sandbox::write_file(out, found);
    auto* c = set_up_rotating(box, r.size_field);
    ASSERT_NE(c, nullptr);
    write_numbered(c, "r", 0, 5);
    zlog_fini();

    const auto files = cartest::rotated_files(out);
    ASSERT_EQ(files.size(), 2u) << "the found file and the new one";
    EXPECT_EQ(files.front(), out + ".1");
    // Its newest records are there as they were, byte for byte.
    const size_t kept_bytes = static_cast<size_t>(r.found_to - r.kept_from) * 100;
    EXPECT_EQ(sandbox::read_file(out + ".1"), found.substr(found.size() - kept_bytes));
    const auto lines = all_lines(files);
    ASSERT_EQ(lines.size(), static_cast<size_t>(r.found_to - r.kept_from) + 1 + 5);
    // One line between them saying what happened, then the new records.
    const std::string& note = lines[static_cast<size_t>(r.found_to - r.kept_from)];
    EXPECT_NE(note.find("found past its rotation size"), std::string::npos) << note;
    EXPECT_NE(note.find(std::to_string(found.size()) + " bytes"), std::string::npos) << note;
    EXPECT_NE(note.find(out + ".1"), std::string::npos) << note;
    const auto seq = [&](const std::string& tag) {
      std::vector<int> out;
      for (const auto& l : lines)
        if (l.compare(0, tag.size() + 1, tag + " ") == 0) out.push_back(std::stoi(l.substr(tag.size() + 1)));
      return out;
    };
    expect_newest_without_gap(seq("o"), r.found_to - 1);
    EXPECT_EQ(seq("o").front(), r.kept_from);
    EXPECT_EQ(seq("r"), (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_LE(cartest::folder_bytes(box.path("log")), (r.count + 1) * 1024);
  }
}

TEST(LogBackend, AFileThatCannotRotateTakesNoMoreRecords) {
  sandbox box;
  const std::string out = box.path("log/out.log");
  // A directory with something in it where the older file goes: the rename
  // fails.
  std::filesystem::create_directories(box.path("log/out.log.1/x"));
  auto* c = set_up_rotating(box, ", 1KB * 1");
  ASSERT_NE(c, nullptr);
  write_numbered(c, "r", 0, 30);
  EXPECT_EQ(sequence({out}, "r"), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  // Once the way is free again, rotation goes on.
  std::filesystem::remove_all(box.path("log/out.log.1"));
  write_numbered(c, "r", 30, 31);
  zlog_fini();
  EXPECT_EQ(sequence({out + ".1"}, "r").size(), 10u);
  EXPECT_EQ(sequence({out}, "r"), std::vector<int>{30});
}

TEST(LogBackend, LogFilesGetTheConfiguredModeWhateverTheUmaskOrTheirOldMode) {
  sandbox box;
  const std::string out = box.path("log/out.log");
  std::filesystem::create_directories(box.path("log"));
  sandbox::write_file(out, "");
  ASSERT_EQ(chmod(out.c_str(), 0666), 0);  // as an older version left it
  const mode_t old_umask = umask(0);
  auto* c = set_up_rotating(box, ", 1KB * 2", "[global]\nfile perms = 640\n");
  umask(old_umask);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(cartest::file_mode(out), 0640);
  write_numbered(c, "r", 0, 25);
  zlog_fini();
  for (const auto& f : {out, out + ".1", out + ".2"}) EXPECT_EQ(cartest::file_mode(f), 0640) << f;
}

TEST(LogBackend, AddedModeBitsReachEveryLogFile) {
  sandbox box;
  const std::string out = box.path("log/out.log");
  const mode_t old_umask = umask(077);
  zlog_file_perms_add(044);
  auto* c = set_up_rotating(box, ", 1KB * 2", "[global]\nfile perms = 600\n");
  umask(old_umask);
  ASSERT_NE(c, nullptr);
  write_numbered(c, "r", 0, 25);
  zlog_fini();
  zlog_file_perms_add(0);
  for (const auto& f : {out, out + ".1", out + ".2"}) EXPECT_EQ(cartest::file_mode(f), 0644) << f;
}

TEST(LogBackend, ARuleOnAPipeNeitherRotatesNorChangesIt) {
  // As a rule on /dev/null would: the pipe stays where it is, with its mode.
  sandbox box;
  const std::string fifo = box.path("pipe");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  std::string drained;
  std::thread reader([&] { drained = sandbox::read_file(fifo); });
  auto* c = set_up(box, "[global]\nfile perms = 600\n[formats]\nf = \"%m%n\"\n[rules]\nmy_log.*    \"" + fifo +
                            "\", 1KB * 2; f\n");
  ASSERT_NE(c, nullptr);
  write_numbered(c, "r", 0, 30);
  zlog_fini();  // closes the pipe's writing end: the reader sees its end
  reader.join();
  struct stat st{};
  ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_FALSE(sandbox::exists(fifo + ".1"));
  EXPECT_EQ(drained.size(), 30u * 100);
}

TEST(LogBackend, ConfigurationCheckOpensNothing) {
  sandbox box;
  const std::string out = box.path("out.log");
  struct row {
    std::string text;
    int want;
  };
  const std::vector<row> rows = {
      {"[rules]\nmy_log.* \"" + out + "\", 30D\n", 0},
      {"[rules]\n*.* \"" + out + "\"\n", 0},
      {"[rules]\nother.* \"" + out + "\"\n", -1},
      {"[rules]\nmy_log.* \"" + out + "\"; nosuchformat\n", -1},
      {"", -1},
      {"[global]\nstrict init = true\n", -1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(zlog_conf_check(r.text.data(), r.text.size(), "my_log"), r.want);
  }
  EXPECT_FALSE(sandbox::exists(out));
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
