#include "messages/mqtt_infor_handle.h"

#include <cstdint>

#include "blackbox/blackbox.h"
#include "common/message_types.h"
#include "common/privileged.h"
#include "common/process_run.h"
#include "control/devcontrol_common.h"
#include "identity/device_id_change.h"
#include "identity/device_identity.h"
#include "messages/mqtt_verify.h"
#include "messages/request_worker.h"
#include "modules/logger/mylog.h"
#include "services/audioplay.h"
#include "services/browser_open.h"
#include "services/device_wifi_change.h"
#include "services/fleet_update.h"

namespace {

// Connection thread only, under the watchdog's lock.
device_valt_t s_valt{};

void record_verdict(int message_type, blackbox::verdict v, const char* reason = nullptr) {
  blackbox::record(blackbox::kind::dispatch, message_type, static_cast<int>(v), 0, 0,
                   reason != nullptr ? reason : "");
}

// A member's value reduced to its low eight bits: 300 gives 44, -1 gives 255
// (conversion to an unsigned type is modular).
uint8_t low8(const cJSON* number) { return static_cast<uint8_t>(number->valueint); }

// The named member of obj when obj is an object and the member a number.
const cJSON* number_member(const cJSON* obj, const char* name) {
  const cJSON* m = cJSON_IsObject(obj) ? cJSON_GetObjectItem(obj, name) : nullptr;
  return cJSON_IsNumber(m) ? m : nullptr;
}

constexpr handled c_acted{};

handled on_refresh(cJSON*) {
  message_2_judyverify();
  return c_acted;
}
handled on_drive(cJSON* body) {
  device_command_noted();
  return message_3_judyverify(body);
}
handled on_pin(cJSON* body) {
  device_command_noted();
  return message_4_judyverify(body);
}
handled on_play_audio(cJSON* body) {
  audioplay_mqtt_receive(body);
  return c_acted;
}
handled on_change_id(cJSON* body) { return device_mqttchange_name(body); }
handled on_scan_wifi(cJSON*) {
  if (scan_wifi_json()) return c_acted;
  return {blackbox::verdict::failed, "the Wi-Fi scan failed (nmcli)"};
}
handled on_change_wifi(cJSON* body) {
  if (wifi_change_recmqtt(body)) return c_acted;
  return {blackbox::verdict::refused, "needs strings wifi_ssid and wifi_password"};
}
handled on_verify(cJSON* body) {  // only logs; result unused
  message2006_verify(body);
  return c_acted;
}
handled on_reboot(cJSON*) {
  board_reboot();
  return c_acted;
}
handled on_reload_camera(cJSON*) {
  refresh_cam();
  return c_acted;
}
handled on_update_check(cJSON*) {
  fleet_update_check_now();
  return c_acted;
}

// The action of each inbound type of the message table; where it runs is the
// table's.
struct handler_row {
  msg type;
  handled (*action)(cJSON* body);
  const char* done;  // debug line after the action, on the thread that ran it
};

constexpr handler_row c_handlers[] = {
    {msg::refresh, on_refresh, "进入刷新"},
    {msg::drive, on_drive, "进入pwm控制"},
    {msg::pin, on_pin, "进入引脚控制"},
    {msg::play_audio, on_play_audio, "进入音频播放"},
    {msg::change_id, on_change_id, "进入修改设备号"},
    {msg::scan_wifi, on_scan_wifi, "进入查询WiFi"},
    {msg::change_wifi, on_change_wifi, "进入修改WiFi"},
    {msg::verify, on_verify, "进入消息为2006验证"},
    {msg::reboot, on_reboot, "重启成功"},
    {msg::reload_camera, on_reload_camera, "刷新成功"},
    {msg::update_check, on_update_check, "update check asked"},
};

const handler_row* find_handler(int message_type) {
  for (const handler_row& row : c_handlers) {
    if (msg_number(row.type) == message_type) return &row;
  }
  return nullptr;
}

// Every inbound type of the table has its handler, and only those have one.
constexpr bool handlers_match_table() {
  size_t inbound = 0;
  for (const message_type_row& t : c_message_types) {
    if (t.way != msg_way::inbound) continue;
    ++inbound;
    bool found = false;
    for (const handler_row& h : c_handlers) found = found || h.type == t.type;
    if (!found) return false;
  }
  return inbound == std::size(c_handlers);
}
static_assert(handlers_match_table(), "each inbound message type has one handler row, and no other type has one");

// The body is copied: the parsed message is freed when the callback returns.
void hand_to_worker(const handler_row& row, const cJSON* body) {
  const int message_type = msg_number(row.type);
  cjson_ptr copy(cJSON_Duplicate(body, true));
  if (!copy) {
    my_zlog_error("message %d: no memory for the request; refused", message_type);
    record_verdict(message_type, blackbox::verdict::refused, "no memory for the request");
    return;
  }
  // The queue records the verdict (queued, or refused and why), and the
  // worker what the request came to.
  request_worker_submit({message_type, row.action, row.done, std::move(copy)});
}

}  // namespace

void device_message_attach() {
  mqtt_attach({{mqtt_topic_app2dev_number(), mqtt_topic_ser2dev_number()},
               mqtt_topic_pure_number(),
               device_message_receive,
               request_worker_start,
               request_worker_stop});
}

device_valt_t device_valt() { return s_valt; }
void device_valt_set(device_valt_t valt) { s_valt = valt; }

int device_message_receive(cJSON* root) {
  const cJSON* type = message_type_member(root);
  if (type == nullptr) {
    record_verdict(-1, blackbox::verdict::dropped, "no numeric head.message_type");
    return 3;
  }
  cJSON* body = cJSON_GetObjectItem(root, "body");
  if (!cJSON_IsObject(body)) {
    record_verdict(type->valueint, blackbox::verdict::dropped, "body is not an object");
    return 1;
  }

  std::unique_lock outputs = device_exit_count_reset();
  const int message_type = type->valueint;
  my_zlog_debug("message_type: %d", message_type);
  const handler_row* row = find_handler(message_type);
  if (row == nullptr) {
    record_verdict(message_type, blackbox::verdict::ignored, "no such message type; fed the watchdog");
    return 0;
  }
  if (message_type_of(row->type).runs == msg_runs::worker) {
    outputs.unlock();
    hand_to_worker(*row, body);
    return 0;
  }
  const handled h = row->action(body);
  my_zlog_debug("%s", row->done);
  record_verdict(message_type, h.verdict, h.reason);
  return 0;
}

handled message_3(cJSON* body) {
  const cJSON* pwm = cJSON_GetObjectItem(body, "pwm_ctrl");
  const cJSON* type = number_member(pwm, "type");
  const cJSON* mode = number_member(pwm, "mode");
  const cJSON* val = number_member(pwm, "val");
  if (cJSON_GetObjectItem(body, "pin_setctrl") == nullptr || type == nullptr || mode == nullptr || val == nullptr) {
    my_zlog_warn("message 3: needs pin_setctrl and pwm_ctrl with numbers type, mode and val; nothing driven");
    return {blackbox::verdict::refused, "needs pin_setctrl and pwm_ctrl with numbers type, mode and val"};
  }
  s_valt = {low8(type), low8(mode), low8(val)};
  my_zlog_debug("typeTemp:%d", s_valt.type);
  my_zlog_debug("modeTemp:%d", s_valt.mode);
  my_zlog_debug("valTemp:%d", s_valt.val);
  device_walk_control(active_device_type(), &s_valt);
  return {};
}

handled message_4(cJSON* body) {
  const cJSON* pin_set = cJSON_GetObjectItem(body, "pin_setctrl");
  const cJSON* pin = number_member(pin_set, "pin");
  const cJSON* val = number_member(pin_set, "val");
  if (cJSON_GetObjectItem(body, "pwm_ctrl") == nullptr || pin == nullptr || val == nullptr) {
    my_zlog_warn("message 4: needs pwm_ctrl and pin_setctrl with numbers pin and val; nothing switched");
    return {blackbox::verdict::refused, "needs pwm_ctrl and pin_setctrl with numbers pin and val"};
  }
  s_valt = {0, low8(pin), static_cast<uint8_t>(low8(val) != 0 ? 1 : 0)};
  my_zlog_debug("pinTemp:%d", s_valt.mode);
  my_zlog_debug("valTemp:%d", s_valt.val);
  // The pin operation, then the model's recoil (control/devcontrol_common).
  device_pin_command(active_device_type(), s_valt.mode, s_valt.val);
  return {};
}

void message_2_judyverify() {
  refresh_cam();
  my_zlog_warn("不使用验证");
}

handled message_3_judyverify(cJSON* body) {
  const handled h = message_3(body);
  my_zlog_warn("不使用验证");
  return h;
}

handled message_4_judyverify(cJSON* body) {
  const handled h = message_4(body);
  my_zlog_warn("不使用验证");
  return h;
}

handled device_mqttchange_name(cJSON* body) {
  const cJSON* id = cJSON_GetObjectItem(body, "id");
  const cJSON* date = cJSON_GetObjectItem(body, "date");
  if (!cJSON_IsString(id) || !cJSON_IsString(date)) {
    my_zlog_warn("message %d: needs strings id and date; device ID unchanged", msg_number(msg::change_id));
    return {blackbox::verdict::refused, "needs strings id and date"};
  }
  const int changed = device_changename_back(date->valuestring, id->valuestring);
  my_zlog_debug("设备ID: %s", id->valuestring);
  my_zlog_debug("日期: %s", date->valuestring);
  if (changed != 0) return {blackbox::verdict::failed, "the device ID was not changed"};
  return {};
}
