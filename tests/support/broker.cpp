/*
 * Runs a real mosquitto broker as a child process for a test and gives the test an MQTT client to
 * talk to it. The broker constructor writes a configuration around a reserved port, spawns the
 * process and returns once it accepts connections; stop, start and bridge_to later work on that
 * same configuration file and port, and the log file is read back to see what the broker did. The
 * client runs its own network thread, whose callbacks store connection results, acknowledgements
 * and messages under one mutex and signal one condition variable. The test's thread waits on that
 * variable, so a wait ends as soon as its condition holds.
 */
#include "tests/support/broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <stdexcept>
#include <thread>

#include "common/process_run.h"
#include "common/settings.h"

extern char** environ;

namespace cartest {

namespace {

// Full paths, because posix_spawn does not search PATH; the first word of a wrapper needs a path
// for the same reason.
constexpr const char* c_mosquitto = "/usr/sbin/mosquitto";
constexpr const char* c_mosquitto_passwd = "/usr/bin/mosquitto_passwd";

// An empty string counts as no number, so a line that starts with ": " keeps its text in log().
bool all_digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// A port the kernel just handed out on loopback; free unless someone takes it
// before the broker binds it (start retries with another port then).
int free_loopback_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  // The port in addr is still 0, which asks the kernel to choose one; getsockname then reads the
  // choice back. Any failure leaves the result at 0.
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

// Binds a port and holds on to it without listening. SO_REUSEADDR has to be set before the bind:
// on Linux it lets the broker, which sets it too, bind and listen on the same port while this
// socket still holds it. SOCK_CLOEXEC keeps the descriptor out of the spawned broker.
port_reservation::port_reservation() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  const int on = 1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
      bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port_ = ntohs(addr.sin_port);
}

port_reservation::~port_reservation() {
  if (fd_ >= 0) close(fd_);
}

bool accepts_connections(int port) { return accepts_connections("127.0.0.1", port); }

// Probes by opening a connection and closing it at once. The host must be a dotted IPv4 address,
// since inet_pton resolves no names: "localhost" gives false. try_start polls with the broker's
// host, so that has to be an address too.
bool accepts_connections(const std::string& host, int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    close(fd);
    return false;
  }
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

namespace {

// Each broker of a sandbox keeps its files in a folder of its own: broker,
// broker2, ...
std::string new_broker_dir(const sandbox& box) {
  std::string dir = box.path("broker");
  // Takes the first name not in use: with broker and broker2 present the result is broker3. The
  // name is only claimed once the constructor creates the folder.
  for (int n = 2; std::filesystem::exists(dir); ++n) dir = box.path("broker" + std::to_string(n));
  return dir;
}

}  // namespace

// Builds the lines that follow "listener" in the configuration. Each ends in a newline because the
// constructor appends further settings directly behind them. With require_certificate a client is
// known by the name in its certificate, so it needs no user name of its own.
listener_conf tls_listener(const std::string& cafile, const cert_files& broker_cert, bool require_certificate) {
  std::string lines = "cafile " + cafile + "\ncertfile " + broker_cert.cert + "\nkeyfile " + broker_cert.key +
                      "\ntls_version tlsv1.2\n";
  if (require_certificate) lines += "require_certificate true\nuse_identity_as_username true\n";
  return {lines};
}

broker::broker(const sandbox& box, std::string user, std::string password)
    : broker(box, listener_conf{}, std::move(user), std::move(password)) {}

broker::broker(const sandbox& box, const listener_conf& conf, std::string user, std::string password,
               broker_place place)
    : dir_(new_broker_dir(box)),
      host_(std::move(place.host)),
      wrapper_(std::move(place.wrapper)),
      user_(std::move(user)),
      password_(std::move(password)) {
  std::filesystem::create_directories(dir_);
  conf_ = dir_ + "/mosquitto.conf";
  log_ = dir_ + "/mosquitto.log";
  out_ = dir_ + "/mosquitto.out";
  // The listener's own lines come first, then the password file if there is a user; the text is
  // the same for each attempt, only the port changes.
  std::string logins = conf.lines;
  if (!user_.empty()) {
    const std::string passwd = dir_ + "/passwd";
    // The password goes to mosquitto_passwd as an argument of its own, never
    // through a shell.
    child_result r = process_run({c_mosquitto_passwd, "-b", "-c", passwd, user_, password_}, child_output::discard);
    if (!r.exited_ok()) throw std::runtime_error("mosquitto_passwd failed");
    logins += "password_file " + passwd + "\n";
  }
  for (int attempt = 0; attempt < 5; ++attempt) {
    // The new reservation is bound before the assignment releases the old one, so a retry moves on
    // to another port instead of getting the refused one again.
    reservation_ = std::make_unique<port_reservation>();
    port_ = reservation_->port();
    // As root the broker would otherwise switch to its own user, which cannot
    // read a private password file.
    sandbox::write_file(conf_, "listener " + std::to_string(port_) + " " + host_ +
                                   "\n" + logins +
                                   "allow_anonymous false\n"
                                   "user root\n"
                                   "persistence false\n"
                                   "log_dest file " + log_ + "\n"
                                   "log_type error\nlog_type warning\nlog_type notice\n"
                                   "log_type information\nlog_type subscribe\n"
                                   "connection_messages true\n");
    if (try_start()) return;
  }
  throw std::runtime_error("mosquitto did not start: " + sandbox::read_file(out_));
}

broker::~broker() { stop(); }

// Spawns the broker and waits up to ten seconds for it to accept connections. On false no child is
// left behind and pid_ is not positive, so the callers can simply try again.
bool broker::try_start() {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The order matters: descriptor 1 is opened on the file first, then 2 is made a copy of it.
  // O_APPEND keeps the output of earlier attempts, which the constructor puts into its exception.
  posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<std::string> words = wrapper_;
  for (const char* w : {c_mosquitto, "-c"}) words.emplace_back(w);
  words.push_back(conf_);
  // The pointers refer to the strings inside words, so they are taken only after its last element
  // is added; growing words later would leave them dangling.
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // A wrapper (ip netns exec) execs the broker in its own process: pid_ is
  // the broker's either way, for the signals that stop and pause it.
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  pid_ = pid;
  // The wait ends with true in two cases, a broker that accepts and one that has exited. The exit
  // sets pid_ to -1, which is why the check below needs both up and pid_.
  const bool up = wait_until(
      [&] {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;  // ended: the port was taken, or the configuration refused
          return true;
        }
        return accepts_connections(host_, port_);
      },
      std::chrono::seconds(10));
  if (up && pid_ > 0) return true;
  stop();
  return false;
}

// Starts the broker again with the configuration already on disk, so the port, the logins and any
// bridge stay as they were. A broker that is running is left alone.
void broker::start() {
  if (running()) return;
  // The port was free a moment ago and the broker binds with SO_REUSEADDR,
  // so a restart gets the same port back; retry briefly in case of a race.
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (try_start()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  throw std::runtime_error("mosquitto did not restart on port " + std::to_string(port_));
}

void broker::stop() {
  // The guard also protects other processes: kill with -1 would signal every process this one may
  // signal, and with 0 its whole process group.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  kill(pid_, SIGCONT);  // a paused broker ends too
  int status = 0;
  const bool ended = wait_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::seconds(5));
  // SIGKILL cannot be caught or held back by a stopped process, so the blocking waitpid returns
  // and reaps the child.
  if (!ended) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  pid_ = -1;
}

void broker::bridge_to(const broker& other, const bridge_link& link) {
  stop();
  const std::string port = std::to_string(other.port());
  const std::string address = link.address.empty() ? other.host() + ":" + port : link.address;
  sandbox::write_file(conf_, sandbox::read_file(conf_) + "connection node" + port + "\naddress " + address +
                                 "\nremote_username " + other.user() + "\nremote_password " + other.password() +
                                 "\ntopic # both " + std::to_string(link.qos) + "\ncleansession " +
                                 (link.persistent ? "false" : "true") + "\nkeepalive_interval " +
                                 std::to_string(link.keepalive_s) + "\nrestart_timeout 1\n");
  start();
}

// A stopped process keeps its sockets open, so clients meet silence and not a closed connection.
// The kernel can still complete new connections for it, so accepts_connections may well stay true.
void broker::pause() {
  if (pid_ > 0) kill(pid_, SIGSTOP);
}

void broker::resume() {
  if (pid_ > 0) kill(pid_, SIGCONT);
}

std::map<std::string, std::string> broker::env() const {
  std::map<std::string, std::string> vars = {{"CAR_BROKER_HOST", host_}, {"CAR_BROKER_PORT", std::to_string(port_)}};
  if (!user_.empty()) {
    vars["CAR_BROKER_USER"] = user_;
    vars["CAR_BROKER_PASSWORD"] = password_;
  }
  return vars;
}

void broker::export_env() const {
  for (const auto& [k, v] : env()) setenv(k.c_str(), v.c_str(), 1);
  // Comes after the last setenv, so the reload does not run with only some of the variables in
  // place.
  car_settings_reload();
}

std::vector<std::string> broker::log() const {
  std::vector<std::string> lines = read_lines(log_);
  for (auto& l : lines) {
    // Takes off the time in front: "1234: abc: d" has its first colon at 4, six characters go and
    // "abc: d" remains. Lines without a number there stay whole.
    const auto colon = l.find(": ");
    if (colon != std::string::npos && all_digits(l.substr(0, colon)))
      l.erase(0, colon + 2);
  }
  return lines;
}

// Gives "<qos> <topic>" for each subscription in the log: "node 1 car/state" becomes "1
// car/state". This relies on log() having removed the time, as otherwise the client id would be
// the second word, and on "log_type subscribe" in the configuration.
std::vector<std::string> broker::subscriptions() const {
  // The broker logs each subscription as "<client id> <qos> <topic>"; client
  // ids are one word, and only subscription lines have a number second.
  std::vector<std::string> out;
  for (const auto& l : log()) {
    const auto a = l.find(' ');
    if (a == std::string::npos) continue;
    const auto b = l.find(' ', a + 1);
    if (b == std::string::npos || !all_digits(l.substr(a + 1, b - a - 1))) continue;
    out.push_back(l.substr(a + 1));
  }
  return out;
}

mqtt_client::mqtt_client(const broker& b) : mqtt_client(b, b.user(), b.password()) {}

mqtt_client::mqtt_client(const broker& b, const std::string& user, const std::string& password) {
  start(b.host(), b.port(), user, password, nullptr);
}

// Uses the broker's login but connects to another address, for instance a relay in front of it.
mqtt_client::mqtt_client(const broker& b, const std::string& host, int port) {
  start(host, port, b.user(), b.password(), nullptr);
}

mqtt_client::mqtt_client(const broker& b, const client_tls& tls, const std::string& user,
                         const std::string& password) {
  // The host comes from tls and not from the broker, because the library checks the name it
  // connects to against the server's certificate.
  start(tls.host, b.port(), user, password, &tls);
}

mqtt_client::mqtt_client(const std::string& host, int port, const std::string& user, const std::string& password) {
  start(host, port, user, password, nullptr);
}

void mqtt_client::start(const std::string& host, int port, const std::string& user, const std::string& password,
                        const client_tls* tls) {
  mosquitto_lib_init();
  const bool own_id = tls != nullptr && !tls->client_id.empty();
  // Without an id of its own the client gets a generated one, which the library allows only with a
  // clean session (the true here). The callbacks get this object's address, so it must stay in
  // place while the client lives.
  client_ = mosquitto_new(own_id ? tls->client_id.c_str() : nullptr, true, this);
  if (client_ == nullptr) {
    mosquitto_lib_cleanup();
    throw std::runtime_error("mosquitto_new failed");
  }
  mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
  mosquitto_connect_callback_set(client_, on_connect);
  mosquitto_subscribe_callback_set(client_, on_subscribe);
  mosquitto_message_callback_set(client_, on_message);
  if (!user.empty()) mosquitto_username_pw_set(client_, user.c_str(), password.c_str());
  if (tls != nullptr) {
    // Certificate and key go in together or not at all, as the library refuses one without the
    // other.
    const bool own = !tls->cert.cert.empty();
    if (mosquitto_tls_set(client_, tls->cafile.c_str(), nullptr, own ? tls->cert.cert.c_str() : nullptr,
                          own ? tls->cert.key.c_str() : nullptr, nullptr) != MOSQ_ERR_SUCCESS) {
      // The destructor does not run for a constructor that throws.
      mosquitto_destroy(client_);
      mosquitto_lib_cleanup();
      throw std::runtime_error("mosquitto_tls_set failed");
    }
  }
  // Publishes and subscriptions from the test's thread only queue their
  // packets and wake the network thread.
  mosquitto_threaded_set(client_, true);
  // The result is not checked: if this attempt fails, the loop in the network thread reports it
  // and tries again. The thread starts last, when the client is fully set up.
  mosquitto_connect_async(client_, host.c_str(), port, 60);
  network_ = std::thread([this] { network_loop(); });
}

// Not the library's own network thread: its stop waits for the thread to see
// the disconnected state, which a reconnection under way overwrites, and a
// client of a stopped broker then reconnects for ever under a join that never
// returns. This one ends on a flag of its own.
void mqtt_client::network_loop() {
  static constexpr int c_final[] = {MOSQ_ERR_NOMEM,       MOSQ_ERR_PROTOCOL,      MOSQ_ERR_INVAL, MOSQ_ERR_NOT_FOUND,
                                    MOSQ_ERR_TLS,         MOSQ_ERR_PAYLOAD_SIZE, MOSQ_ERR_NOT_SUPPORTED,
                                    MOSQ_ERR_AUTH,        MOSQ_ERR_ACL_DENIED,   MOSQ_ERR_UNKNOWN, MOSQ_ERR_EAI,
                                    MOSQ_ERR_PROXY};
  // The flag is read under the mutex because the destructor sets it from another thread.
  const auto stopping = [this] {
    std::lock_guard lock(mutex_);
    return stopping_;
  };
  for (;;) {
    // Returns at least once a second, and at once when the destructor
    // disconnects; fails when the connection is lost or never came.
    int rc = MOSQ_ERR_SUCCESS;
    while ((rc = mosquitto_loop(client_, 1000, 1)) == MOSQ_ERR_SUCCESS) {
      if (stopping()) return;
    }
    // As the library's own thread: no new attempt after a failure that the
    // next one would meet again (TLS, the protocol, the login).
    if (std::find(std::begin(c_final), std::end(c_final), rc) != std::end(c_final) || errno == EPROTO) return;
    {
      // A second between attempts, as after a broker restart.
      std::unique_lock lock(mutex_);
      // The wait gives up the mutex while it sleeps, and the destructor's notify ends it early, so
      // shutting down does not have to sit out the second.
      if (cv_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_; })) return;
    }
    mosquitto_reconnect_async(client_);
  }
}

// The flag is set before the disconnect, so that the loop finds it when the disconnect wakes it.
// The mutex is released before the join, because the network thread takes it to read the flag. The
// client is destroyed only after the join, since that thread uses it to the end.
mqtt_client::~mqtt_client() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  mosquitto_disconnect(client_);
  network_.join();
  mosquitto_destroy(client_);
  mosquitto_lib_cleanup();
}

// Runs on the network thread for each answer to a connection attempt, refusals included. A clean
// session starts without subscriptions, so after every accepted connection all the topics are
// subscribed again. They are copied first so that no library call is made with the mutex held.
void mqtt_client::on_connect(struct mosquitto* client, void* self, int rc) {
  auto* me = static_cast<mqtt_client*>(self);
  std::vector<std::string> again;
  {
    std::lock_guard lock(me->mutex_);
    me->connack_ = rc;
    if (rc == 0) {
      ++me->connects_;
      again = me->topics_;
    }
  }
  me->cv_.notify_all();
  for (const auto& t : again) mosquitto_subscribe(client, nullptr, t.c_str(), 0);
}

void mqtt_client::on_subscribe(struct mosquitto*, void* self, int mid, int, const int*) {
  auto* me = static_cast<mqtt_client*>(self);
  {
    std::lock_guard lock(me->mutex_);
    // The ids are kept, not just signalled, so an acknowledgement that arrives before subscribe()
    // begins to wait is still found.
    me->acked_.push_back(mid);
  }
  me->cv_.notify_all();
}

void mqtt_client::on_message(struct mosquitto*, void* self, const struct mosquitto_message* m) {
  auto* me = static_cast<mqtt_client*>(self);
  // Topic and payload are copied because the library frees the message after the callback. The
  // explicit length keeps zero bytes in the payload and gives an empty string for an empty one.
  mqtt_message msg{m->topic != nullptr ? m->topic : "",
                   std::string(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen)),
                   std::chrono::steady_clock::now()};
  {
    std::lock_guard lock(me->mutex_);
    me->messages_.push_back(std::move(msg));
  }
  me->cv_.notify_all();
}

// A connack_ of -1 means no answer so far. A refusal ends the wait at once with false, as does the
// timeout. True means the latest answer was an acceptance; it is not reset when the connection
// drops later.
bool mqtt_client::wait_connected(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, timeout, [&] { return connack_ != -1; });
  return connack_ == 0;
}

int mqtt_client::connections() const {
  std::lock_guard lock(mutex_);
  return connects_;
}

int mqtt_client::connack() const {
  std::lock_guard lock(mutex_);
  return connack_;
}

bool mqtt_client::subscribe(const std::string& topic, std::chrono::milliseconds timeout) {
  if (!wait_connected(timeout)) return false;
  {
    std::lock_guard lock(mutex_);
    // Listed before the request is sent, so a reconnection in between subscribes the topic as
    // well. The timeout applies to each of the two waits: 5 s can add up to 10 s.
    topics_.push_back(topic);
  }
  int mid = 0;
  if (mosquitto_subscribe(client_, &mid, topic.c_str(), 0) != MOSQ_ERR_SUCCESS) return false;
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return std::find(acked_.begin(), acked_.end(), mid) != acked_.end(); });
}

// Returns the library's code for handing over the message; it does not wait for the broker to
// confirm it.
int mqtt_client::publish(const std::string& topic, const std::string& payload, int qos, bool retain) {
  return mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos,
                           retain);
}

// An empty topic selects everything. Others are compared exactly, without wildcards: what arrives
// through "a/#" is found under "a/b". The result is a copy, so the caller can walk it while new
// messages come in.
std::vector<mqtt_message> mqtt_client::messages(const std::string& topic) const {
  std::lock_guard lock(mutex_);
  if (topic.empty()) return messages_;
  std::vector<mqtt_message> out;
  for (const auto& m : messages_)
    if (m.topic == topic) out.push_back(m);
  return out;
}

size_t mqtt_client::count(const std::string& topic) const { return messages(topic).size(); }

// Gives "" both when nothing has arrived and when the newest payload is empty; count() tells the
// two apart. Unlike in messages(), an empty topic does not mean all topics here.
std::string mqtt_client::newest(const std::string& topic) const {
  std::lock_guard lock(mutex_);
  for (auto m = messages_.rbegin(); m != messages_.rend(); ++m)
    if (m->topic == topic) return m->payload;
  return "";
}

// Counts from the start or the last clear(), so messages already there are included: after two,
// waiting for one more takes n = 3.
bool mqtt_client::wait_count(const std::string& topic, size_t n, std::chrono::milliseconds timeout) {
  return wait_for(
      [&](const std::vector<mqtt_message>& all) {
        size_t k = 0;
        for (const auto& m : all)
          if (topic.empty() || m.topic == topic) ++k;
        return k >= n;
      },
      timeout);
}

// The predicate runs with the mutex held, first at once and then after each signal, so it must
// look only at the list it is given and not call this client's other methods, which take the same
// mutex.
bool mqtt_client::wait_for(const std::function<bool(const std::vector<mqtt_message>&)>& pred,
                           std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return pred(messages_); });
}

// Drops only the messages. The subscriptions and the connection count stay, so messages keep
// coming in, including ones sent before this call that are still on their way.
void mqtt_client::clear() {
  std::lock_guard lock(mutex_);
  messages_.clear();
}

}  // namespace cartest
