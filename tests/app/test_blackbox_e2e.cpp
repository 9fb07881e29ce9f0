// The black box of the real controller: a scripted run (drive, fire, a pin,
// a slow request with commands behind it, a Wi-Fi change with its password,
// the broker lost and back, SIGTERM) is all in it, in order, with plausible
// times: every message and what the dispatcher made of it, every output
// change exactly as the board's trace has it, the link's events, the signal
// and the exit; the password is nowhere in the file. Replaying it on the
// simulated board gives "identical"; with one output edited, the first
// difference. A run ended by kill -9 reads up to the kill; a ring that
// wrapped many times reads cleanly.
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <signal.h>

#include <cjson/cJSON.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <sstream>
#include <thread>

#include "blackbox/blackbox_read.h"
#include "blackbox/ring_format.h"
#include "tests/support/broker.h"
#include "tests/support/controller.h"
#include "tests/support/messages.h"
#include "tests/support/small_tmpfs.h"

using namespace std::chrono_literals;
using cartest::controller;
using cartest::sandbox;

namespace {

const std::string c_tank = "12020300000001";
const std::string c_car = "12010100000001";
const std::string c_secret = "s3cr3t-wifi-pw";

struct json_line {
  cJSON* j = nullptr;
  std::string text;
  std::string str(const char* name) const {
    const cJSON* m = cJSON_GetObjectItemCaseSensitive(j, name);
    return cJSON_IsString(m) ? m->valuestring : "";
  }
  long long num(const char* name) const {
    const cJSON* m = cJSON_GetObjectItemCaseSensitive(j, name);
    return cJSON_IsNumber(m) ? static_cast<long long>(m->valuedouble) : -99999;
  }
};

struct black_box {
  std::vector<json_line> lines;
  ~black_box() {
    for (auto& l : lines) cJSON_Delete(l.j);
  }
  std::vector<const json_line*> of(const std::string& kind) const {
    std::vector<const json_line*> out;
    for (const auto& l : lines)
      if (l.str("kind") == kind) out.push_back(&l);
    return out;
  }
};

// car_master with the arguments, in the sandbox, to its end; its output.
// A replay runs on the simulated board's build whatever build recorded
// (the board build refuses to replay: it would drive the real pins), as a
// recording from a vehicle is replayed on a bench machine.
std::string run_master(const sandbox& box, const std::vector<std::string>& args, int* status) {
  const char* tested = std::getenv("CAR_TEST_MASTER");
  const std::string saved = tested != nullptr ? tested : "";
  const bool replay = !args.empty() && args[0] == "--replay";
  if (replay) setenv("CAR_TEST_MASTER", CAR_MASTER_PATH, 1);
  struct restore {
    bool on;
    bool had;
    std::string value;
    ~restore() {
      if (!on) return;
      if (had) {
        setenv("CAR_TEST_MASTER", value.c_str(), 1);
      } else {
        unsetenv("CAR_TEST_MASTER");
      }
    }
  } restore_master{replay, tested != nullptr, saved};
  // Every controller of the sandbox appends to the same output file: the
  // tool's is what it added.
  const size_t before = sandbox::read_file(box.path("controller.out")).size();
  controller tool(box, {{"CAR_GPIO_TRACE", box.path("tool_trace.log")}});
  tool.start(args);
  *status = tool.wait_exit(60s);
  return tool.stdout_text().substr(before);
}

void read_box(const sandbox& box, black_box* out, const std::string& file = "") {
  int status = -1;
  std::vector<std::string> args = {"--blackbox"};
  if (!file.empty()) args.push_back(file);
  const std::string text = run_master(box, args, &status);
  ASSERT_EQ(status, 0) << text;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) {
    cJSON* j = cJSON_Parse(line.c_str());
    ASSERT_NE(j, nullptr) << "not JSON: " << line;
    out->lines.push_back({j, line});
  }
}

// The trace's output calls as the black box keeps them: the model's pins
// (not the I2C lines), changes only, per call and pin.
std::vector<std::string> trace_outputs(const controller& car) {
  std::vector<std::string> out;
  std::map<std::string, std::string> last;
  for (const auto& t : cartest::parse_trace(car.trace())) {
    std::istringstream in(t.call);
    std::string call, pin, value;
    in >> call >> pin >> value;
    if (call != "digitalWrite" && call != "pwmWrite" && call != "softPwmWrite" && call != "softPwmCreate") continue;
    if (!cartest::model_call(t.call)) continue;
    const std::string key = (call == "softPwmCreate" ? "softPwmWrite" : call) + " " + pin;
    if (call != "softPwmCreate" && last.count(key) != 0 && last[key] == value) continue;
    last[key] = value;
    out.push_back(call + " " + pin + " " + value);
  }
  return out;
}

std::vector<std::string> box_outputs(const black_box& bb) {
  std::vector<std::string> out;
  for (const auto* l : bb.of("output"))
    out.push_back(l->str("call") + " " + std::to_string(l->num("pin")) + " " + std::to_string(l->num("value")));
  return out;
}

long long wall_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A copy of the ring with the value of the n-th recorded output written as
// `value`, its check word made again (with the ring's own salt), as someone
// editing the recording would.
std::string edit_output(const std::string& file, int n, int value) {
  namespace f = blackbox::format;
  std::string out = file;
  const blackbox::reading r = blackbox::read_ring(file);
  auto* base = reinterpret_cast<unsigned char*>(out.data());
  const auto salt = f::load<uint64_t>(base + f::at_salt);
  int seen = 0;
  for (const auto& e : r.entries) {
    if (e.kind != static_cast<uint16_t>(blackbox::kind::output) || seen++ != n) continue;
    unsigned char* rec = base + blackbox::c_header_bytes + e.pos;  // the test's ring has not wrapped
    f::store<int32_t>(rec + f::at_values + 8, value);
    f::store<uint32_t>(rec + f::at_check, f::check_of(rec, f::load<uint32_t>(rec + f::at_size), salt));
    return out;
  }
  ADD_FAILURE() << "no output " << n;
  return out;
}

// The car's first heartbeat, then n drive commands 100 ms apart (151, or
// 151 and 141 by turns).
void drive_car(cartest::mqtt_client& app, const controller& car, int n, bool alternate = false) {
  ASSERT_TRUE(app.subscribe(c_car));
  ASSERT_TRUE(app.wait_count(c_car, 1, 30s)) << car.stdout_text();
  for (int i = 0; i < n; ++i) {
    const int val = alternate && i % 2 == 1 ? 141 : 151;
    ASSERT_EQ(app.publish("app2dev/" + c_car, cartest::drive_message(val)), MOSQ_ERR_SUCCESS);
    std::this_thread::sleep_for(100ms);
  }
}

}  // namespace

TEST(BlackboxE2E, AScriptedRunIsAllThereInOrderAndReplaysIdentical) {
  sandbox box;
  // The scan's network list takes a second; the rest answers at once.
  box.script("nmcli", R"(if [ "$*" = "-t -f SSID,SIGNAL dev wifi list" ]; then sleep 1; echo "Home:80"; fi
exit 0
)");
  cartest::broker b(box);
  cartest::write_device_id(box, c_tank + "\n");
  const long long started_ns = wall_now_ns();
  controller car(box, b.env());
  car.start();
  cartest::mqtt_client app(b);
  ASSERT_TRUE(app.subscribe(c_tank));
  ASSERT_TRUE(app.wait_count(c_tank, 1, 30s)) << car.stdout_text();

  std::vector<std::string> sent;
  const auto send = [&](const std::string& m) {
    sent.push_back(m);
    ASSERT_EQ(app.publish("app2dev/" + c_tank, m), MOSQ_ERR_SUCCESS);
  };
  for (int i = 0; i < 10; ++i) {  // drive, then let go: the watchdog stops it
    send(cartest::drive_message(100 + i));
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(1200ms);
  send(cartest::pin_message(27, 1));  // fire: the recoil drives the tracks
  std::this_thread::sleep_for(300ms);
  send(cartest::pin_message(27, 0));
  std::this_thread::sleep_for(1200ms);
  send(cartest::pin_message(6, 1));  // a light
  std::this_thread::sleep_for(1200ms);
  send(R"({"head":{"message_type":2003},"body":{}})");  // slow: its nmcli takes 1 s
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(100ms);
    send(cartest::drive_message(150, 3));  // acted on at once, behind it
  }
  ASSERT_TRUE(car.wait_log("进入查询WiFi", 20s));
  send(R"({"head":{"message_type":2004},"body":{"wifi_ssid":"Home","wifi_password":")" + c_secret + R"("}})");
  ASSERT_TRUE(car.wait_log("进入修改WiFi", 30s));
  std::this_thread::sleep_for(1200ms);
  b.stop();  // the broker lost
  std::this_thread::sleep_for(1s);
  b.start();
  const size_t beats = app.count(c_tank);
  ASSERT_TRUE(app.wait_count(c_tank, beats + 1, 30s));  // back, heartbeats again
  car.signal(SIGTERM);
  ASSERT_EQ(car.wait_exit(10s), 0);
  const long long ended_ns = wall_now_ns();

  black_box bb;
  ASSERT_NO_FATAL_FAILURE(read_box(box, &bb));
  ASSERT_FALSE(bb.lines.empty());
  EXPECT_EQ(bb.lines.front().str("kind"), "start");
  EXPECT_EQ(bb.lines.front().str("mode"), "controller");
  ASSERT_FALSE(bb.of("model").empty());
  EXPECT_EQ(bb.of("model").front()->num("device_type"), 203);
  EXPECT_TRUE(bb.of("note").empty());

  // Every message, in the order sent, and the password nowhere.
  const auto inbound = bb.of("inbound");
  ASSERT_EQ(inbound.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(inbound[i]->str("topic"), "app2dev/" + c_tank);
    EXPECT_EQ(inbound[i]->num("size"), static_cast<long long>(sent[i].size()));
    if (sent[i].find(c_secret) == std::string::npos) {
      EXPECT_EQ(inbound[i]->str("payload"), sent[i]);
    } else {
      EXPECT_EQ(inbound[i]->str("payload"),
                R"({"head":{"message_type":2004},"body":{"wifi_ssid":"Home","wifi_password":"***"}})");
      EXPECT_NE(inbound[i]->text.find(R"("masked":true)"), std::string::npos);
    }
  }
  const std::string file = sandbox::read_file(box.home_path("blackbox/ring.bin"));
  EXPECT_EQ(file.find(c_secret), std::string::npos);

  // What the dispatcher made of each: acted at once, the two requests queued
  // and done in turn, the drive commands behind the scan acted before it
  // was done.
  std::vector<std::string> verdicts;
  for (const auto* l : bb.of("dispatch")) verdicts.push_back(std::to_string(l->num("message_type")) + " " + l->str("verdict"));
  std::vector<std::string> expected(10, "3 acted");
  expected.insert(expected.end(), {"4 acted", "4 acted", "4 acted", "2003 queued", "3 acted", "3 acted", "3 acted",
                                   "2003 done", "2004 queued", "2004 done"});
  EXPECT_EQ(verdicts, expected);

  // Every output change, exactly as the board's own trace has it.
  EXPECT_EQ(box_outputs(bb), trace_outputs(car));
  EXPECT_NE(std::find(box_outputs(bb).begin(), box_outputs(bb).end(), "pwmWrite 21 83"), box_outputs(bb).end());

  // The watchdog's stops after each let-go, the link's events, the end.
  EXPECT_GE(bb.of("watchdog").size(), 4u);
  std::vector<std::string> link;
  for (const auto* l : bb.of("link")) link.push_back(l->str("event"));
  ASSERT_GE(link.size(), 3u);
  EXPECT_EQ(link.front(), "connected");
  EXPECT_EQ(std::count(link.begin(), link.end(), "connected"), static_cast<long>(link.size()) - std::count(link.begin(), link.end(), "lost") - std::count(link.begin(), link.end(), "failed"));
  EXPECT_NE(std::find(link.begin(), link.end(), "lost"), link.end());
  EXPECT_EQ(link.back(), "connected");
  EXPECT_EQ(bb.of("link").front()->str("endpoint"), "127.0.0.1:" + std::to_string(b.port()));
  EXPECT_FALSE(bb.of("sensors").empty());
  ASSERT_GE(bb.lines.size(), 2u);
  const json_line& sig = bb.lines[bb.lines.size() - 2];
  EXPECT_EQ(sig.str("kind"), "signal");
  EXPECT_EQ(sig.str("signal"), "SIGTERM");
  EXPECT_EQ(bb.lines.back().str("kind"), "exit");
  EXPECT_EQ(bb.lines.back().num("status"), 0);

  // Plausible times: within the test's, and in order on the monotonic clock
  // (threads take their place a few microseconds apart from their clock
  // reading: 5 ms of slack).
  long long last_mono = 0;
  for (const auto& l : bb.lines) {
    EXPECT_GE(l.num("wall_ns"), started_ns - 1000000000LL) << l.text;
    EXPECT_LE(l.num("wall_ns"), ended_ns + 1000000000LL) << l.text;
    EXPECT_GE(l.num("mono_ns"), last_mono - 5000000LL) << l.text;
    last_mono = std::max(last_mono, l.num("mono_ns"));
  }

  // The recording replayed on the simulated board writes what it wrote.
  int status = -1;
  const std::string copy = box.path("recording.bin");
  sandbox::write_file(copy, file);
  std::string out = run_master(box, {"--replay", copy}, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("identical"), std::string::npos) << out;

  // With the first drive write edited, the replay tells where.
  const auto outputs = box_outputs(bb);
  const int drive_at = static_cast<int>(std::find(outputs.begin(), outputs.end(), "pwmWrite 21 83") - outputs.begin());
  sandbox::write_file(copy, edit_output(file, drive_at, 84));
  out = run_master(box, {"--replay", copy}, &status);
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find("first difference at"), std::string::npos) << out;
  EXPECT_NE(out.find("pwmWrite pin 21: recorded 84, replayed 83"), std::string::npos) << out;
  EXPECT_EQ(out.find("identical"), std::string::npos) << out;
}

// A queued request's second record is what it came to once the worker ran
// it: done when it acted, else failed or refused, with the reason.
TEST(BlackboxE2E, AQueuedRequestThatFailedOrWasRefusedIsRecordedSo) {
  sandbox box;
  box.script("nmcli", R"(if [ "$*" = "-t -f SSID,SIGNAL dev wifi list" ]; then
  echo "Error: NetworkManager is not running." >&2; exit 8
fi
exit 0
)");
  cartest::broker b(box);
  cartest::write_device_id(box, c_tank + "\n");
  controller car(box, b.env());
  car.start();
  cartest::mqtt_client app(b);
  ASSERT_TRUE(app.subscribe(c_tank));
  ASSERT_TRUE(app.wait_count(c_tank, 1, 30s)) << car.stdout_text();

  struct request_case {
    int type;
    const char* message;
    const char* verdict;
    const char* reason;
  };
  const request_case cases[] = {
      {2003, R"({"head":{"message_type":2003},"body":{}})", "failed", "the Wi-Fi scan failed (nmcli)"},
      {2004, R"({"head":{"message_type":2004},"body":{"wifi_ssid":"Home"}})", "refused",
       "needs strings wifi_ssid and wifi_password"},
      {2002, R"({"head":{"message_type":2002},"body":{"id":5,"date":"x"}})", "refused", "needs strings id and date"},
      {2012, R"({"head":{"message_type":2012},"body":{}})", "done", ""},
  };
  for (const request_case& c : cases) ASSERT_EQ(app.publish("app2dev/" + c_tank, c.message), MOSQ_ERR_SUCCESS);
  ASSERT_TRUE(car.wait_log("刷新成功", 20s)) << car.stdout_text();
  car.signal(SIGTERM);
  ASSERT_EQ(car.wait_exit(10s), 0);

  black_box bb;
  ASSERT_NO_FATAL_FAILURE(read_box(box, &bb));
  const auto dispatch = bb.of("dispatch");
  ASSERT_EQ(dispatch.size(), 2 * std::size(cases));
  // Each type twice: queued as it came, then what it came to.
  for (const request_case& c : cases) {
    std::vector<const json_line*> of_type;
    for (const auto* l : dispatch) {
      if (l->num("message_type") == c.type) of_type.push_back(l);
    }
    ASSERT_EQ(of_type.size(), 2u) << c.type;
    EXPECT_EQ(of_type[0]->str("verdict"), "queued") << of_type[0]->text;
    const json_line& outcome = *of_type[1];
    EXPECT_EQ(outcome.str("verdict"), c.verdict) << outcome.text;
    EXPECT_EQ(outcome.str("reason"), c.reason) << outcome.text;
  }
}

TEST(BlackboxE2E, AKilledRunReadsUpToTheKill) {
  sandbox box;
  cartest::broker b(box);
  cartest::write_device_id(box, c_car + "\n");
  controller car(box, b.env());
  car.start();
  cartest::mqtt_client app(b);
  ASSERT_NO_FATAL_FAILURE(drive_car(app, car, 5));
  ASSERT_TRUE(car.wait_trace("pwmWrite 21 59", 5s));
  std::this_thread::sleep_for(100ms);
  car.kill_now();

  black_box bb;
  ASSERT_NO_FATAL_FAILURE(read_box(box, &bb));
  EXPECT_EQ(bb.of("inbound").size(), 5u);
  EXPECT_EQ(bb.of("dispatch").size(), 5u);
  EXPECT_EQ(box_outputs(bb), trace_outputs(car));
  EXPECT_TRUE(bb.of("exit").empty());
  EXPECT_TRUE(bb.of("note").empty());
  // And it replays as far as it goes.
  int status = -1;
  const std::string out = run_master(box, {"--replay", box.home_path("blackbox/ring.bin")}, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("identical"), std::string::npos) << out;
}

TEST(BlackboxE2E, ARingThatWrappedManyTimesReadsCleanly) {
  sandbox box;
  cartest::broker b(box);
  cartest::write_device_id(box, c_car + "\n");
  auto env = b.env();
  env["CAR_BLACKBOX_BYTES"] = "64K";
  controller car(box, env);
  car.start();
  cartest::mqtt_client app(b);
  ASSERT_TRUE(app.subscribe(c_car));
  ASSERT_TRUE(app.wait_count(c_car, 1, 30s)) << car.stdout_text();
  constexpr int n = 3000;  // some 200 KiB of records: the ring goes round ten times and more
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(app.publish("app2dev/" + c_car, cartest::drive_message(i % 2 == 0 ? 151 : 141)), MOSQ_ERR_SUCCESS);
    if (i % 100 == 99) std::this_thread::sleep_for(20ms);
  }
  // Then one more, held as the app holds the stick until it drives (200: 55
  // on pin 21): on a busy machine the flood's tail can reach the vehicle
  // more than a second after it left the broker, and is recorded as dropped
  // then, which fills the ring all the same.
  ASSERT_TRUE(cartest::wait_until(
      [&] {
        app.publish("app2dev/" + c_car, cartest::drive_message(200));
        return car.wait_trace("pwmWrite 21 55", 200ms);
      },
      60s));
  car.signal(SIGTERM);
  ASSERT_EQ(car.wait_exit(10s), 0);

  const std::string file = sandbox::read_file(box.home_path("blackbox/ring.bin"));
  EXPECT_EQ(file.size(), blackbox::c_header_bytes + (64u << 10));
  const blackbox::reading r = blackbox::read_ring(file);
  ASSERT_TRUE(r.ok);
  EXPECT_GT(r.reserved, 10 * r.capacity);
  black_box bb;
  ASSERT_NO_FATAL_FAILURE(read_box(box, &bb));
  EXPECT_TRUE(bb.of("note").empty());
  EXPECT_GT(bb.of("inbound").size(), 100u);
  EXPECT_EQ(bb.of("inbound").back()->str("payload"), cartest::drive_message(200));
  EXPECT_EQ(bb.lines.back().str("kind"), "exit");
}

// A full home: the ring cannot have its blocks, so the controller runs
// without its black box, says so in one line, and drives as ever (with a
// ring of holes it faulted at its first record there, at every start).
TEST(BlackboxE2E, AFullHomeTurnsTheRecorderOffAndTheVehicleStillDrives) {
  sandbox box;
  const std::string dir = box.home_path("blackbox");
  std::filesystem::create_directories(dir);
  cartest::small_tmpfs fs(dir, "1m");
  if (!fs.ok()) GTEST_SKIP() << "no file system of its own here (" << fs.why() << ")";
  ASSERT_TRUE(fs.fill());
  cartest::broker b(box);
  cartest::write_device_id(box, c_car + "\n");
  controller car(box, b.env());
  car.start();
  cartest::mqtt_client app(b);
  ASSERT_NO_FATAL_FAILURE(drive_car(app, car, 5));
  EXPECT_TRUE(car.wait_trace("pwmWrite 21 59", 5s));
  const size_t beats = app.count(c_car);
  EXPECT_TRUE(app.wait_count(c_car, beats + 1, 30s));
  EXPECT_TRUE(car.running());
  std::vector<std::string> off;
  std::stringstream out(car.stdout_text());
  for (std::string line; std::getline(out, line);)
    if (line.find("black box off") != std::string::npos) off.push_back(line);
  ASSERT_EQ(off.size(), 1u) << car.stdout_text();
  EXPECT_NE(off[0].find(dir + "/ring.bin: no room for the ring's"), std::string::npos) << off[0];
  car.signal(SIGTERM);
  EXPECT_EQ(car.wait_exit(10s), 0);
  EXPECT_EQ(sandbox::read_file(dir + "/ring.bin"), "") << "nothing held back on the full file system";
}

// A recording torn in the middle of a drive (16 messages lost with their
// outputs): the reader notes the stretch, and the replay says it is a gap
// and how many messages it took, not that the outputs differ.
TEST(BlackboxE2E, AReplayAcrossATornStretchSaysHowManyMessagesAreMissing) {
  sandbox box;
  cartest::broker b(box);
  cartest::write_device_id(box, c_car + "\n");
  controller car(box, b.env());
  car.start();
  cartest::mqtt_client app(b);
  ASSERT_NO_FATAL_FAILURE(drive_car(app, car, 40, true));
  car.signal(SIGTERM);
  ASSERT_EQ(car.wait_exit(10s), 0);

  std::string file = sandbox::read_file(box.home_path("blackbox/ring.bin"));
  const blackbox::reading whole = blackbox::read_ring(file);
  std::vector<uint64_t> heard;
  for (const auto& e : whole.entries)
    if (e.kind == static_cast<uint16_t>(blackbox::kind::inbound)) heard.push_back(e.pos);
  ASSERT_EQ(heard.size(), 40u);
  // Messages 12 to 27 and all recorded between them gone (a power cut).
  const uint64_t from = heard[12], to = heard[28];
  std::fill(file.begin() + static_cast<long>(blackbox::c_header_bytes + from),
            file.begin() + static_cast<long>(blackbox::c_header_bytes + to), '\0');
  const std::string copy = box.path("torn.bin");
  sandbox::write_file(copy, file);

  black_box bb;
  ASSERT_NO_FATAL_FAILURE(read_box(box, &bb, copy));
  ASSERT_EQ(bb.of("note").size(), 1u);
  EXPECT_EQ(bb.of("note")[0]->num("pos"), static_cast<long long>(from));
  EXPECT_EQ(bb.of("note")[0]->num("bytes"), static_cast<long long>(to - from));
  EXPECT_EQ(bb.of("inbound").size(), 24u);

  int status = -1;
  const std::string out = run_master(box, {"--replay", copy}, &status);
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find("gap at +"), std::string::npos) << out;
  EXPECT_NE(out.find(": 16 messages missing (a torn stretch of " + std::to_string(to - from) + " bytes)"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("replayed 12 messages"), std::string::npos) << out;
  EXPECT_EQ(out.find("first difference"), std::string::npos) << out;
}
