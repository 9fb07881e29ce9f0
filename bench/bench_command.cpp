// Command benchmark: one run starts a mosquitto broker on a free loopback port,
// the controller on the simulated board (tank 0203, GPIO trace on) and a bare
// subscriber on the same command topic, then measures
//   1. command-to-actuation latency (publish -> pwmWrite line in the trace)
//      against the bare subscriber's receive latency, p50 and p99;
//   2. the time to actuate a burst of 20,000 drive commands against the time
//      the bare subscriber takes to receive them;
//   3. the controller's CPU use while idle for 30 s (heartbeats flowing);
//   4. its peak resident memory;
//   5. its peak memory under a 50 MB message and a 100 MB settings answer.
// The stand-in programs are put first on PATH before the controller starts.
#include <fcntl.h>
#include <mosquitto.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

extern char** environ;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string c_id = "12020300000001";
const std::string c_user = "bench";
const std::string c_password = "bench-password";

long long now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

// A TCP socket bound to a free loopback port; the port in port.
int bound_loopback_socket(int& port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return s;
}

int free_port() {
  int port = 0;
  close(bound_loopback_socket(port));
  return port;
}

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& out) {
  std::vector<char*> args, envp;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  // Each child leads a process group of its own, so that ending it also
  // ends the stand-ins it started (the "browser" below sleeps).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  pid_t pid = -1;
  if (posix_spawnp(&pid, args[0], &fa, &attr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

std::vector<std::string> current_env() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

void set_env(std::vector<std::string>& env, const std::string& key, const std::string& value) {
  for (auto& e : env) {
    if (e.compare(0, key.size() + 1, key + "=") == 0) {
      e = key + "=" + value;
      return;
    }
  }
  env.push_back(key + "=" + value);
}

// Follows the trace file; records the time stamp of every "pwmWrite 21 v".
class trace_follower {
 public:
  explicit trace_follower(std::string path) : path_(std::move(path)) {
    thread_ = std::thread([this] { run(); });
  }
  ~trace_follower() {
    stop_ = true;
    thread_.join();
  }
  // Time of the first "pwmWrite 21 value" at or after since_ns, or -1.
  long long wait_write(int value, long long since_ns, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard lock(mutex_);
        for (size_t i = scan_from_; i < writes_.size(); ++i) {
          if (writes_[i].second == value && writes_[i].first >= since_ns) {
            scan_from_ = i + 1;
            return writes_[i].first;
          }
        }
      }
      std::this_thread::sleep_for(100us);
    }
    return -1;
  }

 private:
  void run() {
    std::ifstream in;
    std::string partial;
    while (!stop_) {
      if (!in.is_open()) {
        in.open(path_);
        if (!in.is_open()) {
          std::this_thread::sleep_for(10ms);
          continue;
        }
      }
      std::string line;
      bool any = false;
      while (std::getline(in, line)) {
        if (in.eof()) {  // no line feed yet: keep the piece for the next read
          partial += line;
          break;
        }
        any = true;
        line = partial + line;
        partial.clear();
        long long ns = 0;
        int pin = 0, value = 0;
        if (std::sscanf(line.c_str(), "%lld pwmWrite %d %d", &ns, &pin, &value) == 3 && pin == 21) {
          std::lock_guard lock(mutex_);
          writes_.emplace_back(ns, value);
        }
      }
      in.clear();
      if (!any) std::this_thread::sleep_for(50us);
    }
  }
  std::string path_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::pair<long long, int>> writes_;
  size_t scan_from_ = 0;
};

// The bare subscriber: receive time of every message on the command topic.
struct bare_subscriber {
  mosquitto* client = nullptr;
  std::mutex mutex;
  std::vector<long long> receive_ns;
  std::atomic<int> count{0};
  std::atomic<bool> subscribed{false};
};

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  size_t i = static_cast<size_t>(p * (v.size() - 1) + 0.5);
  return v[i];
}

long long cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(in)), {});
  auto close_paren = s.rfind(')');
  std::istringstream rest(s.substr(close_paren + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return utime + stime;
}

// CPU ticks of each thread of the process, by thread name.
std::map<std::string, long long> thread_ticks(pid_t pid) {
  std::map<std::string, long long> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    std::ifstream in(entry.path() / "stat");
    std::string s((std::istreambuf_iterator<char>(in)), {});
    auto close_paren = s.rfind(')');
    if (close_paren == std::string::npos) continue;
    std::istringstream rest(s.substr(close_paren + 2));
    std::string field;
    long long ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14 || i == 15) ticks += std::stoll(field);
    }
    out[name] += ticks;
  }
  return out;
}

long peak_rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

std::string drive(int val) {
  return R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":0,"mode":1,"val":)" + std::to_string(val) +
         R"(},"pin_setctrl":{"pin":0,"val":0}}})";
}

// Peak memory under outside input of absurd size: a 50 MB message on the
// command topic, and a 100 MB settings answer at start-up (with the size of
// the log it leaves). Each runs a controller of its own (tank 0203) in its own
// home under tmp, with the environment of the main run; prints its rows.
void print_outside_input_rows(std::vector<std::string> env, int port, const std::string& tmp, const std::string& car) {
  auto file_has = [](const std::string& path, const std::string& text) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
      if (line.find(text) != std::string::npos) return true;
    return false;
  };
  auto wait_for = [](const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  };
  auto start_in = [&](const std::string& name, const std::string& settings_url) {
    const std::string home = tmp + "/" + name;
    fs::create_directories(home);
    std::ofstream(home + "/Deviceld.txt") << c_id;
    set_env(env, "CAR_HOME", home);
    set_env(env, "CAR_GPIO_TRACE", home + "/trace.log");
    set_env(env, "CAR_SETTINGS_URL", settings_url);
    return spawn({car}, env, home + ".out");
  };
  auto stop = [](pid_t pid) {
    kill(-pid, SIGKILL);
    int st = 0;
    waitpid(pid, &st, 0);
  };

  // 1. The 50 MB message, a drive command padded to that size (forward 100:
  // left track 83); a plain one after it (val 200: 93) shows it was dealt with.
  double message_mib = -1;
  {
    const std::string home = tmp + "/big_message";
    const pid_t pid = start_in("big_message", "http://127.0.0.1:9/api/v1/device/config");
    mosquitto* client = mosquitto_new(nullptr, true, nullptr);
    mosquitto_int_option(client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_username_pw_set(client, c_user.c_str(), c_password.c_str());
    mosquitto_connect(client, "127.0.0.1", port, 60);
    mosquitto_loop_start(client);
    const std::string topic = "app2dev/" + c_id;
    auto publish = [&](const std::string& payload) {
      mosquitto_publish(client, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 0, false);
    };
    const bool ready = wait_for(
        [&] {
          publish(drive(150));
          return file_has(home + "/trace.log", "pwmWrite 21 88");
        },
        60s);
    std::string big = R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":0,"mode":1,"val":100},"pin_setctrl":{},"pad":")";
    big += std::string(50000000 - big.size() - 3, 'p') + "\"}}";
    if (ready) {
      publish(big);
      publish(drive(200));
      if (wait_for([&] { return file_has(home + "/trace.log", "pwmWrite 21 93"); }, 120s))
        message_mib = peak_rss_kib(pid) / 1024.0;
    }
    stop(pid);
    mosquitto_loop_stop(client, true);
    mosquitto_destroy(client);
  }

  // 2. The 100 MB settings answer: a valid one, padded in "errMsg", from a
  // one-shot server that writes it in pieces (never holding it whole).
  double settings_mib = -1, log_mib = -1;
  {
    int server_port = 0;
    const int listener = bound_loopback_socket(server_port);
    listen(listener, 1);
    std::thread server([listener] {
      const int conn = accept(listener, nullptr, nullptr);
      if (conn < 0) return;
      char request[4096];
      recv(conn, request, sizeof request, 0);
      const std::string head = R"({"data":{"warn_voltage":11.1},"errCode":0,"errMsg":")";
      const std::string tail = "\"}";
      const size_t total = 100000000;
      std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(total) + "\r\nConnection: close\r\n\r\n" + head;
      const std::string piece(1 << 20, 'm');
      size_t pad = total - head.size() - tail.size();
      bool ok = send(conn, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size());
      while (ok && pad > 0) {
        const size_t n = std::min(pad, piece.size());
        ok = send(conn, piece.data(), n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
        pad -= n;
      }
      if (ok) send(conn, tail.data(), tail.size(), MSG_NOSIGNAL);
      close(conn);
    });
    const std::string home = tmp + "/big_settings";
    const pid_t pid = start_in("big_settings", "http://127.0.0.1:" + std::to_string(server_port) + "/api/v1/device/config");
    if (wait_for([&] { return file_has(home + "/log/log.log", "thread_mqtt_beat start"); }, 300s)) {
      settings_mib = peak_rss_kib(pid) / 1024.0;
      std::error_code ec;
      log_mib = static_cast<double>(fs::file_size(home + "/log/log.log", ec)) / (1024.0 * 1024.0);
    }
    stop(pid);
    shutdown(listener, SHUT_RDWR);
    close(listener);
    server.join();
  }
  std::printf("%-34s %9.1fMiB %12s %10s %10s\n", "peak memory, 50 MB message", message_mib, "", "", "<= 32 MiB");
  std::printf("%-34s %9.1fMiB %12s %10s %10s\n", "peak memory, 100 MB settings", settings_mib, "", "", "<= 64 MiB");
  std::printf("%-34s %9.1fMiB %12s %10s %10s\n", "log after 100 MB settings", log_mib, "", "", "<= 1 MiB");
}

}  // namespace

int main(int argc, char** argv) {
  const std::string root_dir = argc > 1 ? argv[1] : CAR_SOURCE_DIR;
  const std::string car = argc > 2 ? argv[2] : CAR_MASTER_PATH;
  char tmpl[] = "/tmp/car_bench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string tmp = tmpl;
  const std::string home = tmp + "/home";
  fs::create_directories(home);
  std::ofstream(home + "/Deviceld.txt") << c_id;
  std::ofstream(home + "/version.conf") << "bench\n";
  std::ofstream(tmp + "/temp") << "45000\n";

  const int port = free_port();
  const std::string passwd = tmp + "/passwd";
  std::vector<std::string> env = current_env();
  // Set in this process too: posix_spawnp searches the caller's PATH.
  const std::string path =
      root_dir + "/tests/standins/bin:" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  setenv("PATH", path.c_str(), 1);
  set_env(env, "PATH", path);
  pid_t pw = spawn({"mosquitto_passwd", "-b", "-c", passwd, c_user, c_password}, env, tmp + "/passwd.out");
  int st = 0;
  waitpid(pw, &st, 0);
  chmod(passwd.c_str(), 0600);
  std::ofstream(tmp + "/mosquitto.conf") << "listener " << port << " 127.0.0.1\nallow_anonymous false\nset_tcp_nodelay true\npassword_file "
                                         << passwd << "\n" << (geteuid() == 0 ? "user root\n" : "");
  // set_tcp_nodelay: without it the broker holds a command back while the
  // controller's acknowledgement of the previous one is delayed, which the
  // kernel does for up to 40 ms once the controller itself has sent (its
  // turret report every tick); the bare subscriber never sends, so it would
  // not see those stalls. A broker for remote driving should set it.
  pid_t broker = spawn({"mosquitto", "-c", tmp + "/mosquitto.conf"}, env, tmp + "/broker.out");
  std::this_thread::sleep_for(300ms);

  // Refuse to start the controller unless sudo is the stand-in.
  {
    pid_t chk = spawn({"sudo", "--car-standin"}, env, tmp + "/check.out");
    waitpid(chk, &st, 0);
    std::ifstream in(tmp + "/check.out");
    std::string word;
    in >> word;
    if (word != "car-standin") {
      std::fprintf(stderr, "refusing to start car_master: sudo on PATH is not the stand-in\n");
      kill(broker, SIGTERM);
      return 1;
    }
  }
  const std::string trace = tmp + "/trace.log";
  set_env(env, "CAR_HOME", home);
  set_env(env, "CAR_GPIO_TRACE", trace);
  set_env(env, "CAR_PAUSE_SCALE", "0.01");
  set_env(env, "CAR_BROKER_HOST", "127.0.0.1");
  set_env(env, "CAR_BROKER_PORT", std::to_string(port));
  set_env(env, "CAR_BROKER_USER", c_user);
  set_env(env, "CAR_BROKER_PASSWORD", c_password);
  set_env(env, "CAR_SETTINGS_URL", "http://127.0.0.1:9/api/v1/device/config");
  set_env(env, "CAR_THERMAL_FILE", tmp + "/temp");
  set_env(env, "CAR_STANDIN_LOG", tmp + "/standin.log");
  // The camera page stays open, as on a vehicle: the browser's login shell
  // (the su stand-in) does not return while the benchmark runs.
  fs::create_directories(tmp + "/standin");
  std::ofstream(tmp + "/standin/su.delay") << "600\n";
  set_env(env, "CAR_STANDIN_DIR", tmp + "/standin");
  pid_t controller = spawn({car}, env, tmp + "/controller.out");
  trace_follower follower(trace);

  mosquitto_lib_init();
  bare_subscriber sub;
  sub.client = mosquitto_new(nullptr, true, &sub);
  mosquitto_int_option(sub.client, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  mosquitto_int_option(sub.client, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_username_pw_set(sub.client, c_user.c_str(), c_password.c_str());
  mosquitto_connect_callback_set(sub.client, [](mosquitto* m, void*, int rc) {
    if (rc == 0) mosquitto_subscribe(m, nullptr, ("app2dev/" + c_id).c_str(), 0);
  });
  mosquitto_subscribe_callback_set(sub.client, [](mosquitto*, void* u, int, int, const int*) {
    static_cast<bare_subscriber*>(u)->subscribed = true;
  });
  mosquitto_message_callback_set(sub.client, [](mosquitto*, void* u, const mosquitto_message*) {
    auto* s = static_cast<bare_subscriber*>(u);
    long long t = now_ns();
    std::lock_guard lock(s->mutex);
    s->receive_ns.push_back(t);
    s->count++;
  });
  mosquitto_connect(sub.client, "127.0.0.1", port, 60);
  mosquitto_loop_start(sub.client);

  mosquitto* pub = mosquitto_new(nullptr, true, nullptr);
  mosquitto_int_option(pub, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  mosquitto_int_option(pub, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_username_pw_set(pub, c_user.c_str(), c_password.c_str());
  mosquitto_connect(pub, "127.0.0.1", port, 60);
  mosquitto_loop_start(pub);
  const std::string topic = "app2dev/" + c_id;
  auto publish = [&](const std::string& payload) {
    mosquitto_publish(pub, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 0, false);
  };

  std::fprintf(stderr, "broker on port %d, controller pid %d, work dir %s\n", port, controller, tmp.c_str());
  // Wait until the controller acts on commands (connected and subscribed).
  bool ready = false;
  for (int i = 0; i < 300 && !ready; ++i) {
    long long t = now_ns();
    publish(drive(150));
    ready = follower.wait_write(88, t, 100ms) > 0;
  }
  if (!ready || !sub.subscribed) {
    std::fprintf(stderr, "controller never acted on a command; see %s\n", tmp.c_str());
    kill(-controller, SIGKILL);
    kill(broker, SIGTERM);
    return 1;
  }

  std::fprintf(stderr, "controller acts on commands; measuring latency\n");
  // 1. Latency, one command at a time. The broker hands a message to its
  // subscribers one after the other, in the order they subscribed, and the
  // one served second sees its copy some tens of microseconds later. The bare
  // subscriber is first for half the samples and last for the other half.
  std::vector<double> ctrl_ms, sub_ms;
  for (int i = 0; i < 400; ++i) {
    if (i == 200) {
      sub.subscribed = false;
      mosquitto_unsubscribe(sub.client, nullptr, topic.c_str());
      mosquitto_subscribe(sub.client, nullptr, topic.c_str(), 0);
      for (int k = 0; k < 1000 && !sub.subscribed; ++k) std::this_thread::sleep_for(1ms);
    }
    const int val = (i % 2 == 0) ? 100 : 150;  // left track 83 / 88 on a 0203
    const int expect = (i % 2 == 0) ? 83 : 88;
    size_t before;
    {
      std::lock_guard lock(sub.mutex);
      before = sub.receive_ns.size();
    }
    long long t = now_ns();
    publish(drive(val));
    long long acted = follower.wait_write(expect, t, 1000ms);
    long long received = -1;
    for (int k = 0; k < 1000 && received < 0; ++k) {
      {
        std::lock_guard lock(sub.mutex);
        if (sub.receive_ns.size() > before) received = sub.receive_ns[before];
      }
      if (received < 0) std::this_thread::sleep_for(100us);
    }
    if (acted > 0 && received > 0 && std::getenv("CAR_BENCH_VERBOSE") && (acted - t) > 5000000)
      std::fprintf(stderr, "slow command %d: published %lld, acted %lld (+%.1f ms)\n", i, t, acted, (acted - t) / 1e6);
    if (acted > 0 && received > 0) {
      ctrl_ms.push_back((acted - t) / 1e6);
      sub_ms.push_back((received - t) / 1e6);
    }
    std::this_thread::sleep_for(5ms);
  }

  std::fprintf(stderr, "%zu latency samples; burst\n", ctrl_ms.size());
  // 2. Burst of 20,000 drive commands; the last one is distinct (val 200).
  const int burst = 20000;
  std::this_thread::sleep_for(200ms);
  int sub_before = sub.count;
  long long burst_start = now_ns();
  for (int i = 0; i < burst - 1; ++i) publish(drive(i % 2 == 0 ? 100 : 150));
  publish(drive(200));  // left track 93
  long long last_act = follower.wait_write(93, burst_start, 60s);
  while (sub.count < sub_before + burst && now_ns() - burst_start < 60000000000LL) std::this_thread::sleep_for(1ms);
  long long last_sub;
  {
    std::lock_guard lock(sub.mutex);
    last_sub = sub.receive_ns.back();
  }
  const double burst_ctrl_ms = (last_act - burst_start) / 1e6;
  const double burst_sub_ms = (last_sub - burst_start) / 1e6;
  const int sub_received = sub.count - sub_before;

  std::fprintf(stderr, "burst done; 30 s idle\n");
  // 3. Idle CPU over 30 s, heartbeats flowing: the tank, then (for the cost
  // of the platform without turret telemetry and the angle-limit task, which
  // polls the converter without end once the first pin command has started
  // it) a car 0101.
  const long hz = sysconf(_SC_CLK_TCK);
  struct idle_use {
    double total;
    std::map<std::string, double> threads;
  };
  auto measure_idle = [&](pid_t pid) {
    std::this_thread::sleep_for(1s);
    long long ticks0 = cpu_ticks(pid);
    auto threads0 = thread_ticks(pid);
    auto wall0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(30s);
    long long ticks1 = cpu_ticks(pid);
    auto threads1 = thread_ticks(pid);
    double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    idle_use use{100.0 * (ticks1 - ticks0) / hz / wall_s, {}};
    for (const auto& [name, ticks] : threads1) use.threads[name] = 100.0 * (ticks - threads0[name]) / hz / wall_s;
    return use;
  };
  const idle_use tank_idle = measure_idle(controller);
  const long rss = peak_rss_kib(controller);
  kill(-controller, SIGKILL);
  waitpid(controller, &st, 0);

  const std::string car_home = tmp + "/car_home";
  fs::create_directories(car_home);
  std::ofstream(car_home + "/Deviceld.txt") << "12010100000001";
  set_env(env, "CAR_HOME", car_home);
  set_env(env, "CAR_GPIO_TRACE", tmp + "/car_trace.log");
  controller = spawn({car}, env, tmp + "/car_controller.out");
  std::this_thread::sleep_for(2s);  // start-up with the pauses scaled down
  const idle_use car_idle = measure_idle(controller);
  const long car_rss = peak_rss_kib(controller);

  const double p50c = percentile(ctrl_ms, 0.5), p50s = percentile(sub_ms, 0.5);
  const double p99c = percentile(ctrl_ms, 0.99), p99s = percentile(sub_ms, 0.99);
  std::printf("\n%-34s %12s %12s %10s %10s\n", "measure", "controller", "bare sub", "ratio", "target");
  std::printf("%-34s %10.3fms %10.3fms %10.2f %10s\n", "command latency p50", p50c, p50s, p50c / p50s, "<= 1.2");
  std::printf("%-34s %10.3fms %10.3fms %10.2f %10s\n", "command latency p99", p99c, p99s, p99c / p99s, "<= 1.5");
  std::printf("%-34s %10.1fms %10.1fms %10.2f %10s\n", "burst of 20,000 commands", burst_ctrl_ms, burst_sub_ms,
              burst_ctrl_ms / burst_sub_ms, "<= 1.2");
  auto print_idle = [](const char* title, const idle_use& use) {
    std::printf("%-34s %11.2f%% %12s %10s %10s\n", title, use.total, "", "", "< 1%");
    for (const auto& [name, share] : use.threads) {
      if (share >= 0.05) std::printf("  %-32s %11.2f%%\n", ("of which thread " + name).c_str(), share);
    }
  };
  print_idle("idle CPU 30 s, tank 0203", tank_idle);
  print_idle("idle CPU 30 s, car 0101", car_idle);
  std::printf("%-34s %9.1fMiB %12s %10s %10s\n", "peak resident memory, tank 0203", rss / 1024.0, "", "", "< 16 MiB");
  std::printf("%-34s %9.1fMiB %12s %10s %10s\n", "peak resident memory, car 0101", car_rss / 1024.0, "", "",
              "< 16 MiB");
  print_outside_input_rows(env, port, tmp, car);
  std::printf("(%zu latency samples; bare subscriber received %d of %d burst commands)\n", ctrl_ms.size(),
              sub_received, burst);

  kill(-controller, SIGKILL);
  waitpid(controller, &st, 0);
  mosquitto_loop_stop(pub, true);
  mosquitto_loop_stop(sub.client, true);
  mosquitto_destroy(pub);
  mosquitto_destroy(sub.client);
  mosquitto_lib_cleanup();
  kill(broker, SIGTERM);
  waitpid(broker, &st, 0);
  if (std::getenv("CAR_BENCH_VERBOSE") == nullptr) fs::remove_all(tmp);
  return 0;
}
