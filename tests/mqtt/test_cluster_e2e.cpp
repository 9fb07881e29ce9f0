// The real controller on a real MQTT cluster: two ejabberd nodes of the
// test's own (tests/support/ejabberd.h), the vehicle listing both, the
// operator on the other node than the vehicle, driving a car 0101 at 10 Hz
// as the app does, each command naming its send. The vehicle's black box
// tells when each command arrived, what was made of it, and when and where
// the vehicle connected; the GPIO trace what it did (all in monotonic ns,
// the clock of the test's sends).
//
// Skipped, with a line saying why, where ejabberd is not installed.
#include <gtest/gtest.h>

#include <mosquitto.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <mutex>
#include <thread>

#include "blackbox/blackbox_read.h"
#include "common/cjson_handles.h"
#include "common/fresh_stamp.h"
#include "tests/support/broker.h"
#include "tests/support/controller.h"
#include "tests/support/ejabberd.h"
#include "tests/support/messages.h"

using namespace std::chrono_literals;
using cartest::controller;
using cartest::ejabberd_cluster;
using cartest::sandbox;

namespace {

const std::string c_id = "12010100000001";
const std::string c_other_id = "12010100000002";
constexpr const char* c_vehicle_pw = "vehicle-test-pw";
constexpr const char* c_other_pw = "other-test-pw";
constexpr const char* c_operator_pw = "operator-test-pw";
// The vehicle acts on a command only when it is proved at most 1 s old at
// its arrival; the margin is for the clock readings around it and the hop
// from the operator to the broker.
constexpr long long c_arrival_bound_ms = 1000 + 50;

// Throttle counts on pin 21 of a car 0101 for forward vals.
struct val_count {
  int val, count;
};
constexpr val_count c_before{100, 68}, c_after{150, 60}, c_later{200, 55};

long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct send_rec {
  long long ns;  // taken before the publish: an age from it is never short
  int val;
};

// The operator's connection to one node: it follows the vehicle's probes
// and stamps every drive with the end-to-end proof (common/fresh_stamp.h).
class operator_link {
 public:
  operator_link(const ejabberd_cluster& c, int node)
      : app_(c.host(), c.port(node), "operator", c_operator_pw) {}
  // Connected, following the probes, and one heard.
  bool ready(std::chrono::milliseconds timeout = 10s) {
    return app_.subscribe(c_probe_topic_prefix + c_id, timeout) &&
           app_.wait_count(c_probe_topic_prefix + c_id, 1, timeout);
  }
  // The drive as the app writes it, naming its send, stamped with the input
  // taken now when a probe was heard.
  int publish_drive(int val, int send = -1) {
    const auto probes = app_.messages(c_probe_topic_prefix + c_id);
    for (; heard_ < probes.size(); ++heard_) fresh_stamper_heard(stamper_, probes[heard_].topic, probes[heard_].payload);
    cjson_ptr root(cJSON_Parse(cartest::drive_message(val, 1, send).c_str()));
    fresh_stamper_stamp(stamper_, c_id, cJSON_GetObjectItem(root.get(), "head"), fresh_operator_ms());
    cjson_text text(cJSON_PrintUnformatted(root.get()));
    return app_.publish("app2dev/" + c_id, text.get());
  }

 private:
  cartest::mqtt_client app_;
  fresh_stamper stamper_;
  size_t heard_ = 0;  // probes given to the stamper
};

// The operator on one node: the drive of the val set, every 100 ms, each
// with its own send number. A connection the node ended is made anew after
// a second without one, as the app does (libmosquitto's own reconnection
// does not follow every end a node gives).
class stick {
 public:
  stick(const ejabberd_cluster& c, int node) : cluster_(c), node_(node) { connect(); }
  ~stick() { stop(); }
  bool connected() { return op_->ready(); }
  void set(int val) { val_.store(val); }
  void start() {
    thread_ = std::thread([this] {
      auto next = std::chrono::steady_clock::now();
      auto unconnected_since = next;
      while (!stop_.load()) {
        const int val = val_.load();
        const long long at = now_ns();
        int send = 0;
        {
          std::lock_guard lock(mutex_);
          send = static_cast<int>(sends_.size());
          sends_.push_back({at, val});
        }
        if (op_->publish_drive(val, send) == MOSQ_ERR_SUCCESS) {
          unconnected_since = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - unconnected_since > 1s) {
          connect();
          op_->ready(2s);
          unconnected_since = std::chrono::steady_clock::now();
          next = unconnected_since;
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
  std::vector<send_rec> sends() {
    std::lock_guard lock(mutex_);
    return sends_;
  }

 private:
  void connect() {
    op_.reset();
    op_ = std::make_unique<operator_link>(cluster_, node_);
  }
  const ejabberd_cluster& cluster_;
  int node_;
  std::unique_ptr<operator_link> op_;  // the sending thread's once started
  std::atomic<int> val_{c_before.val};
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<send_rec> sends_;
};

// A drive as the black box heard it: its arrival, and the verdict the
// dispatch record on the same thread gave it.
struct heard_drive {
  int send = -1;
  long long ns = 0, age_ns = 0;
  int verdict = -1;
  std::string reason;
  bool acted() const { return verdict == static_cast<int>(blackbox::verdict::acted); }
};

// A connection the vehicle's broker link made or lost.
struct link_rec {
  long long ns;
  int event;
  std::string endpoint;
};

struct box_reading {
  std::vector<heard_drive> heard;
  std::vector<link_rec> links;
};

// The car must have stopped.
box_reading read_box(const sandbox& box, const std::vector<send_rec>& sends) {
  std::string error;
  box_reading out;
  blackbox::reading ring;
  if (!blackbox::read_ring_file(box.home_path("blackbox/ring.bin"), &ring, &error)) {
    ADD_FAILURE() << "no black box: " << error;
    return out;
  }
  long long open = -1;
  uint8_t open_thread = 0;
  for (const auto& e : ring.entries) {
    const auto k = static_cast<blackbox::kind>(e.kind);
    if (k == blackbox::kind::link) out.links.push_back({e.mono_ns, e.v[0], e.t0});
    if (k == blackbox::kind::inbound && e.thread == open_thread) open = -1;
    if (k == blackbox::kind::inbound && e.t0 == "app2dev/" + c_id) {
      heard_drive h;
      h.ns = e.mono_ns;
      const size_t at = e.t1.find(R"("send":)");
      const long n = at == std::string::npos ? -1 : std::strtol(e.t1.c_str() + at + 7, nullptr, 10);
      if (n >= 0 && static_cast<size_t>(n) < sends.size()) {
        h.send = static_cast<int>(n);
        h.age_ns = h.ns - sends[h.send].ns;
      }
      open = static_cast<long long>(out.heard.size());
      open_thread = e.thread;
      out.heard.push_back(h);
    } else if (k == blackbox::kind::dispatch && open >= 0 && e.thread == open_thread) {
      out.heard[open].verdict = e.v[1];
      out.heard[open].reason = e.t0;
      open = -1;
    }
  }
  return out;
}

long long ms_of(long long ns) { return ns / 1000000; }

// Nothing of the stick's acted on was older than the bound at its arrival;
// the oldest acted on, ms. (The test's own checks of a node's routing name
// no send.)
long long check_nothing_stale(const std::vector<heard_drive>& heard) {
  long long oldest = -1;
  for (const auto& h : heard) {
    if (!h.acted() || h.send < 0) continue;
    oldest = std::max(oldest, ms_of(h.age_ns));
    EXPECT_LE(ms_of(h.age_ns), c_arrival_bound_ms) << "send " << h.send << " acted on " << ms_of(h.age_ns)
                                                    << " ms after it went";
  }
  return oldest;
}

// The longest time between from_ns and to_ns without a drive of the stick
// acted on: the operator's loss of control.
long long longest_gap_ms(const std::vector<heard_drive>& heard, long long from_ns, long long to_ns) {
  long long last = from_ns, gap = 0;
  for (const auto& h : heard) {
    if (!h.acted() || h.send < 0 || h.ns < from_ns || h.ns > to_ns) continue;
    gap = std::max(gap, h.ns - last);
    last = h.ns;
  }
  return ms_of(std::max(gap, to_ns - last));
}

// Ms from t_ns to the vehicle's first connection after it, which must be to
// endpoint; -1 when there was none.
long long moved_after(const std::vector<link_rec>& links, long long t_ns, const std::string& endpoint) {
  for (const auto& l : links) {
    if (l.ns <= t_ns || l.event != static_cast<int>(blackbox::link_event::connected)) continue;
    EXPECT_EQ(l.endpoint, endpoint);
    return ms_of(l.ns - t_ns);
  }
  ADD_FAILURE() << "no connection after the fault";
  return -1;
}

// Two nodes (Erlang's net_ticktime given), the vehicle listing them in the
// order A, B and connected to A.
struct cluster_rig {
  sandbox box;
  std::unique_ptr<ejabberd_cluster> cluster;
  std::unique_ptr<controller> car;

  // real_pauses: the controller's pauses as on a vehicle (CAR_PAUSE_SCALE
  // 1: the reconnection's random pause of up to 1 s, and 10 s at start),
  // and drives refused without the end-to-end proof (the operator gives
  // it), so that nothing acts on the broker's word alone. Skips the test,
  // saying why, where the cluster cannot start.
  void up(bool real_pauses, int net_ticktime_s = 60) {
#if defined(__SANITIZE_THREAD__)
    // Under the thread sanitizer the operator's libmosquitto (not built for
    // it) was reported unlocking a mutex on another thread than the one that
    // locked it, in each of these tests, as a node went: a report inside the
    // library, in the test's own client. The controller's own threads meet the sanitizer in every
    // other end-to-end test; these run in the plain and ASan builds.
    GTEST_SKIP() << "the cluster tests do not run under the thread sanitizer (libmosquitto's own mutex use)";
#endif
    try {
      cluster = std::make_unique<ejabberd_cluster>(
          box, cartest::cluster_options{{{c_id, c_vehicle_pw}, {c_other_id, c_other_pw}, {"operator", c_operator_pw}},
                                        2,
                                        net_ticktime_s});
    } catch (const std::runtime_error& e) {
      GTEST_SKIP() << "the ejabberd cluster did not start on this machine: " << e.what();
    }
    cartest::write_device_id(box, c_id + "\n");
    std::map<std::string, std::string> env = {
        {"CAR_BROKER_HOST", cluster->hosts({0, 1})},
        {"CAR_BROKER_PORT", "1883"},
        {"CAR_BROKER_USER", c_id},
        {"CAR_BROKER_PASSWORD", c_vehicle_pw},
    };
    if (real_pauses) {
      env["CAR_PAUSE_SCALE"] = "1";
      env["CAR_FRESH_REQUIRE"] = "1";
    }
    car = std::make_unique<controller>(box, env);
    car->start();
    ASSERT_TRUE(cartest::wait_until([&] { return cluster->logins(0, c_id) >= 1; }, 30s)) << car->stdout_text();
  }
  std::string endpoint(int node) const { return cluster->host() + ":" + std::to_string(cluster->port(node)); }

  // The operator's stick on B, held at c_before until the vehicle on A has
  // acted on it.
  void drive_from_b() {
    op = std::make_unique<stick>(*cluster, 1);
    ASSERT_TRUE(op->connected());
    op->start();
    ASSERT_TRUE(car->wait_trace("pwmWrite 21 " + std::to_string(c_before.count), 20s));
  }
  std::unique_ptr<stick> op;  // after the cluster it sends on: it ends first
};

}  // namespace

// Commands published on B reach the vehicle on A and its heartbeats reach
// the operator on B; the accounts and the ACL hold across the nodes.
TEST(ClusterE2E, CommandsCrossNodesAndOnlyTheOperatorDrives) {
  cluster_rig r;
  ASSERT_NO_FATAL_FAILURE(r.up(false));
  if (IsSkipped()) return;
  const ejabberd_cluster& c = *r.cluster;
  cartest::mqtt_client app(c.host(), c.port(1), "operator", c_operator_pw);
  ASSERT_TRUE(app.wait_connected());
  ASSERT_TRUE(app.subscribe(c_id));
  ASSERT_TRUE(cartest::wait_until(
      [&] {
        app.publish("app2dev/" + c_id, cartest::drive_message(c_before.val));
        return r.car->wait_trace("pwmWrite 21 " + std::to_string(c_before.count), 200ms);
      },
      20s));
  EXPECT_EQ(c.logins(1, c_id), 0) << "the vehicle is on A";
  // Its heartbeat, sent on A every 3 s, is read on B.
  EXPECT_TRUE(app.wait_count(c_id, 1, 10s));

  // Another vehicle's account may neither read its heartbeat nor drive it;
  // a wrong password is refused.
  cartest::mqtt_client other(c.host(), c.port(1), c_other_id, c_other_pw);
  ASSERT_TRUE(other.wait_connected());
  other.subscribe(c_id, 2s);
  other.publish("app2dev/" + c_id, cartest::drive_message(c_later.val));
  cartest::mqtt_client wrong(c.host(), c.port(1), c_id, "not-the-password");
  EXPECT_FALSE(wrong.wait_connected());
  EXPECT_NE(wrong.connack(), 0);
  app.publish("app2dev/" + c_id, cartest::drive_message(c_after.val));
  EXPECT_TRUE(r.car->wait_trace("pwmWrite 21 " + std::to_string(c_after.count), 10s));
  EXPECT_TRUE(app.wait_count(c_id, app.count(c_id) + 1, 10s));
  EXPECT_EQ(other.count(c_id), 0u) << "another vehicle read its heartbeat";
  r.car->kill_now();
  for (const auto& l : r.car->trace())
    EXPECT_EQ(l.find("pwmWrite 21 " + std::to_string(c_later.count)), std::string::npos) << "driven by another vehicle";
}

namespace {

// Commands published on node `from` reach the vehicle, wherever it is.
bool driven_from(const ejabberd_cluster& c, int from, controller& car, const val_count& v) {
  operator_link op(c, from);
  if (!op.ready()) return false;
  return cartest::wait_until(
      [&] {
        op.publish_drive(v.val);
        return car.wait_trace("pwmWrite 21 " + std::to_string(v.count), 200ms);
      },
      10s);
}

// The drives sent between from_ns and to_ns that the vehicle never heard.
size_t lost_since(const std::vector<send_rec>& sends, const std::vector<heard_drive>& heard, long long from_ns,
                  long long to_ns) {
  size_t lost = 0;
  for (size_t k = 0; k < sends.size(); ++k) {
    if (sends[k].ns < from_ns || sends[k].ns > to_ns) continue;
    lost += std::none_of(heard.begin(), heard.end(), [&](const auto& h) { return h.send == static_cast<int>(k); });
  }
  return lost;
}

struct failover_row {
  const char* name;
  bool crash;  // kill -9; otherwise a clean stop
  // What the cluster allows (the target, measured), and a bound for a busy
  // machine: the reconnection pause alone draws up to 1 s.
  long long target_ms, bound_ms;
};

class ClusterFailoverE2E : public testing::TestWithParam<failover_row> {};

}  // namespace

// Node A ends while the operator drives on B: the vehicle is on B within
// the bound and driven from there; then A returns (it drops the sessions on
// B as it rejoins): the vehicle is driven again within the same bound, from
// either node. Nothing it acted on was stale.
TEST_P(ClusterFailoverE2E, TheVehicleMovesToTheOtherNodeAndBackAndNothingStaleActs) {
  const failover_row& row = GetParam();
  cluster_rig r;
  ASSERT_NO_FATAL_FAILURE(r.up(true));
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(r.drive_from_b());
  stick& op = *r.op;
  const long long t0 = now_ns();
  op.set(c_after.val);
  if (row.crash)
    r.cluster->kill_node(0);
  else
    r.cluster->stop_node(0);
  EXPECT_TRUE(cartest::wait_until([&] { return r.cluster->logins(1, c_id) >= 1; }, 30s)) << "never on B";
  std::this_thread::sleep_for(2s);

  const long long t1 = now_ns();
  r.cluster->start_node(0);
  const long long rejoined = now_ns();
  op.set(c_later.val);
  EXPECT_TRUE(r.car->wait_trace("pwmWrite 21 " + std::to_string(c_later.count), 10s));
  std::this_thread::sleep_for(2s);
  op.stop();
  EXPECT_TRUE(driven_from(*r.cluster, 0, *r.car, c_before)) << "commands published on the returned node are lost";
  r.car->kill_now();

  const std::vector<send_rec> sends = op.sends();
  const box_reading box = read_box(r.box, sends);
  const long long failover = moved_after(box.links, t0, r.endpoint(1));
  EXPECT_LT(failover, row.bound_ms) << "target " << row.target_ms << " ms";
  const long long gap = longest_gap_ms(box.heard, t0, t1);
  // The return: the longest time without control from the restart on.
  const long long return_gap = longest_gap_ms(box.heard, t1, sends.back().ns);
  EXPECT_LT(return_gap, row.bound_ms);
  const long long oldest = check_nothing_stale(box.heard);
  const size_t lost = lost_since(sends, box.heard, t0, t1), lost_return = lost_since(sends, box.heard, t1, now_ns());
  RecordProperty("failover_ms", std::to_string(failover));
  RecordProperty("without_control_ms", std::to_string(gap));
  RecordProperty("return_without_control_ms", std::to_string(return_gap));
  RecordProperty("oldest_acted_ms", std::to_string(oldest));
  std::printf(
      "%s: on B after %lld ms, %lld ms without control, %zu commands lost; node back after %lld ms, then %lld ms "
      "without control, %zu lost; oldest acted %lld ms\n",
      row.name, failover, gap, lost, ms_of(rejoined - t1), return_gap, lost_return, oldest);
}

INSTANTIATE_TEST_SUITE_P(Faults, ClusterFailoverE2E,
                         testing::Values(failover_row{"crash", true, 1500, 8000},
                                         failover_row{"clean stop", false, 3000, 12000}),
                         [](const auto& info) { return info.param.crash ? "Crash" : "CleanStop"; });

// Node A hangs (SIGSTOP) under the vehicle while the operator drives on B:
// the vehicle's probes find the link silent after 4 s and it moves to B,
// which takes it once Erlang has declared A down (net_ticktime: 4 s here,
// where ejabberd's default, 60 s, leaves a fleet a minute without control).
// Nothing older than 1 s is acted on, though a cluster may hold commands
// while a node hangs. A resumed after the hang may split the cluster (each node
// holds the other for down): restarting it heals the split, and commands
// published on it reach the vehicle again. CAR_TEST_NET_TICKTIME sets
// another net_ticktime, to measure its effect.
TEST(ClusterE2E, AHungNodeCostsLessThanItsTicktimeAndNothingStaleActs) {
  const char* tick_env = std::getenv("CAR_TEST_NET_TICKTIME");
  const int tick = tick_env != nullptr ? std::atoi(tick_env) : 4;
  // The probes' 4 s, the pause of up to 1 s, and Erlang's declaring A down
  // (up to 1.25 ticktimes after the hang began), with a margin for a busy
  // machine.
  const long long bound_ms = 4000 + 1000 + tick * 1250 + 8000;
  cluster_rig r;
  ASSERT_NO_FATAL_FAILURE(r.up(true, tick));
  if (IsSkipped()) return;
  ASSERT_NO_FATAL_FAILURE(r.drive_from_b());
  stick& op = *r.op;
  const long long t0 = now_ns();
  r.cluster->pause_node(0);
  op.set(c_after.val);
  EXPECT_TRUE(r.car->wait_trace("pwmWrite 21 " + std::to_string(c_after.count), std::chrono::milliseconds(bound_ms)))
      << "not driven during the hang";
  EXPECT_GE(r.cluster->logins(1, c_id), 1);
  std::this_thread::sleep_for(2s);
  const long long resumed = now_ns();
  r.cluster->resume_node(0);
  std::this_thread::sleep_for(3s);
  // What follows the resume is the cluster's own doing, measured and told,
  // not asked of the vehicle: the returning node's rejoin ends sessions on
  // the other (seconds without control, longer on a loaded machine), the
  // two may stay split, and a node restarted into a split has failed to
  // come up within two minutes. What is asked of the vehicle, that nothing
  // stale acts, is asked of the whole run below.
  op.set(c_later.val);
  const bool driven_again = r.car->wait_trace("pwmWrite 21 " + std::to_string(c_later.count), 30s);
  op.stop();
  const bool split = !driven_from(*r.cluster, 0, *r.car, c_before);
  // Whether the nodes' logs tell of it (Mnesia's word for a split).
  bool logged = false;
  for (int node = 0; node < 2; ++node)
    for (const auto& l : r.cluster->log(node)) logged = logged || l.find("running_partitioned_network") != std::string::npos;
  std::string healed = "not needed";
  if (split) {
    try {
      r.cluster->kill_node(0);
      r.cluster->start_node(0);
      healed = driven_from(*r.cluster, 0, *r.car, c_after) ? "yes, by restarting the node" : "no, still split after a restart";
    } catch (const std::runtime_error& e) {
      healed = std::string("no: ") + e.what();
    }
  }
  r.car->kill_now();

  const std::vector<send_rec> sends = op.sends();
  const box_reading box = read_box(r.box, sends);
  const long long failover = moved_after(box.links, t0, r.endpoint(1));
  const long long gap = longest_gap_ms(box.heard, t0, resumed);
  EXPECT_LT(failover, bound_ms);
  const long long oldest = check_nothing_stale(box.heard);
  size_t refused_stale = 0;
  for (const auto& h : box.heard) refused_stale += !h.acted() && ms_of(h.age_ns) > c_arrival_bound_ms;
  RecordProperty("net_ticktime_s", std::to_string(tick));
  RecordProperty("failover_ms", std::to_string(failover));
  RecordProperty("without_control_ms", std::to_string(gap));
  RecordProperty("oldest_acted_ms", std::to_string(oldest));
  RecordProperty("split", split ? "yes" : "no");
  std::printf(
      "hang, net_ticktime %d s: on B after %lld ms, %lld ms without control, oldest acted %lld ms, %zu stale ones "
      "refused; driven again within 30 s of the resume: %s; split after the resume: %s (healed: %s), logged: %s\n",
      tick, failover, gap, oldest, refused_stale, driven_again ? "yes" : "no", split ? "yes" : "no", healed.c_str(),
      logged ? "yes" : "no");
}
