// A real MQTT cluster for tests: ejabberd nodes (mod_mqtt) of the test's own,
// clustered through Erlang distribution, as a fleet operator would run them.
//
// Everything lives in <sandbox root>/ejabberd/: one configuration, spool
// (the Mnesia folder) and log folder per node, and a home whose
// .erlang.cookie is made for this cluster alone. A private epmd listens on a
// free loopback port (ERL_EPMD_PORT), every node's distribution listener is
// pinned to a free loopback port of its own, and its MQTT listener to a port
// kept for it for the cluster's life (a node restarted gets it back). The
// nodes run erl with ejabberd's application directly, as root (ejabberdctl
// would switch to the system's ejabberd user and its folders); each is a
// process group of its own, killed with the cluster.
//
// The first node registers the accounts (read from a file in the cluster's
// folder, never from argv); every further node joins it (join_cluster) and
// gets them with the rest of the database.
//
// The ACL is deploy/mosquitto/car-master.acl's, in mod_mqtt's terms (%u is
// the login): every account reads app2dev/%u and ser2dev/%u and writes %u,
// dev2app/%u, dev_rtinfo/%u and dev_probe/%u; the login "operator" writes
// app2dev/+ and ser2dev/+ and reads +, dev2app/#, dev_rtinfo/# and
// dev_probe/+ (the probe tokens it stamps commands with). Anything else is
// refused (a refused publish is dropped, a refused subscription answered
// with an error code).
//
//   cartest::ejabberd_cluster cluster(box, {{{"12010100000001", "pw1"}, {"operator", "pw2"}}});
//   env["CAR_BROKER_HOST"] = cluster.hosts({0, 1});
//   cartest::mqtt_client app(cluster.host(), cluster.port(1), "operator", "pw2");
//   cluster.kill_node(0);
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/broker.h"
#include "tests/support/sandbox.h"

namespace cartest {

// Why no cluster can be started here ("" when one can): erl or ejabberd's
// application missing.
std::string ejabberd_missing();

struct mqtt_account {
  std::string user, password;
};

struct cluster_options {
  std::vector<mqtt_account> accounts;
  int nodes = 2;
  // Erlang's net_ticktime (s), set through ejabberd's option of that name
  // (which overrides the kernel's): a peer that sends nothing this long
  // (0.75 to 1.25 times it) is declared down. ejabberd's default is 60.
  int net_ticktime_s = 60;
};

class ejabberd_cluster {
 public:
  // Starts the epmd and every node, each joined to the first; returns when
  // all accept MQTT connections. Throws std::runtime_error when one does not,
  // or when ejabberd is missing (the reason ejabberd_missing gives).
  ejabberd_cluster(const sandbox& box, cluster_options options);
  ~ejabberd_cluster();  // kills every node and the epmd
  ejabberd_cluster(const ejabberd_cluster&) = delete;
  ejabberd_cluster& operator=(const ejabberd_cluster&) = delete;

  int nodes() const { return static_cast<int>(nodes_.size()); }
  const std::string& host() const { return host_; }  // "127.0.0.1"
  int port(int node) const;                          // its MQTT listener
  // CAR_BROKER_HOST for a vehicle listing the nodes in this order.
  std::string hosts(const std::vector<int>& order) const;
  pid_t pid(int node) const;  // -1 when it does not run

  void kill_node(int node);    // SIGKILL to its process group: a crash
  void stop_node(int node);    // SIGTERM: Erlang stops its applications in order
  void pause_node(int node);   // SIGSTOP: hung
  void resume_node(int node);  // SIGCONT
  // Starts a stopped or killed node again from its spool: it rejoins the
  // cluster by itself. Returns when it accepts connections again.
  void start_node(int node);

  // The node's ejabberd log since the cluster started.
  std::vector<std::string> log(int node) const;
  // Logins of user accepted by the node so far.
  int logins(int node, const std::string& user) const;

 private:
  struct node_state;
  void start_nodes();
  void end_all();
  void spawn(node_state& n, const std::string& eval);
  bool wait_ready(node_state& n);
  void end(pid_t& pid, int sig);

  std::string dir_, host_ = "127.0.0.1";
  cluster_options options_;
  std::vector<std::unique_ptr<node_state>> nodes_;
  std::vector<std::string> env_;  // for every child: HOME, ERL_EPMD_PORT, ...
  int epmd_port_ = 0;
  pid_t epmd_ = -1;
};

}  // namespace cartest
