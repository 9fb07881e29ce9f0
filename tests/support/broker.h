// A real MQTT broker for tests, and a small client to talk to it.
//
// cartest::broker runs /usr/sbin/mosquitto as a child of the test on a free
// 127.0.0.1 port, with one account (password file) and anonymous access off;
// MQTT 5 is on by default. It can be stopped and started again on the same
// port (to test reconnection) and is stopped by its destructor. Its files
// (configuration, password file, log) live in <sandbox root>/broker/.
//
// cartest::mqtt_client is an independent libmosquitto client with its own
// network thread: it records every (topic, payload) it receives and offers
// waits on them (condition variable, no polling). It subscribes again after
// every reconnection, so it follows a broker restart by itself (the library
// retries about once a second).
//
//   cartest::sandbox box;
//   cartest::broker broker(box);
//   broker.export_env();                 // CAR_BROKER_* for this process
//   cartest::mqtt_client app(broker);
//   ASSERT_TRUE(app.subscribe("dev2app/#"));
//   app.publish("app2dev/12020300000001", R"({"head":...})");
//   ASSERT_TRUE(app.wait_count("dev2app/12020300000001", 1, 10s));
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/pki.h"
#include "tests/support/sandbox.h"

struct mosquitto;
struct mosquitto_message;

namespace cartest {

// A port the kernel just handed out on loopback (free unless someone takes it
// first), and whether something on loopback accepts connections on a port.
int free_loopback_port();
bool accepts_connections(int port);
bool accepts_connections(const std::string& host, int port);

// A loopback port kept for its owner while no server listens on it: a bound
// socket with SO_REUSEADDR that never listens. The kernel hands the port to
// no one else (neither bind to port 0 nor an outgoing connection), while a
// server that sets SO_REUSEADDR itself, as mosquitto does, binds it and
// listens. Without it a broker stopped to test a reconnection can find its
// port taken by another test running beside it, and a vehicle connects to
// that test's server instead.
class port_reservation {
 public:
  port_reservation();  // port() is 0 when none could be had
  ~port_reservation();
  port_reservation(const port_reservation&) = delete;
  port_reservation& operator=(const port_reservation&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Configuration lines of the listener (TLS files, logins, ACL) that follow
// its "listener <port> 127.0.0.1" line.
struct listener_conf {
  std::string lines;
};

// A TLS listener with the broker's certificate and the authority it trusts
// for client certificates. require_certificate: clients must show one, and
// its common name is their login (no password needed).
listener_conf tls_listener(const std::string& cafile, const cert_files& broker_cert, bool require_certificate = false);

// Where a broker runs: the address it listens on, and the command it runs
// under (for example ip netns exec <namespace>, for a broker in a network
// namespace of the test's; the address must then be one this side reaches).
struct broker_place {
  std::string host = "127.0.0.1";
  std::vector<std::string> wrapper;
};

// A bridge from one broker to another: the other's address as this one
// reaches it (its own when empty), the QoS of what crosses, a session the
// other keeps while the bridge is down (and this one queues for it), and the
// keepalive that notices a silent bridge.
struct bridge_link {
  std::string address;
  int qos = 0;
  bool persistent = false;
  int keepalive_s = 60;
};

class broker {
 public:
  // Writes the password file and configuration and starts the broker; throws
  // std::runtime_error when it cannot be started.
  explicit broker(const sandbox& box, std::string user = "car", std::string password = "car-test-pw");
  // The listener set up by conf; with a user, its password file as well
  // (without one, user() and password() are empty and env() names neither).
  broker(const sandbox& box, const listener_conf& conf, std::string user = "", std::string password = "",
         broker_place place = {});
  ~broker();  // stops the broker if it runs
  broker(const broker&) = delete;
  broker& operator=(const broker&) = delete;

  void start();  // again, on the same port; returns when it accepts connections
  void stop();   // SIGTERM, waits until it has ended
  // Bridges this broker to the other one for every topic, both ways, as two
  // nodes of a cluster share their messages (restarts this one to do so).
  // The bridge follows the other broker's restarts within about a second.
  void bridge_to(const broker& other, const bridge_link& link = {});
  bool running() const { return pid_ > 0; }
  // SIGSTOP and SIGCONT: a broker that stalls (busy, paging) and goes on.
  void pause();
  void resume();

  const std::string& host() const { return host_; }  // "127.0.0.1"
  int port() const { return port_; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }

  // CAR_BROKER_HOST, _PORT, _USER and _PASSWORD for a controller process.
  std::map<std::string, std::string> env() const;
  // The same in this process's environment, and the settings reloaded.
  void export_env() const;

  // The broker's log of every run since construction (restarts append), one
  // line per record, time stamps removed.
  std::vector<std::string> log() const;
  // Subscriptions in the order the broker took them, "<qos> <topic>" each.
  std::vector<std::string> subscriptions() const;

 private:
  bool try_start();  // false when the broker did not come up (port taken, ...)

  std::string dir_, conf_, log_, out_;
  std::string host_ = "127.0.0.1";
  std::vector<std::string> wrapper_;
  std::string user_, password_;
  std::unique_ptr<port_reservation> reservation_;
  int port_ = 0;
  pid_t pid_ = -1;
};

struct mqtt_message {
  std::string topic;
  std::string payload;
  std::chrono::steady_clock::time_point at{};  // its arrival here
};

// A client's side of TLS: the authorities it trusts for the broker, its own
// certificate (none when empty) and the host name it connects to, which the
// broker's certificate must name.
struct client_tls {
  std::string cafile;
  cert_files cert = {};
  std::string host = "localhost";
  std::string client_id = {};  // the ID it asks for; empty: one the library makes up
};

class mqtt_client {
 public:
  // Connects with the broker's account (or the given one) and starts the
  // network thread. Does not wait: see wait_connected.
  explicit mqtt_client(const broker& b);
  mqtt_client(const broker& b, const std::string& user, const std::string& password);
  // The broker at another address than its own (across a link of the test's).
  mqtt_client(const broker& b, const std::string& host, int port);
  // Over TLS; the login is the certificate's, or the user and password given.
  mqtt_client(const broker& b, const client_tls& tls, const std::string& user = "", const std::string& password = "");
  ~mqtt_client();  // disconnects and joins the network thread
  mqtt_client(const mqtt_client&) = delete;
  mqtt_client& operator=(const mqtt_client&) = delete;
  // Any broker at host:port with this login (a node of an ejabberd cluster).
  mqtt_client(const std::string& host, int port, const std::string& user, const std::string& password);

  // Waits for the broker's answer to the connection: true when accepted.
  bool wait_connected(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Reason code of the last CONNACK; -1 before any.
  int connack() const;
  int connections() const;  // accepted connections so far

  // Subscribes with QoS 0 (again after every reconnection) and waits for the
  // broker's acknowledgement.
  bool subscribe(const std::string& topic, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // QoS 0 and not retained unless asked; the library's result code.
  int publish(const std::string& topic, const std::string& payload, int qos = 0, bool retain = false);

  // Messages received so far, in arrival order; with a topic, only those.
  std::vector<mqtt_message> messages(const std::string& topic = "") const;
  size_t count(const std::string& topic = "") const;
  // The payload of the newest message on the topic; empty when none came.
  std::string newest(const std::string& topic) const;
  // Waits until at least n messages on the topic ("" = any) have arrived.
  bool wait_count(const std::string& topic, size_t n, std::chrono::milliseconds timeout);
  // Waits until pred holds for the messages received so far.
  bool wait_for(const std::function<bool(const std::vector<mqtt_message>&)>& pred,
                std::chrono::milliseconds timeout);
  void clear();

 private:
  void start(const std::string& host, int port, const std::string& user, const std::string& password,
             const client_tls* tls);
  static void on_connect(struct mosquitto*, void* self, int rc);
  static void on_subscribe(struct mosquitto*, void* self, int mid, int qos_count, const int* granted);
  static void on_message(struct mosquitto*, void* self, const struct mosquitto_message* m);
  void network_loop();

  struct mosquitto* client_ = nullptr;
  std::thread network_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool stopping_ = false;            // guarded by mutex_
  int connack_ = -1;                 // guarded by mutex_
  int connects_ = 0;                 // accepted connections so far
  std::vector<std::string> topics_;  // subscribed, re-made on reconnection
  std::vector<int> acked_;           // message ids of acknowledged subscriptions
  std::vector<mqtt_message> messages_;
};

}  // namespace cartest
