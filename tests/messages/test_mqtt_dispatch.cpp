// The inbound path from the message callback on: payload copy and parse, the
// envelope, the watchdog feed, the control triple and every message type's
// action, on a tank 0203 brought up on the simulated board.
#include <gtest/gtest.h>

#include <optional>

#include "control/devcontrol_common.h"
#include "messages/mqtt_infor_handle.h"
#include "messages/request_worker.h"
#include "mqtt/mqtt_init.h"
#include "platform/sim/sim_board.h"
#include "tests/messages/messages_test_util.h"
#include "tests/mqtt/mqtt_test_util.h"

using namespace std::chrono_literals;
using cartest::sandbox;
using mqtt_test::count_lines;
using mqtt_test::first_missing_in_order;
using mqtt_test::log_lines;

namespace {

// A triple that no row's command produces, stored before each delivery: reading 9, 9, 9 back shows
// that the message wrote nothing.
constexpr device_valt_t c_untouched{9, 9, 9};

// Calls the message callback straight on the calling thread, so whatever it does itself is
// finished on return. The message only points into the local topic and the caller's payload, which
// stay valid just for the call. An empty payload goes in as a null pointer with length 0.
void deliver(const std::string& payload) {
  std::string topic = "app2dev/12020300000001";
  mosquitto_message m{};
  m.topic = topic.data();
  m.payload = payload.empty() ? nullptr : const_cast<char*>(payload.data());
  m.payloadlen = static_cast<int>(payload.size());
  on_message(nullptr, nullptr, &m);
}

// The pwm_ctrl text goes in unquoted and unchecked, so a row can pass an array or a wrongly typed
// member. The extra text follows it inside the body and must bring its own leading comma; ""
// leaves pin_setctrl out altogether.
std::string drive(const std::string& pwm_ctrl, const std::string& extra = R"(,"pin_setctrl":{})") {
  return R"({"head":{"message_type":3},"body":{"pwm_ctrl":)" + pwm_ctrl + extra + "}}";
}

// The mirror of drive for type 4: here pwm_ctrl is the empty companion object that "" leaves out.
std::string pin(const std::string& pin_setctrl, const std::string& extra = R"(,"pwm_ctrl":{})") {
  return R"({"head":{"message_type":4},"body":{"pin_setctrl":)" + pin_setctrl + extra + "}}";
}

struct row {
  const char* name;
  std::string payload;
  // False also demands that the delivery logs no line at all.
  bool fed;                             // the watchdog counter went to 0
  std::optional<device_valt_t> valt;    // device_valt() afterwards (c_untouched: not written)
  int pin6 = -1;                        // level of pin 6 afterwards, -1: not looked at
  std::vector<std::string> logged = {};  // lines that must appear, in this order
  std::vector<std::string> not_logged = {};
};

// The requests that wait run on the request worker; each row waits for it to
// be done before looking at the log.
class MqttDispatch : public ::testing::Test {
 protected:
  // The device and the dispatcher are up before the worker starts. If the start fails, the fatal
  // assertion skips the test body, but TearDown still runs.
  void SetUp() override {
    messages_test::bring_up(box_, "12020300000001");
    ASSERT_EQ(request_worker_start(), 0);
  }
  // The worker stops first, so that no request is still running on it while the device is being
  // closed.
  void TearDown() override {
    request_worker_stop();
    device_end_close(active_device_type());
  }
  // For requests that the worker carries out. A timeout fails the test but returns only from this
  // helper, so the caller's checks still run.
  void deliver_and_wait(const std::string& payload) {
    deliver(payload);
    ASSERT_TRUE(request_worker_wait_idle(20s));
  }
  sandbox box_;
};

}  // namespace

// Types 3, 4 and 5 need no wait for the worker: the results and the log are read as soon as
// deliver returns.
TEST_F(MqttDispatch, EnvelopeAndCommandEdgeCases) {
  // Numbers are expected to wrap to a byte: 300 - 256 = 44, -1 becomes 255, pin 262 becomes 6. A
  // pin value wraps first and then counts as 0 or 1, so 256 gives 0 but 2 gives 1. A pin command
  // is stored as type 0, with the pin as mode. The order of the pin rows matters, because the
  // level carries over: the last two expect the 1 left by "pin val 2 is 1".
  const std::vector<row> rows = {
      // Not an envelope: nothing fed, nothing logged.
      {"type as a string", R"({"head":{"message_type":"3"},"body":{}})", false, c_untouched, -1, {}, {"message_type"}},
      {"no head", R"({"body":{}})", false, c_untouched, -1, {}, {"message_type"}},
      {"head not an object", R"({"head":3,"body":{}})", false, c_untouched, -1, {}, {"message_type"}},
      {"body not an object", R"({"head":{"message_type":5},"body":[]})", false, c_untouched, -1, {}, {"message_type"}},
      {"not JSON", "head: 3", false, c_untouched, -1, {}, {"message_type"}},
      {"empty payload", "", false, c_untouched},
      {"NUL inside a member name", std::string(R"({"head":{"message_)") + '\0' + R"(type":5},"body":{}})", false,
       c_untouched},
      // Valid envelopes feed the watchdog whatever they carry.
      {"unknown type", R"({"head":{"message_type":5},"body":{}})", true, c_untouched, -1,
       {"message_type: 5", "进入设备接收mqtt"}, {"不使用验证"}},
      {"text after the value ignored", R"({"head":{"message_type":5},"body":{}} trailing {)", true, c_untouched},
      {"NUL after the value ends the text", std::string(R"({"head":{"message_type":5},"body":{}})") + '\0' + "\xff",
       true, c_untouched},
      {"type 3.7 is 3", R"({"head":{"message_type":3.7},"body":{"pwm_ctrl":{"type":1,"mode":1,"val":100},"pin_setctrl":{}}})",
       true, device_valt_t{1, 1, 100}, -1,
       {"message_type: 3", "typeTemp:1", "modeTemp:1", "valTemp:100", "不使用验证", "进入pwm控制"}},
      {"capitalised member names",
       R"({"HEAD":{"Message_Type":3},"BODY":{"PWM_CTRL":{"TYPE":2,"MODE":2,"VAL":50},"PIN_SETCTRL":{}}})", true,
       device_valt_t{2, 2, 50}},
      {"duplicate members: the first counts",
       R"({"head":{"message_type":3},"head":{"message_type":4},"body":{"pwm_ctrl":{"type":0,"mode":4,"mode":1,"val":7},"pin_setctrl":{}},"body":{}})",
       true, device_valt_t{0, 4, 7}},
      {"val 300 is 44", drive(R"({"type":0,"mode":1,"val":300})"), true, device_valt_t{0, 1, 44}},
      {"val -1 is 255", drive(R"({"type":-1,"mode":257,"val":-1})"), true, device_valt_t{255, 1, 255}},
      {"drive without pin_setctrl", drive(R"({"type":0,"mode":1,"val":100})", ""), true, c_untouched, -1,
       {"message 3", "不使用验证", "进入pwm控制"}, {"typeTemp"}},
      {"pwm_ctrl not an object", drive("[1,1,100]"), true, c_untouched, -1, {"message 3", "进入pwm控制"}, {"typeTemp"}},
      {"pwm_ctrl val a string", drive(R"({"type":0,"mode":1,"val":"100"})"), true, c_untouched, -1, {"message 3"}},
      // Pin commands on the tank's digital pin 6.
      {"pin val 1", pin(R"({"pin":6,"val":1})"), true, device_valt_t{0, 6, 1}, 1,
       {"pinTemp:6", "valTemp:1", "不使用验证", "进入引脚控制"}},
      {"pin val 256 is 0", pin(R"({"pin":6,"val":256})"), true, device_valt_t{0, 6, 0}, 0},
      {"pin val 2 is 1", pin(R"({"pin":262,"val":2})"), true, device_valt_t{0, 6, 1}, 1},
      {"pin command without pwm_ctrl", pin(R"({"pin":6,"val":0})", ""), true, c_untouched, 1,
       {"message 4", "不使用验证", "进入引脚控制"}, {"pinTemp"}},
      {"pin_setctrl without val", pin(R"({"pin":6})"), true, c_untouched, 1, {"message 4"}, {"pinTemp"}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    device_valt_set(c_untouched);
    // Any count but 0 would do: a fed watchdog reads 0 afterwards, an unfed one still 7.
    watchdog_count_set(7);
    // All rows share one log, so only the lines past this index belong to this row.
    const size_t before = log_lines(box_).size();
    deliver(r.payload);
    const auto all = log_lines(box_);
    const std::vector<std::string> added(all.begin() + static_cast<long>(before), all.end());

    EXPECT_EQ(watchdog_count(), r.fed ? 0 : 7);
    if (!r.fed) {
      EXPECT_TRUE(added.empty()) << added.size() << " lines logged";
    }
    if (r.valt) {
      const device_valt_t valt = device_valt();
      EXPECT_EQ(valt.type, r.valt->type);
      EXPECT_EQ(valt.mode, r.valt->mode);
      EXPECT_EQ(valt.val, r.valt->val);
    }
    if (r.pin6 >= 0) {
      EXPECT_EQ(sim::pin_level(6), r.pin6);
    }
    EXPECT_EQ(first_missing_in_order(added, r.logged), "") << "missing or out of order";
    for (const auto& text : r.not_logged) EXPECT_EQ(count_lines(added, text), 0u) << text;
  }
}

TEST_F(MqttDispatch, EveryOtherTypeRunsItsActionAndLogsItsLine) {
  struct case_row {
    const char* body;
    int type;
    std::vector<std::string> logged;  // in this order
  };
  // A member of the wrong kind, such as a numeric id or status, is expected to leave out the
  // action's own lines but not the closing one.
  const std::vector<case_row> rows = {
      // The reload logs "刷新成功" itself too, from a thread of its own (waited for below).
      {"{}", 2, {"不使用验证", "进入刷新"}},
      {"{}", 2012, {"刷新成功"}},
      {R"({"url":"http://x/a.mp3"})", 2001, {"错误：无法解析音频链接字段", "进入音频播放"}},
      {R"({"id":"12020300000002","date":"202403010905"})", 2002,
       {"设备文件存在，准备备份", "成功写入设备ID到", "设备ID: 12020300000002", "日期: 202403010905", "进入修改设备号"}},
      {R"({"id":12020300000002,"date":"202403010905"})", 2002, {"message 2002", "进入修改设备号"}},
      {"{}", 2003, {"current_connected", "进入查询WiFi"}},
      {"{}", 2004, {"进入修改WiFi"}},
      {R"({"status":"1","only_id":""})", 2006, {"data: 1", "onlyid: ", "获得验证正确", "进入消息为2006验证"}},
      {R"({"status":"1","only_id":"x"})", 2006,
       {"data: 1", "onlyid: x", "获得验证c错误，禁止使用", "g_verify_index= 1 ", "进入消息为2006验证"}},
      {R"({"status":"1"})", 2006, {"验证为空", "g_verify_index= 1 ", "进入消息为2006验证"}},
      {R"({"status":1,"only_id":""})", 2006, {"message 2006", "进入消息为2006验证"}},
      {"{}", 2011, {"重启成功"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(r.type) + " " + r.body);
    // Forgets the earlier rows' commands, so that the sudo calls counted below are this row's own.
    box_.clear_calls();
    const size_t before = log_lines(box_).size();
    // Counted before the delivery, since the reload's thread may log at any moment after it.
    const size_t refreshed = count_lines(log_lines(box_), "刷新成功");
    deliver_and_wait(R"({"head":{"message_type":)" + std::to_string(r.type) + R"(},"body":)" + r.body + "}");
    if (r.type == 2 || r.type == 2012) {
      // The reload's own line comes from its thread, after the worker's.
      const size_t want = refreshed + (r.type == 2012 ? 2 : 1);
      EXPECT_TRUE(cartest::wait_until([&] { return count_lines(log_lines(box_), "刷新成功") >= want; },
                                      std::chrono::seconds(5)));
    }
    const auto all = log_lines(box_);
    const std::vector<std::string> added(all.begin() + static_cast<long>(before), all.end());
    EXPECT_EQ(first_missing_in_order(added, r.logged), "") << "missing or out of order";
    // Five expected lines mark the row whose ID is really written; the row with the numeric id
    // lists two. Adding a line to the first means changing this number too.
    const bool id_changed = r.type == 2002 && r.logged.size() == 5;
    EXPECT_EQ(count_lines(added, "设备ID: "), id_changed ? 1u : 0u);
    // Only the reboots (the ID change asks for one too) reach sudo, and only the stand-in.
    const auto sudo = box_.calls("sudo");
    if (r.type == 2011 || id_changed) {
      // Fatal, because the next line reads the first element.
      ASSERT_EQ(sudo.size(), 1u);
      EXPECT_EQ(sudo[0], (std::vector<std::string>{"sudo", "reboot"}));
    } else {
      EXPECT_TRUE(sudo.empty());
    }
  }
}

// Shows with a blocked worker that waiting requests are limited in number and that a drive command
// does not queue behind them.
TEST_F(MqttDispatch, RequestsWaitInLineBoundedWhileCommandsActAtOnce) {
  // Every nmcli call hangs until the test lets it go.
  box_.script("nmcli", "while [ ! -e \"$CAR_STANDIN_DIR/go\" ]; do sleep 0.02; done\n");
  const std::string scan = R"({"head":{"message_type":2003},"body":{}})";
  deliver(scan);
  // Once nmcli has been called, the first scan occupies the worker and no longer takes a waiting
  // place. Delivering the rest earlier could get one more of them refused.
  ASSERT_TRUE(cartest::wait_until([&] { return !box_.calls("nmcli").empty(); }, 10s));
  // The first scan is running: sixteen more wait, the next one is refused.
  for (int i = 0; i < c_request_queue_max + 1; ++i) deliver(scan);
  // Seventeen were delivered: sixteen fill the queue and the last is refused, which is logged
  // before deliver returns.
  EXPECT_EQ(count_lines(log_lines(box_), "message 2003: 16 requests are waiting already; refused"), 1u);

  // Meanwhile a drive command acts at once, on this thread.
  watchdog_count_set(7);
  deliver(R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":0,"mode":1,"val":100},"pin_setctrl":{}}})");
  EXPECT_EQ(sim::pwm_value(21), 83);
  EXPECT_EQ(watchdog_count(), 0);
  // No scan has finished yet, so the drive command did overtake them all.
  EXPECT_EQ(count_lines(log_lines(box_), "进入查询WiFi"), 0u);

  // Ends the running call's loop; the later calls find the file in place and do not hang.
  sandbox::write_file(box_.path("standin/go"), "");
  ASSERT_TRUE(request_worker_wait_idle(20s));
  // The running scan and the sixteen waiting ones make 17 closing lines; the refused one adds
  // none.
  EXPECT_EQ(count_lines(log_lines(box_), "进入查询WiFi"), 1u + c_request_queue_max);
}
