#include "app/shutdown.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/pthread_open.h"
#include "common/c_handles.h"
#include "common/settings.h"
#include "control/devcontrol_common.h"
#include "control/device_init.h"
#include "identity/device_fileopen.h"
#include "identity/device_identity.h"
#include "modules/logger/mylog.h"
#include "platform/gpio.h"

namespace {

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    default:
      return "SIGHUP";
  }
}

// The order matters: first the stop under the watchdog's lock, which it keeps,
// so that no command and no watchdog tick writes the outputs afterwards; then
// the models' close, which ends the tasks that write outputs by themselves (a
// tank's recoil, its turret limit); then the stop once more, because such a
// task may have written between the two. The other threads are not joined:
// they may be waiting for a browser, a playback or a Wi-Fi pause of 15 s, and
// the process ends under them as it would at a reboot. Children the service
// started are ended by systemd with the rest of the service.
[[noreturn]] void stop_and_exit(int sig) {
  std::printf("%s: the vehicle to rest, closing down\n", signal_name(sig));
  my_zlog_notice("%s: the vehicle to rest, closing down", signal_name(sig));
  device_stop_for_good();
  const int device_type = g_device_type.load();
  device_end_close(device_type);
  device_stop(device_type);
  my_zlog_info("程序关闭成功");
  my_log_close();
  std::fflush(nullptr);
  std::_Exit(0);
}

void* shutdown_thread(void*) {
  const sigset_t set = stop_signals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  stop_and_exit(sig);
}

// The ID as start-up finds it, without its wait: the ID file's first line,
// else the newest backup's.
std::string read_device_id() {
  char line[30] = {0};
  file_ptr f(std::fopen(car_home_path("Deviceld.txt").c_str(), "r"));
  if (f && std::fgets(line, sizeof line, f.get()) != nullptr) return line;
  const char* backup = read_device_back_fail();
  return backup != nullptr ? backup : "";
}

}  // namespace

int shutdown_signals_block() {
  const sigset_t set = stop_signals();
  return pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int shutdown_thread_start() {
  pthread_t thread;
  if (pthread_create(&thread, nullptr, shutdown_thread, nullptr) != 0) {
    std::fprintf(stderr, "cannot start the signal thread; signals end the process directly\n");
    const sigset_t set = stop_signals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    return -1;
  }
  pthread_setname_np(thread, "signals");
  pthread_detach(thread);
  return 0;
}

int rest_mode_run() {
  if (wiringPiSetup() == -1) {
    std::fprintf(stderr, "car_master --rest: WiringPi setup failed\n");
    return -2;
  }
  const std::string id = read_device_id();
  if (id.empty()) {
    std::fprintf(stderr, "car_master --rest: no device ID in %s or its backups\n",
                 car_home_path("Deviceld.txt").c_str());
    return -3;
  }
  const int device_type = device_type_of_id(id.c_str());
  if (device_type == 0) {
    std::printf("car_master --rest: the device ID names no model; nothing to stop\n");
    return 0;
  }
  // The bring-up sets every output up and to rest; the stop writes the rest
  // once more, as the watchdog does.
  device_init(device_type);
  device_stop(device_type);
  std::printf("car_master --rest: model %d at rest\n", device_type);
  return 0;
}
