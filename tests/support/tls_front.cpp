/*
 * Ties a socat child process to the lifetime of one object. The constructor picks a port, spawns
 * socat and waits until that port accepts connections, or throws, so a constructed object holds a
 * valid pid_ and port_. url() only formats that port, and the destructor signals the process group
 * and reaps its leader.
 */
#include "tests/support/tls_front.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <stdexcept>
#include <vector>

#include "tests/support/broker.h"

extern char** environ;

namespace cartest {

tls_front::tls_front(const sandbox& box, const cert_files& cert, int plain_port) {
  const std::string out = box.path("tls_front.out");
  // Another process can take the port between the pick and socat's bind, so each of up to five
  // attempts picks a new one.
  for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
    port_ = free_loopback_port();
    // verify=0: the clients here are not asked for certificates; what is
    // under test is the client's check of this server.
    std::vector<std::string> args = {
        "socat",
        "OPENSSL-LISTEN:" + std::to_string(port_) + ",bind=127.0.0.1,reuseaddr,fork,verify=0,cert=" + cert.cert +
            ",key=" + cert.key,
        "TCP:127.0.0.1:" + std::to_string(plain_port)};
    // These pointers reach into args, which must stay unchanged until the spawn has returned.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // A process group of its own: the destructor ends socat and the children
    // it forked for open connections together.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, "socat", &fa, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot start socat");
    int status = 0;
    bool ended = false;
    wait_until(
        [&] {
          ended = waitpid(pid, &status, WNOHANG) == pid;
          return ended || accepts_connections(port_);
        },
        std::chrono::seconds(10));
    // A child that ended is ruled out first: a connection accepted then would come from some other
    // process on that port.
    if (!ended && accepts_connections(port_)) {
      pid_ = pid;
    } else if (!ended) {
      // Still running after ten seconds without listening: the group is killed and reaped before
      // the next attempt.
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
  }
  if (pid_ < 0) throw std::runtime_error("socat did not start: " + sandbox::read_file(out));
}

tls_front::~tls_front() {
  kill(-pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
}

std::string tls_front::url(const std::string& host, const std::string& path) const {
  return "https://" + host + ":" + std::to_string(port_) + path;
}

}  // namespace cartest
