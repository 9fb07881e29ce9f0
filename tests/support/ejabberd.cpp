/*
 * Runs a cluster of ejabberd nodes on loopback, with an epmd, cookie and home directory of its
 * own. The constructor checks the installation, writes the cookie and accounts, starts epmd and
 * prepares the environment that the nodes share; start_nodes() then brings the nodes up one by
 * one, the first creating the accounts and the others joining it. Every node start is a spawn()
 * followed by wait_ready(), which looks for a marker in the node's output and for an open MQTT
 * port. Processes lead their own groups, and end() kills and reaps them by group, which works
 * because ended() looks at a child without reaping it. A node's directory and port outlive its
 * process, so start_node() can bring it back as the same node.
 */
#include "tests/support/ejabberd.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

extern char** environ;

namespace cartest {

namespace {

constexpr const char* c_erl = "/usr/bin/erl";
constexpr const char* c_epmd = "/usr/bin/epmd";
// Printed by the last expression of a node's -eval, so it shows up only once everything before it
// has succeeded. wait_ready() compares whole lines with it.
constexpr const char* c_ready = "car-node-ready";
// A bound for a start that failed, never a wait: a node is up in a second or
// two, but an Erlang VM loading its code on a loaded two-core machine (or
// beside a sanitized suite) has taken over 30 s.
constexpr auto c_start_wait = std::chrono::seconds(120);

// Where Debian puts ejabberd's application: /usr/lib/<multiarch triplet>
// (ejabberdctl's ERL_LIBS); "" when it is not installed.
std::string ejabberd_libs() {
  // The error codes make a directory that is absent or unreadable an empty listing instead of an
  // exception.
  std::error_code ec;
  for (const auto& lib : std::filesystem::directory_iterator("/usr/lib", ec)) {
    if (lib.path().filename().string().find("-linux-gnu") == std::string::npos) continue;
    std::error_code ec2;
    for (const auto& e : std::filesystem::directory_iterator(lib.path(), ec2))
      if (e.path().filename().string().rfind("ejabberd-", 0) == 0 &&
          std::filesystem::exists(e.path() / "ebin" / "ejabberd.app"))
        return lib.path().string();
  }
  return "";
}

// Counts from 1 in the name: index 0 is car1@localhost. The part before the "@" also names the
// node's directory.
std::string node_name(int index) { return "car" + std::to_string(index + 1) + "@localhost"; }

// An Erlang binary literal of the text.
std::string erl_binary(const std::string& s) {
  // Quotes and backslashes would end or change the literal, so they get a backslash: a"b becomes
  // <<"a\"b">>.
  std::string out = "<<\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\">>";
}

// A new cookie for each cluster keeps nodes of clusters running side by side from connecting to
// each other.
std::string random_cookie() {
  std::random_device rd;
  static constexpr char c_letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string out;
  for (int i = 0; i < 32; ++i) out += c_letters[rd() % 26];
  return out;
}

// The configuration of one node: its MQTT listener on loopback, password
// logins, and the ACL of deploy/mosquitto/car-master.acl.
// ejabberd sets Erlang's net_ticktime itself, from its own option (60 s
// when not given), over the kernel's.
std::string node_config(const std::string& host, int port, int net_ticktime_s) {
  // The indentation inside these strings is YAML structure and must be kept. ejabberd puts the
  // login name in place of %u, so the user 12020300000001 may publish to dev2app/12020300000001
  // but not to another device's topic; the wildcard topics are left to the user "operator".
  return "hosts:\n  - localhost\n"
         "net_ticktime: " + std::to_string(net_ticktime_s) + "\n"
         "loglevel: info\n"
         "log_rotate_count: 0\n"
         "hide_sensitive_log_data: true\n"
         "certfiles: []\n"
         "auth_method: internal\n"
         "auth_password_format: scram\n"
         "acl:\n  operator:\n    user: operator\n"
         "access_rules:\n  car_anyone:\n    allow: all\n  car_operator:\n    allow: operator\n"
         "listen:\n  -\n    port: " + std::to_string(port) + "\n    ip: \"" + host + "\"\n"
         "    module: mod_mqtt\n    backlog: 4096\n"
         "modules:\n  mod_mqtt:\n"
         "    access_subscribe:\n"
         "      \"app2dev/%u\": car_anyone\n"
         "      \"ser2dev/%u\": car_anyone\n"
         "      \"+\": car_operator\n"
         "      \"dev2app/#\": car_operator\n"
         "      \"dev_rtinfo/#\": car_operator\n"
         "      \"dev_probe/+\": car_operator\n"
         "    access_publish:\n"
         "      \"%u\": car_anyone\n"
         "      \"dev2app/%u\": car_anyone\n"
         "      \"dev_rtinfo/%u\": car_anyone\n"
         "      \"dev_probe/%u\": car_anyone\n"
         "      \"app2dev/+\": car_operator\n"
         "      \"ser2dev/+\": car_operator\n";
}

// Whether the child has ended, without reaping it: its process group stays
// reserved until then, so the group can still be killed.
bool ended(pid_t pid) {
  // With WNOHANG, waitid also returns 0 when the child is still running and then reports no pid.
  // Hence the zeroed structure and the comparison with pid; WNOWAIT is what leaves the child to be
  // reaped later.
  siginfo_t info{};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

pid_t spawn_child(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& out) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A process group of its own, so that the helpers the VM starts end with it.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Group 0 means a new group whose number is the child's own pid. end() relies on this when it
  // signals -pid.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  std::vector<char*> argv, envp;
  // The pointers refer into args and env, which the caller keeps until the spawn returns. args[0]
  // is used as the path, so args must not be empty and must begin with a full path.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0].c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

}  // namespace

// Gives the first thing found absent as a message for the reader, or "" when everything needed is
// there.
std::string ejabberd_missing() {
  if (access(c_erl, X_OK) != 0) return std::string(c_erl) + " not found (install ejabberd)";
  if (access(c_epmd, X_OK) != 0) return std::string(c_epmd) + " not found (install erlang-base)";
  if (ejabberd_libs().empty()) return "ejabberd's application not found in /usr/lib/*-linux-gnu (install ejabberd)";
  return "";
}

struct ejabberd_cluster::node_state {
  int index = 0;
  std::string dir, conf, spool, logs, out;
  port_reservation mqtt;  // kept while the node is down
  // -1 while the node is down: end() resets it, and start_node() starts only a node in that state.
  pid_t pid = -1;
  int starts = 0;  // ready markers its output holds so far
};

ejabberd_cluster::ejabberd_cluster(const sandbox& box, cluster_options options)
    : dir_(box.path("ejabberd")), options_(std::move(options)) {
  if (const std::string why = ejabberd_missing(); !why.empty()) throw std::runtime_error(why);
  std::filesystem::create_directories(dir_ + "/home");
  const std::string cookie = dir_ + "/home/.erlang.cookie";
  // Written before the chmod, which takes away the owner's write permission as well. The nodes
  // find the file because HOME points to this directory.
  sandbox::write_file(cookie, random_cookie());
  chmod(cookie.c_str(), 0400);  // Erlang refuses a cookie others may read
  std::string accounts;
  // One Erlang term per line, ended by a full stop as file:consult expects: {<<"car">>, <<"pw">>}.
  for (const auto& a : options_.accounts) accounts += "{" + erl_binary(a.user) + ", " + erl_binary(a.password) + "}.\n";
  sandbox::write_file(dir_ + "/accounts", accounts);
  chmod((dir_ + "/accounts").c_str(), 0600);

  // The free port is only a candidate, since another process can take it before epmd binds it. A
  // failed try leaves epmd_ at -1, which keeps the loop going with a new port, up to five times.
  for (int attempt = 0; attempt < 5 && epmd_ < 0; ++attempt) {
    epmd_port_ = free_loopback_port();
    epmd_ = spawn_child({c_epmd, "-port", std::to_string(epmd_port_), "-address", host_}, {}, dir_ + "/epmd.out");
    // The wait stops as soon as epmd accepts connections or has died. Only a timeout gets to the
    // kill here; an early death is reaped by the line after it.
    if (epmd_ > 0 && !wait_until([&] { return ended(epmd_) || accepts_connections(epmd_port_); }, c_start_wait))
      end(epmd_, SIGKILL);
    if (epmd_ > 0 && ended(epmd_)) end(epmd_, SIGKILL);  // the port was taken: another
  }
  if (epmd_ < 0) throw std::runtime_error("epmd did not start");

  // Settings of the user's own Erlang or ejabberd are dropped, so that they cannot reach the nodes
  // and no name appears twice beside the values added below.
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string var = *e;
    if (var.rfind("HOME=", 0) != 0 && var.rfind("ERL_", 0) != 0 && var.rfind("EJABBERD_", 0) != 0) env_.push_back(var);
  }
  env_.push_back("HOME=" + dir_ + "/home");
  env_.push_back("ERL_EPMD_PORT=" + std::to_string(epmd_port_));
  env_.push_back("ERL_LIBS=" + ejabberd_libs());
  // With a limit of zero bytes the VM writes no crash dump.
  env_.push_back("ERL_CRASH_DUMP_BYTES=0");

  try {
    start_nodes();
  } catch (...) {
    // No destructor runs for a constructor that throws: end what did start.
    end_all();
    throw;
  }
}

void ejabberd_cluster::start_nodes() {
  // One node at a time: a later node joins the first, which must be up by then.
  for (int i = 0; i < options_.nodes; ++i) {
    auto n = std::make_unique<node_state>();
    n->index = i;
    n->dir = dir_ + "/" + node_name(i).substr(0, node_name(i).find('@'));
    n->conf = n->dir + "/ejabberd.yml";
    n->spool = n->dir + "/spool";
    n->logs = n->dir + "/log";
    n->out = n->dir + "/erl.out";
    std::filesystem::create_directories(n->spool);
    std::filesystem::create_directories(n->logs);
    // The reservation is made with the node_state, and port 0 is how it reports that it got none.
    if (n->mqtt.port() == 0) throw std::runtime_error("no free port for a node's MQTT listener");
    sandbox::write_file(n->conf, node_config(host_, n->mqtt.port(), options_.net_ticktime_s));
    // The first node makes the accounts; the others join it.
    const std::string eval =
        i == 0 ? "{ok, As} = file:consult(\"" + dir_ + "/accounts\"), "
                 "[ok = ejabberd_auth:try_register(U, <<\"localhost\">>, P) || {U, P} <- As], "
               : "ok = ejabberd_cluster:join('" + node_name(0) + "'), ";
    // The "ok =" matches in eval make a failed registration or join end the VM before the marker
    // is printed, so wait_ready() reports it.
    spawn(*n, eval);
    // Handed to nodes_ before the wait, so that end_all() can reach the process if something
    // throws from here on.
    nodes_.push_back(std::move(n));
    if (!wait_ready(*nodes_.back()))
      throw std::runtime_error("ejabberd node " + node_name(i) + " did not start: " +
                               sandbox::read_file(nodes_.back()->out));
  }
}

ejabberd_cluster::~ejabberd_cluster() { end_all(); }

// Also called from the constructor after a partial start: nodes_ holds just the nodes spawned so
// far, and end() passes over a pid that is not positive.
void ejabberd_cluster::end_all() {
  for (auto& n : nodes_) end(n->pid, SIGKILL);
  end(epmd_, SIGKILL);
}

void ejabberd_cluster::spawn(node_state& n, const std::string& eval) {
  // A copy, because the paths added here belong to one node while env_ serves them all.
  std::vector<std::string> env = env_;
  env.push_back("EJABBERD_CONFIG_PATH=" + n.conf);
  env.push_back("EJABBERD_LOG_PATH=" + n.logs + "/ejabberd.log");
  env.push_back("ERL_CRASH_DUMP=" + n.logs + "/erl_crash.dump");
  // Given as both ends of the range below, so the node listens for its peers on exactly this port.
  // It is picked anew at each start; peers learn it from the cluster's epmd.
  const std::string dist = std::to_string(free_loopback_port());
  // No epmd is started by the VM, since the cluster's own is already running. The Mnesia directory
  // carries its own quotes because erl reads the value as an Erlang term. The -eval part runs
  // after "-s ejabberd", so the marker follows ejabberd's start; with an empty eval it prints the
  // marker and nothing else.
  n.pid = spawn_child({c_erl, "-sname", node_name(n.index), "-start_epmd", "false", "-noinput", "-kernel",
                       "inet_dist_use_interface", "{127,0,0,1}", "inet_dist_listen_min", dist, "inet_dist_listen_max",
                       dist, "net_ticktime", std::to_string(options_.net_ticktime_s), "-mnesia", "dir",
                       "\"" + n.spool + "\"", "-s", "ejabberd", "-eval",
                       eval + "io:format(\"" + c_ready + "~n\")."},
                      env, n.out);
  if (n.pid < 0) throw std::runtime_error("erl could not be started");
}

bool ejabberd_cluster::wait_ready(node_state& n) {
  // The output file is appended to, so it still holds the markers of earlier starts. After two
  // starts it has two, and the third start is ready only when there are three.
  const int want = n.starts + 1;
  const bool up = wait_until(
      [&] {
        // A dead node ends the wait early instead of using up the whole time limit; the check
        // after the wait tells this case from success.
        if (ended(n.pid)) return true;
        int markers = 0;
        for (const auto& l : read_lines(n.out)) markers += l == c_ready;
        return markers >= want && accepts_connections(n.mqtt.port());
      },
      c_start_wait);
  if (!up || ended(n.pid)) {
    end(n.pid, SIGKILL);
    return false;
  }
  n.starts = want;
  return true;
}

void ejabberd_cluster::end(pid_t& pid, int sig) {
  if (pid <= 0) return;
  // Any signal but SIGKILL gives the node up to 20 s to shut down in order. What is left of the
  // group after that is killed in either case.
  if (sig != SIGKILL) {
    kill(pid, sig);
    wait_until([&] { return ended(pid); }, std::chrono::seconds(20));
  }
  // The whole group, the VM's helpers with it; stopped ones too.
  kill(-pid, SIGKILL);
  kill(-pid, SIGCONT);
  int status = 0;
  // Reaping comes last: until then the ended leader keeps the group's number from being given to
  // others, so the kills above cannot hit a stranger.
  waitpid(pid, &status, 0);
  pid = -1;
}

// The port belongs to the reservation, so it stays the same while the node is down and after it
// returns. An index out of range throws std::out_of_range.
int ejabberd_cluster::port(int node) const { return nodes_.at(node)->mqtt.port(); }

std::string ejabberd_cluster::hosts(const std::vector<int>& order) const {
  std::string out;
  // Keeps the order given: for nodes on ports 4001 and 4002, {1, 0} gives
  // "<host>:4002,<host>:4001". An empty list gives "".
  for (const int i : order) out += (out.empty() ? "" : ",") + host_ + ":" + std::to_string(port(i));
  return out;
}

pid_t ejabberd_cluster::pid(int node) const { return nodes_.at(node)->pid; }

// Like a crash: the node gets no chance to say goodbye to its peers or clients. This and
// stop_node() return once the process is reaped, and on a node already down they do nothing.
void ejabberd_cluster::kill_node(int node) { end(nodes_.at(node)->pid, SIGKILL); }
void ejabberd_cluster::stop_node(int node) { end(nodes_.at(node)->pid, SIGTERM); }
void ejabberd_cluster::pause_node(int node) { kill(-nodes_.at(node)->pid, SIGSTOP); }
void ejabberd_cluster::resume_node(int node) { kill(-nodes_.at(node)->pid, SIGCONT); }

void ejabberd_cluster::start_node(int node) {
  node_state& n = *nodes_.at(node);
  if (n.pid > 0) return;
  // No eval this time: the accounts and the cluster membership are in the Mnesia directory, which
  // the node still has from its first start.
  spawn(n, "");
  if (!wait_ready(n)) throw std::runtime_error("ejabberd node " + node_name(node) + " did not start again");
}

std::vector<std::string> ejabberd_cluster::log(int node) const {
  return read_lines(nodes_.at(node)->logs + "/ejabberd.log");
}

int ejabberd_cluster::logins(int node, const std::string& user) const {
  // The text around the name makes the match exact, so logins of "car12" do not count for "car1".
  const std::string text = "Accepted MQTT authentication for " + user + "@localhost/";
  int count = 0;
  for (const auto& l : log(node)) count += l.find(text) != std::string::npos;
  return count;
}

}  // namespace cartest
