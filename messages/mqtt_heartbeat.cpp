#include "messages/mqtt_heartbeat.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "blackbox/blackbox.h"
#include "common/message_types.h"
#include "control/devcontrol_common.h"
#include "control/device_init.h"
#include "control/model_record.h"
#include "control/tank_angle.h"
#include "control/warn.h"
#include "identity/device_fileopen.h"
#include "identity/device_identity.h"
#include "modules/logger/mylog.h"
#include "mqtt/mqtt_init.h"
#include "services/fleet_update.h"
#include "services/outbox.h"
#include "sensors/INA226.h"
#include "sensors/ads1115.h"
#include "sensors/ip_reader.h"
#include "sensors/temperature.h"

namespace {

// Ticks since the last heartbeat; heartbeat thread only.
int s_heartbeat_count = 0;

constexpr int c_heartbeat_ticks = 30;
constexpr float c_monitor_absent_v = 0.5f;  // what the monitor reads when it does not answer
constexpr int c_angle_log_every = 200;

int s_angle_reports = 0;  // heartbeat thread only
// The turret angle last recorded, in hundredths of a degree (heartbeat
// thread only). A reading is recorded when it moved by half a degree or
// more: the report goes out every tick, and a standing turret would fill the
// ring with the same angle.
int s_angle_recorded = -1000000;
constexpr int c_angle_record_step = 50;

int hundredths(double v) { return static_cast<int>(std::lround(v * 100)); }
int thousandths(double v) { return static_cast<int>(std::lround(v * 1000)); }

// The models with a turret angle sensor say so in their face.
bool reports_angle() {
  const model_record* model = active_model();
  return model != nullptr && model->face->reports_turret;
}

std::string two_decimals(float value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

struct battery_reading {
  float volts;
  float amps;
};

battery_reading battery_read() {
  float volts = ina226_readbusvoltage();
  float amps = ina226_readcurrent();
  my_zlog_debug("%.2f", volts);
  if (volts <= c_monitor_absent_v) {
    // Without the monitor the converter measures the battery; its inputs sit
    // behind dividers, hence the factor 5 / 2.
    volts = ads1115_read_channel(0) * 5 / 2;
    amps = (ads1115_read_channel(1) * 5 / 2 - volts) * 100;
    my_zlog_debug("%.2f", volts);
  }
  return {volts, amps};
}

// Only while the watchdog holds the vehicle stopped: under load the battery
// sags and would raise false alarms. Read without the lock; a stale value
// shifts the check by one heartbeat.
void alarm_when_standing(float volts) {
  if (watchdog_standing(watchdog_count())) alarm_control(volts);
}

}  // namespace

int heartbeat_count() { return s_heartbeat_count; }
void heartbeat_count_set(int ticks) { s_heartbeat_count = ticks; }

void heartbeat_tick() {
  ++s_heartbeat_count;
  if (outbox_link_is_up()) {
    mqtt_beat_wirte();
    return;
  }
  // The link is down: no heartbeat, but the alarm keeps its cadence. With
  // nobody watching the vehicle, its own lights and buzzer are the last
  // warning left. The count stays at a heartbeat due, so the first one after
  // the link is back still goes out on its first tick, and a link down for
  // years does not overflow it.
  if (s_heartbeat_count % c_heartbeat_ticks != 0) return;
  alarm_when_standing(battery_read().volts);
  if (s_heartbeat_count > c_heartbeat_ticks) s_heartbeat_count = c_heartbeat_ticks;
}

void mqtt_beat_wirte() {
  if (s_heartbeat_count >= c_heartbeat_ticks) {
    heartbeat_send();
    s_heartbeat_count = 0;
  }
  if (reports_angle()) angle_mqtt_send();
}

void heartbeat_send() {
  const auto [volts, amps] = battery_read();
  const std::string v_text = two_decimals(volts);
  const std::string i_text = two_decimals(amps);
  alarm_when_standing(volts);
  const char* version = program_version();
  if (heat_tem() != 0) my_zlog_debug("获取cpu温度失败");
  ipaddr_obtain();
  if (std::isfinite(volts) && std::isfinite(amps) && std::fabs(volts) < 1e6 && std::fabs(amps) < 1e6)
    blackbox::record(blackbox::kind::sensors, thousandths(volts), thousandths(amps), 0, 0, temperature_text());

  cJSON* body = nullptr;
  cjson_ptr root = envelope_new(&body);
  cJSON_AddStringToObject(body, "ip", ip_address_text());
  cJSON_AddStringToObject(body, "ID", mqtt_topic_app2dev_number());
  cJSON_AddStringToObject(body, "V", v_text.c_str());
  cJSON_AddStringToObject(body, "I", i_text.c_str());
  cJSON_AddStringToObject(body, "Tem", temperature_text());
  if (version != nullptr) cJSON_AddStringToObject(body, "version", version);
  // Out of memory, the text is empty and this heartbeat is lost; the next one
  // tries again.
  if (envelope_publish(envelope_text(root.get(), msg_number(msg::heartbeat)), {mqtt_topic_dev2app_number(), mqtt_topic_pure_number()},
                       outbound::now)) {
    fleet_update_heartbeat_sent();
  }
}

void angle_mqtt_send() {
  const double angle = tank_angle();
  if (std::fabs(angle) < 1e6 && std::abs(hundredths(angle) - s_angle_recorded) >= c_angle_record_step) {
    s_angle_recorded = hundredths(angle);
    blackbox::record(blackbox::kind::angle, s_angle_recorded);
  }
  cjson_ptr root(cJSON_CreateObject());
  cJSON_AddStringToObject(root.get(), "type", "tank_angle");
  cJSON_AddNumberToObject(root.get(), "angle", angle);
  cjson_text text(cJSON_PrintUnformatted(root.get()));
  if (!text) return;
  if (++s_angle_reports >= c_angle_log_every) {
    my_zlog_debug("%s", text.get());
    s_angle_reports = 0;
  }
  const std::string topic = std::string("dev_rtinfo/") + mqtt_topic_pure_number();
  mqtt_publish(topic.c_str(), text.get());
}
