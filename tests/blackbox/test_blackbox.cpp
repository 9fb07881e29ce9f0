// The recorder and its reader: what goes in comes out, oldest first, from
// the file itself; a ring that wrapped holds exactly its newest records; a
// record cut off half way (a crash, a power cut) is skipped with a note and
// the records after it still read; a process killed while it records leaves
// everything before the kill readable; threads recording at once lose
// nothing; outputs are kept as changes; secrets never reach the ring.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cjson/cJSON.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "blackbox/blackbox.h"
#include "blackbox/blackbox_mask.h"
#include "blackbox/blackbox_read.h"
#include "blackbox/ring_format.h"
#include "tests/support/sandbox.h"
#include "tests/support/small_tmpfs.h"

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
  bb::inbound(static_cast<int>(drive.size()), "app2dev/12020300000001", drive, 0);
  bb::output(bb::output_call::pwm, 21, 83);
  bb::record(bb::kind::dispatch, 3, static_cast<int>(bb::verdict::acted));
  bb::record(bb::kind::link, static_cast<int>(bb::link_event::lost), 7, 0, 0, "127.0.0.1:1883", "The connection was lost.");
  bb::thread_is("heartbeat");
  bb::record(bb::kind::sensors, 12000, -500, 0, 0, "45.68°C");
  bb::record(bb::kind::angle, 7200);
  bb::thread_is("main");
  bb::record(bb::kind::start, 4321, static_cast<int>(bb::run_mode::controller), 0, 0, "1.0.13");
  bb::update(bb::update_step::rolled_back, "1.0.13", "not healthy within 10 s");

  const bb::reading r = bb::read_ring(read_all(f.path));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.notes.empty());
  ASSERT_EQ(r.entries.size(), 8u);
  const std::string out = bb::json_lines(r, {});
  std::vector<std::string> lines;
  std::stringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 8u);
  for (const auto& line : lines) {
    cJSON* j = cJSON_Parse(line.c_str());
    ASSERT_NE(j, nullptr) << line;
    cJSON_Delete(j);
  }
  EXPECT_NE(lines[0].find(R"("thread":"mqtt","kind":"inbound","topic":"app2dev/12020300000001")"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[0].find(R"("payload":"{\"head\":{\"message_type\":3})"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(R"(,"number":1,"retained":false,)"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(R"("kind":"output","call":"pwmWrite","pin":21,"value":83)"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(R"("kind":"dispatch","message_type":3,"verdict":"acted")"), std::string::npos) << lines[2];
  EXPECT_NE(lines[3].find(R"("event":"lost","endpoint":"127.0.0.1:1883","reason":"The connection was lost.")"),
            std::string::npos)
      << lines[3];
  EXPECT_NE(lines[4].find(R"("thread":"heartbeat","kind":"sensors","volts":12.000,"amps":-0.500,"temperature":"45.68°C")"),
            std::string::npos)
      << lines[4];
  EXPECT_NE(lines[5].find(R"("kind":"angle","degrees":72.00)"), std::string::npos) << lines[5];
  EXPECT_NE(lines[6].find(R"("kind":"start","pid":4321,"mode":"controller","version":"1.0.13"})"), std::string::npos)
      << lines[6];
  EXPECT_NE(lines[7].find(R"("kind":"update","step":"rolled back","version":"1.0.13","reason":"not healthy within 10 s"})"),
            std::string::npos)
      << lines[7];
  for (size_t i = 1; i < r.entries.size(); ++i) {
    EXPECT_GT(r.entries[i].pos, r.entries[i - 1].pos);
    EXPECT_GE(r.entries[i].mono_ns, r.entries[i - 1].mono_ns);
  }
  // --last and --since pick the newest.
  bb::print_filter last2;
  last2.last = 2;
  EXPECT_EQ(bb::json_lines(r, last2), lines[6] + "\n" + lines[7] + "\n");
  int64_t since = 0;
  ASSERT_TRUE(bb::parse_since("0s", r.entries.back().wall_ns, &since));
  bb::print_filter newest;
  newest.since_set = true;
  newest.since_wall_ns = since;
  EXPECT_EQ(bb::json_lines(r, newest), lines[7] + "\n");
  EXPECT_FALSE(bb::parse_since("yesterday", r.entries.back().wall_ns, &since));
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
    {"a word like a secret's, no secret member", R"({"body":{"passenger":1,"mode":"password"}})", false, "",
     R"({"body":{"passenger":1,"mode":"password"}})"},
    {"a backslash, no secret member", R"({"body":{"name":"a\"b",  "x":1}})", false, "",
     R"({"body":{"name":"a\"b",  "x":1}})"},
    // Every inbound member that may carry a secret: a 2001's link, by its
    // query, fragment or login; the rest of the link stays to tell the file.
    {"audio link with a token",
     R"({"head":{"message_type":2001},"body":{"audioLink":"https://media.test/a.mp3?tk=s3cr3t-pw&n=1","key":"k1"}})",
     true, "s3cr3t-pw",
     R"({"head":{"message_type":2001},"body":{"audioLink":"https://media.test/a.mp3?***","key":"k1"}})"},
    {"audio link with a login", R"({"body":{"audioLink":"http://fleet:s3cr3t-pw@media.test:8080/a.mp3"}})", true,
     "s3cr3t-pw", R"({"body":{"audioLink":"http://***@media.test:8080/a.mp3"}})"},
    {"audio link with a fragment", R"({"body":{"audioLink":"http://media.test/a.mp3#s3cr3t-pw"}})", true,
     "s3cr3t-pw", R"({"body":{"audioLink":"http://media.test/a.mp3#***"}})"},
    {"audio link spelt in escapes", R"({"body":{"audioLink":"http:\/\/media.test\/a.mp3?s3cr3t-pw"}})", true,
     "s3cr3t-pw", R"({"body":{"audioLink":"http://media.test/a.mp3?***"}})"},
    {"a link in an array, any member", R"({"body":{"x":["rtsp://cam.test/live?s3cr3t-pw",2]}})", true, "s3cr3t-pw",
     R"({"body":{"x":["rtsp://cam.test/live?***",2]}})"},
    {"audio link without a query is kept as sent",
     R"({"head":{"message_type":2001},"body":{"audioLink":"http://media.test/a.mp3","key":"k1","status":0}})", false,
     "", R"({"head":{"message_type":2001},"body":{"audioLink":"http://media.test/a.mp3","key":"k1","status":0}})"},
    {"a question mark that is no link's", R"({"body":{"wifi_ssid":"who? me","id":"12020300000001"}})", false, "",
     R"({"body":{"wifi_ssid":"who? me","id":"12020300000001"}})"},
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

namespace {

uint64_t allocated_bytes(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : 0;
}

// A ring file as the writer leaves it, but with holes: only its header
// written (a copy that kept the holes, a restore).
void write_sparse_ring(const std::string& path, const std::string& header, size_t total) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, header.data(), bb::c_header_bytes), static_cast<ssize_t>(bb::c_header_bytes));
  ASSERT_EQ(ftruncate(fd, static_cast<off_t>(total)), 0);
  ::close(fd);
}

}  // namespace

// A full file system: a ring made while there was room records on without
// faulting (its blocks were had when it was made); a kept ring with holes,
// or a new one, is refused with the reason instead of being used, the kept
// one left as it was; with room again, it is reserved and used.
TEST(Blackbox, ARingHasAllItsBlocksOrIsNotUsedOnAFullFileSystem) {
  ring_file f;
  const std::string dir = f.box.path("small");
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  cartest::small_tmpfs fs(dir, "1m");
  if (!fs.ok()) GTEST_SKIP() << "no file system of its own here (" << fs.why() << ")";
  const std::string kept = dir + "/ring.bin", sparse = dir + "/sparse.bin", fresh = dir + "/fresh.bin";
  constexpr size_t total = bb::c_header_bytes + bb::c_min_bytes;
  std::string error;
  ASSERT_TRUE(bb::open_file(kept, bb::c_min_bytes, &error)) << error;
  EXPECT_GE(allocated_bytes(kept), total);
  const std::string header = bb::snapshot().substr(0, bb::c_header_bytes);
  ASSERT_TRUE(fs.fill());

  // Three laps of the ring on the full file system.
  for (int i = 0; i < 3000; ++i) bb::record(bb::kind::dispatch, i, 0, 0, 0, std::string(24, 'x'));
  const bb::reading r = bb::read_ring(bb::snapshot());
  ASSERT_FALSE(r.entries.empty());
  EXPECT_EQ(r.entries.back().v[0], 2999);
  EXPECT_GT(r.reserved, 2 * r.capacity);
  bb::close();

  fs.free_up();
  ASSERT_NO_FATAL_FAILURE(write_sparse_ring(sparse, header, total));
  ASSERT_TRUE(fs.fill());
  const std::string before = read_all(sparse);
  EXPECT_FALSE(bb::open_file(sparse, bb::c_min_bytes, &error));
  EXPECT_NE(error.find("no room for the ring's 69632 bytes"), std::string::npos) << error;
  EXPECT_FALSE(bb::is_open());
  EXPECT_EQ(read_all(sparse), before) << "the kept ring is left as it was";
  EXPECT_FALSE(bb::open_file(fresh, bb::c_min_bytes, &error));
  EXPECT_EQ(allocated_bytes(fresh), 0u) << "what a new ring had is handed back";

  fs.free_up();
  ASSERT_TRUE(bb::open_file(sparse, bb::c_min_bytes, &error)) << error;
  EXPECT_GE(allocated_bytes(sparse), total);
  EXPECT_EQ(bb::snapshot().substr(0, bb::c_header_bytes), header) << "continued, not made anew";
}

namespace {

// A ring file of 20 records, or one that wrapped (3000 records in 64 KiB),
// recorded by the recorder itself.
std::string recorded_ring(const cartest::sandbox& box, bool wrapped) {
  const std::string path = box.path(wrapped ? "wrapped.bin" : "ring20.bin");
  std::string error;
  EXPECT_TRUE(bb::open_file(path, bb::c_min_bytes, &error)) << error;
  const int n = wrapped ? 3000 : 20;
  for (int i = 0; i < n; ++i) bb::record(bb::kind::dispatch, i, 0, 0, 0, std::string(8 + i % 40, 'r'));
  bb::close();
  return read_all(path);
}

namespace f = bb::format;

unsigned char* at(std::string& file, uint64_t pos) {
  return reinterpret_cast<unsigned char*>(file.data()) + bb::c_header_bytes + pos % bb::c_min_bytes;
}
void set_reserved(std::string& file, uint64_t value) {
  f::store<uint64_t>(reinterpret_cast<unsigned char*>(file.data()) + f::at_reserved, value);
}

struct damage_row {
  const char* what;
  bool wrapped;
  // Damages the file; gives the index of the record it destroyed, or -1.
  int (*damage)(std::string& file, const bb::reading& whole);
  const char* note;  // "" none, else the note's text
};

const damage_row c_damage_rows[] = {
    {"nothing damaged", false, [](std::string&, const bb::reading&) { return -1; }, ""},
    {"nothing damaged, wrapped (its oldest stretch is an overwritten record's tail)", true,
     [](std::string&, const bb::reading&) { return -1; }, ""},
    {"write position zeroed", false,
     [](std::string& file, const bb::reading&) {
       set_reserved(file, 0);
       return -1;
     },
     bb::c_note_header},
    {"write position zeroed, wrapped", true,
     [](std::string& file, const bb::reading&) {
       set_reserved(file, 0);
       return -1;
     },
     bb::c_note_header},
    {"write position far past the records", true,
     [](std::string& file, const bb::reading& whole) {
       set_reserved(file, whole.reserved + 5 * bb::c_min_bytes);
       return -1;
     },
     bb::c_note_header},
    {"write position behind the newest records", false,
     [](std::string& file, const bb::reading& whole) {
       set_reserved(file, whole.entries[10].pos);
       return -1;
     },
     bb::c_note_header},
    {"first record damaged", false,
     [](std::string& file, const bb::reading& whole) {
       at(file, whole.entries[0].pos)[f::at_text] ^= 0x5a;
       return 0;
     },
     bb::c_note_torn},
    {"oldest whole record damaged, wrapped", true,
     [](std::string& file, const bb::reading& whole) {
       at(file, whole.entries[0].pos)[f::at_text] ^= 0x5a;
       return 0;
     },
     bb::c_note_torn},
    {"a record in the middle damaged", false,
     [](std::string& file, const bb::reading& whole) {
       at(file, whole.entries[7].pos)[f::at_values] ^= 1;
       return 7;
     },
     bb::c_note_torn},
    {"the newest record never committed", true,
     [](std::string& file, const bb::reading& whole) {
       f::store<uint32_t>(at(file, whole.entries.back().pos) + f::at_check, 0);
       return static_cast<int>(whole.entries.size() - 1);
     },
     bb::c_note_torn},
};

class BlackboxDamage : public ::testing::TestWithParam<damage_row> {};
INSTANTIATE_TEST_SUITE_P(Table, BlackboxDamage, ::testing::ValuesIn(c_damage_rows));

}  // namespace

// Each damage of a real ring file, read from the file as --blackbox reads
// it: every record the damage left is there, and the damage has its note
// (a destroyed record's at its place), printed however the lines are made.
TEST_P(BlackboxDamage, EveryRecordLeftIsReadAndTheDamageIsNoted) {
  const damage_row& row = GetParam();
  SCOPED_TRACE(row.what);
  cartest::sandbox box;
  std::string file = recorded_ring(box, row.wrapped);
  const bb::reading whole = bb::read_ring(file);
  ASSERT_TRUE(whole.ok && whole.notes.empty());
  ASSERT_EQ(whole.entries.back().v[0], row.wrapped ? 2999 : 19);
  const int destroyed = row.damage(file, whole);
  const std::string path = box.path("damaged.bin");
  cartest::sandbox::write_file(path, file);

  bb::reading r;
  std::string error;
  ASSERT_TRUE(bb::read_ring_file(path, &r, &error)) << error;
  std::vector<int> expected, got;
  for (size_t i = 0; i < whole.entries.size(); ++i)
    if (static_cast<int>(i) != destroyed) expected.push_back(whole.entries[i].v[0]);
  for (const auto& e : r.entries) got.push_back(e.v[0]);
  EXPECT_EQ(got, expected);
  ASSERT_EQ(r.notes.size(), *row.note == '\0' ? 0u : 1u);
  if (*row.note != '\0') {
    EXPECT_EQ(r.notes[0].text, row.note);
    if (destroyed >= 0) {
      EXPECT_EQ(r.notes[0].pos, whole.entries[static_cast<size_t>(destroyed)].pos);
    }
  }
  // The lines as printed, from the reading and from the file.
  const std::string lines = bb::json_lines(r, {});
  bb::ring_bytes bytes;
  ASSERT_TRUE(bytes.open(path, &error)) << error;
  std::string streamed;
  bb::json_lines_each(bytes, bb::survey_ring(bytes), {}, [&](const std::string& l) { streamed += l + "\n"; });
  EXPECT_EQ(streamed, lines);
  EXPECT_EQ(lines.find(R"("kind":"note")") != std::string::npos, *row.note != '\0') << lines;
  if (*row.note != '\0') {
    EXPECT_NE(lines.find(row.note), std::string::npos) << lines;
  }
}

namespace {

// A line of /proc/self/status in KiB ("VmRSS", "VmHWM").
long status_kib(const char* name) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(std::string(name) + ":", 0) == 0) return std::atol(line.c_str() + std::strlen(name) + 1);
  return -1;
}

}  // namespace

// A ring of the largest size (1 GiB, its unwritten part a hole) is read in
// a few MiB: its records all there, the reader's peak memory bounded
// whatever the ring's size (it took twice the ring's size). Measured in a
// child of its own, from its resident memory at the start (the peak set
// back to it), so what the test process holds does not count.
TEST(Blackbox, TheLargestRingIsReadInAFewMiB) {
  cartest::sandbox box;
  std::string small = recorded_ring(box, false);
  f::store<uint64_t>(reinterpret_cast<unsigned char*>(small.data()) + f::at_capacity, bb::c_max_bytes);
  const std::string path = box.path("large.bin");
  cartest::sandbox::write_file(path, small);
  ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(bb::c_header_bytes + bb::c_max_bytes)), 0);

  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const long before = status_kib("VmRSS");
    std::ofstream("/proc/self/clear_refs") << "5";
    bb::ring_bytes bytes;
    std::string error;
    if (!bytes.open(path, &error)) _exit(2);
    const bb::ring_summary s = bb::survey_ring(bytes);
    int lines = 0;
    bb::json_lines_each(bytes, s, {}, [&](const std::string&) { ++lines; });
    const long grown = status_kib("VmHWM") - before;
    if (::write(pipe_fds[1], &grown, sizeof grown) != sizeof grown) _exit(4);
    _exit(s.ok && lines == 20 ? 0 : 3);
  }
  ::close(pipe_fds[1]);
  long grown = -1;
  EXPECT_EQ(::read(pipe_fds[0], &grown, sizeof grown), static_cast<ssize_t>(sizeof grown));
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::printf("memory taken reading a 1 GiB ring: %ld KiB at its peak\n", grown);
  EXPECT_GE(grown, 0);
  EXPECT_LT(grown, 16 << 10) << "KiB";
}

// What is no ring file is refused with what it is, at once (a FIFO is not
// waited on, /dev/zero not read to its end).
TEST(Blackbox, WhatIsNoRegularFileIsRefusedWithWhatItIs) {
  cartest::sandbox box;
  const std::string fifo = box.path("fifo"), big = box.path("big.bin"), dir = box.path("folder");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  cartest::sandbox::write_file(big, "");
  ASSERT_EQ(truncate(big.c_str(), static_cast<off_t>(bb::c_header_bytes + bb::c_max_bytes + 8)), 0);
  const std::pair<std::string, std::string> rows[] = {
      {fifo, "not a regular file (a FIFO)"},
      {"/dev/zero", "not a regular file (a character device)"},
      {dir, "not a regular file (a folder)"},
      {big, "larger than any black box"},
      {box.path("none"), "No such file or directory"},
  };
  for (const auto& [path, reason] : rows) {
    bb::reading r;
    std::string error;
    EXPECT_FALSE(bb::read_ring_file(path, &r, &error)) << path;
    EXPECT_EQ(error, reason) << path;
  }
}

// A kept ring whose header lost its write position continues after its
// newest record: what is recorded next follows what was there, and the
// ring reads whole again, without a note.
TEST(Blackbox, AKeptRingWithADamagedWritePositionContinuesAfterItsNewestRecord) {
  cartest::sandbox box;
  for (const bool wrapped : {false, true}) {
    SCOPED_TRACE(wrapped ? "wrapped" : "not wrapped");
    std::string file = recorded_ring(box, wrapped);
    set_reserved(file, 0);
    const std::string path = box.path("kept.bin");
    cartest::sandbox::write_file(path, file);
    std::string error;
    ASSERT_TRUE(bb::open_file(path, bb::c_min_bytes, &error)) << error;
    for (int i = 0; i < 5; ++i) bb::record(bb::kind::dispatch, 10000 + i);
    bb::close();
    bb::reading r;
    ASSERT_TRUE(bb::read_ring_file(path, &r, &error)) << error;
    EXPECT_TRUE(r.notes.empty());
    ASSERT_GE(r.entries.size(), 25u);
    const size_t n = r.entries.size();
    EXPECT_EQ(r.entries[n - 6].v[0], wrapped ? 2999 : 19);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(r.entries[n - 5 + static_cast<size_t>(i)].v[0], 10000 + i);
  }
}

// What the log and the black box show of a link: its query (with any
// fragment), a fragment alone and the login before "@" replaced, scheme,
// host and path kept; a text without "://" unchanged.
TEST(BlackboxMask, ALinkShowsWithoutItsQueryFragmentOrLogin) {
  const std::pair<const char*, const char*> rows[] = {
      {"http://media.test/a.mp3", "http://media.test/a.mp3"},
      {"http://media.test/a.mp3?token=t1", "http://media.test/a.mp3?***"},
      {"https://u:p@media.test:8443/x/a b.mp3?t=1#f", "https://***@media.test:8443/x/a b.mp3?***"},
      {"https://a@b@media.test/", "https://***@media.test/"},
      {"http://media.test/a.mp3#t=1", "http://media.test/a.mp3#***"},
      {"http://media.test?t=1", "http://media.test?***"},
      {"http://media.test/p@th", "http://media.test/p@th"},
      {"a.mp3?t=1", "a.mp3?t=1"},
      {"", ""},
  };
  for (const auto& [link, shown] : rows) EXPECT_EQ(bb::masked_link(link), shown) << link;
}
