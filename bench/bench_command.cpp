// Command benchmark: one run starts a mosquitto broker on a free loopback port,
// the controller on the simulated board (tank 0203, GPIO trace on) and a bare
// subscriber on the same command topic, then measures
//   1. command-to-actuation latency (publish -> pwmWrite line in the trace)
//      against the bare subscriber's receive latency, p50 and p99;
//   2. the time to actuate a burst of 20,000 drive commands against the time
//      the bare subscriber takes to receive them;
//   3. the idle rows, on fresh controllers started as on a vehicle (real
//      pauses, no trace): CPU use of a car 0101 and a tank 0203 standing for
//      30 s, the tank's log growth meanwhile (its turret at an end of travel),
//      and its CPU use while it turns its turret;
//   4. the peak resident memory;
//   5. in this process, the cost of one log record (the drive command's own
//      kind) on one thread and on four at once, against the broker hop.
//   6. the latency of 1. while a Wi-Fi scan whose nmcli takes 8 s runs;
//   7. over TLS: command latency against a bare subscriber over TLS, the
//      time from start to the first heartbeat, and the peak memory.
//   8. the peak memory under a 50 MB message and a 100 MB settings answer.
// The stand-in programs are put first on PATH before the controller starts.
#include <fcntl.h>
#include <mosquitto.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include "common/settings.h"
#include "modules/logger/mylog.h"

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

// A client of the benchmark's broker: MQTT 5, no Nagle, the benchmark's
// login, over TLS when a CA file is given. connect_and_run connects it,
// starts its network thread and waits for the broker's CONNACK: nothing the
// benchmark sends goes before the broker has taken the session (a broker
// that queues what comes before, as a cluster's node may, would hold it).
mosquitto* bench_client(void* user, const char* cafile) {
  mosquitto* m = mosquitto_new(nullptr, true, user);
  mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  mosquitto_int_option(m, MOSQ_OPT_TCP_NODELAY, 1);
  mosquitto_username_pw_set(m, c_user.c_str(), c_password.c_str());
  if (cafile != nullptr) mosquitto_tls_set(m, cafile, nullptr, nullptr, nullptr, nullptr);
  return m;
}

// The clients whose connection the broker accepted. The callback is the
// library's second one (with flags), called beside the one a caller sets for
// its own use (subscribing on connection).
struct accepted_clients {
  std::mutex mutex;
  std::condition_variable cv;
  std::set<mosquitto*> clients;
};
accepted_clients& accepted() {
  static accepted_clients a;
  return a;
}

bool connect_and_run(mosquitto* m, int port) {
  {
    // A client destroyed before may have had the same address.
    std::lock_guard lock(accepted().mutex);
    accepted().clients.erase(m);
  }
  mosquitto_connect_with_flags_callback_set(m, [](mosquitto* c, void*, int rc, int) {
    if (rc != 0) return;
    {
      std::lock_guard lock(accepted().mutex);
      accepted().clients.insert(c);
    }
    accepted().cv.notify_all();
  });
  mosquitto_connect(m, "127.0.0.1", port, 60);
  mosquitto_loop_start(m);
  std::unique_lock lock(accepted().mutex);
  const bool ok = accepted().cv.wait_for(lock, 10s, [&] { return accepted().clients.count(m) > 0; });
  if (!ok) std::fprintf(stderr, "the broker did not accept a benchmark client within 10 s\n");
  return ok;
}

// The bare subscriber on the controller's command topic.
void start_bare_subscriber(bare_subscriber& sub, int port, const char* cafile) {
  sub.client = bench_client(&sub, cafile);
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
  connect_and_run(sub.client, port);
}

using publisher = std::function<void(const std::string&)>;

// Waits until the controller acts on commands (connected and subscribed).
bool wait_acting(const publisher& publish, trace_follower& follower) {
  for (int i = 0; i < 300; ++i) {
    long long t = now_ns();
    publish(drive(150));
    if (follower.wait_write(88, t, 100ms) > 0) return true;
  }
  return false;
}

struct latency_samples {
  std::vector<double> ctrl_ms, sub_ms;
};

// 400 commands one at a time: publish to the pwmWrite in the trace, and to
// the bare subscriber's receipt. The broker hands a message to its
// subscribers one after the other, in the order they subscribed, and the one
// served second sees its copy some tens of microseconds later. The bare
// subscriber is first for half the samples and last for the other half.
latency_samples measure_latency(const publisher& publish, trace_follower& follower, bare_subscriber& sub) {
  const std::string topic = "app2dev/" + c_id;
  latency_samples out;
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
      out.ctrl_ms.push_back((acted - t) / 1e6);
      out.sub_ms.push_back((received - t) / 1e6);
    }
    std::this_thread::sleep_for(5ms);
  }
  return out;
}

// The TLS rows, on a broker of their own with a plain and a TLS listener (its
// certificate made here with openssl, for 127.0.0.1, as the recipe of docs/security.md
// does):
//   - command latency with the controller, the bare subscriber and the
//     publisher all over TLS, against that bare subscriber, p50 and p99;
//   - the time from the controller's start to its first heartbeat over TLS,
//     against the same over plain TCP (median of three starts each; about
//     three seconds either way, the heartbeat's thirty 100 ms ticks);
//   - the peak resident memory of the controller over TLS.
// env: the controller's environment as main set it up (stand-ins first on
// PATH, pauses scaled). Prints its rows in the format of the main table.
void tls_rows(const std::string& car, std::vector<std::string> env, const std::string& tmp,
              const std::string& passwd) {
  const std::string dir = tmp + "/tls";
  fs::create_directories(dir);
  const std::string ca = dir + "/ca.crt", crt = dir + "/broker.crt", key = dir + "/broker.key";
  const std::vector<std::string> ec = {"openssl", "req", "-x509", "-new", "-newkey", "ec", "-pkeyopt",
                                       "ec_paramgen_curve:prime256v1", "-noenc", "-days", "2"};
  auto openssl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), ec.begin(), ec.end());
    int status = -1;
    const pid_t pid = spawn(args, env, dir + "/openssl.out");
    if (pid > 0) waitpid(pid, &status, 0);
    return pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  if (!openssl({"-keyout", dir + "/ca.key", "-out", ca, "-subj", "/CN=bench authority"}) ||
      !openssl({"-keyout", key, "-out", crt, "-subj", "/CN=127.0.0.1", "-addext", "basicConstraints=critical,CA:FALSE",
                "-addext", "subjectAltName=IP:127.0.0.1", "-CA", ca, "-CAkey", dir + "/ca.key"})) {
    std::fprintf(stderr, "openssl failed; see %s/openssl.out\n", dir.c_str());
    return;
  }
  const int plain_port = free_port();
  int tls_port = free_port();
  while (tls_port == plain_port) tls_port = free_port();
  std::ofstream(dir + "/mosquitto.conf") << "per_listener_settings false\nallow_anonymous false\npassword_file " << passwd
                                         << "\nset_tcp_nodelay true\n" << (geteuid() == 0 ? "user root\n" : "")
                                         << "listener " << plain_port << " 127.0.0.1\nlistener " << tls_port
                                         << " 127.0.0.1\ncafile " << ca << "\ncertfile " << crt << "\nkeyfile " << key
                                         << "\ntls_version tlsv1.2\n";
  const pid_t broker = spawn({"mosquitto", "-c", dir + "/mosquitto.conf"}, env, dir + "/broker.out");
  std::this_thread::sleep_for(300ms);

  auto controller_env = [&](const std::string& name, bool over_tls) {
    std::vector<std::string> e = env;
    const std::string home = dir + "/home-" + name;
    fs::create_directories(home);
    std::ofstream(home + "/Deviceld.txt") << c_id;
    set_env(e, "CAR_HOME", home);
    set_env(e, "CAR_GPIO_TRACE", dir + "/trace-" + name + ".log");
    set_env(e, "CAR_BROKER_PORT", std::to_string(over_tls ? tls_port : plain_port));
    set_env(e, "CAR_BROKER_CAFILE", over_tls ? ca : "");
    return e;
  };

  // Start to first heartbeat, seen by a plain subscriber in both cases.
  struct heartbeat_watch {
    std::atomic<long long> first_ns{-1};
  } watch;
  mosquitto* hb = bench_client(&watch, nullptr);
  mosquitto_connect_callback_set(hb, [](mosquitto* m, void*, int rc) {
    if (rc == 0) mosquitto_subscribe(m, nullptr, ("dev2app/" + c_id).c_str(), 0);
  });
  mosquitto_message_callback_set(hb, [](mosquitto*, void* u, const mosquitto_message*) {
    long long unset = -1;
    static_cast<heartbeat_watch*>(u)->first_ns.compare_exchange_strong(unset, now_ns());
  });
  connect_and_run(hb, plain_port);
  std::this_thread::sleep_for(300ms);
  auto first_heartbeat_ms = [&](bool over_tls, int run) {
    const std::string name = std::string(over_tls ? "tls-" : "plain-") + std::to_string(run);
    const std::vector<std::string> e = controller_env(name, over_tls);
    watch.first_ns = -1;
    const long long t0 = now_ns();
    const pid_t pid = spawn({car}, e, dir + "/controller-" + name + ".out");
    for (int i = 0; i < 30000 && watch.first_ns < 0; ++i) std::this_thread::sleep_for(1ms);
    const long long first = watch.first_ns;
    int status = 0;
    kill(-pid, SIGKILL);
    waitpid(pid, &status, 0);
    return first > 0 ? (first - t0) / 1e6 : -1.0;
  };
  std::vector<double> start_tls, start_plain;
  for (int run = 0; run < 3; ++run) {
    start_plain.push_back(first_heartbeat_ms(false, run));
    start_tls.push_back(first_heartbeat_ms(true, run));
  }
  mosquitto_loop_stop(hb, true);
  mosquitto_destroy(hb);

  // Command latency over TLS.
  std::fprintf(stderr, "TLS: start-up measured; latency over TLS\n");
  const pid_t controller = spawn({car}, controller_env("latency", true), dir + "/controller-latency.out");
  trace_follower follower(dir + "/trace-latency.log");
  bare_subscriber sub;
  start_bare_subscriber(sub, tls_port, ca.c_str());
  mosquitto* pub = bench_client(nullptr, ca.c_str());
  connect_and_run(pub, tls_port);
  const std::string topic = "app2dev/" + c_id;
  auto publish = [&](const std::string& payload) {
    mosquitto_publish(pub, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 0, false);
  };
  latency_samples lat;
  if (wait_acting(publish, follower) && sub.subscribed) {
    lat = measure_latency(publish, follower, sub);
  } else {
    std::fprintf(stderr, "TLS: controller never acted on a command; see %s\n", dir.c_str());
  }
  const long rss = peak_rss_kib(controller);
  int status = 0;
  kill(-controller, SIGKILL);
  waitpid(controller, &status, 0);
  mosquitto_loop_stop(pub, true);
  mosquitto_loop_stop(sub.client, true);
  mosquitto_destroy(pub);
  mosquitto_destroy(sub.client);
  kill(broker, SIGTERM);
  waitpid(broker, &status, 0);

  const double p50c = percentile(lat.ctrl_ms, 0.5), p50s = percentile(lat.sub_ms, 0.5);
  const double p99c = percentile(lat.ctrl_ms, 0.99), p99s = percentile(lat.sub_ms, 0.99);
  const double up_tls = percentile(start_tls, 0.5), up_plain = percentile(start_plain, 0.5);
  std::printf("\n%-34s %12s %12s %10s %10s\n", "over TLS", "controller", "reference", "ratio", "target");
  std::printf("%-34s %10.3fms %10.3fms %10.2f %10s\n", "command latency p50 (bare sub)", p50c, p50s, p50c / p50s,
              "<= 1.2");
  std::printf("%-34s %10.3fms %10.3fms %10.2f %10s\n", "command latency p99 (bare sub)", p99c, p99s, p99c / p99s,
              "<= 1.5");
  std::printf("%-34s %10.1fms %10.1fms %10.2f\n", "start to first heartbeat (plain)", up_tls, up_plain,
              up_tls / up_plain);
  std::printf("%-34s %9.1fMiB %12s %10s %10s\n", "peak resident memory, tank 0203", rss / 1024.0, "", "", "< 16 MiB");
  std::printf("(%zu latency samples over TLS; start-up: median of %zu starts each)\n", lat.ctrl_ms.size(),
              start_tls.size());
}

std::string pin_command(int pin, int val) {
  return R"({"head":{"message_type":4},"body":{"pwm_ctrl":{},"pin_setctrl":{"pin":)" + std::to_string(pin) +
         R"(,"val":)" + std::to_string(val) + "}}}";
}

// ---- The idle rows: vehicles as they stand on the ground ----
//
// Fresh controllers started as on a vehicle: real pauses (no
// CAR_PAUSE_SCALE) and no GPIO trace, whose one line per call would cost
// more than the work it records. The car and the tank stand side by side
// (CPU time is counted per process, so the two do not disturb each other's
// figures), then the tank turns its turret.

void unset_env(std::vector<std::string>& env, const std::string& key) {
  std::erase_if(env, [&](const std::string& e) { return e.compare(0, key.size() + 1, key + "=") == 0; });
}

// CPU time of a process and of each of its threads at one moment.
struct cpu_sample {
  std::chrono::steady_clock::time_point at;
  long long ticks;
  std::map<std::string, long long> threads;
};

cpu_sample sample_cpu(pid_t pid) { return {std::chrono::steady_clock::now(), cpu_ticks(pid), thread_ticks(pid)}; }

// Percent of one core between two samples, in all and per thread name (a
// thread started in between counts from zero).
struct cpu_share {
  double total = 0;
  std::map<std::string, double> threads;
};

cpu_share share_between(const cpu_sample& a, const cpu_sample& b) {
  const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double wall_s = std::chrono::duration<double>(b.at - a.at).count();
  cpu_share out{100.0 * static_cast<double>(b.ticks - a.ticks) / hz / wall_s, {}};
  for (const auto& [name, ticks] : b.threads) {
    const auto before = a.threads.find(name);
    const long long from = before == a.threads.end() ? 0 : before->second;
    out.threads[name] = 100.0 * static_cast<double>(ticks - from) / hz / wall_s;
  }
  return out;
}

long long file_bytes(const std::string& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? 0 : static_cast<long long>(size);
}

bool log_has(const std::string& path, const std::string& text) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

struct vehicle {
  pid_t pid = -1;
  std::string log;
};

vehicle start_vehicle(const std::string& car, std::vector<std::string> env, const std::string& tmp,
                      const std::string& name, const std::string& id) {
  const std::string home = tmp + "/" + name;
  fs::create_directories(home);
  std::ofstream(home + "/Deviceld.txt") << id;
  std::ofstream(home + "/version.conf") << "bench\n";
  set_env(env, "CAR_HOME", home);
  unset_env(env, "CAR_GPIO_TRACE");
  unset_env(env, "CAR_PAUSE_SCALE");
  return {spawn({car}, env, tmp + "/" + name + ".out"), home + "/log/log.log"};
}

struct idle_rows {
  bool ok = false;
  cpu_share car_standing, tank_standing, tank_turning;
  double tank_log_kib_20s = 0;  // the tank's log growth while standing, per 20 s
  long car_rss_kib = 0;
};

// turret_on sends the tank the pin command that turns its turret motor on;
// it is repeated every 200 ms, as the app does while the button is held
// (the watchdog would stop the motor half a second after the last message).
idle_rows measure_idle_rows(const std::string& car, const std::vector<std::string>& env, const std::string& tmp,
                            const std::function<void()>& turret_on) {
  idle_rows out;
  // 180.72 degrees: the turret stands at the left end of its travel.
  const std::string sensors = tmp + "/tank_sensors";
  std::ofstream(sensors) << "ain2=2.51\n";
  std::vector<std::string> tank_env = env;
  set_env(tank_env, "CAR_SIM_SENSORS", sensors);
  vehicle tank = start_vehicle(car, tank_env, tmp, "tank_standing", c_id);
  vehicle car0101 = start_vehicle(car, env, tmp, "car_standing", "12010100000001");
  auto end_both = [&] {
    for (pid_t pid : {tank.pid, car0101.pid}) {
      kill(-pid, SIGKILL);
      int st = 0;
      waitpid(pid, &st, 0);
    }
  };

  // Standing means: the threads have run for 27 s, past the 25 s in which
  // the tick count climbs to 5000, and the tank has had its first pin
  // command (the voltage alarm's, at its first heartbeat), which starts the
  // angle-limit task. Start-up itself takes the 10 s model pause.
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  auto wait_log = [&](const vehicle& v, const std::string& text) {
    while (!log_has(v.log, text)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  };
  if (!wait_log(tank, "thread_mqtt_beat start") || !wait_log(car0101, "thread_mqtt_beat start")) {
    end_both();
    return out;
  }
  const auto threads_started = std::chrono::steady_clock::now();
  if (!wait_log(tank, "device_gpio_control_threadpoll_init start")) {
    end_both();
    return out;
  }
  std::this_thread::sleep_until(threads_started + 27s);

  const cpu_sample tank0 = sample_cpu(tank.pid), car0 = sample_cpu(car0101.pid);
  const long long log0 = file_bytes(tank.log);
  std::this_thread::sleep_for(30s);
  const cpu_sample tank1 = sample_cpu(tank.pid), car1 = sample_cpu(car0101.pid);
  out.tank_log_kib_20s = static_cast<double>(file_bytes(tank.log) - log0) / 1024.0 * 20.0 /
                         std::chrono::duration<double>(tank1.at - tank0.at).count();
  out.car_standing = share_between(car0, car1);
  out.tank_standing = share_between(tank0, tank1);
  out.car_rss_kib = peak_rss_kib(car0101.pid);

  // Turning: pin 7, away from the left end, so the motor keeps running and
  // the limit task keeps reading the converter. One second to settle first.
  cpu_sample turn0{};
  bool turning = false;
  const auto turn_start = std::chrono::steady_clock::now();
  for (auto t = turn_start; t < turn_start + 31s; t += 200ms) {
    if (!turning && t >= turn_start + 1s) {
      turn0 = sample_cpu(tank.pid);
      turning = true;
    }
    turret_on();
    std::this_thread::sleep_until(t + 200ms);
  }
  out.tank_turning = share_between(turn0, sample_cpu(tank.pid));
  end_both();
  out.ok = true;
  return out;
}

void print_idle_rows(const idle_rows& idle) {
  auto print = [](const char* title, const cpu_share& use, const char* target) {
    std::printf("%-34s %11.2f%% %12s %10s %10s\n", title, use.total, "", "", target);
    for (const auto& [name, share] : use.threads) {
      if (share >= 0.05) std::printf("  %-32s %11.2f%%\n", ("of which thread " + name).c_str(), share);
    }
  };
  print("idle CPU 30 s, car 0101 standing", idle.car_standing, "<= 0.5%");
  print("idle CPU 30 s, tank 0203 standing", idle.tank_standing, "<= 2.5%");
  std::printf("%-34s %9.1fKiB %12s %10s %10s\n", "log 20 s, tank 0203 at travel end", idle.tank_log_kib_20s, "", "",
              "<= 10 KiB");
  print("CPU 30 s, tank 0203 turret turning", idle.tank_turning, "");
}

// The cost of one log record through the facade and the backend, in this
// process (the same code the controller runs), with a log of its own under
// tmp. A drive command writes about seven such records on the connection
// thread, so their cost stands against the broker hop it follows.
void log_record_row(const std::string& tmp, double broker_hop_ms) {
  const std::string home = tmp + "/log_home";
  fs::create_directories(home);
  setenv("CAR_HOME", home.c_str(), 1);
  car_settings_reload();
  // Set-up reports on standard output, which holds the table.
  std::fflush(stdout);
  const int saved = dup(1);
  const int devnull = open("/dev/null", O_WRONLY);
  dup2(devnull, 1);
  const int rc = mylog_init();
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  close(devnull);
  if (rc != 0) {
    std::printf("%-34s %12s\n", "log record", "(set-up failed)");
    return;
  }
  auto per_record_us = [](int threads, int records) {
    std::vector<std::thread> pool;
    const long long t0 = now_ns();
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([records, threads] {
        for (int i = 0; i < records / threads; ++i) my_zlog_debug("valTemp:%d", i & 0xff);
      });
    }
    for (auto& th : pool) th.join();
    return (now_ns() - t0) / 1e3 / records;
  };
  per_record_us(1, 10000);  // warm: file, caches
  const double one = per_record_us(1, 200000);
  const double four = per_record_us(4, 200000);
  my_log_close();
  const double hop_us = broker_hop_ms * 1e3;
  std::printf("%-34s %10.2fus %10.3fms %10.4f %10s\n", "log record, one thread", one, broker_hop_ms, one / hop_us,
              "<= 0.02");
  std::printf("%-34s %10.2fus %10.3fms %10.4f %10s\n", "log record, four threads at once", four, broker_hop_ms,
              four / hop_us, "<= 0.02");
}

// 5. Command latency while the controller runs a Wi-Fi scan whose nmcli list
// takes 8 s, as an operator sees it who asks for the networks in reach and
// drives on: one command at a time for 6 s of the scan, against the bare
// subscriber in the same run (first for half the samples, last for the other
// half, as in the first measurement). Returns the table's two rows.
std::string latency_behind_slow_scan(const std::string& standin_dir, const std::string& topic,
                                     const std::function<void(const std::string&)>& publish,
                                     trace_follower& follower, bare_subscriber& sub) {
  std::ofstream(standin_dir + "/nmcli.sh")
      << "if [ \"$*\" = \"-t -f SSID,SIGNAL dev wifi list\" ]; then sleep 8; echo home:80; fi\nexit 0\n";
  publish(R"({"head":{"message_type":2003},"body":{}})");
  const auto scan_start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(200ms);  // the scan has begun
  std::vector<double> ctrl_ms, sub_ms;
  bool resubscribed = false;
  for (int i = 0; std::chrono::steady_clock::now() - scan_start < 6s; ++i) {
    if (!resubscribed && std::chrono::steady_clock::now() - scan_start > 3s) {
      resubscribed = true;
      sub.subscribed = false;
      mosquitto_unsubscribe(sub.client, nullptr, topic.c_str());
      mosquitto_subscribe(sub.client, nullptr, topic.c_str(), 0);
      for (int k = 0; k < 1000 && !sub.subscribed; ++k) std::this_thread::sleep_for(1ms);
    }
    const int val = (i % 2 == 0) ? 100 : 150;
    const int expect = (i % 2 == 0) ? 83 : 88;
    size_t before;
    {
      std::lock_guard lock(sub.mutex);
      before = sub.receive_ns.size();
    }
    const long long t = now_ns();
    publish(drive(val));
    const long long acted = follower.wait_write(expect, t, 1000ms);
    long long received = -1;
    for (int k = 0; k < 1000 && received < 0; ++k) {
      {
        std::lock_guard lock(sub.mutex);
        if (sub.receive_ns.size() > before) received = sub.receive_ns[before];
      }
      if (received < 0) std::this_thread::sleep_for(100us);
    }
    if (acted > 0 && received > 0) {
      ctrl_ms.push_back((acted - t) / 1e6);
      sub_ms.push_back((received - t) / 1e6);
    }
    std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_until(scan_start + 8500ms);  // the scan is over before the next measurement
  std::remove((standin_dir + "/nmcli.sh").c_str());
  char rows[512];
  const double p50c = percentile(ctrl_ms, 0.5), p50s = percentile(sub_ms, 0.5);
  const double p99c = percentile(ctrl_ms, 0.99), p99s = percentile(sub_ms, 0.99);
  std::snprintf(rows, sizeof rows,
                "%-34s %10.3fms %10.3fms %10.2f %10s\n%-34s %10.3fms %10.3fms %10.2f %10s\n",
                "  during an 8 s Wi-Fi scan, p50", p50c, p50s, p50c / p50s, "<= 1.2", "  during an 8 s Wi-Fi scan, p99",
                p99c, p99s, p99c / p99s, "<= 1.5");
  return rows;
}

// Peak memory under outside input of absurd size: a 50 MB message on the
// command topic, and a 100 MB settings answer at start-up (with the size of
// the log it leaves). Each runs a controller of its own (tank 0203) in its own
// home under tmp, with the environment of the main run; prints its rows.
// ---- The black box rows ----

// The ring's write position (bytes recorded since it was made), from its
// header; -1 without a ring.
long long ring_reserved(const std::string& home) {
  std::ifstream in(home + "/blackbox/ring.bin", std::ios::binary);
  char head[40] = {};
  if (!in.read(head, sizeof head)) return -1;
  long long v = 0;
  std::memcpy(&v, head + 32, sizeof v);
  return v;
}

// Two controllers side by side on the same command topic, one with the
// black box and one without (CAR_BLACKBOX_BYTES=0), both timed on every
// command: the pair sees the same broker, machine and moment, so the ratio
// is not the run-to-run scatter of comparing two runs. The broker serves
// the two in their order of subscription, so each is started first for
// half of the samples. Then, on the recording one: bytes recorded per
// minute while it drives (10 Hz, a new val every second, as an operator
// drives) and while it stands.
void blackbox_rows(const std::string& car, const std::vector<std::string>& env, const std::string& tmp,
                   const publisher& publish) {
  std::vector<double> on_ms, off_ms;
  double drive_bytes_min = -1, stand_bytes_min = -1;
  long on_rss_kib = -1;
  for (int round = 0; round < 2; ++round) {
    struct side {
      std::string name, home, trace;
      pid_t pid = -1;
      std::unique_ptr<trace_follower> follower;
    };
    side sides[2];
    sides[0].name = "bb_on";
    sides[1].name = "bb_off";
    for (int k = 0; k < 2; ++k) {
      side& sd = sides[round == 0 ? k : 1 - k];
      sd.home = tmp + "/" + sd.name + std::to_string(round);
      sd.trace = sd.home + ".trace";
      fs::create_directories(sd.home);
      std::ofstream(sd.home + "/Deviceld.txt") << c_id;
      std::vector<std::string> e = env;
      set_env(e, "CAR_HOME", sd.home);
      set_env(e, "CAR_GPIO_TRACE", sd.trace);
      if (sd.name == "bb_off") set_env(e, "CAR_BLACKBOX_BYTES", "0");
      sd.pid = spawn({car}, e, sd.home + ".out");
      sd.follower = std::make_unique<trace_follower>(sd.trace);
      // Subscribed (acting) before the other starts: the order is known.
      if (!wait_acting(publish, *sd.follower)) {
        std::fprintf(stderr, "black box rows: %s never acted\n", sd.name.c_str());
        return;
      }
    }
    for (int i = 0; i < 200; ++i) {
      const int val = (i % 2 == 0) ? 100 : 150;
      const int expect = (i % 2 == 0) ? 83 : 88;
      std::this_thread::sleep_for(20ms);
      const long long t = now_ns();
      publish(drive(val));
      for (side& sd : sides) {
        const long long w = sd.follower->wait_write(expect, t, 1s);
        if (w > 0) (sd.name == "bb_on" ? on_ms : off_ms).push_back((w - t) / 1e6);
      }
    }
    if (round == 1) {
      const std::string& home = sides[0].home;
      std::this_thread::sleep_for(1s);
      const long long d0 = ring_reserved(home);
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < 300; ++i) {
        publish(drive(100 + (i / 10) % 10 * 10));
        std::this_thread::sleep_until(start + (i + 1) * 100ms);
      }
      const long long d1 = ring_reserved(home);
      std::this_thread::sleep_for(2s);
      const long long s0 = ring_reserved(home);
      std::this_thread::sleep_for(30s);
      const long long s1 = ring_reserved(home);
      drive_bytes_min = (d1 - d0) * 2.0;
      stand_bytes_min = (s1 - s0) * 2.0;
      on_rss_kib = peak_rss_kib(sides[0].pid);
    }
    for (side& sd : sides) {
      kill(-sd.pid, SIGKILL);
      int st = 0;
      waitpid(sd.pid, &st, 0);
    }
  }
  const double p50_on = percentile(on_ms, 0.5), p50_off = percentile(off_ms, 0.5);
  const double p99_on = percentile(on_ms, 0.99), p99_off = percentile(off_ms, 0.99);
  const double ring_mib = 8.0;
  std::printf("\n%-34s %12s %12s %10s %10s\n", "black box (tank 0203, paired)", "on", "off", "ratio", "target");
  std::printf("%-34s %10.3fms %10.3fms %10.2f %10s\n", "command latency p50", p50_on, p50_off, p50_on / p50_off, "<= 1.05");
  std::printf("%-34s %10.3fms %10.3fms %10.2f %10s\n", "command latency p99", p99_on, p99_off, p99_on / p99_off, "");
  std::printf("%-34s %8.1fKiB/min\n", "recorded while driving (10 Hz)", drive_bytes_min / 1024.0);
  std::printf("%-34s %8.1fKiB/min\n", "recorded while standing", stand_bytes_min / 1024.0);
  std::printf("%-34s %9.0fmin\n", "kept in 8 MiB, driving", ring_mib * 1024 * 1024 / drive_bytes_min);
  std::printf("%-34s %9.0fmin\n", "kept in 8 MiB, standing", ring_mib * 1024 * 1024 / stand_bytes_min);
  std::printf("%-34s %9.1fMiB %12s %10s %10s\n", "peak resident memory, recording", on_rss_kib / 1024.0, "", "",
              "< 16 MiB");
  std::printf("(%zu and %zu paired samples)\n", on_ms.size(), off_ms.size());
}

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
    connect_and_run(client, port);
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
  start_bare_subscriber(sub, port, nullptr);
  mosquitto* pub = bench_client(nullptr, nullptr);
  connect_and_run(pub, port);
  const std::string topic = "app2dev/" + c_id;
  auto publish = [&](const std::string& payload) {
    mosquitto_publish(pub, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 0, false);
  };

  std::fprintf(stderr, "broker on port %d, controller pid %d, work dir %s\n", port, controller, tmp.c_str());
  if (!wait_acting(publish, follower) || !sub.subscribed) {
    std::fprintf(stderr, "controller never acted on a command; see %s\n", tmp.c_str());
    kill(-controller, SIGKILL);
    kill(broker, SIGTERM);
    return 1;
  }

  // CAR_BENCH_ONLY=blackbox: the black box rows alone (about 80 s); =idle:
  // the idle rows alone (about 100 s), with CAR_BLACKBOX_BYTES as set.
  if (const char* only = std::getenv("CAR_BENCH_ONLY");
      only != nullptr && (std::string(only) == "blackbox" || std::string(only) == "idle")) {
    kill(-controller, SIGKILL);
    waitpid(controller, &st, 0);
    if (std::string(only) == "blackbox") {
      blackbox_rows(car, env, tmp, publish);
    } else {
      const idle_rows idle = measure_idle_rows(car, env, tmp, [&] { publish(pin_command(7, 1)); });
      if (idle.ok) print_idle_rows(idle);
    }
    kill(broker, SIGTERM);
    waitpid(broker, &st, 0);
    if (std::getenv("CAR_BENCH_VERBOSE") == nullptr) fs::remove_all(tmp);
    return 0;
  }
  std::fprintf(stderr, "controller acts on commands; measuring latency\n");
  // 1. Latency, one command at a time.
  const latency_samples lat = measure_latency(publish, follower, sub);
  const std::vector<double>& ctrl_ms = lat.ctrl_ms;
  const std::vector<double>& sub_ms = lat.sub_ms;

  std::fprintf(stderr, "%zu latency samples; latency during a slow Wi-Fi scan\n", ctrl_ms.size());
  const std::string slow_scan_rows = latency_behind_slow_scan(tmp + "/standin", topic, publish, follower, sub);
  std::fprintf(stderr, "burst\n");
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

  const long rss = peak_rss_kib(controller);
  kill(-controller, SIGKILL);
  waitpid(controller, &st, 0);

  std::fprintf(stderr, "burst done; the vehicles standing, as on the ground (about 100 s)\n");
  // 3. The idle rows, on fresh controllers started as on a vehicle.
  const idle_rows idle = measure_idle_rows(car, env, tmp, [&] { publish(pin_command(7, 1)); });
  if (!idle.ok) {
    std::fprintf(stderr, "the standing vehicles never came up; see %s\n", tmp.c_str());
    kill(broker, SIGTERM);
    return 1;
  }

  const double p50c = percentile(ctrl_ms, 0.5), p50s = percentile(sub_ms, 0.5);
  const double p99c = percentile(ctrl_ms, 0.99), p99s = percentile(sub_ms, 0.99);
  std::printf("\n%-34s %12s %12s %10s %10s\n", "measure", "controller", "bare sub", "ratio", "target");
  std::printf("%-34s %10.3fms %10.3fms %10.2f %10s\n", "command latency p50", p50c, p50s, p50c / p50s, "<= 1.2");
  std::printf("%-34s %10.3fms %10.3fms %10.2f %10s\n", "command latency p99", p99c, p99s, p99c / p99s, "<= 1.5");
  std::printf("%s", slow_scan_rows.c_str());
  std::printf("%-34s %10.1fms %10.1fms %10.2f %10s\n", "burst of 20,000 commands", burst_ctrl_ms, burst_sub_ms,
              burst_ctrl_ms / burst_sub_ms, "<= 1.2");
  print_idle_rows(idle);
  std::printf("%-34s %9.1fMiB %12s %10s %10s\n", "peak resident memory, tank 0203", rss / 1024.0, "", "", "< 16 MiB");
  std::printf("%-34s %9.1fMiB %12s %10s %10s\n", "peak resident memory, car 0101", idle.car_rss_kib / 1024.0, "", "",
              "< 16 MiB");
  log_record_row(tmp, p50s);
  print_outside_input_rows(env, port, tmp, car);
  std::fprintf(stderr, "black box rows (about 80 s)\n");
  blackbox_rows(car, env, tmp, publish);
  std::printf("(%zu latency samples; bare subscriber received %d of %d burst commands)\n", ctrl_ms.size(),
              sub_received, burst);

  tls_rows(car, env, tmp, passwd);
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
