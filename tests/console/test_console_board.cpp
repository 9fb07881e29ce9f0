// The console's view of a simulated board: outputs from trace lines, the
// watchdog's stop timed from the last command, and the file followed as it
// appears and grows.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "common/cjson_handles.h"
#include "console/console_board.h"
#include "console/console_state.h"
#include "tests/support/sandbox.h"

namespace {

const std::string c_tank = "12020300000001";

// The live events of a type since the start, as JSON texts.
std::vector<std::string> live(const char* type) {
  std::vector<std::string> out;
  state_events events;
  // A timeout of 0 does not wait, so the events must already be there; board_trace_line has
  // returned before the tests call this. A false return gives an empty list, the same as no event
  // of the type.
  if (!state_wait(0, 0, &events)) return out;
  // The closing quote is part of the tag, so a type whose name merely begins with this one is not
  // matched.
  const std::string tag = std::string("\"type\":\"") + type + "\"";
  for (const std::string& t : events.texts) {
    if (t.find(tag) != std::string::npos) out.push_back(t);
  }
  return out;
}

struct output_case {
  const char* what;
  std::vector<const char*> lines;
  std::vector<const char*> pin_events;  // the pin events, in order, from "pin" on
};

class BoardTrace : public ::testing::TestWithParam<output_case> {};

TEST_P(BoardTrace, ReportsEachOutputChangeOnce) {
  const output_case& c = GetParam();
  // live() reads from the start of the state, so without the reset the events of an earlier case
  // would be counted in this one.
  state_reset();
  board_trace b{c_tank, {}, 0};
  for (const char* line : c.lines) board_trace_line(b, line);
  std::vector<std::string> got;
  // The colon in the searched text matters: "type":"pin" comes up in the same event but has no
  // colon after it, so the cut falls at the pin's number.
  for (const std::string& e : live("pin")) got.push_back(e.substr(e.find("\"pin\":")));
  std::vector<std::string> want(c.pin_events.begin(), c.pin_events.end());
  EXPECT_EQ(got, want) << c.what;
}

// The rest value is the first one given by pwmWrite, and later writes keep it: 75 and then 83 on
// pin 21 both report rest 75. Events from pinMode and pwmSetRange carry no rest, pwmSetClock
// yields no event, and a range of 0 is shown until one is set.
INSTANTIATE_TEST_SUITE_P(
    Lines, BoardTrace,
    ::testing::Values(
        output_case{"a hardware channel brought up: its first value is its rest",
                    {"1000000 pinMode 21 2", "2000000 pwmSetClock 21 192", "3000000 pwmSetRange 21 1000",
                     "4000000 pwmWrite 21 75", "5000000 pwmWrite 21 83"},
                    {R"("pin":21,"kind":"pwm","value":0,"range":0})",
                     R"("pin":21,"kind":"pwm","value":0,"range":1000})",
                     R"("pin":21,"kind":"pwm","value":75,"range":1000,"rest":75})",
                     R"("pin":21,"kind":"pwm","value":83,"range":1000,"rest":75})"}},
        output_case{"a held stick and the idle stop rewrite the same value: shown once",
                    {"1 pwmWrite 2 75", "2 pwmWrite 2 75", "3 pwmWrite 2 67", "4 pwmWrite 2 67"},
                    {R"("pin":2,"kind":"pwm","value":75,"range":0,"rest":75})",
                     R"("pin":2,"kind":"pwm","value":67,"range":0,"rest":75})"}},
        output_case{"software PWM and digital outputs",
                    {"1 softPwmCreate 27 0 100", "2 softPwmWrite 27 50", "3 pinMode 6 1", "4 digitalWrite 6 1",
                     "5 digitalWrite 6 1"},
                    {R"("pin":27,"kind":"soft","value":0,"range":100})",
                     R"("pin":27,"kind":"soft","value":50,"range":100})",
                     R"("pin":6,"kind":"digital","value":0,"range":0})",
                     R"("pin":6,"kind":"digital","value":1,"range":0})"}},
        output_case{"inputs, bus transactions and broken lines show nothing",
                    {"1 pinMode 0 0", "2 i2c 40 r 02 25 80", "3 wiringPiSetup", "x pwmWrite 21 80", "4 pwmWrite 21",
                     "", "5 digitalRead 3 1"},
                    {}}));

// Trace times and the time given to state_sent are nanoseconds on one scale. With the command at
// 1000 ms, the writes at 1010 and 1300 ms are no stop, and the one at 1450 ms is reported as 450
// ms after it.
TEST(BoardWatchdog, TheFirstWriteHalfASecondAfterTheLastCommandIsItsStop) {
  state_reset();
  state_vehicle(c_tank, true);
  board_trace b{c_tank, {}, 0};
  cjson_ptr body(cJSON_CreateObject());
  board_trace_line(b, "900000000 pwmWrite 21 75");  // idle stops before any command: not the console's
  state_sent(c_tank, 3, body.get(), 1'000'000'000);
  board_trace_line(b, "1010000000 pwmWrite 21 83");  // the command itself
  board_trace_line(b, "1300000000 softPwmWrite 27 0");
  // Checked before the late writes, so that an event raised too early by one of the first three
  // lines is not mistaken for the real stop.
  EXPECT_TRUE(live("watchdog").empty());
  board_trace_line(b, "1450000000 pwmWrite 21 75");
  board_trace_line(b, "1550000000 pwmWrite 21 75");  // the stop repeats every tick: reported once
  const std::vector<std::string> stops = live("watchdog");
  // Fatal on a mismatch, because the next line indexes the first element.
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_NE(stops[0].find("\"after_ms\":450"), std::string::npos) << stops[0];
}

TEST(BoardFollower, FollowsATraceThatAppearsLaterAndGrows) {
  cartest::sandbox box;
  state_reset();
  const std::string path = box.path("trace.log");
  // Created before the file exists, so the follower has to cope with a missing path and pick the
  // file up later.
  board_follower follower(c_tank, path);
  {
    std::ofstream f(path);
    f << "1 pinMode 21 2\n2 pwmSetRange 21 1000\n3 pwmWr";  // the last line is not whole yet
  }
  state_events events = state_replay();
  // Looks through the events already in hand before waiting for newer ones, so one that came
  // before the call still counts. The deadline is set once and the remaining time worked out anew
  // each round; a stream of unrelated events cannot stretch the ten seconds.
  auto wait_for = [&](const std::string& needle) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      for (const std::string& t : events.texts) {
        if (t.find(needle) != std::string::npos) return true;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !state_wait(events.last_seq, static_cast<int>(left.count()), &events)) return false;
    }
  };
  // Seeing the range event shows that the follower has read from the file before the rest of the
  // third line is added.
  ASSERT_TRUE(wait_for(R"("pin":21,"kind":"pwm","value":0,"range":1000)"));
  // The temporary stream closes at the end of the statement, which flushes the text. Joined to the
  // earlier piece it reads "3 pwmWrite 21 83", the channel's first write, so 83 is also its rest.
  std::ofstream(path, std::ios::app) << "ite 21 83\n";
  EXPECT_TRUE(wait_for(R"("pin":21,"kind":"pwm","value":83,"range":1000,"rest":83)"));
}

}  // namespace
