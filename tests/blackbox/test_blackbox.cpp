// The recorder and its reader: what goes in comes out, oldest first, from
// the file itself; a ring that wrapped holds exactly its newest records; a
// record cut off half way (a crash, a power cut) is skipped with a note and
// the records after it still read; a process killed while it records leaves
// everything before the kill readable; threads recording at once lose
// nothing; outputs are kept as changes; secrets never reach the ring.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "blackbox/blackbox.h"
#include "blackbox/blackbox_mask.h"
#include "blackbox/blackbox_read.h"
#include "blackbox/ring_format.h"
#include "tests/support/sandbox.h"

namespace bb = blackbox;

namespace {

std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct ring_file {
  cartest::sandbox box;
  std::string path = box.path("ring.bin");
  ~ring_file() { bb::close(); }
};

}  // namespace

TEST(Blackbox, WhatIsRecordedReadsBackFromTheFileInOrderWithItsMembers) {
  ring_file f;
  std::string error;
  ASSERT_TRUE(bb::open_file(f.path, 1 << 20, &error)) << error;
  struct stat st {};
  ASSERT_EQ(stat(f.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(static_cast<size_t>(st.st_size), bb::c_header_bytes + (1 << 20));

  bb::thread_is("mqtt");
  const std::string drive = R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":0,"mode":1,"val":120}}})";
  bb::record(bb::kind::inbound, static_cast<int>(drive.size()), 0, 0, 0, "app2dev/12020300000001", drive);
  bb::output(bb::output_call::pwm, 21, 83);
  bb::record(bb::kind::dispatch, 3, static_cast<int>(bb::verdict::acted));
  bb::record(bb::kind::link, static_cast<int>(bb::link_event::lost), 7, 0, 0, "127.0.0.1:1883", "The connection was lost.");
  bb::thread_is("heartbeat");
  bb::record(bb::kind::sensors, 12000, -500, 0, 0, "45.68°C");
  bb::record(bb::kind::angle, 7200);

  const bb::reading r = bb::read_ring(read_all(f.path));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.notes.empty());
  ASSERT_EQ(r.entries.size(), 6u);
  const std::string out = bb::json_lines(r, {});
  std::vector<std::string> lines;
  std::stringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 6u);
  for (const auto& line : lines) {
    cJSON* j = cJSON_Parse(line.c_str());
    ASSERT_NE(j, nullptr) << line;
    cJSON_Delete(j);
  }
  EXPECT_NE(lines[0].find(R"("thread":"mqtt","kind":"inbound","topic":"app2dev/12020300000001")"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find(R"("payload":"{\"head\":{\"message_type\":3})"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(R"("kind":"output","call":"pwmWrite","pin":21,"value":83)"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(R"("kind":"dispatch","message_type":3,"verdict":"acted")"), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find(R"("event":"lost","endpoint":"127.0.0.1:1883","reason":"The connection was lost.")"),
            std::string::npos)
      << lines[3];
  EXPECT_NE(lines[4].find(R"("thread":"heartbeat","kind":"sensors","volts":12.000,"amps":-0.500,"temperature":"45.68°C")"),
            std::string::npos)
      << lines[4];
  EXPECT_NE(lines[5].find(R"("kind":"angle","degrees":72.00)"), std::string::npos) << lines[5];
  for (size_t i = 1; i < r.entries.size(); ++i) {
    EXPECT_GT(r.entries[i].pos, r.entries[i - 1].pos);
    EXPECT_GE(r.entries[i].mono_ns, r.entries[i - 1].mono_ns);
  }
  // --last and --since pick the newest.
  bb::print_filter last2;
  last2.last = 2;
  EXPECT_EQ(bb::json_lines(r, last2), lines[4] + "\n" + lines[5] + "\n");
  int64_t since = 0;
  ASSERT_TRUE(bb::parse_since("0s", r, &since));
  bb::print_filter newest;
  newest.since_set = true;
  newest.since_wall_ns = since;
  EXPECT_EQ(bb::json_lines(r, newest), lines[5] + "\n");
  EXPECT_FALSE(bb::parse_since("yesterday", r, &since));
}

TEST(Blackbox, ARingThatWrappedManyTimesHoldsExactlyItsNewestRecords) {
  ring_file f;
  std::string error;
  ASSERT_TRUE(bb::open_file(f.path, bb::c_min_bytes, &error)) << error;
  constexpr int n = 20000;  // about 17 times round the ring
  for (int i = 0; i < n; ++i) bb::record(bb::kind::dispatch, i, 0, 0, 0, std::string(i % 40, 'x'));
  const bb::reading r = bb::read_ring(read_all(f.path));
  ASSERT_TRUE(r.ok);
  EXPECT_GT(r.reserved, 10 * r.capacity);
  EXPECT_TRUE(r.notes.empty());
  ASSERT_GT(r.entries.size(), 500u);
  for (size_t i = 0; i < r.entries.size(); ++i)
    ASSERT_EQ(r.entries[i].v[0], n - static_cast<int>(r.entries.size()) + static_cast<int>(i));
  // Nothing more fitted: the bytes of the records read, and of the one before
  // the oldest, exceed the capacity.
  const uint64_t held = r.reserved - r.entries.front().pos;
  EXPECT_LE(held, r.capacity);
  EXPECT_GT(held + bb::format::align8(bb::c_record_head_bytes + 40), r.capacity);
}

TEST(Blackbox, ATornRecordIsSkippedWithANoteAndTheRestStillReads) {
  ring_file f;
  std::string error;
  ASSERT_TRUE(bb::open_file(f.path, 1 << 20, &error)) << error;
  for (int i = 0; i < 10; ++i) bb::record(bb::kind::dispatch, i);
  bb::close();
  std::string file = read_all(f.path);
  const bb::reading whole = bb::read_ring(file);
  ASSERT_EQ(whole.entries.size(), 10u);

  // One byte of the fifth record changed (a page half written at a power
  // cut), and a record reserved at the end whose bytes never came (a crash
  // between the two).
  std::string torn = file;
  torn[bb::c_header_bytes + whole.entries[4].pos + 40] ^= 0x5a;
  uint64_t reserved = whole.reserved + 56;
  std::memcpy(torn.data() + bb::format::at_reserved, &reserved, sizeof reserved);
  const bb::reading r = bb::read_ring(torn);
  ASSERT_TRUE(r.ok);
  ASSERT_EQ(r.entries.size(), 9u);
  EXPECT_EQ(r.entries[4].v[0], 5);
  ASSERT_EQ(r.notes.size(), 2u);
  EXPECT_EQ(r.notes[0].pos, whole.entries[4].pos);
  EXPECT_EQ(r.notes[1].pos, whole.reserved);
  const std::string out = bb::json_lines(r, {});
  EXPECT_NE(out.find(R"("kind":"note","note":"torn record skipped")"), std::string::npos);

  // Not a ring at all: an error, not a crash.
  EXPECT_FALSE(bb::read_ring("hello").ok);
  EXPECT_FALSE(bb::read_ring(std::string(8192, '\0')).ok);
}

TEST(Blackbox, EverythingRecordedBeforeAKillIsReadAfterIt) {
  ring_file f;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::string error;
    if (!bb::open_file(f.path, 1 << 20, &error)) _exit(2);
    for (int i = 0; i < 1000; ++i) bb::record(bb::kind::dispatch, i);
    // No close, no msync, no exit handlers: the process simply ends.
    raise(SIGKILL);
    _exit(3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  const bb::reading r = bb::read_ring(read_all(f.path));
  ASSERT_TRUE(r.ok);
  ASSERT_EQ(r.entries.size(), 1000u);
  EXPECT_EQ(r.entries.back().v[0], 999);

  // The next process continues the same ring; another size makes a new one.
  std::string error;
  ASSERT_TRUE(bb::open_file(f.path, 1 << 20, &error));
  bb::record(bb::kind::dispatch, 1000);
  EXPECT_EQ(bb::read_ring(bb::snapshot()).entries.size(), 1001u);
  ASSERT_TRUE(bb::open_file(f.path, 2 << 20, &error));
  EXPECT_TRUE(bb::read_ring(bb::snapshot()).entries.empty());
}

TEST(Blackbox, ThreadsRecordingAtOnceLoseNothing) {
  ring_file f;
  std::string error;
  ASSERT_TRUE(bb::open_file(f.path, 4 << 20, &error)) << error;
  constexpr int threads = 4, each = 10000;
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([t] {
      for (int i = 0; i < each; ++i) bb::record(bb::kind::dispatch, t, i, 0, 0, std::string(i % 24, 'a' + t));
    });
  for (auto& th : pool) th.join();
  const bb::reading r = bb::read_ring(read_all(f.path));
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(r.notes.empty());
  ASSERT_EQ(r.entries.size(), static_cast<size_t>(threads * each));
  int next[threads] = {};
  for (const auto& e : r.entries) {
    ASSERT_EQ(e.v[1], next[e.v[0]]++);
    ASSERT_EQ(e.t0, std::string(e.v[1] % 24, 'a' + e.v[0]));
  }
}

TEST(Blackbox, AnOutputIsRecordedWhenItChanges) {
  ring_file f;
  ASSERT_TRUE(bb::open_memory(bb::c_min_bytes));
  bb::output(bb::output_call::soft_pwm_create, 5, 0, 100);
  bb::output(bb::output_call::soft_pwm, 5, 0);  // its initial duty: no change
  for (int i = 0; i < 10; ++i) bb::output(bb::output_call::pwm, 21, 75);
  bb::output(bb::output_call::pwm, 2, 75);  // another channel
  bb::output(bb::output_call::pwm, 21, 83);
  bb::output(bb::output_call::digital, 21, 1);  // another call on the same pin
  bb::output(bb::output_call::pwm, 21, 75);
  const bb::reading r = bb::read_ring(bb::snapshot());
  std::vector<std::string> got;
  for (const auto& e : r.entries)
    got.push_back(std::string(bb::output_call_name(e.v[0])) + " " + std::to_string(e.v[1]) + " " + std::to_string(e.v[2]));
  EXPECT_EQ(got, (std::vector<std::string>{"softPwmCreate 5 0", "pwmWrite 21 75", "pwmWrite 2 75", "pwmWrite 21 83",
                                           "digitalWrite 21 1", "pwmWrite 21 75"}));
}

struct mask_row {
  const char* what;
  const char* payload;
  bool masked;
  const char* secret;  // must not be in what is kept
  const char* kept;    // what is kept
};

const mask_row c_mask_rows[] = {
    {"drive command", R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"val":1}}})", false, "",
     R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"val":1}}})"},
    {"Wi-Fi change", R"({"head":{"message_type":2004},"body":{"wifi_ssid":"home","wifi_password":"s3cr3t-pw"}})", true,
     "s3cr3t-pw", R"({"head":{"message_type":2004},"body":{"wifi_ssid":"home","wifi_password":"***"}})"},
    {"member name in other case", R"({"head":{"message_type":2004},"body":{"WIFI_PASSWORD":"s3cr3t-pw"}})", true,
     "s3cr3t-pw", R"({"head":{"message_type":2004},"body":{"WIFI_PASSWORD":"***"}})"},
    {"member name spelt in escapes", R"({"body":{"wifi_passwor\u0064":"s3cr3t-pw"}})", true, "s3cr3t-pw",
     R"({"body":{"wifi_password":"***"}})"},
    {"secret deep inside, an object as its value", R"({"body":{"x":[{"token":{"a":"s3cr3t-pw"}}]}})", true,
     "s3cr3t-pw", R"({"body":{"x":[{"token":"***"}]}})"},
    // The freshness proof's token is public (every probe carries it); a
    // token anywhere else, or one that is no number, is not.
    {"the freshness proof", R"({"head":{"message_type":3,"fresh":{"token":7,"sent":5,"clock":"a"}},"body":{}})", false, "",
     R"({"head":{"message_type":3,"fresh":{"token":7,"sent":5,"clock":"a"}},"body":{}})"},
    {"the proof beside a token elsewhere", R"({"head":{"FRESH":{"Token":7}},"body":{"token":"s3cr3t-pw"}})", true,
     "s3cr3t-pw", R"({"head":{"FRESH":{"Token":7}},"body":{"token":"***"}})"},
    {"a proof's token that is no number", R"({"head":{"fresh":{"token":"s3cr3t-pw"}}})", true, "s3cr3t-pw",
     R"({"head":{"fresh":{"token":"***"}}})"},
    {"not JSON, with a password", R"({"wifi_password":"s3cr3t-pw")", true, "s3cr3t-pw", ""},
};

class BlackboxMask : public ::testing::TestWithParam<mask_row> {};
INSTANTIATE_TEST_SUITE_P(Table, BlackboxMask, ::testing::ValuesIn(c_mask_rows));

TEST_P(BlackboxMask, SecretsNeverReachTheRecord) {
  const mask_row& m = GetParam();
  SCOPED_TRACE(m.what);
  cJSON* root = cJSON_Parse(m.payload);
  uint8_t flags = 0;
  std::string storage;
  const std::string kept(bb::payload_for_record(m.payload, root, &flags, &storage));
  cJSON_Delete(root);
  EXPECT_EQ((flags & bb::flag_masked) != 0, m.masked);
  EXPECT_EQ(kept, m.kept);
  if (*m.secret != '\0') { EXPECT_EQ(kept.find(m.secret), std::string::npos); }
}
