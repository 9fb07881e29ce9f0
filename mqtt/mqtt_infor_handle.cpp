#include "mqtt/mqtt_infor_handle.h"

#include <cstdint>

#include "blackbox/blackbox.h"
#include "common/privileged.h"
#include "common/process_run.h"
#include "control/devcontrol_common.h"
#include "identity/device_id_change.h"
#include "modules/logger/mylog.h"
#include "mqtt/mqtt_verify.h"
#include "mqtt/request_worker.h"
#include "services/audioplay.h"
#include "services/browser_open.h"
#include "services/device_wifi_change.h"
#include "services/fleet_update.h"

device_valt_t g_valt{};

namespace {

// Why the command just carried out did nothing, for its record; set by
// message_3 and message_4 (MQTT thread only), cleared before each action.
const char* s_refusal = nullptr;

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

void on_type_2(cJSON*) { message_2_judyverify(); }
void on_type_3(cJSON* body) {
  device_command_noted();
  message_3_judyverify(body);
}
void on_type_4(cJSON* body) {
  device_command_noted();
  message_4_judyverify(body);
}
void on_type_2001(cJSON* body) { audioplay_mqtt_receive(body); }
void on_type_2002(cJSON* body) { device_mqttchange_name(body); }
void on_type_2003(cJSON*) { scan_wifi_json(); }
void on_type_2004(cJSON* body) { wifi_change_recmqtt(body); }
void on_type_2006(cJSON* body) { message2006_verify(body); }  // only logs; result unused
void on_type_2011(cJSON*) { board_reboot(); }
void on_type_2012(cJSON*) { refresh_cam(); }
void on_type_2013(cJSON*) { fleet_update_check_now(); }

// Where a type's action runs.
//   here    on the connection thread as the message arrives, under the
//           watchdog's lock: drive and pin commands write the outputs, so no
//           watchdog stop interleaves with them, and none runs after the stop
//           on the way out. Only what takes microseconds runs here.
//   worker  on the request worker, one at a time in arrival order: each of
//           these runs an external program (nmcli, xdotool, sudo), pauses or
//           switches networks, and would hold up every command behind it.
//           2001 only hands the request to the player thread, but waits in
//           line all the same: no request overtakes one sent before it.
enum class runs { here, worker };

struct message_row {
  int message_type;
  void (*action)(cJSON* body);
  const char* done;  // debug line after the action, on the thread that ran it
  runs where;
};

constexpr message_row c_messages[] = {
    {2, on_type_2, "进入刷新", runs::worker},
    {3, on_type_3, "进入pwm控制", runs::here},
    {4, on_type_4, "进入引脚控制", runs::here},
    {2001, on_type_2001, "进入音频播放", runs::worker},
    {2002, on_type_2002, "进入修改设备号", runs::worker},
    {2003, on_type_2003, "进入查询WiFi", runs::worker},
    {2004, on_type_2004, "进入修改WiFi", runs::worker},
    {2006, on_type_2006, "进入消息为2006验证", runs::here},
    {2011, on_type_2011, "重启成功", runs::worker},
    {2012, on_type_2012, "刷新成功", runs::worker},
    {c_update_check_request_type, on_type_2013, "update check asked", runs::worker},
};

const message_row* find_message_row(int message_type) {
  for (const message_row& row : c_messages) {
    if (row.message_type == message_type) return &row;
  }
  return nullptr;
}

// The body is copied: the parsed message is freed when the callback returns.
void hand_to_worker(const message_row& row, const cJSON* body) {
  cjson_ptr copy(cJSON_Duplicate(body, true));
  if (!copy) {
    my_zlog_error("message %d: no memory for the request; refused", row.message_type);
    record_verdict(row.message_type, blackbox::verdict::refused, "no memory for the request");
    return;
  }
  // The queue records the verdict (queued, or refused and why).
  request_worker_submit({row.message_type, row.action, row.done, std::move(copy)});
}

}  // namespace

namespace {

const cJSON* message_type_member(const cJSON* root) {
  const cJSON* head = cJSON_GetObjectItem(root, "head");
  const cJSON* type = cJSON_IsObject(head) ? cJSON_GetObjectItem(head, "message_type") : nullptr;
  return cJSON_IsNumber(type) ? type : nullptr;
}

}  // namespace

int device_message_type(const cJSON* root) {
  const cJSON* type = message_type_member(root);
  return type != nullptr ? type->valueint : -1;
}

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
  const message_row* row = find_message_row(message_type);
  if (row == nullptr) {
    record_verdict(message_type, blackbox::verdict::ignored, "no such message type; fed the watchdog");
    return 0;
  }
  if (row->where == runs::worker) {
    outputs.unlock();
    hand_to_worker(*row, body);
    return 0;
  }
  s_refusal = nullptr;
  row->action(body);
  my_zlog_debug("%s", row->done);
  record_verdict(message_type, s_refusal != nullptr ? blackbox::verdict::refused : blackbox::verdict::acted, s_refusal);
  return 0;
}

void message_3(cJSON* body) {
  const cJSON* pwm = cJSON_GetObjectItem(body, "pwm_ctrl");
  const cJSON* type = number_member(pwm, "type");
  const cJSON* mode = number_member(pwm, "mode");
  const cJSON* val = number_member(pwm, "val");
  if (cJSON_GetObjectItem(body, "pin_setctrl") == nullptr || type == nullptr || mode == nullptr || val == nullptr) {
    my_zlog_warn("message 3: needs pin_setctrl and pwm_ctrl with numbers type, mode and val; nothing driven");
    s_refusal = "needs pin_setctrl and pwm_ctrl with numbers type, mode and val";
    return;
  }
  g_valt = {low8(type), low8(mode), low8(val)};
  my_zlog_debug("typeTemp:%d", g_valt.type);
  my_zlog_debug("modeTemp:%d", g_valt.mode);
  my_zlog_debug("valTemp:%d", g_valt.val);
  device_walk_control(g_device_type.load(), &g_valt);
}

void message_4(cJSON* body) {
  const cJSON* pin_set = cJSON_GetObjectItem(body, "pin_setctrl");
  const cJSON* pin = number_member(pin_set, "pin");
  const cJSON* val = number_member(pin_set, "val");
  if (cJSON_GetObjectItem(body, "pwm_ctrl") == nullptr || pin == nullptr || val == nullptr) {
    my_zlog_warn("message 4: needs pwm_ctrl and pin_setctrl with numbers pin and val; nothing switched");
    s_refusal = "needs pwm_ctrl and pin_setctrl with numbers pin and val";
    return;
  }
  g_valt = {0, low8(pin), static_cast<uint8_t>(low8(val) != 0 ? 1 : 0)};
  my_zlog_debug("pinTemp:%d", g_valt.mode);
  my_zlog_debug("valTemp:%d", g_valt.val);
  // The pin operation, then the model's recoil (control/devcontrol_common).
  device_pin_command(g_device_type.load(), g_valt.mode, g_valt.val);
}

void message_2_judyverify() {
  refresh_cam();
  my_zlog_warn("不使用验证");
}

void message_3_judyverify(cJSON* body) {
  message_3(body);
  my_zlog_warn("不使用验证");
}

void message_4_judyverify(cJSON* body) {
  message_4(body);
  my_zlog_warn("不使用验证");
}

int device_mqttchange_name(cJSON* body) {
  const cJSON* id = cJSON_GetObjectItem(body, "id");
  const cJSON* date = cJSON_GetObjectItem(body, "date");
  if (!cJSON_IsString(id) || !cJSON_IsString(date)) {
    my_zlog_warn("message 2002: needs strings id and date; device ID unchanged");
    return 0;
  }
  device_changename_back(date->valuestring, id->valuestring);
  my_zlog_debug("设备ID: %s", id->valuestring);
  my_zlog_debug("日期: %s", date->valuestring);
  return 0;
}
