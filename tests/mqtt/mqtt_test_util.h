// Shared by the MQTT tests: an in-process controller brought up from an ID
// file on the simulated board, and the connection thread as an owned object.
#pragma once

#include <pthread.h>

#include <string>
#include <vector>

#include "identity/device_fileopen.h"
#include "identity/device_identity.h"
#include "modules/logger/mylog.h"
#include "mqtt/mqtt_init.h"
#include "platform/gpio.h"
#include "tests/support/controller.h"
#include "tests/support/sandbox.h"

namespace mqtt_test {

// Logging, pins, ID and topics, and the model's bring-up, as start-up does
// them for the ID (e.g. "12020300000001" for a tank 0203); the connection
// gets the topics, and nothing to deliver to (the message tests attach the
// dispatcher: tests/messages/messages_test_util.h).
inline void bring_up(const cartest::sandbox& box, const std::string& id) {
  cartest::write_device_id(box, id + "\n");
  mylog_init();
  wiringPiSetup();
  device_id_file_init();
  device_mqtt_topic_init();
  mqtt_attach({{mqtt_topic_app2dev_number(), mqtt_topic_ser2dev_number()}, mqtt_topic_pure_number()});
}

// thread_mqtt_reconnect on its own thread, ended and joined on destruction.
class connection_thread {
 public:
  connection_thread() { pthread_create(&thread_, nullptr, thread_mqtt_reconnect, nullptr); }
  ~connection_thread() {
    mqtt_reconnect_stop();
    pthread_join(thread_, nullptr);
  }
  connection_thread(const connection_thread&) = delete;
  connection_thread& operator=(const connection_thread&) = delete;

 private:
  pthread_t thread_{};
};

inline std::vector<std::string> log_lines(const cartest::sandbox& box) {
  return cartest::read_lines(box.home_path("log/log.log"));
}

inline size_t count_lines(const std::vector<std::string>& lines, const std::string& text) {
  size_t n = 0;
  for (const auto& l : lines)
    if (l.find(text) != std::string::npos) ++n;
  return n;
}

// The first of `want` not found in `lines` after the line that matched the
// one before it (each line matches at most one text, so a text expected twice
// needs two lines); empty when every text is there in order.
inline std::string first_missing_in_order(const std::vector<std::string>& lines, const std::vector<std::string>& want) {
  size_t at = 0;
  for (const auto& text : want) {
    while (at < lines.size() && lines[at].find(text) == std::string::npos) ++at;
    if (at == lines.size()) return text;
    ++at;
  }
  return {};
}

}  // namespace mqtt_test
