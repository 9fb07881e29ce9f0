#!/usr/bin/env python3
"""The fleet benchmark across a real MQTT cluster: two ejabberd nodes (mod_mqtt)
of this run's own, and N controllers on the simulated board at real pauses,
each with an account of its own (its device ID), half of them listing the
nodes as A,B and half as B,A (the turned orders docs/fleet.md advises). It
measures each node's vehicles, CPU and memory over a steady window, then
kills node A (kill -9) and measures how its vehicles come back on B, then
starts A again and measures what its return costs the vehicles on B.

Usage: fleet_cluster.py ROOT CAR_MASTER [N]   (./scripts/fleet --cluster [N])

The nodes are set up as tests/support/ejabberd.h sets them up: a private epmd
on a free loopback port, a cookie of the run's own, loopback listeners, the
ACL of deploy/mosquitto/car-master.acl, Erlang's net_ticktime at
NET_TICKTIME_S. Everything stays in this process's own process group
(scripts/fleet --cluster ends it), and the run ends itself after DEADLINE_S.
"""
import calendar
import glob
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fleet  # noqa: E402  the fleet, its measures and its process handling

ERL, EPMD = "/usr/bin/erl", "/usr/bin/epmd"
# Where Debian puts ejabberd's application (ejabberdctl's ERL_LIBS).
ERL_LIBS = next((os.path.dirname(d) for d in glob.glob("/usr/lib/*-linux-gnu*/ejabberd-*/ebin/ejabberd.app")
                 for d in [os.path.dirname(os.path.dirname(d))]), "")
OPERATOR_PASSWORD = "operator-" + os.urandom(4).hex()
NET_TICKTIME_S = 10
WINDOW_S = 30
DEADLINE_S = 600
READY = "car-node-ready"

ACL = """acl:
  operator:
    user: operator
access_rules:
  car_anyone:
    allow: all
  car_operator:
    allow: operator
modules:
  mod_mqtt:
    access_subscribe:
      "app2dev/%u": car_anyone
      "ser2dev/%u": car_anyone
      "+": car_operator
      "dev2app/#": car_operator
      "dev_rtinfo/#": car_operator
      "dev_probe/+": car_operator
    access_publish:
      "%u": car_anyone
      "dev2app/%u": car_anyone
      "dev_rtinfo/%u": car_anyone
      "dev_probe/%u": car_anyone
      "app2dev/+": car_operator
      "ser2dev/+": car_operator
"""


def erl_binary(s):
    return '<<"' + s.replace("\\", "\\\\").replace('"', '\\"') + '">>'


class Node:
    def __init__(self, cluster, index):
        self.cluster, self.index = cluster, index
        self.name = f"car{index + 1}@localhost"
        self.dir = os.path.join(cluster.dir, f"car{index + 1}")
        self.port = fleet.free_port()
        self.log = os.path.join(self.dir, "log", "ejabberd.log")
        self.out = os.path.join(self.dir, "erl.out")
        os.makedirs(os.path.join(self.dir, "spool"))
        os.makedirs(os.path.join(self.dir, "log"))
        self.conf = os.path.join(self.dir, "ejabberd.yml")
        with open(self.conf, "w") as f:
            f.write(f"hosts:\n  - localhost\nnet_ticktime: {cluster.ticktime}\nloglevel: info\n"
                    "log_rotate_count: 0\nhide_sensitive_log_data: true\ncertfiles: []\n"
                    "auth_method: internal\nauth_password_format: scram\n"
                    f"listen:\n  -\n    port: {self.port}\n    ip: \"127.0.0.1\"\n    module: mod_mqtt\n"
                    "    backlog: 4096\n" + ACL)
        self.proc, self.starts = None, 0

    def start(self, eval_first=""):
        env = dict(self.cluster.env, EJABBERD_CONFIG_PATH=self.conf, EJABBERD_LOG_PATH=self.log,
                   ERL_CRASH_DUMP=os.path.join(self.dir, "log", "erl_crash.dump"))
        dist = str(fleet.free_port())
        tick = str(self.cluster.ticktime)
        with open(self.out, "a") as out:
            self.proc = subprocess.Popen(
                [ERL, "-sname", self.name, "-start_epmd", "false", "-noinput", "+P", "1000000", "+Q", "65536",
                 "-kernel", "inet_dist_use_interface", "{127,0,0,1}", "inet_dist_listen_min", dist,
                 "inet_dist_listen_max", dist, "net_ticktime", tick, "-mnesia", "dir",
                 '"' + os.path.join(self.dir, "spool") + '"', "-s", "ejabberd", "-eval",
                 eval_first + f'io:format("{READY}~n").'],
                env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        self.starts += 1

        def ready():
            if self.proc.poll() is not None:
                sys.exit(f"node {self.name} ended: {open(self.out).read()[-2000:]}")
            return open(self.out).read().count(READY) >= self.starts and fleet.accepts(self.port)
        if not fleet.wait_for(ready, 60, 0.1):
            sys.exit(f"node {self.name} did not start")

    def kill(self):
        pids = [self.proc.pid] + fleet.descendants([self.proc.pid])
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.proc.wait()

    def logins(self):
        """The login lines of the node's log: [(wall seconds, user)]."""
        out = []
        try:
            for line in open(self.log, errors="replace"):
                at = line.find("Accepted MQTT authentication for ")
                if at < 0:
                    continue
                user = line[at + 33:].split("@", 1)[0]
                # ejabberd stamps its records in UTC.
                t = calendar.timegm(time.strptime(line[:19], "%Y-%m-%d %H:%M:%S")) + float("0" + line[19:26])
                out.append((t, user))
        except OSError:
            pass
        return out


class Cluster:
    def __init__(self, tmp, accounts, nodes=2, ticktime=NET_TICKTIME_S):
        self.dir = os.path.join(tmp, "ejabberd")
        self.ticktime = ticktime
        home = os.path.join(self.dir, "home")
        os.makedirs(home)
        cookie = os.path.join(home, ".erlang.cookie")
        with open(cookie, "w") as f:
            f.write(os.urandom(16).hex().upper())
        os.chmod(cookie, 0o400)
        self.accounts = os.path.join(self.dir, "accounts")
        with open(self.accounts, "w") as f:
            for user, password in accounts:
                f.write("{" + erl_binary(user) + ", " + erl_binary(password) + "}.\n")
        os.chmod(self.accounts, 0o600)
        self.epmd_port = fleet.free_port()
        self.epmd = subprocess.Popen([EPMD, "-port", str(self.epmd_port), "-address", "127.0.0.1"],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not fleet.wait_for(lambda: fleet.accepts(self.epmd_port), 10, 0.05):
            sys.exit("epmd did not start")
        self.env = {k: v for k, v in os.environ.items() if not k.startswith(("ERL_", "EJABBERD_")) and k != "HOME"}
        self.env.update(HOME=home, ERL_EPMD_PORT=str(self.epmd_port), ERL_LIBS=ERL_LIBS, ERL_CRASH_DUMP_BYTES="0")
        self.nodes = [Node(self, i) for i in range(nodes)]
        for i, n in enumerate(self.nodes):
            n.start(f'{{ok, As}} = file:consult("{self.accounts}"), '
                    '[ok = ejabberd_auth:try_register(U, <<"localhost">>, P) || {U, P} <- As], ' if i == 0 else
                    f"ok = ejabberd_cluster:join('{self.nodes[0].name}'), ")

    def hosts(self, order):
        return ",".join(f"127.0.0.1:{self.nodes[i].port}" for i in order)

    def stop(self):
        for n in self.nodes:
            if n.proc is not None and n.proc.poll() is None:
                n.kill()
        self.epmd.kill()
        self.epmd.wait()


class Place:
    """What fleet.Fleet and fleet.Monitor take of a broker: its port."""

    def __init__(self, port):
        self.port = port


def node_usage(nodes, seconds):
    before = [fleet.proc_stat(n.proc.pid) for n in nodes]
    time.sleep(seconds)
    after = [fleet.proc_stat(n.proc.pid) for n in nodes]
    return [(100.0 * (a[0] - b[0]) / fleet.HZ / seconds, a[1] / 1024.0) for a, b in zip(after, before)]


def returns_since(the_fleet, ids, since):
    """Seconds from since to each vehicle's first accepted connection after it."""
    the_fleet.poll_logs()
    out = {}
    for vid in ids:
        ok = [t for t, k in the_fleet.records[vid] if t >= since and k == "Connected to broker"]
        if ok:
            out[vid] = ok[0] - since
    return out


def busiest_second(times):
    times = sorted(times)
    most, j = 0, 0
    for i in range(len(times)):
        while times[i] - times[j] >= 1.0:
            j += 1
        most = max(most, i - j + 1)
    return most


def report_return(label, the_fleet, ids, since, wait_s=40):
    fleet.wait_for(lambda: len(returns_since(the_fleet, ids, since)) >= len(ids), wait_s, 0.5)
    time.sleep(1)
    back = returns_since(the_fleet, ids, since)
    values = sorted(back.values())
    if not values:
        print(f"{label}: none of {len(ids)} back within {wait_s} s")
        return
    print(f"{label}: {len(values)} of {len(ids)} back; every one after {values[-1]:.2f} s, median "
          f"{statistics.median(values):.2f} s, sigma {statistics.pstdev(values):.2f} s, busiest second "
          f"{busiest_second([since + v for v in values])} logins")


def main():
    root, car, n = fleet.bench_start(2, DEADLINE_S, __doc__)
    if not ERL_LIBS or not os.access(ERL, os.X_OK):
        sys.exit("no ejabberd here: install the ejabberd package")
    fleet.check_limits(n)
    tmp = tempfile.mkdtemp(prefix="car_fleet_cluster.")
    the_fleet, monitor, cluster = None, None, None
    try:
        ids = []
        models = fleet.models_of(car, dict(os.environ, PATH=os.path.join(root, "tests", "standins", "bin") + ":" +
                                           os.environ.get("PATH", "/usr/bin:/bin")))
        for i in range(n):
            ids.append(f"12{models[i % len(models)]}{i:08d}")
        passwords = {vid: "v-" + os.urandom(6).hex() for vid in ids}
        started = time.time()
        cluster = Cluster(tmp, [(vid, passwords[vid]) for vid in ids] + [("operator", OPERATOR_PASSWORD)])
        a, b = cluster.nodes
        fleet.say(f"two nodes up in {time.time() - started:.1f} s (MQTT on {a.port} and {b.port}, "
                  f"net_ticktime {cluster.ticktime} s); starting {n} controllers (work dir {tmp})")
        idle = node_usage(cluster.nodes, 5)
        # The server's subscriber, on B; as the operator (the only account that reads every vehicle).
        fleet.USER, fleet.PASSWORD = "operator", OPERATOR_PASSWORD
        monitor = fleet.Monitor(Place(b.port), tmp)
        orders = ([0, 1], [1, 0])

        def own_env(i, vid):
            return {"CAR_BROKER_HOST": cluster.hosts(orders[i % 2]), "CAR_BROKER_USER": vid,
                    "CAR_BROKER_PASSWORD": passwords[vid]}
        started = time.time()
        the_fleet = fleet.Fleet(root, car, Place(a.port), os.path.join(tmp, "fleet"), n, True, own_env)
        fleet.wait_fleet_up(the_fleet, started, monitor)
        on = [sum(1 for _, u in node.logins() if u in passwords) for node in cluster.nodes]
        fleet.say(f"all {n} connected ({on[0]} on A, {on[1]} on B) and sending; measuring {WINDOW_S} s")
        count0, _, _ = monitor.snapshot()
        t0 = time.monotonic()
        usage = node_usage(cluster.nodes, WINDOW_S)
        elapsed = time.monotonic() - t0
        count1, _, _ = monitor.snapshot()
        msgs = sum(count1[t] - count0[t] for t in count1) / elapsed
        print(f"\nfleet of {n} controllers on two ejabberd nodes, endpoint orders A,B and B,A in turn; "
              f"{os.cpu_count()} cores, load {open('/proc/loadavg').read().split()[0]}")
        print(f"{'node':<5} {'vehicles':>8} {'CPU%':>7} {'RSS MiB':>8} {'idle RSS':>9} {'KiB/vehicle':>12}")
        for name, count, (cpu, rss), (_, rss0) in zip("AB", on, usage, idle):
            # The VM's heap shrinks and grows with its collections: a small
            # fleet's share is below that noise.
            share = f"{(rss - rss0) * 1024 / max(count, 1):.0f}" if rss > rss0 else "(noise)"
            print(f"{name:<5} {count:>8} {cpu:>7.1f} {rss:>8.1f} {rss0:>9.1f} {share:>12}")
        print(f"the subscriber on B received {msgs:.0f} msg/s of the vehicles ({msgs / n:.2f} per vehicle)")

        on_a = [vid for i, vid in enumerate(ids) if i % 2 == 0]
        on_b = [vid for i, vid in enumerate(ids) if i % 2 == 1]
        fleet.say("killing node A (kill -9)")
        crashed = time.time()
        a.kill()
        report_return(f"\nnode A killed: its {len(on_a)} vehicles on B", the_fleet, on_a, crashed)
        time.sleep(5)
        usage = node_usage([b], 20)
        print(f"node B alone with the whole fleet (20 s, from 5 s after the last return): CPU {usage[0][0]:.1f}%, "
              f"RSS {usage[0][1]:.1f} MiB")
        fleet.say("starting node A again")
        restarted = time.time()
        a.start()
        fleet.say(f"node A back after {time.time() - restarted:.1f} s")
        time.sleep(10)
        dropped = set(returns_since(the_fleet, ids, restarted))
        print(f"node A rejoined ({time.time() - restarted:.1f} s ago): {len(dropped)} of the {n} vehicles on B "
              f"were dropped by the rejoin")
        if dropped:
            report_return("  they are back", the_fleet, sorted(dropped), restarted)
        on = [sum(1 for t, u in node.logins() if u in passwords and t >= restarted) for node in cluster.nodes]
        print(f"  logins since the return: {on[0]} on A, {on[1]} on B")
    finally:
        signal.alarm(0)
        if the_fleet is not None:
            fleet.end_processes(the_fleet.procs())
        if monitor is not None:
            monitor.stop()
        if cluster is not None:
            cluster.stop()
        try:
            while os.waitpid(-1, os.WNOHANG)[0] > 0:
                pass
        except ChildProcessError:
            pass
        if os.environ.get("CAR_BENCH_KEEP"):
            fleet.say(f"kept {tmp}")
        else:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
