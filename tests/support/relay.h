// A TCP relay of the test's own between an MQTT client and its broker, for
// the links this machine cannot make slow by itself (it has no netem).
//
// It listens on an address of the test's, and for every connection it takes
// opens one to the upstream server and passes the MQTT packets on both ways,
// each in a send of its own as its sender wrote it. Each packet waits a
// fixed delay plus a share of the jitter drawn for it before it goes on; a
// packet never overtakes the one read before it, so the stream keeps its
// order as a slow link keeps it.
//
// It can also reorder as MQTT allows a broker to: while publishes are held
// each PUBLISH from the server waits the hold on top of the delay while every other packet (a
// PUBACK, a PINGRESP) goes on at once, overtaking the publishes queued before
// it. Publishes keep their order among themselves, and once the hold ends
// the next publish goes behind the held ones and order is kept again.
//
// And it can take a vehicle's freshness probes off the link: each QoS 1
// publish on dev_probe/ from the client is answered by the relay itself and
// never goes upstream, so that the link beyond it carries the rest of the
// traffic alone (a relay in the vehicle's namespace measures the wire
// without the probes that way).
//
//   cartest::relay r("10.213.7.1", "127.0.0.1", broker.port());
//   r.set_delay(250ms, 100ms);           // each way: 250-350 ms
//   vehicle connects to 10.213.7.1:r.port()
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>

namespace cartest {

class relay {
 public:
  // Throws std::runtime_error when it cannot listen.
  relay(const std::string& listen_host, const std::string& upstream_host, int upstream_port);
  ~relay();  // ends every connection and joins every thread
  relay(const relay&) = delete;
  relay& operator=(const relay&) = delete;

  int port() const { return port_; }
  // For what is read from now on, both ways.
  void set_delay(std::chrono::milliseconds one_way, std::chrono::milliseconds jitter = {});
  // Publishes from the server read from now on wait this long more (0 ends it).
  void hold_publishes(std::chrono::milliseconds hold);
  // Set before the first connection.
  void strip_probes(bool strip) { strip_.store(strip); }
  size_t connections() const { return accepted_.load(); }

  struct pipe;  // one direction of one connection

 private:
  struct connection;
  void accept_loop();
  // When a piece read now goes on: its delay, and order kept.
  std::chrono::steady_clock::time_point release(pipe& p, bool publish);

  sockaddr_in upstream_{};
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> strip_{false};
  std::atomic<size_t> accepted_{0};
  std::mutex mutex_;  // the settings and the random draw
  std::chrono::milliseconds delay_{0}, jitter_{0}, hold_{0};
  std::mt19937 random_{7};
  std::mutex connections_mutex_;
  std::list<std::unique_ptr<connection>> connections_;
  std::thread acceptor_;
};

}  // namespace cartest
