// The whole inbound path from the message callback on: copy, parse, envelope,
// watchdog feed and every message type's handler (the requests that wait on
// the request worker, as in the controller), on a tank 0203 brought up on
// the simulated board (pins, pin commands with their angle-limit task, the
// firing path). No broker: the input is handed to on_message as the library
// would hand it over. Replies that handlers publish find no client and are
// dropped.
//
// Inputs may be anything a broker delivers: up to the run's -max_len (more
// than 1 MiB), binary, with NUL bytes, nested as deep as the parser allows.
#include <mosquitto.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "control/devcontrol_common.h"
#include "control/device_init.h"
#include "identity/device_identity.h"
#include "messages/mqtt_infor_handle.h"
#include "messages/request_worker.h"
#include "modules/logger/mylog.h"
#include "mqtt/mqtt_init.h"
#include "platform/gpio.h"
#include "services/browser_open.h"
#include "tests/fuzz/fuzz_sandbox.h"

namespace {

constexpr char c_id[] = "12020300000001";
char s_topic[] = "app2dev/12020300000001";

// At the end of the run, before static destruction: the first pin command
// started the tank's endless angle-limit task (and a fire command the recoil
// task), which must not outlive the simulated board they read. Then the
// sandbox's home, which holds the log of every input, goes.
void end_run() {
  request_worker_stop();
  refresh_cam_wait(std::chrono::seconds(10));
  device_end_close(active_device_type());
  const char* home = std::getenv("CAR_HOME");
  if (home != nullptr && std::strncmp(home, "/tmp/car_fuzz.", 14) == 0) {
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // First: 2011 runs "sudo reboot", 2002 may too; only the stand-ins may answer.
  fuzz_sandbox_enter();
  std::atexit(end_run);
  // The log is on so that every logged member text goes through the format
  // calls, as on the vehicle.
  mylog_init();
  wiringPiSetup();
  device_init(203);
  device_topics_set(c_id);
  device_message_attach();
  request_worker_start();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > static_cast<size_t>(INT_MAX)) return 0;
  mosquitto_message m{};
  m.topic = s_topic;
  // An empty payload arrives as no payload at all.
  m.payload = size == 0 ? nullptr : const_cast<uint8_t*>(data);
  m.payloadlen = static_cast<int>(size);
  on_message(nullptr, nullptr, &m);
  // The requests that wait run on the request worker: each input's own run
  // ends with them, so that a finding points at the input that caused it.
  request_worker_wait_idle(std::chrono::seconds(60));
  // So does a camera refresh (message 2), which runs on a thread of its own.
  refresh_cam_wait(std::chrono::seconds(10));
  return 0;
}
