// A bad network between a vehicle and its broker, made for real: a network
// namespace of its own for the vehicle, joined to this side by a veth pair,
// with an nftables table in it that drops what crosses the pair (all of it
// for an outage, a share of it for a lossy link, one port's packets for an
// endpoint that never answers). The broker listens on the pair's own address
// on this side; nothing beyond the two ends can reach it. A second namespace
// and pair the same way for the operator (its phone's link), and counters of
// the IP bytes and packets that cross the vehicle's pair.
//
// Beside it the operator's stick (drive commands at 10 Hz as the app sends
// them, each naming its send), the reading of a car 0101's throttle writes
// from the GPIO trace, whose counts name the vals that can have caused them,
// and the reading of the vehicle's black box, which tells of every command
// when it arrived and what was made of it. Used by the link tests and the
// link benchmark.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <cjson/cJSON.h>

#include "blackbox/blackbox_read.h"
#include "common/c_handles.h"
#include "common/cjson_handles.h"
#include "common/fresh_stamp.h"
#include "common/message_types.h"
#include "common/process_run.h"
#include "tests/support/broker.h"
#include "tests/support/controller.h"
#include "tests/support/log_time.h"
#include "tests/support/messages.h"
#include "tests/support/relay.h"

namespace cartest {

using namespace std::chrono_literals;

// The car the link tests drive.
inline const std::string c_lab_id = "12010100000001";

inline std::string find_tool(const char* name) {
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    const std::string path = std::string(dir) + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

// The namespace, its veth pair and its nftables table; all of it goes with
// the namespace when the lab ends.
class link_lab {
 public:
  link_lab() {
    // Test processes run side by side: each takes a subnet no other one
    // holds, by a lock it keeps for the lab's life.
    int n = 0;
    for (int k = 0; k < 250 && n == 0; ++k) {
      const int candidate = static_cast<int>((::getpid() + k) % 250) + 1;
      fd_handle lock(::open(("/tmp/carlab-" + std::to_string(candidate) + ".lock").c_str(),
                            O_RDWR | O_CREAT | O_CLOEXEC, 0600));
      if (lock && ::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
        n = candidate;
        lock_ = std::move(lock);
      }
    }
    name_ = "carlab" + std::to_string(::getpid()) + "_" + std::to_string(n);
    op_name_ = "carop" + std::to_string(::getpid()) + "_" + std::to_string(n);
    const std::string tag = std::to_string(::getpid() % 100000) + std::to_string(n % 10);
    outer_ = "cvo" + tag;
    inner_ = "cvi" + tag;
    op_outer_ = "coo" + tag;
    op_inner_ = "coi" + tag;
    const std::string net = "10.213." + std::to_string(n) + ".";
    host_ = net + "1";
    vehicle_ = net + "2";
    op_host_ = net + "5";
    operator_ = net + "6";
    ip_ = find_tool("ip");
    nft_ = find_tool("nft");
    if (::geteuid() != 0 || ip_.empty() || nft_.empty() || n == 0) {
      why_ = "needs root, ip and nft";
      return;
    }
    std::vector<std::vector<std::string>> steps = pair_steps(name_, outer_, inner_, host_, vehicle_);
    for (const std::string& rule : {
             // Counted apart from the rules that come and go: IP bytes (no
             // link header), as a metered link bills them.
             std::string("add table inet carcount"),
             std::string("add chain inet carcount cin { type filter hook input priority -10; }"),
             std::string("add chain inet carcount cout { type filter hook output priority -10; }"),
             "add rule inet carcount cin iifname " + inner_ + " counter",
             "add rule inet carcount cout oifname " + inner_ + " counter",
         })
      steps.push_back({ip_, "netns", "exec", name_, nft_, rule});
    for (auto& step : pair_steps(op_name_, op_outer_, op_inner_, op_host_, operator_)) steps.push_back(std::move(step));
    for (const auto& step : steps) {
      if (!run(step)) {
        why_ = "cannot make the namespace (" + step.back() + " failed)";
        return;
      }
    }
    ready_ = true;
  }
  ~link_lab() {
    if (!ip_.empty()) {
      for (const auto& ns : {name_, op_name_}) run({ip_, "netns", "del", ns});
      for (const auto& link : {outer_, op_outer_}) run({ip_, "link", "del", link});
    }
  }
  link_lab(const link_lab&) = delete;
  link_lab& operator=(const link_lab&) = delete;

  bool ready() const { return ready_; }
  const std::string& why() const { return why_; }
  const std::string& host() const { return host_; }  // the broker's address on the pair
  std::vector<std::string> wrapper() const { return {ip_, "netns", "exec", name_}; }
  // The operator's pair: this side's address, the operator's own, and its
  // namespace.
  const std::string& operator_host() const { return op_host_; }
  const std::string& operator_addr() const { return operator_; }
  std::vector<std::string> operator_wrapper() const { return {ip_, "netns", "exec", op_name_}; }

  // Runs f on a thread of its own inside the operator's namespace: the
  // sockets it makes, and the threads it starts, live there (a thread's
  // network namespace is its own, and its children's). False when the
  // namespace cannot be entered; what f throws is thrown here.
  bool in_operator_namespace(const std::function<void()>& f) const { return in_namespace(op_name_, f); }
  bool in_vehicle_namespace(const std::function<void()>& f) const { return in_namespace(name_, f); }
  static bool in_namespace(const std::string& name, const std::function<void()>& f) {
    bool entered = false;
    std::exception_ptr failed;
    std::thread t([&] {
      fd_handle ns(::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC));
      if (!ns || ::setns(ns.get(), CLONE_NEWNET) != 0) return;
      entered = true;
      try {
        f();
      } catch (...) {
        failed = std::current_exception();
      }
    });
    t.join();
    if (failed) std::rethrow_exception(failed);
    return entered;
  }

  // The operator's link: everything across its pair dropped, or none.
  void cut_operator(bool cut) {
    if (cut)
      set_rules(op_name_, op_inner_, "drop");
    else
      clear(op_name_);
  }

  // IP bytes and packets across the vehicle's pair since the lab began
  // (both ways, dropped ones too).
  struct wire_count {
    long long bytes = 0, packets = 0;
  };
  wire_count wire() const {
    const child_result r = process_run({ip_, "netns", "exec", name_, nft_, "list table inet carcount"},
                                       child_output::capture);
    wire_count out;
    const std::string& text = r.output;
    for (size_t at = text.find("packets "); at != std::string::npos; at = text.find("packets ", at + 1)) {
      long long p = 0, b = 0;
      if (std::sscanf(text.c_str() + at, "packets %lld bytes %lld", &p, &b) == 2) {
        out.packets += p;
        out.bytes += b;
      }
    }
    return out;
  }

  // Drops every packet in both directions (an outage), a share of them, or
  // none; rules for one port only leave the rest of the link alone.
  void drop_all() { set_rules(name_, inner_, "drop"); }
  void drop_share(int percent) {
    set_rules(name_, inner_, "numgen random mod 100 < " + std::to_string(percent) + " drop");
  }
  void drop_port(int port) { nft(name_, "add rule inet carlab vout tcp dport " + std::to_string(port) + " drop"); }
  void clear() { clear(name_); }

 private:
  static bool run(const std::vector<std::string>& argv) {
    return process_run(argv, child_output::discard).exited_ok();
  }
  // A namespace joined to this side by a veth pair (outer here, inner
  // there), with the table whose chains drop what a fault drops.
  std::vector<std::vector<std::string>> pair_steps(const std::string& ns, const std::string& outer,
                                                   const std::string& inner, const std::string& here,
                                                   const std::string& there) const {
    return {
        {ip_, "netns", "add", ns},
        {ip_, "link", "add", outer, "type", "veth", "peer", "name", inner},
        {ip_, "link", "set", inner, "netns", ns},
        {ip_, "addr", "add", here + "/30", "dev", outer},
        {ip_, "link", "set", outer, "up"},
        {ip_, "netns", "exec", ns, ip_, "addr", "add", there + "/30", "dev", inner},
        {ip_, "netns", "exec", ns, ip_, "link", "set", inner, "up"},
        {ip_, "netns", "exec", ns, ip_, "link", "set", "lo", "up"},
        {ip_, "netns", "exec", ns, nft_, "add table inet carlab"},
        {ip_, "netns", "exec", ns, nft_, "add chain inet carlab vin { type filter hook input priority 0; }"},
        {ip_, "netns", "exec", ns, nft_, "add chain inet carlab vout { type filter hook output priority 0; }"},
    };
  }
  void nft(const std::string& ns, const std::string& rule) {
    if (!run({ip_, "netns", "exec", ns, nft_, rule})) throw std::runtime_error("nft failed: " + rule);
  }
  void clear(const std::string& ns) {
    nft(ns, "flush chain inet carlab vin");
    nft(ns, "flush chain inet carlab vout");
  }
  void set_rules(const std::string& ns, const std::string& inner, const std::string& action) {
    clear(ns);
    nft(ns, "add rule inet carlab vin iifname " + inner + " " + action);
    nft(ns, "add rule inet carlab vout oifname " + inner + " " + action);
  }

  std::string name_, outer_, inner_, host_, vehicle_, ip_, nft_, why_;
  std::string op_name_, op_outer_, op_inner_, op_host_, operator_;
  fd_handle lock_;
  bool ready_ = false;
};

// Throttle counts on pin 21 of a car 0101 for forward vals: one val per count,
// so that a write names the commands it can have come from.
inline const std::vector<std::pair<int, int>> c_lab_vals = {
    {100, 68}, {150, 60}, {200, 55}, {120, 65}, {170, 58}, {60, 70}, {110, 66},
    {130, 64}, {140, 62}, {160, 59}, {180, 57}, {190, 56}, {52, 71}, {73, 69},
};

inline long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// One drive the stick sent: when (monotonic ns, taken before the publish, so
// that an age from it is never short) and the throttle count of its val.
struct send_rec {
  long long ns;
  int count;
  bool stamped = false;  // it carried the proof of freshness
};

// The operator's proof of freshness (common/fresh_stamp.h), as an app that
// gives it stamps its commands: the newest token the vehicle's probes
// carried, the operator's clock when the input was taken, and that clock's
// name. The head member, with its leading comma; empty before any token came.
class lab_stamper {
 public:
  std::string member(const std::string& newest_probe, int64_t input_ms) const {
    const std::optional<uint32_t> token = fresh_probe_token(newest_probe);
    if (!token) return "";
    cjson_ptr head(cJSON_CreateObject());
    if (!head || !fresh_claim_add(head.get(), fresh_claim{*token, input_ms, clock_})) return "";
    const cjson_text text(cJSON_PrintUnformatted(head.get()));
    const std::string object = text ? text.get() : "{}";
    return object.size() > 2 ? "," + object.substr(1, object.size() - 2) : "";
  }

 private:
  std::string clock_ = fresh_clock_name_new();
};

// Where the operator sits and what it gives: the broker as it reaches it
// (the broker's own address when host is empty), inside the lab's operator
// namespace or on this side, with or without the proof.
struct stick_place {
  std::string host;
  int port = 0;
  const link_lab* lab = nullptr;  // in its operator namespace
  bool stamped = false;
  std::string id = c_lab_id;  // the vehicle it drives
  bool cycle = false;         // each send a val of its own, in turn (c_lab_vals), instead of set's
  int qos = 0;                // of its commands
};

// The operator: sends the drive of the val the schedule gives, every 100 ms,
// each with its own send number, recording when each went; a val of 0 sends
// nothing (the stick let go). A fire asked for goes with the next tick, as a
// pin command (a tank's gun is a pin), stamped as the drives are.
class operator_stick {
 public:
  explicit operator_stick(const broker& b, stick_place place = {})
      : stamped_(place.stamped), cycle_(place.cycle), qos_(place.qos), id_(place.id) {
    auto make = [&] {
      app_ = place.host.empty() ? std::make_unique<mqtt_client>(b)
                                : std::make_unique<mqtt_client>(b, place.host, place.port);
    };
    if (place.lab == nullptr || !place.lab->in_operator_namespace(make)) make();
  }
  // Connected, and (when stamped) following the vehicle's probes.
  bool connected() {
    if (!app_->wait_connected()) return false;
    return !stamped_ || app_->subscribe("dev_probe/" + id_);
  }
  void set(int val) { val_.store(val); }
  void fire(int pin) { fire_.store(pin); }
  void start() {
    thread_ = std::thread([this] {
      auto next = std::chrono::steady_clock::now();
      while (!stop_.load()) {
        const long long at = now_ns();
        const std::string stamp = stamped_ ? stamper_.member(app_->newest("dev_probe/" + id_), fresh_operator_ms()) : "";
        if (const int pin = fire_.exchange(0); pin != 0) {
          app_->publish("app2dev/" + id_, cartest::pin_message(pin, 1, stamp), qos_);
          std::lock_guard lock(mutex_);
          fires_.push_back(at);
        }
        int val = val_.load();
        if (val != 0 && cycle_) val = c_lab_vals[static_cast<size_t>(next_send_) % c_lab_vals.size()].first;
        if (val != 0) {
          app_->publish("app2dev/" + id_, cartest::drive_message(val, 1, next_send_++, stamp), qos_);
          std::lock_guard lock(mutex_);
          sends_.push_back({at, count_of(val), !stamp.empty()});
        }
        next += 100ms;
        std::this_thread::sleep_until(next);
      }
    });
  }
  void stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  ~operator_stick() { stop(); }
  // Send times of the commands whose throttle count is count.
  std::vector<long long> sent(int count) {
    std::lock_guard lock(mutex_);
    std::vector<long long> out;
    for (const auto& s : sends_)
      if (s.count == count) out.push_back(s.ns);
    return out;
  }
  // Every send so far, by its number.
  std::vector<send_rec> sends() {
    std::lock_guard lock(mutex_);
    return sends_;
  }
  std::vector<long long> fires() {
    std::lock_guard lock(mutex_);
    return fires_;
  }
  mqtt_client& client() { return *app_; }
  static int count_of(int val) {
    for (const auto& [v, c] : c_lab_vals)
      if (v == val) return c;
    return -1;
  }

 private:
  std::unique_ptr<mqtt_client> app_;
  bool stamped_ = false;
  bool cycle_ = false;
  int qos_ = 0;
  std::string id_;
  lab_stamper stamper_;
  std::atomic<int> val_{0};
  std::atomic<int> fire_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
  int next_send_ = 0;  // the sending thread's own
  std::mutex mutex_;
  std::vector<send_rec> sends_;
  std::vector<long long> fires_;
};

struct write_rec {
  long long ns;
  int count;
};

// Every pwmWrite on pin 21 from the first drive on.
inline std::vector<write_rec> throttle_writes(const controller& car) {
  std::vector<write_rec> out;
  for (const auto& l : car.trace()) {
    long long ns = 0;
    int pin = 0, value = 0;
    if (std::sscanf(l.c_str(), "%lld pwmWrite %d %d", &ns, &pin, &value) == 3 && pin == 21) out.push_back({ns, value});
  }
  return out;
}

// The age, at its write, of the newest command that can have caused each
// moving write: a lower bound of the age of the one that did. -1 for a
// write no command explains.
inline std::vector<long long> ages_ms(const std::vector<write_rec>& writes, operator_stick& stick, long long from_ns) {
  std::vector<long long> out;
  for (const auto& w : writes) {
    if (w.ns < from_ns || w.count == 75) continue;
    long long newest = -1;
    for (long long s : stick.sent(w.count))
      if (s <= w.ns) newest = s;
    out.push_back(newest < 0 ? -1 : (w.ns - newest) / 1000000);
  }
  return out;
}

// A drive of the stick as the vehicle's black box heard it: its inbound
// record, taken as the message arrived and before any verdict on it, and the
// dispatch record that followed on the same thread.
struct heard_drive {
  int send = -1;         // the send it names; -1 for a payload naming none
  int count = 0;         // the throttle count of its val
  long long ns = 0;      // arrival (monotonic, the clock of the stick's sends)
  long long age_ns = 0;  // arrival less its send
  int verdict = -1;      // blackbox::verdict; -1 when no dispatch record followed
  std::string reason;
  int proof = 0;            // the proof its arrival record names (fresh_proof; 0: not judged)
  long long bound_ms = -1;  // the age bound that proof gave
};

inline bool acted(const heard_drive& h) { return h.verdict == static_cast<int>(blackbox::verdict::acted); }

// Every drive of the stick the car's black box heard, oldest first. The car
// must have stopped. Throws when there is no ring to read.
inline std::vector<heard_drive> heard_drives(const sandbox& box, operator_stick& stick) {
  blackbox::reading ring;
  std::string error;
  if (!blackbox::read_ring_file(box.home_path("blackbox/ring.bin"), &ring, &error))
    throw std::runtime_error("no black box to read: " + error);
  const std::vector<send_rec> sends = stick.sends();
  const std::string topic = "app2dev/" + c_lab_id;
  std::vector<heard_drive> out;
  // The drive whose verdict is still to come, and the thread it came on.
  long long open = -1;
  uint8_t open_thread = 0;
  for (const auto& e : ring.entries) {
    const auto k = static_cast<blackbox::kind>(e.kind);
    if (k == blackbox::kind::inbound && e.thread == open_thread) open = -1;
    if (k == blackbox::kind::inbound && e.t0 == topic && e.t1.find(R"("message_type":3)") != std::string::npos) {
      heard_drive h;
      h.ns = e.mono_ns;
      h.proof = e.v[1];
      h.bound_ms = e.v[2];
      const size_t at = e.t1.find(R"("send":)");
      const long n = at == std::string::npos ? -1 : std::strtol(e.t1.c_str() + at + 7, nullptr, 10);
      if (n >= 0 && static_cast<size_t>(n) < sends.size()) {
        h.send = static_cast<int>(n);
        h.count = sends[h.send].count;
        h.age_ns = h.ns - sends[h.send].ns;
      }
      open = static_cast<long long>(out.size());
      open_thread = e.thread;
      out.push_back(h);
    } else if (k == blackbox::kind::dispatch && open >= 0 && e.thread == open_thread) {
      out[open].verdict = e.v[1];
      out[open].reason = e.t0;
      open = -1;
    }
  }
  return out;
}

// Wall-clock ms of the first log record holding text, -1 if none.
inline long long log_time_ms(const controller& car, const std::string& text) {
  for (const auto& line : car.log())
    if (line.find(text) != std::string::npos) return record_wall_ms(line);
  return -1;
}

// Drives through a link that loses percent of its packets for 14 s, a new
// val every second; the ages of the moving writes meanwhile (as ages_ms),
// the drives the black box heard (the whole run's), the writes, and how many
// commands were sent in the loss. Empty when the rig did not come up.
struct loss_run {
  bool ok = false;
  size_t sent = 0;
  long long from_ns = 0;  // when the loss began
  std::vector<long long> ages_ms;
  std::vector<heard_drive> heard;
  std::vector<write_rec> writes;
};

// A broker with listeners on this side of the lab's two pairs (the
// vehicle's and the operator's), and the controller in the lab, connected to
// it, directly or through a relay of the test's (tests/support/relay.h).
struct lab_rig {
  link_lab lab;
  sandbox box;
  std::unique_ptr<broker> b;
  std::unique_ptr<relay> via;
  std::unique_ptr<controller> car;
  int vehicle_port = 0;
  int operator_port = 0;
  std::string id = c_lab_id;  // the vehicle's

  enum class relay_at {
    none,
    this_side,  // the vehicle's link is slow, or reorders
    vehicle,    // in the vehicle's namespace, before its link (probes stripped off it)
  };
  // first_endpoint: put before the broker's own in the vehicle's list.
  bool up(const std::string& first_endpoint = "", std::map<std::string, std::string> env = {},
          relay_at through = relay_at::none, bool strip_probes = false) {
    if (!lab.ready()) return false;
    vehicle_port = cartest::free_loopback_port();
    operator_port = cartest::free_loopback_port();
    b = std::make_unique<broker>(box,
                                 cartest::listener_conf{"listener " + std::to_string(vehicle_port) + " " + lab.host() +
                                                        "\nlistener " + std::to_string(operator_port) + " " +
                                                        lab.operator_host() + "\n"},
                                 "car", "car-test-pw");
    cartest::write_device_id(box, id + "\n");
    auto vars = b->env();
    std::string own = lab.host() + ":" + std::to_string(vehicle_port);
    if (through == relay_at::this_side) {
      via = std::make_unique<relay>(lab.host(), lab.host(), vehicle_port);
      own = lab.host() + ":" + std::to_string(via->port());
    } else if (through == relay_at::vehicle) {
      lab.in_vehicle_namespace([&] { via = std::make_unique<relay>("127.0.0.1", lab.host(), vehicle_port); });
      if (!via) return false;
      own = "127.0.0.1:" + std::to_string(via->port());
    }
    if (via) via->strip_probes(strip_probes);
    vars["CAR_BROKER_HOST"] = first_endpoint.empty() ? own : first_endpoint + "," + own;
    for (auto& [k, v] : env) vars[k] = v;
    car = std::make_unique<controller>(box, vars);
    car->run_under(lab.wrapper());
    car->start();
    return cartest::wait_until([&] { return b->subscriptions().size() >= 2; }, 30s);
  }
  // The operator in its namespace, reaching the broker across its pair.
  stick_place operator_side(bool stamped) const { return {lab.operator_host(), operator_port, &lab, stamped, id}; }
};

inline loss_run drive_through_loss(lab_rig& r, int percent) {
  loss_run out;
  operator_stick stick(*r.b);
  if (!stick.connected()) return out;
  stick.set(c_lab_vals[0].first);
  stick.start();
  if (!r.car->wait_trace("pwmWrite 21 68", 10s)) return out;
  if (percent > 0) r.lab.drop_share(percent);
  const long long from = now_ns();
  out.from_ns = from;
  for (size_t k = 1; k < c_lab_vals.size(); ++k) {
    stick.set(c_lab_vals[k].first);
    std::this_thread::sleep_for(1s);
  }
  stick.stop();
  r.lab.clear();
  std::this_thread::sleep_for(1500ms);
  r.car->kill_now();
  for (size_t k = 1; k < c_lab_vals.size(); ++k) out.sent += stick.sent(c_lab_vals[k].second).size();
  out.writes = throttle_writes(*r.car);
  out.ages_ms = ages_ms(out.writes, stick, from);
  out.heard = heard_drives(r.box, stick);
  out.ok = true;
  return out;
}

}  // namespace cartest

namespace cartest {

// Faults on the whole path from the operator's hand to the vehicle, each
// between the operator (in the lab's operator namespace) and the vehicle:
// its own link cut, the broker paused, the bridge between the operator's
// node and the vehicle's cut, or a relay between broker and vehicle that
// holds the broker's publishes while its PUBACKs go on.
enum class path_fault_kind { operator_cut, broker_pause, bridge_cut, reorder };

struct path_fault {
  const char* what;
  path_fault_kind kind;
  std::chrono::milliseconds length;
  bool still_driving;  // the operator drives through it and on after it
};

// The pin a fire is sent to (a car 0101's output 6, as a tank's gun).
inline constexpr int c_lab_fire_pin = 6;

// What marks the vehicle's notice, on its pure topic, that it refuses
// commands as not fresh.
inline const std::string c_fresh_notice_mark = R"("message_type":)" + std::to_string(msg_number(msg::fresh_notice));

struct fault_run {
  bool ok = false;
  bool no_lab = false;  // the machine cannot make the namespaces
  std::string why;      // when not ok
  long long fault_ns = 0, back_ns = 0;
  std::vector<heard_drive> heard;
  std::vector<write_rec> writes;
  std::vector<long long> fire_writes_ns;  // the fire pin switched on, when
  std::vector<long long> notices_ns;      // the vehicle's notices of refusal, at their arrival beside the broker
  std::vector<std::string> notices;       // and what they said
  std::vector<send_rec> sends;
};

// Before the fault the operator drives with val 100; inside it with 200 (and
// fires once, at its start), then (its last 1.2 s, and on after it while
// still driving) with 150. Driving on, it waits up to settle for the
// vehicle to move with 150 again, then 2 s more.
inline fault_run drive_through_fault(const path_fault& f, bool stamped, std::map<std::string, std::string> env = {},
                                     std::chrono::milliseconds settle = 15s) {
  fault_run out;
  lab_rig r;
  if (!r.lab.ready()) {
    out.no_lab = true;
    out.why = r.lab.why();
    return out;
  }
  if (!r.up("", env, f.kind == path_fault_kind::reorder ? lab_rig::relay_at::this_side : lab_rig::relay_at::none)) {
    out.why = "the vehicle did not come up: " + r.car->stdout_text();
    return out;
  }
  // The operator's own node, in its namespace, bridged to the vehicle's
  // across the operator's pair; the operator publishes with QoS 1 there, so
  // that the bridge's session keeps what it sends while the bridge is down.
  std::unique_ptr<broker> node;
  stick_place place = r.operator_side(stamped);
  if (f.kind == path_fault_kind::bridge_cut) {
    node = std::make_unique<broker>(r.box, listener_conf{}, "car", "car-test-pw",
                                    broker_place{r.lab.operator_addr(), r.lab.operator_wrapper()});
    node->bridge_to(*r.b, {r.lab.operator_host() + ":" + std::to_string(r.operator_port), 1, true, 5});
    place.host = node->host();
    place.port = node->port();
    place.qos = 1;
  }
  operator_stick stick(node ? *node : *r.b, place);
  // The vehicle's notices, heard on this side of every fault (the
  // operator's own link may hold them back and hand them over at once).
  mqtt_client notices(*r.b);
  if (!stick.connected() || !notices.subscribe(c_lab_id)) {
    out.why = "the operator did not connect";
    return out;
  }
  if (stamped && !stick.client().wait_count("dev_probe/" + c_lab_id, 1, 10s)) {
    out.why = "no probe reached the operator";
    return out;
  }
  stick.set(100);
  stick.start();
  if (!r.car->wait_trace("pwmWrite 21 68", 15s)) {
    out.why = "the vehicle never drove";
    return out;
  }
  std::this_thread::sleep_for(1s);

  auto fault = [&](bool on) {
    switch (f.kind) {
      case path_fault_kind::operator_cut:
      case path_fault_kind::bridge_cut: r.lab.cut_operator(on); break;
      case path_fault_kind::broker_pause: on ? r.b->pause() : r.b->resume(); break;
      case path_fault_kind::reorder: r.via->hold_publishes(on ? f.length : 0ms); break;
    }
  };
  out.fault_ns = now_ns();
  fault(true);
  stick.set(200);
  stick.fire(c_lab_fire_pin);
  std::this_thread::sleep_for(f.length - 1200ms);
  stick.set(f.still_driving ? 150 : 0);
  std::this_thread::sleep_for(200ms);
  if (!f.still_driving) stick.set(0);
  std::this_thread::sleep_for(1000ms);
  out.back_ns = now_ns();
  fault(false);
  if (f.still_driving) r.car->wait_trace("pwmWrite 21 60", settle);
  std::this_thread::sleep_for(f.still_driving ? 2s : 4s);
  stick.stop();
  std::this_thread::sleep_for(700ms);
  r.car->kill_now();

  out.writes = throttle_writes(*r.car);
  const std::string fire_on = " digitalWrite " + std::to_string(c_lab_fire_pin) + " 1";
  for (const auto& l : r.car->trace()) {
    long long ns = 0;
    if (l.find(fire_on) != std::string::npos && std::sscanf(l.c_str(), "%lld", &ns) == 1)
      out.fire_writes_ns.push_back(ns);
  }
  for (const auto& m : notices.messages(c_lab_id))
    if (m.payload.find(c_fresh_notice_mark) != std::string::npos)
    {
      out.notices_ns.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(m.at.time_since_epoch()).count());
      out.notices.push_back(m.payload);
    }
  out.heard = heard_drives(r.box, stick);
  out.sends = stick.sends();
  out.ok = true;
  return out;
}

}  // namespace cartest
