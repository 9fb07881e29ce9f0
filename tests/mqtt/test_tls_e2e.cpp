// The real controller over TLS to a real mosquitto, with certificates made
// for the test: driven end to end by host name and by address; refused, at
// rest and with one reason line per attempt, by every broker it must not
// trust; files provisioned while it runs are used at its next attempt; and
// the shipped broker set-up (deploy/mosquitto) gives it, the operator and
// another vehicle exactly their own topics. Also the packet size limit told
// to the broker at every connection, and an attempt that no answer ends.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/mqtt/mqtt_test_util.h"
#include "tests/support/broker.h"
#include "tests/support/controller.h"
#include "tests/support/pki.h"
#include "tests/support/messages.h"

using namespace std::chrono_literals;
using cartest::broker;
using cartest::cert_files;
using cartest::client_tls;
using cartest::controller;
using cartest::mqtt_client;
using cartest::sandbox;
using mqtt_test::count_lines;

namespace {

// A tank 0203: heartbeats, replies and turret reports, and drive values that
// show in the trace (left track: val 100 -> 83, 150 -> 88, 200 -> 93).
const std::string c_id = "12020300000001";
const std::string c_other_id = "12020300000002";

std::string drive(int val, const std::string& padding = "") {
  return R"({"head":{"message_type":3},"body":{"pwm_ctrl":{"type":0,"mode":1,"val":)" + std::to_string(val) +
         R"(},"pin_setctrl":{}},"pad":")" + padding + R"("})";
}

// The controller's settings for a TLS broker: its address as host, the
// authorities it trusts and, when given, its client certificate. The pause
// scale leaves the wait for the broker's answer (10 s, scaled) at 2 s: at the
// sandbox's 0.01 it is 0.1 s, which a handshake on a loaded machine or under
// a sanitizer can outlast, and an attempt ended by that wait is no TLS
// failure for these tests to count.
std::map<std::string, std::string> tls_env(const broker& b, const std::string& host, const std::string& cafile,
                                           const cert_files& cert = {}) {
  auto env = b.env();
  env["CAR_PAUSE_SCALE"] = "0.2";
  env["CAR_BROKER_HOST"] = host;
  env["CAR_BROKER_CAFILE"] = cafile;
  if (!cert.cert.empty()) {
    env["CAR_BROKER_CERTFILE"] = cert.cert;
    env["CAR_BROKER_KEYFILE"] = cert.key;
  }
  return env;
}

bool subscribed(const broker& b, size_t n = 2) {
  return cartest::wait_until([&] { return b.subscriptions().size() >= n; }, 30s);
}

bool traced(const controller& car, const std::string& call) {
  for (const auto& l : car.trace())
    if (l.find(call) != std::string::npos) return true;
  return false;
}

// No secret in the log or the output, and no sanitizer report (a sanitizer
// build writes it to the output).
void expect_clean(const controller& car, const std::string& secret) {
  for (const auto& l : car.log()) EXPECT_EQ(l.find(secret), std::string::npos) << l;
  EXPECT_EQ(car.stdout_text().find(secret), std::string::npos);
  EXPECT_EQ(car.stdout_text().find("Sanitizer"), std::string::npos) << car.stdout_text();
}

}  // namespace

// -- Connected and driven ---------------------------------------------------

class TlsDrivenE2E : public testing::TestWithParam<const char*> {};

// The broker's certificate names localhost and 127.0.0.1: the vehicle
// verifies it by either, and is driven and heard over TLS with the password
// login of a broker that takes no client certificates.
TEST_P(TlsDrivenE2E, VehicleIsDrivenAndHeardOverTls) {
  sandbox box;
  cartest::pki pki(box);
  broker b(box, cartest::tls_listener(pki.ca(), pki.broker()), "car", "tls-test-pw");
  cartest::write_device_id(box, c_id + "\n");
  controller car(box, tls_env(b, GetParam(), pki.ca()));
  car.start();
  ASSERT_TRUE(subscribed(b)) << car.stdout_text();

  mqtt_client app(b, client_tls{pki.ca()}, b.user(), b.password());
  ASSERT_TRUE(app.subscribe("dev2app/" + c_id));
  ASSERT_TRUE(app.subscribe(c_id));
  ASSERT_EQ(app.publish("app2dev/" + c_id, drive(100)), MOSQ_ERR_SUCCESS);
  EXPECT_TRUE(car.wait_trace("pwmWrite 21 83", 10s));
  ASSERT_EQ(app.publish("ser2dev/" + c_id, cartest::pin_message(6, 1)), MOSQ_ERR_SUCCESS);
  EXPECT_TRUE(car.wait_trace("digitalWrite 6 1", 10s));
  EXPECT_TRUE(app.wait_count("dev2app/" + c_id, 1, 15s));
  EXPECT_TRUE(app.wait_count(c_id, 1, 15s));
  car.kill_now();
  const auto log = car.log();
  EXPECT_EQ(count_lines(log, "broker TLS"), 0u) << testing::PrintToString(log);
  expect_clean(car, b.password());
}

INSTANTIATE_TEST_SUITE_P(ByNameAndByAddress, TlsDrivenE2E, testing::Values("localhost", "127.0.0.1"));

// -- Refused ----------------------------------------------------------------

struct refusal_row {
  const char* what;
  const char* host;
  enum { own, other_host, expired } shown;  // the broker's certificate: its own, another host's, expired
  bool require_certificate;  // the broker takes client certificates only
  enum { ca, rogue_ca, missing_ca, oversized_ca } trust;
  enum { none, client, client_key_0644 } client_cert;
  const char* reason;  // in the one "broker TLS: ..." line per attempt (OpenSSL's words where it is OpenSSL's)
};

const refusal_row c_refusals[] = {
    {"unrelated authority", "localhost", refusal_row::own, false, refusal_row::rogue_ca, refusal_row::none,
     "SSL routines::certificate verify failed"},
    {"another host name, by name", "localhost", refusal_row::other_host, false, refusal_row::ca, refusal_row::none,
     "broker TLS: Error: host name verification failed."},
    {"another host name, by address", "127.0.0.1", refusal_row::other_host, false, refusal_row::ca, refusal_row::none,
     "broker TLS: Error: host name verification failed."},
    {"expired certificate", "localhost", refusal_row::expired, false, refusal_row::ca, refusal_row::none,
     "SSL routines::certificate verify failed"},
    {"no client certificate where one is required", "localhost", refusal_row::own, true, refusal_row::ca, refusal_row::none,
     "SSL routines::tlsv13 alert certificate required"},
    {"authorities file missing", "localhost", refusal_row::own, false, refusal_row::missing_ca, refusal_row::none,
     "broker TLS: cannot read CAR_BROKER_CAFILE "},
    {"authorities file past 1 MiB", "localhost", refusal_row::own, false, refusal_row::oversized_ca,
     refusal_row::none, "bytes, more than the 1048576 a TLS file may have: not used"},
    {"key file others may read", "localhost", refusal_row::own, true, refusal_row::ca, refusal_row::client_key_0644,
     "has mode 0644, open to group or others: not used (chmod 600 "},
};

class TlsRefusedE2E : public testing::TestWithParam<refusal_row> {};

// Each refusal: no subscription, no command acted on, the watchdog's rest
// on the pins, and per failed attempt exactly one line with the reason,
// before the attempt's usual lines; the back-off paces the attempts.
TEST_P(TlsRefusedE2E, VehicleStaysAtRestWithOneReasonLinePerAttempt) {
  const refusal_row& row = GetParam();
  sandbox box;
  cartest::pki pki(box);
  const cert_files& shown = row.shown == refusal_row::other_host ? pki.other_host()
                            : row.shown == refusal_row::expired  ? pki.expired()
                                                                 : pki.broker();
  broker b(box, cartest::tls_listener(pki.ca(), shown, row.require_certificate),
           row.require_certificate ? "" : "car", row.require_certificate ? "" : "tls-test-pw");
  cartest::write_device_id(box, c_id + "\n");
  std::string cafile = row.trust == refusal_row::ca         ? pki.ca()
                       : row.trust == refusal_row::rogue_ca ? pki.rogue_ca()
                                                            : box.path("pki/not-there.crt");
  if (row.trust == refusal_row::oversized_ca) {
    // The real authority, repeated past the bound: valid PEM that OpenSSL
    // would parse in full on every attempt.
    const std::string one = sandbox::read_file(pki.ca());
    std::string many;
    while (many.size() <= (1u << 20)) many += one;
    cafile = box.path("pki/oversized.crt");
    sandbox::write_file(cafile, many);
  }
  cert_files cert;
  if (row.client_cert != refusal_row::none) cert = pki.client(c_id);
  if (row.client_cert == refusal_row::client_key_0644) ::chmod(cert.key.c_str(), 0644);
  controller car(box, tls_env(b, row.host, cafile, cert));
  car.start();

  // Three attempts, and half a second of the watchdog's stops.
  ASSERT_TRUE(cartest::wait_until(
      [&] { return count_lines(car.log(), "清理成功") >= 3 && count_lines(car.trace(), "pwmWrite 21 75") >= 5; },
      30s))
      << testing::PrintToString(car.log());
  car.kill_now();

  const auto log = car.log();
  const size_t reasons = count_lines(log, row.reason);
  const size_t all_tls = count_lines(log, "broker TLS");
  const size_t attempts = count_lines(log, "mqtt fail ...");
  // Under TLS 1.3 a broker that wants a certificate may refuse it only after
  // the client's side of the handshake is done: that pass ends with the
  // generic reason instead.
  const size_t generic = count_lines(log, "broker TLS: the broker ended the connection before accepting it");
  const bool late_refusal = row.require_certificate && row.client_cert == refusal_row::none;
  EXPECT_GE(attempts, 3u);
  EXPECT_GE(reasons, 1u);
  // The controller may have been stopped between an attempt's reason and
  // its failure line.
  EXPECT_TRUE(all_tls == attempts || all_tls == attempts + 1) << all_tls << " reasons, " << attempts << " attempts";
  EXPECT_EQ(all_tls, reasons + (late_refusal ? generic : 0)) << testing::PrintToString(log);
  // The reason comes before its attempt's failure line.
  for (const auto& l : log) {
    if (l.find("mqtt fail ...") != std::string::npos) {
      ADD_FAILURE() << "a failure line before any reason";
      break;
    }
    if (l.find("broker TLS") != std::string::npos) break;
  }
  // Nothing subscribed, so no command can reach it; the pins show only the
  // watchdog's stops.
  EXPECT_TRUE(b.subscriptions().empty());
  const auto trace = car.trace();
  EXPECT_GE(count_lines(trace, "pwmWrite 21 75"), 5u);
  EXPECT_EQ(count_lines(trace, "pwmWrite 21 "), count_lines(trace, "pwmWrite 21 75"));
  expect_clean(car, b.password().empty() ? "brolt" : b.password());
}

INSTANTIATE_TEST_SUITE_P(Matrix, TlsRefusedE2E, testing::ValuesIn(c_refusals));

// -- Provisioned while running ----------------------------------------------

// The vehicle starts before its files exist, then gets a key others may
// read, then the key made private: each attempt takes the files as they are
// then, and the first one with everything right connects.
TEST(TlsProvisioningE2E, FilesThatAppearLaterAreUsedAtTheNextAttempt) {
  sandbox box;
  cartest::pki pki(box);
  broker b(box, cartest::tls_listener(pki.ca(), pki.broker(), true));
  cartest::write_device_id(box, c_id + "\n");
  const std::string dir = box.path("provisioned");
  const cert_files later{dir + "/vehicle.crt", dir + "/vehicle.key"};
  controller car(box, tls_env(b, "localhost", dir + "/ca.crt", later));
  car.start();
  ASSERT_TRUE(car.wait_log("broker TLS: cannot read CAR_BROKER_CAFILE " + dir + "/ca.crt", 30s));

  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(pki.ca(), dir + "/ca.crt");
  const cert_files made = pki.client(c_id);
  std::filesystem::copy_file(made.cert, later.cert);
  ASSERT_TRUE(car.wait_log("broker TLS: cannot read CAR_BROKER_KEYFILE " + later.key, 30s));
  std::filesystem::copy_file(made.key, later.key);
  ::chmod(later.key.c_str(), 0640);
  ASSERT_TRUE(car.wait_log("broker TLS: key file " + later.key + " has mode 0640", 30s));
  EXPECT_TRUE(b.subscriptions().empty());

  ::chmod(later.key.c_str(), 0600);
  ASSERT_TRUE(subscribed(b)) << testing::PrintToString(car.log());
  mqtt_client app(b, client_tls{pki.ca(), pki.client("operator")});
  ASSERT_EQ(app.publish("app2dev/" + c_id, drive(100)), MOSQ_ERR_SUCCESS);
  EXPECT_TRUE(car.wait_trace("pwmWrite 21 83", 10s));
  car.kill_now();
  expect_clean(car, "brolt");
}

// -- A broker that never answers ---------------------------------------------

// A TCP endpoint that takes connections (the kernel completes them) and never
// says a word: a hung broker, or something that is not one.
class silent_endpoint {
 public:
  silent_endpoint() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 16) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      port_ = ntohs(addr.sin_port);
  }
  ~silent_endpoint() {
    if (fd_ >= 0) ::close(fd_);
  }
  silent_endpoint(const silent_endpoint&) = delete;
  silent_endpoint& operator=(const silent_endpoint&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The attempt's own deadline ends a handshake that gets no answer; its one
// TLS line says so, and does not blame the broker for ending it.
TEST(TlsSilentBrokerE2E, AnAttemptTheDeadlineEndsSaysThatNoAnswerCame) {
  sandbox box;
  cartest::pki pki(box);
  broker b(box, cartest::tls_listener(pki.ca(), pki.broker()), "car", "tls-test-pw");
  silent_endpoint silent;
  ASSERT_NE(silent.port(), 0);
  cartest::write_device_id(box, c_id + "\n");
  auto env = tls_env(b, "localhost", pki.ca());
  env["CAR_BROKER_PORT"] = std::to_string(silent.port());
  controller car(box, env);
  car.start();
  ASSERT_TRUE(cartest::wait_until(
      [&] { return count_lines(car.log(), "broker did not answer the connection within 2 s") >= 2; }, 30s))
      << testing::PrintToString(car.log());
  car.kill_now();
  const auto log = car.log();
  const size_t ended = count_lines(log, "broker did not answer the connection within 2 s");
  const size_t said = count_lines(log, "broker TLS: no answer from the broker within 2 s");
  EXPECT_TRUE(said == ended || said == ended + 1) << testing::PrintToString(log);
  EXPECT_EQ(count_lines(log, "broker TLS"), said) << testing::PrintToString(log);
  EXPECT_TRUE(b.subscriptions().empty());
}

// -- The shipped broker set-up ----------------------------------------------

// deploy/mosquitto/car-master.conf as a test broker runs it: its own lines,
// with the listener on the test's port and the files the test made.
cartest::listener_conf shipped_conf(const cartest::pki& pki) {
  const std::string deploy = std::string(CAR_SOURCE_DIR) + "/deploy/mosquitto/";
  const std::map<std::string, std::string> files = {{"cafile", pki.ca()},
                                                    {"certfile", pki.broker().cert},
                                                    {"keyfile", pki.broker().key},
                                                    {"acl_file", deploy + "car-master.acl"}};
  std::string lines;
  for (const auto& l : cartest::read_lines(deploy + "car-master.conf")) {
    std::istringstream in(l);
    std::string key;
    in >> key;
    if (key.empty() || key[0] == '#' || key == "listener") continue;
    const auto f = files.find(key);
    lines += (f != files.end() ? key + " " + f->second : l) + "\n";
  }
  return {lines};
}

// Under the shipped ACL the vehicle, logged in by its certificate, takes
// commands on both its topics and sends heartbeats, replies and turret
// reports; the operator sees them all. Another vehicle's login can neither
// drive it, nor read it, nor speak for it.
TEST(TlsShippedAclE2E, VehicleAndOperatorWorkAndAnotherVehicleCannot) {
  sandbox box;
  cartest::pki pki(box);
  broker b(box, shipped_conf(pki));
  cartest::write_device_id(box, c_id + "\n");
  // The vehicle sends the default user name and password; the broker takes
  // the login from the certificate.
  controller car(box, tls_env(b, "localhost", pki.ca(), pki.client(c_id)));
  car.start();
  ASSERT_TRUE(subscribed(b)) << testing::PrintToString(b.log());

  mqtt_client op(b, client_tls{pki.ca(), pki.client("operator")});
  mqtt_client intruder(b, client_tls{pki.ca(), pki.client(c_other_id)});
  for (const std::string t : {"dev2app/#", "dev_rtinfo/#", "+"}) ASSERT_TRUE(op.subscribe(t)) << t;
  for (const std::string& t : {"dev2app/" + c_id, "dev_rtinfo/" + c_id, c_id, "app2dev/" + c_id})
    ASSERT_TRUE(intruder.subscribe(t)) << t;  // acknowledged, refused inside

  ASSERT_EQ(op.publish("app2dev/" + c_id, drive(100)), MOSQ_ERR_SUCCESS);
  EXPECT_TRUE(car.wait_trace("pwmWrite 21 83", 10s));
  ASSERT_EQ(op.publish("ser2dev/" + c_id, cartest::pin_message(6, 1)), MOSQ_ERR_SUCCESS);
  EXPECT_TRUE(car.wait_trace("digitalWrite 6 1", 10s));
  ASSERT_EQ(op.publish("ser2dev/" + c_id, R"({"head":{"message_type":2003},"body":{}})"), MOSQ_ERR_SUCCESS);
  auto has = [&](const std::string& topic, const std::string& text) {
    return op.wait_for(
        [&](const std::vector<cartest::mqtt_message>& ms) {
          for (const auto& m : ms)
            if (m.topic == topic && m.payload.find(text) != std::string::npos) return true;
          return false;
        },
        15s);
  };
  EXPECT_TRUE(has(c_id, "3003"));                              // a reply
  EXPECT_TRUE(has("dev2app/" + c_id, "\"message_type\":1"));  // heartbeats, both topics
  EXPECT_TRUE(has(c_id, "\"message_type\":1"));
  EXPECT_TRUE(has("dev_rtinfo/" + c_id, "tank_angle"));        // turret reports

  // The other vehicle tries to drive it (val 150 would show as 88) and to
  // send a heartbeat in its name, then marks the end on its own topic.
  intruder.publish("app2dev/" + c_id, drive(150));
  intruder.publish("ser2dev/" + c_id, drive(150));
  intruder.publish("dev2app/" + c_id, R"({"forged":1})");
  intruder.publish("dev2app/" + c_other_id, "marker");
  ASSERT_TRUE(op.wait_count("dev2app/" + c_other_id, 1, 10s));
  // The broker took the intruder's messages in order before the marker: a
  // command let through would reach the vehicle before this one.
  ASSERT_EQ(op.publish("app2dev/" + c_id, drive(200)), MOSQ_ERR_SUCCESS);
  EXPECT_TRUE(car.wait_trace("pwmWrite 21 93", 10s));
  car.kill_now();
  EXPECT_FALSE(traced(car, "pwmWrite 21 88"));
  for (const auto& m : op.messages()) EXPECT_EQ(m.payload.find("forged"), std::string::npos) << m.topic;
  EXPECT_EQ(intruder.count(), 0u) << intruder.messages().front().topic;
  expect_clean(car, "brolt");
}

// The shipped broker's two bounds on what one login can do to the others.
// A client's ID is its login, whatever it asks for: a vehicle asking for the
// operator app's ID, or another vehicle's, pushes nobody off, and the app and
// the server, each with its own login, stay connected side by side. A
// vehicle's 20,000,000-byte message never reaches the operator; a small one
// right after it does.
TEST(TlsShippedBrokerE2E, NoLoginTakesAnothersClientIdOrFloodsTheOperator) {
  sandbox box;
  cartest::pki pki(box);
  broker b(box, shipped_conf(pki));
  mqtt_client op(b, client_tls{pki.ca(), pki.client("operator"), "localhost", "fleet-app"});
  mqtt_client server(b, client_tls{pki.ca(), pki.client("server"), "localhost", "fleet-server"});
  for (mqtt_client* c : {&op, &server}) {
    ASSERT_TRUE(c->wait_connected());
    ASSERT_TRUE(c->subscribe("dev2app/#"));
  }
  mqtt_client vehicle(b, client_tls{pki.ca(), pki.client(c_id), "localhost", "fleet-app"});
  ASSERT_TRUE(vehicle.wait_connected());
  mqtt_client other(b, client_tls{pki.ca(), pki.client(c_other_id), "localhost", c_id});
  ASSERT_TRUE(other.wait_connected());

  ASSERT_EQ(vehicle.publish("dev2app/" + c_id, std::string(20000000, 'x')), MOSQ_ERR_SUCCESS);
  ASSERT_EQ(vehicle.publish("dev2app/" + c_id, "after the large one"), MOSQ_ERR_SUCCESS);
  ASSERT_EQ(other.publish("dev2app/" + c_other_id, "the other vehicle"), MOSQ_ERR_SUCCESS);
  for (mqtt_client* c : {&op, &server}) {
    EXPECT_TRUE(c->wait_for(
        [&](const std::vector<cartest::mqtt_message>& ms) {
          return std::count_if(ms.begin(), ms.end(), [](const auto& m) {
                   return m.payload == "after the large one" || m.payload == "the other vehicle";
                 }) == 2;
        },
        30s));
  }
  // A client pushed off would be back within the library's reconnect delay
  // of a second: its second connection would count.
  std::this_thread::sleep_for(1500ms);
  for (mqtt_client* c : {&op, &server, &vehicle, &other}) EXPECT_EQ(c->connections(), 1);
  for (const auto& m : op.messages()) EXPECT_LT(m.payload.size(), 65536u) << m.topic;
  for (const auto& line : b.log()) EXPECT_EQ(line.find("already connected"), std::string::npos) << line;
}

// -- The packet size told to the broker -------------------------------------

// A 1 MB message on the vehicle's command topic is never forwarded to it (a
// normal one right after it is), also on the library's own reconnection
// after a broker restart.
TEST(MaximumPacketSizeE2E, BrokerKeepsOversizedMessagesFromTheVehicle) {
  sandbox box;
  broker b(box);
  cartest::write_device_id(box, c_id + "\n");
  controller car(box, b.env());
  car.start();
  ASSERT_TRUE(subscribed(b)) << car.stdout_text();
  mqtt_client app(b);
  const std::string big(1 << 20, ' ');

  ASSERT_EQ(app.publish("app2dev/" + c_id, drive(150, big)), MOSQ_ERR_SUCCESS);
  ASSERT_EQ(app.publish("app2dev/" + c_id, drive(100)), MOSQ_ERR_SUCCESS);
  EXPECT_TRUE(car.wait_trace("pwmWrite 21 83", 10s));

  b.stop();
  b.start();
  ASSERT_TRUE(subscribed(b, 4));
  ASSERT_TRUE(app.wait_connected());
  ASSERT_TRUE(cartest::wait_until([&] { return app.connections() >= 2; }, 10s));
  ASSERT_EQ(app.publish("app2dev/" + c_id, drive(150, big)), MOSQ_ERR_SUCCESS);
  ASSERT_EQ(app.publish("app2dev/" + c_id, drive(200)), MOSQ_ERR_SUCCESS);
  EXPECT_TRUE(car.wait_trace("pwmWrite 21 93", 10s));
  car.kill_now();
  EXPECT_FALSE(traced(car, "pwmWrite 21 88"));
  expect_clean(car, b.password());
}
