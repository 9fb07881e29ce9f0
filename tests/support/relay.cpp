/*
 * Accepts TCP clients on a port the kernel picks, opens one upstream connection for each, and
 * forwards MQTT traffic between the two with an adjustable delay. Each direction is a pipe with
 * two threads: the reader cuts the byte stream into whole packets and gives each a release time,
 * and the writer sends them when that time comes. Packets towards the client can have their
 * publishes held back while other packets overtake them, and freshness probes from the client can
 * be answered on the spot instead of being forwarded. Delay settings are shared by all readers
 * under one mutex, while each queue has a mutex of its own.
 */
#include "tests/support/relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

namespace cartest {

using clock_type = std::chrono::steady_clock;

namespace {

sockaddr_in address_of(const std::string& host, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) throw std::runtime_error("relay: bad address " + host);
  return addr;
}

// A send may take part of the bytes, so this loops until all are written. MSG_NOSIGNAL turns a
// write to a closed peer into a false return instead of a SIGPIPE that would end the whole test
// process.
bool write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The length of the first whole MQTT packet in bytes, 0 while it is not all
// there yet; a length field longer than MQTT allows takes the rest as one.
size_t packet_length(const std::string& bytes) {
  size_t remaining = 0;
  for (size_t k = 1; k < bytes.size() && k <= 4; ++k) {
    const auto b = static_cast<unsigned char>(bytes[k]);
    // Each length byte carries seven bits, lowest group first, and its top bit says another
    // follows. Bytes 30 80 01 give 0 + (1 << 7) = 128 at k = 2, so the whole packet is 1 + 2 + 128
    // = 131 bytes.
    remaining |= static_cast<size_t>(b & 0x7f) << (7 * (k - 1));
    if ((b & 0x80) == 0) {
      const size_t whole = 1 + k + remaining;
      return bytes.size() >= whole ? whole : 0;
    }
  }
  return bytes.size() > 5 ? bytes.size() : 0;
}

// The packet id of a QoS 1 publish on a freshness probe's topic, -1 for any
// other packet.
int probe_id(const std::string& packet) {
  const auto b0 = static_cast<unsigned char>(packet[0]);
  // The high four bits are the packet type and bits 1 and 2 the QoS: 0x32 passes (type 3, QoS 1),
  // 0x30 does not, as a QoS 0 publish carries no packet id to acknowledge.
  if ((b0 >> 4) != 3 || ((b0 >> 1) & 3) != 1) return -1;
  size_t at = 1;
  while (at < packet.size() && (static_cast<unsigned char>(packet[at]) & 0x80) != 0) ++at;
  ++at;
  if (at + 2 > packet.size()) return -1;
  const size_t topic_len = (static_cast<unsigned char>(packet[at]) << 8) | static_cast<unsigned char>(packet[at + 1]);
  at += 2;
  // The size check also covers the two id bytes behind the topic, which are read below.
  if (at + topic_len + 2 > packet.size() || packet.compare(at, 10, "dev_probe/") != 0) return -1;
  at += topic_len;
  return (static_cast<unsigned char>(packet[at]) << 8) | static_cast<unsigned char>(packet[at + 1]);
}

}  // namespace

struct relay::pipe {
  int from = -1, to = -1;
  std::mutex mutex;
  std::condition_variable cv;
  // Ordered by release time, then by sequence number, so packets due at the same instant leave in
  // the order they were queued.
  std::map<std::pair<clock_type::time_point, uint64_t>, std::string> queue;
  uint64_t seq = 0;
  // Latest release times given so far: last_all for packets not held, last_publish for publishes.
  // release() uses them to keep packets from overtaking each other where they must not.
  clock_type::time_point last_all{}, last_publish{};
  bool ended = false;    // the reader is done: what is queued still goes
  bool closing = false;  // the relay ends: nothing more goes
  std::thread reader, writer;
};

struct relay::connection {
  int client = -1, server = -1;
  pipe up, down;  // client to server, server to client
  // The order matters: shutting the sockets down wakes threads blocked in recv or send, the flags
  // and notify wake a waiting writer, and the descriptors are closed after the joins, so no thread
  // can touch a number the system has already reused.
  ~connection() {
    for (int fd : {client, server})
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    for (pipe* p : {&up, &down}) {
      {
        std::lock_guard lock(p->mutex);
        p->closing = p->ended = true;
      }
      p->cv.notify_all();
      if (p->reader.joinable()) p->reader.join();
      if (p->writer.joinable()) p->writer.join();
    }
    for (int fd : {client, server})
      if (fd >= 0) ::close(fd);
  }
};

relay::relay(const std::string& listen_host, const std::string& upstream_host, int upstream_port)
    : upstream_(address_of(upstream_host, upstream_port)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the kernel choose a free port; getsockname then reads back which one it was.
  sockaddr_in addr = address_of(listen_host, 0);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (listen_fd_ >= 0) ::close(listen_fd_);
    throw std::runtime_error("relay: cannot listen on " + listen_host);
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

relay::~relay() {
  stop_.store(true);
  // Wakes the blocked accept (it returns EINVAL on a listener shut down).
  ::shutdown(listen_fd_, SHUT_RDWR);
  // Joined before the connections are cleared, so no new one can be added behind the clearing.
  acceptor_.join();
  ::close(listen_fd_);
  std::lock_guard lock(connections_mutex_);
  connections_.clear();
}

void relay::set_delay(std::chrono::milliseconds one_way, std::chrono::milliseconds jitter) {
  std::lock_guard lock(mutex_);
  delay_ = one_way;
  jitter_ = jitter;
}

void relay::hold_publishes(std::chrono::milliseconds hold) {
  std::lock_guard lock(mutex_);
  hold_ = hold;
}

// Picks when a packet may leave. With a delay of 20 ms and a hold of 500 ms, a publish arriving at
// 0 leaves at 520, while an acknowledgement arriving at 10 leaves at 30 and overtakes it. The
// maxima keep publishes in order among themselves and the other packets among themselves, even
// when jitter draws a shorter wait for the later one.
clock_type::time_point relay::release(pipe& p, bool publish) {
  std::chrono::milliseconds wait, hold;
  {
    std::lock_guard lock(mutex_);
    wait = delay_;
    if (jitter_.count() > 0)
      wait += std::chrono::milliseconds(std::uniform_int_distribution<long long>(0, jitter_.count())(random_));
    hold = hold_;
  }
  const auto base = clock_type::now() + wait;
  // Called by the pipe's reader only: the order fields are its own.
  if (publish && hold.count() > 0) {
    p.last_publish = std::max({base + hold, p.last_publish, p.last_all});
    return p.last_publish;
  }
  p.last_all = std::max(base, p.last_all);
  // Once the hold is lifted, a publish still queues behind those held earlier, and moving last_all
  // along makes later packets wait behind it too.
  if (publish) p.last_all = p.last_publish = std::max(p.last_all, p.last_publish);
  return p.last_all;
}

void relay::accept_loop() {
  while (!stop_.load()) {
    const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Without an upstream the client is dropped and not counted as accepted; the relay goes on
    // listening.
    if (server < 0 || ::connect(server, reinterpret_cast<const sockaddr*>(&upstream_), sizeof upstream_) != 0) {
      ::close(client);
      if (server >= 0) ::close(server);
      continue;
    }
    const int on = 1;
    // Without this the kernel could gather small packets into one segment, undoing the packet by
    // packet sends.
    for (int fd : {client, server}) ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    auto c = std::make_unique<connection>();
    c->client = client;
    c->server = server;
    c->up.from = client;
    c->up.to = server;
    c->down.from = server;
    c->down.to = client;
    // Both ways packet by packet: each goes on in a send of its own, as its
    // sender wrote it (a relay that merged them would save the wire headers).
    const bool strip = strip_.load();
    // The pointer stays valid after c is moved into the list, because the connection itself does
    // not move; its destructor joins the threads that use it.
    connection* conn = c.get();
    for (pipe* p : {&c->up, &c->down}) {
      p->reader = std::thread([this, p, conn, strip] {
        std::string pending;
        char buf[16384];
        for (;;) {
          const ssize_t n = ::recv(p->from, buf, sizeof buf, 0);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;
          // One recv may bring several packets or a fraction of one, so the incomplete tail stays
          // here until more bytes arrive.
          pending.append(buf, static_cast<size_t>(n));
          std::vector<std::pair<clock_type::time_point, std::string>> out;
          while (const size_t len = packet_length(pending)) {
            std::string packet = pending.substr(0, len);
            pending.erase(0, len);
            if (p == &conn->up) {
              // Stripping: a probe is answered here (PUBACK, success) and
              // goes no further.
              if (const int id = strip ? probe_id(packet) : -1; id >= 0) {
                const std::string ack = {'\x40', '\x02', static_cast<char>(id >> 8), static_cast<char>(id & 0xff)};
                {
                  std::lock_guard lock(conn->down.mutex);
                  // Stamped with the current time, not through release(), so the answer carries
                  // neither delay nor hold and may pass packets already waiting for the client.
                  conn->down.queue.emplace(std::make_pair(clock_type::now(), conn->down.seq++), ack);
                }
                conn->down.cv.notify_all();
                continue;
              }
              // Client packets are marked as not publishes whatever they are, so the hold never
              // applies in this direction and their order is kept.
              out.emplace_back(release(*p, false), std::move(packet));
              continue;
            }
            const bool publish = (static_cast<unsigned char>(packet[0]) >> 4) == 3;
            out.emplace_back(release(*p, publish), std::move(packet));
          }
          {
            std::lock_guard lock(p->mutex);
            // Release times were worked out before taking this lock, so the pipe's mutex and the
            // settings mutex are not held together here.
            for (auto& [at, bytes] : out) p->queue.emplace(std::make_pair(at, p->seq++), std::move(bytes));
          }
          p->cv.notify_all();
        }
        {
          std::lock_guard lock(p->mutex);
          p->ended = true;
        }
        p->cv.notify_all();
      });
      p->writer = std::thread([p] {
        std::unique_lock lock(p->mutex);
        for (;;) {
          if (p->closing) break;
          if (p->queue.empty()) {
            // The reader's end counts only once the queue is empty, so packets already received
            // are still delivered, each at its own time.
            if (p->ended) break;
            p->cv.wait(lock);
            continue;
          }
          const auto first = p->queue.begin();
          if (clock_type::now() < first->first.first) {
            // Woken early by a new piece (which may go first) or the end.
            p->cv.wait_until(lock, first->first.first);
            if (p->ended && p->queue.empty()) break;
            continue;
          }
          // The packet is taken out before unlocking, so the reader can go on queueing while a
          // slow peer blocks the send.
          std::string bytes = std::move(first->second);
          p->queue.erase(first);
          lock.unlock();
          const bool ok = write_all(p->to, bytes);
          lock.lock();
          if (!ok) break;
        }
        // One side is gone: so is the other (its reader wakes and ends).
        ::shutdown(p->to, SHUT_RDWR);
        ::shutdown(p->from, SHUT_RDWR);
      });
    }
    accepted_.fetch_add(1);
    std::lock_guard lock(connections_mutex_);
    connections_.push_back(std::move(c));
  }
}

}  // namespace cartest
