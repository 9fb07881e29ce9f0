// car_console: the bench console. Serves a page on 127.0.0.1 that drives and
// watches the vehicles on the broker named by the controller's own settings
// (CAR_BROKER_HOST, CAR_BROKER_PORT, CAR_BROKER_USER, CAR_BROKER_PASSWORD and
// the TLS files), and shows a simulated vehicle's outputs from its GPIO trace.
//
//   car_console [--port N] [--trace DEVICE=TRACE_FILE ...] [--device DEVICE ...] [--recording FILE ...]
//               [--allow audio,wifi,id,reboot]
//
// Prints "console: http://127.0.0.1:PORT/?key=KEY" once it listens (the key
// is made anew at every start and asked of every request); ends on SIGINT or
// SIGTERM.
#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "console/console_access.h"
#include "console/console_recording.h"
#include "console/console_board.h"
#include "console/console_broker.h"
#include "console/console_http.h"
#include "console/console_state.h"

namespace {

// The request slots are held below the open-file limit, and a default soft
// limit of 1024 would leave fewer than a flood of idle connections takes; the
// hard limit is ours to use.
void raise_open_files() {
  constexpr rlim_t c_enough = 8192;
  rlimit l{};
  if (getrlimit(RLIMIT_NOFILE, &l) != 0 || l.rlim_cur >= c_enough) return;
  l.rlim_cur = l.rlim_max == RLIM_INFINITY ? c_enough : std::min(l.rlim_max, c_enough);
  setrlimit(RLIMIT_NOFILE, &l);
}

int usage(const char* why) {
  std::fprintf(stderr, "car_console: %s\nusage: car_console [--port N] [--trace DEVICE=FILE ...] [--device DEVICE ...] [--recording FILE ...] [--allow audio,wifi,id,reboot]\n",
               why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::vector<std::pair<std::string, std::string>> traces;
  std::vector<std::string> devices;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage(("missing the value of " + arg).c_str());
    const std::string value = argv[++i];
    if (arg == "--port") {
      char* end = nullptr;
      const long p = std::strtol(value.c_str(), &end, 10);
      if (*end != '\0' || p < 0 || p > 65535) return usage("--port takes 0..65535");
      port = static_cast<int>(p);
    } else if (arg == "--trace") {
      const size_t eq = value.find('=');
      if (eq == std::string::npos || !console_device_valid(value.substr(0, eq))) {
        return usage("--trace takes DEVICE=FILE");
      }
      traces.emplace_back(value.substr(0, eq), value.substr(eq + 1));
    } else if (arg == "--recording") {
      recording_add(value);
    } else if (arg == "--allow") {
      std::string why;
      if (!access_allow(value, &why)) return usage(why.c_str());
    } else if (arg == "--device") {
      if (!console_device_valid(value)) return usage("--device takes a device ID");
      devices.push_back(value);
    } else {
      return usage(("unknown argument " + arg).c_str());
    }
  }

  // Taken by sigwait below, on this thread only.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  setvbuf(stdout, nullptr, _IOLBF, 0);

  for (const std::string& d : devices) state_vehicle(d, false);
  std::vector<std::unique_ptr<board_follower>> boards;
  for (const auto& [device, path] : traces) boards.push_back(std::make_unique<board_follower>(device, path));

  raise_open_files();
  std::string why;
  if (!broker_start(&why)) {
    std::fprintf(stderr, "car_console: %s\n", why.c_str());
    return 1;
  }
  const int bound = http_start(port, &why);
  if (bound < 0) {
    std::fprintf(stderr, "car_console: %s\n", why.c_str());
    broker_stop();
    return 1;
  }
  std::printf("console: http://127.0.0.1:%d/?key=%s\n", bound, access_key().c_str());

  int sig = 0;
  sigwait(&stop_signals, &sig);
  http_stop();
  broker_stop();
  boards.clear();
  return 0;
}
