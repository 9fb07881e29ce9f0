// Every way out of the real controller leaves the vehicle at rest: every
// signal whose default ends the process, sent while it drives (commands still
// streaming in), ends it with status 0 within a second and the model's stop
// as its last write, also while a slow request runs; a crash signal writes
// the stop and ends it by that signal; a signal inherited as ignored stays
// ignored; after a kill -9, "car_master --rest" writes the stop from a fresh
// process.
#include <dirent.h>
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <optional>
#include <thread>

#include "control/model_record.h"
#include "tests/logger/log_record.h"
#include "tests/mqtt/drive_burst.h"
#include "tests/services/wifi_test_util.h"
#include "tests/support/broker.h"
#include "tests/support/controller.h"

using namespace std::chrono_literals;
using cartest::controller;
using cartest::sandbox;

namespace {

std::vector<std::string> model_calls(const controller& car) {
  std::vector<std::string> out;
  for (const auto& t : cartest::parse_trace(car.trace()))
    if (cartest::model_call(t.call)) out.push_back(t.call);
  return out;
}

struct model_row {
  std::string id;
  std::string drive;     // a drive command
  std::string driving;   // the write it causes
  std::vector<std::string> stop;  // the model's whole stop, in order
};

const model_row c_tank = {
    "12020300000001",
    R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":0,"mode":1,"val":100},"pin_setctrl":{}}})",
    "pwmWrite 21 83",
    {"pwmWrite 21 75", "pwmWrite 2 75", "digitalWrite 6 0", "digitalWrite 23 0", "softPwmWrite 5 0",
     "softPwmWrite 7 0", "softPwmWrite 24 0", "softPwmWrite 26 0", "softPwmWrite 27 0"}};
const model_row c_car = {
    "12010100000001", cartest::drive_message(151), "pwmWrite 21 59",
    {"pwmWrite 21 75", "pwmWrite 2 75", "digitalWrite 5 0", "digitalWrite 6 0", "digitalWrite 7 0",
     "digitalWrite 10 0", "digitalWrite 23 0", "digitalWrite 24 0", "digitalWrite 25 0", "digitalWrite 26 0",
     "digitalWrite 27 0"}};

bool ends_with(const std::vector<std::string>& calls, const std::vector<std::string>& tail) {
  return calls.size() >= tail.size() && std::equal(tail.begin(), tail.end(), calls.end() - tail.size());
}

// Whether the calls hold `part` in its order, other calls in between allowed.
bool holds_in_order(const std::vector<std::string>& calls, const std::vector<std::string>& part) {
  auto at = calls.begin();
  for (const auto& p : part) {
    at = std::find(at, calls.end(), p);
    if (at == calls.end()) return false;
    ++at;
  }
  return true;
}

// How many whole stops follow the last write of a drive.
int stops_after_the_last(const std::vector<std::string>& calls, const std::string& drive,
                         const std::vector<std::string>& stop) {
  const auto last = std::find(calls.rbegin(), calls.rend(), drive);
  auto at = last == calls.rend() ? calls.begin() : last.base();
  int stops = 0;
  while ((at = std::search(at, calls.end(), stop.begin(), stop.end())) != calls.end()) {
    ++stops;
    at += static_cast<std::ptrdiff_t>(stop.size());
  }
  return stops;
}

struct signal_row {
  std::string what;
  int sig;
  std::string name;  // as the close-down notice names it
  const model_row* model;
};

// Every signal whose default action ends the process, but the crash signals
// below, SIGKILL and SIGSTOP (which nothing can catch) and SIGPIPE (ignored
// since the broker client exists). The tank has fired in each, so its recoil
// and turret tasks run too.
std::vector<signal_row> stop_signal_rows() {
  std::vector<signal_row> rows = {
      {"SIGTERM on a tank that has fired", SIGTERM, "SIGTERM", &c_tank},
      {"SIGINT on a car", SIGINT, "SIGINT", &c_car},
      {"SIGHUP on a tank that has fired", SIGHUP, "SIGHUP", &c_tank},
  };
  const std::pair<int, const char*> more[] = {
      {SIGQUIT, "SIGQUIT"}, {SIGUSR1, "SIGUSR1"},     {SIGUSR2, "SIGUSR2"},     {SIGALRM, "SIGALRM"},
      {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"}, {SIGIO, "SIGIO"},         {SIGPWR, "SIGPWR"},
      {SIGXCPU, "SIGXCPU"}, {SIGXFSZ, "SIGXFSZ"},
#if defined(SIGSTKFLT)
      {SIGSTKFLT, "SIGSTKFLT"},
#endif
  };
  for (const auto& [sig, name] : more) rows.push_back({std::string(name) + " on a tank", sig, name, &c_tank});
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) {
    const std::string name = "SIGRTMIN+" + std::to_string(sig - SIGRTMIN);
    rows.push_back({name + " on a tank", sig, name, &c_tank});
  }
  return rows;
}

// A vehicle driving, commands every 5 ms through a real broker; a tank has
// fired first.
struct driving_vehicle {
  sandbox box;
  cartest::broker b{box};
  std::optional<controller> car;
  std::optional<cartest::mqtt_client> app;
  std::atomic<bool> sending{true};
  std::thread sender;
  const model_row& model;

  explicit driving_vehicle(const model_row& m, const std::vector<int>& ignored = {}) : model(m) {
    cartest::write_device_id(box, model.id + "\n");
    car.emplace(box, b.env());
    car->start({}, ignored);
  }
  ~driving_vehicle() { stop_sending(); }

  // Up, fired (on a tank) and driving; false when it did not get there.
  bool drive() {
    if (!cartest::wait_until([&] { return b.subscriptions().size() == 2; }, 30s)) return false;
    app.emplace(b);
    if (!app->wait_connected()) return false;
    const std::string topic = "app2dev/" + model.id;
    if (&model == &c_tank) {
      // Fire: the recoil task and the turret limit task run, and write outputs
      // by themselves.
      app->publish(topic, R"({"head":{"message_type":4},"body":{"pwm_ctrl":{},"pin_setctrl":{"pin":27,"val":1}}})");
    }
    // Commands keep coming, every 5 ms, until the process has gone.
    sender = std::thread([this, topic] {
      while (sending) {
        app->publish(topic, model.drive);
        std::this_thread::sleep_for(5ms);
      }
    });
    return car->wait_trace(model.driving, 10s);
  }
  void stop_sending() {
    sending = false;
    if (sender.joinable()) sender.join();
  }
};

}  // namespace

class StopSignalE2E : public ::testing::TestWithParam<signal_row> {};
INSTANTIATE_TEST_SUITE_P(Table, StopSignalE2E, ::testing::ValuesIn(stop_signal_rows()));

TEST_P(StopSignalE2E, MidDriveTheStopIsTheLastWriteAndTheExitStatusZero) {
  const signal_row& r = GetParam();
  SCOPED_TRACE(r.what);
  driving_vehicle t(*r.model);
  controller& car = *t.car;
  ASSERT_TRUE(t.drive()) << car.stdout_text();
  std::this_thread::sleep_for(200ms);
  const auto t0 = std::chrono::steady_clock::now();
  car.signal(r.sig);
  const int status = car.wait_exit(5s);
  const auto took = std::chrono::steady_clock::now() - t0;
  t.stop_sending();

  EXPECT_EQ(status, 0) << car.stdout_text();
  // Within a second on the vehicle; the bound leaves a loaded machine under
  // a sanitizer its share.
  EXPECT_LT(took, 3s);
  const auto calls = model_calls(car);
  EXPECT_TRUE(ends_with(calls, r.model->stop)) << testing::PrintToString(calls);
  const auto messages = cartest::log_messages(car.log_path());
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "[INFO] 程序关闭成功");
  // From the stop on, no command gets through: a whole stop follows the last
  // drive. (Commands logged after the notice say nothing: until the stop has
  // the lock, which a loaded machine may delay, they still pass. And on a
  // tank that has fired, the recoil task may write the drive's own value
  // between the stop on the way out and the close that ends it; the stop
  // after the close is there for that.)
  const auto notice = std::find_if(messages.begin(), messages.end(), [](const std::string& m) {
    return m.find("the vehicle to rest, closing down") != std::string::npos;
  });
  ASSERT_NE(notice, messages.end());
  EXPECT_EQ(*notice, "[NOTICE] " + r.name + ": the vehicle to rest, closing down");
  EXPECT_GE(stops_after_the_last(calls, r.model->driving, r.model->stop), 1) << testing::PrintToString(calls);
  EXPECT_EQ(car.stdout_text().find("Sanitizer"), std::string::npos) << car.stdout_text();
}

namespace {

struct crash_row {
  const char* name;
  int sig;
};

// Sent with kill, so the signal is the fault's without the fault: the handler
// cannot tell the two apart (the faults themselves: tests/app/test_crash_stop).
const crash_row c_crashes[] = {
    {"SIGSEGV", SIGSEGV}, {"SIGABRT", SIGABRT}, {"SIGBUS", SIGBUS},  {"SIGFPE", SIGFPE},
    {"SIGILL", SIGILL},   {"SIGTRAP", SIGTRAP}, {"SIGSYS", SIGSYS},
};

// No core files from the test's children; the wait status is the same.
struct no_core_files {
  rlimit saved{};
  no_core_files() {
    getrlimit(RLIMIT_CORE, &saved);
    rlimit none = saved;
    none.rlim_cur = 0;
    setrlimit(RLIMIT_CORE, &none);
  }
  ~no_core_files() { setrlimit(RLIMIT_CORE, &saved); }
};

}  // namespace

class CrashSignalE2E : public ::testing::TestWithParam<crash_row> {};
INSTANTIATE_TEST_SUITE_P(Table, CrashSignalE2E, ::testing::ValuesIn(c_crashes));

// The handler writes the stop and the process ends by the signal. A command
// carried out on another thread in the same microseconds may still land
// after the stop (the handler cannot take the watchdog's lock); so the stop
// must be there, whole and in order, after the signal, not necessarily last.
TEST_P(CrashSignalE2E, MidDriveTheStopIsWrittenAndTheStatusShowsTheSignal) {
  const crash_row& r = GetParam();
  SCOPED_TRACE(r.name);
  no_core_files no_cores;
  driving_vehicle t(c_tank);
  controller& car = *t.car;
  ASSERT_TRUE(t.drive()) << car.stdout_text();
  std::this_thread::sleep_for(200ms);
  const size_t before = car.trace().size();
  car.signal(r.sig);
  const int status = car.wait_status(5s);
  t.stop_sending();

  ASSERT_NE(status, -1) << "still running";
  EXPECT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), r.sig);
  const auto lines = car.trace();
  std::vector<std::string> after;
  for (const auto& l : cartest::parse_trace({lines.begin() + static_cast<long>(before), lines.end()}))
    if (cartest::model_call(l.call)) after.push_back(l.call);
  EXPECT_TRUE(holds_in_order(after, c_tank.stop)) << testing::PrintToString(after);
  // Nothing of the orderly close-down: the handler only writes the pins.
  for (const auto& m : cartest::log_messages(car.log_path())) {
    EXPECT_EQ(m.find("closing down"), std::string::npos) << m;
    EXPECT_EQ(m.find("程序关闭成功"), std::string::npos) << m;
  }
  EXPECT_EQ(car.stdout_text().find("Sanitizer"), std::string::npos) << car.stdout_text();
}

namespace {

// The bits of a "SigBlk:"-style line of /proc/<pid>/status; 0 when absent.
uint64_t status_mask(const std::string& status_file, const std::string& field) {
  std::ifstream in(status_file);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1), nullptr, 16);
  return 0;
}

bool has(uint64_t mask, int sig) { return (mask >> (sig - 1)) & 1; }

std::string status_name(const std::string& status_file) {
  std::ifstream in(status_file);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Name:\t", 0) == 0) return line.substr(6);
  return "";
}

// SigBlk of every thread of the process now but the signal thread's (while
// it waits in sigwait, the kernel shows the signals it waits for unblocked)
// and a runtime's own, such as ThreadSanitizer's, which blocks every signal,
// the faults too, as none of ours does.
std::vector<uint64_t> thread_blocked_masks(pid_t pid) {
  std::vector<uint64_t> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string status = dir + "/" + e->d_name + "/status";
    const std::string name = status_name(status);  // empty: the thread has ended
    if (name.empty() || name == "signals") continue;
    const uint64_t blocked = status_mask(status, "SigBlk");
    if ((blocked >> (SIGSEGV - 1) & 1) == 0) out.push_back(blocked);
  }
  closedir(d);
  return out;
}

}  // namespace

// All threads up (service threads, request worker, pools): every one has
// every stop signal blocked, so only the signal thread takes them, and the
// crash signals have the handler and are blocked in none of ours.
TEST(StopSignalE2E, EveryThreadHasTheStopSignalsBlockedAndTheCrashSignalsAHandler) {
  driving_vehicle t(c_tank);
  controller& car = *t.car;
  ASSERT_TRUE(t.drive()) << car.stdout_text();
  const auto masks = thread_blocked_masks(car.pid());
  ASSERT_GE(masks.size(), 8u);
  std::vector<int> stops;
  for (const auto& r : stop_signal_rows()) stops.push_back(r.sig);
  for (uint64_t mask : masks)
    for (int sig : stops) EXPECT_TRUE(has(mask, sig)) << "signal " << sig << " unblocked in a thread";
  const std::string status = "/proc/" + std::to_string(car.pid()) + "/status";
  const uint64_t caught = status_mask(status, "SigCgt");
  const uint64_t main_blocked = status_mask(status, "SigBlk");
  for (const auto& c : c_crashes) {
    EXPECT_TRUE(has(caught, c.sig)) << c.name;
    EXPECT_FALSE(has(main_blocked, c.sig)) << c.name;
  }
  EXPECT_FALSE(has(caught, SIGPIPE)) << "SIGPIPE is left as the broker client has it";
}

// Started as under nohup: SIGHUP stays ignored, neither blocked nor taken,
// the vehicle keeps being driven, and SIGTERM still ends it.
TEST(StopSignalE2E, ASighupInheritedAsIgnoredStaysIgnored) {
  driving_vehicle t(c_tank, {SIGHUP});
  controller& car = *t.car;
  ASSERT_TRUE(t.drive()) << car.stdout_text();
  const std::string status = "/proc/" + std::to_string(car.pid()) + "/status";
  EXPECT_TRUE(has(status_mask(status, "SigIgn"), SIGHUP));
  for (uint64_t mask : thread_blocked_masks(car.pid())) {
    EXPECT_FALSE(has(mask, SIGHUP));
    EXPECT_TRUE(has(mask, SIGTERM));
  }
  car.signal(SIGHUP);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(car.running());
  const size_t before = car.trace().size();
  EXPECT_TRUE(cartest::wait_until([&] { return car.trace().size() > before; }, 5s)) << "still driven";
  EXPECT_FALSE(car.wait_log("SIGHUP", 0ms));

  car.signal(SIGTERM);
  EXPECT_EQ(car.wait_exit(5s), 0);
  t.stop_sending();
  const auto messages = cartest::log_messages(car.log_path());
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back(), "[INFO] 程序关闭成功");
  EXPECT_TRUE(ends_with(model_calls(car), c_tank.stop));
}

// The worker sits in the change request's pause (15 s on the vehicle, 3 s
// here): the process still ends within a second, at rest.
TEST(StopSignalE2E, WhileAWifiChangeWaitsTheProcessStillEndsAtOnce) {
  wifitest::fake_nm nm("Home", wifitest::c_nets, "", false);
  cartest::broker b(nm.box);
  cartest::write_device_id(nm.box, c_car.id + "\n");
  auto env = b.env();
  env["CAR_PAUSE_SCALE"] = "0.2";
  controller car(nm.box, env);
  car.start();
  cartest::mqtt_client app(b);
  ASSERT_TRUE(app.subscribe(c_car.id));
  ASSERT_TRUE(app.wait_count(c_car.id, 1, 30s)) << car.stdout_text();  // after the start-up check
  app.publish("app2dev/" + c_car.id, R"({"head":{"message_type":2004},"body":{"wifi_ssid":"Far","wifi_password":"x"}})");
  ASSERT_TRUE(car.wait_log("返回代码：-2", 10s));  // the join failed; the pause has begun
  app.publish("app2dev/" + c_car.id, c_car.drive);
  ASSERT_TRUE(car.wait_trace(c_car.driving, 5s));

  const auto t0 = std::chrono::steady_clock::now();
  car.signal(SIGTERM);
  EXPECT_EQ(car.wait_exit(5s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_TRUE(ends_with(model_calls(car), c_car.stop));
  EXPECT_FALSE(car.wait_log("进入修改WiFi", 0ms));
}

namespace {

struct rest_row {
  const char* what;
  const char* id;  // nullptr: no ID file
  int status;
  std::vector<std::string> calls;  // model calls of the rest process, in order
  const char* says;                // on standard output or error
};

const std::vector<std::string> c_tank_rest = [] {
  std::vector<std::string> v = {"pinMode 6 1", "digitalWrite 6 0", "pinMode 16 1", "digitalWrite 16 0",
                                "pinMode 20 1", "digitalWrite 20 0", "pinMode 22 1", "digitalWrite 22 0",
                                "pinMode 23 1", "digitalWrite 23 0", "softPwmCreate 5 0 100",
                                "softPwmCreate 7 0 100", "softPwmCreate 24 0 100", "softPwmCreate 26 0 100",
                                "softPwmCreate 27 0 100", "pinMode 21 2", "pinMode 2 2", "pwmSetClock 21 480",
                                "pwmSetRange 21 1000", "pwmSetClock 2 480", "pwmSetRange 2 1000",
                                "pwmWrite 21 75", "pwmWrite 2 75"};
  v.insert(v.end(), c_tank.stop.begin(), c_tank.stop.end());
  return v;
}();

const rest_row c_rests[] = {
    {"tank 0203: bring-up, then its stop", "12020300000001\n", 0, c_tank_rest, "model 203 at rest"},
    {"tank 0203 in a file with Windows line ends", "12020300000001\r\n", 0, c_tank_rest, "model 203 at rest"},
    {"a control character in the ID: refused", "1202030000\t0001\n", 0, {}, "holds a control character"},
    {"unrecognised model: nothing to stop", "12099900000001\n", 0, {}, "names no model"},
    {"no ID at all", nullptr, 253, {}, "no device ID"},
};

}  // namespace

class RestModeE2E : public ::testing::TestWithParam<rest_row> {};
INSTANTIATE_TEST_SUITE_P(Table, RestModeE2E, ::testing::ValuesIn(c_rests));

TEST_P(RestModeE2E, WritesTheModelsStopAndExits) {
  const rest_row& r = GetParam();
  SCOPED_TRACE(r.what);
  sandbox box;
  if (r.id != nullptr) cartest::write_device_id(box, r.id);
  controller rest(box);
  rest.start({"--rest"});
  EXPECT_EQ(rest.wait_exit(5s), r.status);
  const auto trace = cartest::parse_trace(rest.trace());
  ASSERT_FALSE(trace.empty());
  EXPECT_EQ(trace.front().call, "wiringPiSetup");
  EXPECT_EQ(model_calls(rest), r.calls);
  EXPECT_NE(rest.stdout_text().find(r.says), std::string::npos) << rest.stdout_text();
  // No log, no broker, no threads: the log belongs to the main process.
  EXPECT_FALSE(sandbox::exists(rest.log_path()));
}

// What the service does after a crash: the main process dies driving, the rest
// mode runs on the same board and leaves it at rest.
TEST(RestModeE2E, AfterAKillMinus9TheRestModeStopsTheVehicle) {
  sandbox box;
  cartest::broker b(box);
  cartest::write_device_id(box, c_car.id + "\n");
  {
    controller car(box, b.env());
    car.start();
    ASSERT_TRUE(cartest::wait_until([&] { return b.subscriptions().size() == 2; }, 30s)) << car.stdout_text();
    cartest::mqtt_client app(b);
    ASSERT_TRUE(app.wait_connected());
    app.publish("app2dev/" + c_car.id, c_car.drive);
    ASSERT_TRUE(car.wait_trace(c_car.driving, 10s));
    car.kill_now();
    EXPECT_EQ(model_calls(car).back(), c_car.driving);
  }
  controller rest(box);
  rest.start({"--rest"});
  EXPECT_EQ(rest.wait_exit(5s), 0);
  EXPECT_TRUE(ends_with(model_calls(rest), c_car.stop));
}

TEST(RestModeE2E, AnyOtherArgumentIsRefused) {
  sandbox box;
  controller car(box);
  car.start({"--bogus"});
  EXPECT_EQ(car.wait_exit(5s), 2);
  EXPECT_NE(car.stdout_text().find("usage: car_master [--rest]"), std::string::npos);
  EXPECT_FALSE(sandbox::exists(car.trace_path()));
}

// The list the fleet benchmark drives: every record of the registry, in its
// order, and nothing else done on the way.
TEST(ModelListE2E, EveryRecordOnALineOfItsOwnAndNothingTouched) {
  sandbox box;
  controller car(box);
  car.start({"--models"});
  EXPECT_EQ(car.wait_exit(5s), 0);
  std::string want;
  for (const model_record* model : model_records())
    want += std::string(model->face->code) + "\t" + model_kind_name(model->face->kind) + "\t" + model->name + "\n";
  EXPECT_EQ(car.stdout_text(), want);
  EXPECT_NE(want.find("0203\ttank\ttank0203\n"), std::string::npos);
  EXPECT_NE(want.find("0401\tcamera head\tptz0401\n"), std::string::npos);
  EXPECT_FALSE(sandbox::exists(car.trace_path())) << "no pin was touched";
  EXPECT_FALSE(sandbox::exists(car.log_path()));
  EXPECT_TRUE(box.calls().empty()) << "no program was started";
}

// A camera refresh (message 2) runs detached and logs and records as it ends:
// a stop signal inside one ends the process after it, not under it.
TEST(StopSignalE2E, InsideACameraRefreshTheProcessEndsAfterTheRefresh) {
  sandbox box;
  cartest::broker b(box);
  cartest::write_device_id(box, c_car.id + "\n");
  // One window; its reload takes a second and leaves a mark when it is done.
  box.script("xdotool", R"sh(if [ "$1" = search ]; then echo 4242; exit 0; fi
if [ "$1" = windowactivate ]; then sleep 1; : > "$CAR_STANDIN_DIR/reloaded"; fi
exit 0
)sh");
  controller car(box, b.env());
  car.start();
  cartest::mqtt_client app(b);
  ASSERT_TRUE(app.subscribe(c_car.id));
  ASSERT_TRUE(app.wait_count(c_car.id, 1, 30s)) << car.stdout_text();
  app.publish("app2dev/" + c_car.id, R"({"head":{"message_type":2},"body":{}})");
  const auto reloading = [&] {
    for (const auto& call : box.calls("xdotool"))
      if (call.size() > 1 && call[1] == "windowactivate") return true;
    return false;
  };
  ASSERT_TRUE(cartest::wait_until(reloading, 10s));
  car.signal(SIGTERM);
  EXPECT_EQ(car.wait_exit(10s), 0);
  EXPECT_TRUE(sandbox::exists(box.path("standin/reloaded"))) << "the process ended while the refresh still ran";
  EXPECT_TRUE(ends_with(model_calls(car), c_car.stop));
  EXPECT_TRUE(car.wait_log("程序关闭成功", 0ms));
}
