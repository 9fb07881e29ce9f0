#!/usr/bin/env python3
"""The fleet benchmark: N controllers on the simulated board (distinct IDs,
every model the controller lists with `car_master --models`, in turn) on one
local broker, at real pauses and without the GPIO trace. It measures each vehicle's CPU and memory and the messages the
fleet moves through the broker, then stops the broker for a few seconds and
measures how the fleet comes back: once as the vehicles are (pauses with
jitter), once more with a fresh fleet whose pauses have no random part
(CAR_BACKOFF_JITTER=0, a setting for benchmarks only).

Usage: fleet.py ROOT CAR_MASTER [N]

The vehicles take this environment's settings (CAR_FRESH_REQUIRE=1: a fleet
whose operators give the freshness proof, probing every 8 s at rest).

Every controller runs in a home of its own with the stand-in programs first
on PATH. Everything this starts stays in this process's own process group;
scripts/fleet ends that group whatever happens, and the run ends itself after
DEADLINE_S.
"""
import collections
import ctypes
import os
import resource
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "scripts"))
from vehicle_home import make_home  # noqa: E402

USER = "fleet"
PASSWORD = "fleet-" + os.urandom(4).hex()
WINDOW_S = 30      # steady-state measurement
OUTAGE_S = 6       # the broker's time down
RETURN_WAIT_S = 30  # how long the fleet may take to come back before the run gives up on it
DEADLINE_S = 600   # the whole run, whatever happens
# Tasks of one vehicle: the controller's threads (measured: 7, and 8 on a tank once
# its workers run) plus the stand-in browser's shell and sleep, and stand-ins
# that come and go; with room.
TASKS_PER_VEHICLE = 16
HZ = os.sysconf("SC_CLK_TCK")

T0 = time.monotonic()


def models_of(car, env):
    """The model codes the controller knows, in its registry's order: the
    fleet drives every one of them without a list of its own to keep."""
    out = subprocess.run([car, "--models"], env=env, capture_output=True, text=True, timeout=30, check=True)
    models = [line.split("\t")[0] for line in out.stdout.splitlines() if line.strip()]
    if not models:
        sys.exit("car_master --models listed no model")
    return models


def say(text):
    print(f"{time.monotonic() - T0:6.1f}s  {text}", file=sys.stderr, flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def accepts(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def wait_for(pred, timeout, step=0.2):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(step)
    return pred()


def check_limits(n):
    """Refuses a fleet this machine cannot hold; raises the open-file limit
    of this process (the broker inherits it) to its hard limit."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    problems = []
    if hard < n + 100:
        problems.append(f"open files: the broker needs {n + 100}, the hard limit is {hard}")
    tasks_now = int(open("/proc/loadavg").read().split()[3].split("/")[1])
    nproc = resource.getrlimit(resource.RLIMIT_NPROC)[0]
    limits = [int(open("/proc/sys/kernel/pid_max").read()), int(open("/proc/sys/kernel/threads-max").read())]
    if nproc != resource.RLIM_INFINITY:
        limits.append(nproc)
    need = tasks_now + n * TASKS_PER_VEHICLE
    if need > 0.8 * min(limits):
        problems.append(f"tasks: about {need} with this fleet, limit {min(limits)}")
    low, high = map(int, open("/proc/sys/net/ipv4/ip_local_port_range").read().split())
    if high - low + 1 < 2 * n + 100:
        problems.append(f"ports: {high - low + 1} local ports for {n} connections")
    available_kib = next(int(l.split()[1]) for l in open("/proc/meminfo") if l.startswith("MemAvailable:"))
    if n * 16 * 1024 > available_kib / 2:
        problems.append(f"memory: {n} vehicles of up to 16 MiB in {available_kib // 1024} MiB available")
    if problems:
        sys.exit("fleet too large for this machine: " + "; ".join(problems))


def proc_stat(pid):
    """(CPU ticks, resident KiB) of a process, or None once it has ended."""
    try:
        stat = open(f"/proc/{pid}/stat").read()
        fields = stat[stat.rindex(")") + 2:].split()
        ticks = int(fields[11]) + int(fields[12])
        rss = next(int(l.split()[1]) for l in open(f"/proc/{pid}/status") if l.startswith("VmRSS:"))
        return ticks, rss
    except (OSError, ValueError, StopIteration):
        return None


def descendants(pids):
    """Every process below the given ones (the stand-ins a controller started)."""
    children = collections.defaultdict(list)
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                stat = open(f"/proc/{entry}/stat").read()
                children[int(stat[stat.rindex(")") + 2:].split()[1])].append(int(entry))
            except (OSError, ValueError):
                pass
    out, todo = [], list(pids)
    while todo:
        for c in children.get(todo.pop(), []):
            out.append(c)
            todo.append(c)
    return out


def end_processes(procs):
    """SIGKILL for the controllers and everything they started, by pid. The
    stand-ins whose parents go first become children of this process (a
    subreaper, see main), which reaps them."""
    pids = [p.pid for p in procs if p.poll() is None]
    below = descendants(pids)
    for pid in pids + below:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    for p in procs:
        p.wait()

    def reaped():
        for pid in below:
            try:
                os.waitpid(pid, os.WNOHANG)
            except ChildProcessError:
                pass
        return not any(os.path.exists(f"/proc/{pid}") for pid in below)
    wait_for(reaped, 5, 0.05)


def listen_overflows():
    """The system's count of connections turned away by a full listen queue."""
    lines = [l.split() for l in open("/proc/net/netstat") if l.startswith("TcpExt:")]
    return int(dict(zip(lines[0], lines[1])).get("ListenOverflows", 0))


def log_time(line):
    """Wall-clock seconds of a log record "YYYY-mm-dd HH:MM:SS.mmm [..." (local time)."""
    try:
        whole = time.mktime(time.strptime(line[:19], "%Y-%m-%d %H:%M:%S"))
        return whole + int(line[20:23]) / 1000
    except (ValueError, OverflowError):
        return None


class LogTail:
    """The records of one vehicle's log since the last read."""

    def __init__(self, path):
        self.path, self.offset, self.partial = path, 0, ""

    def read(self):
        try:
            with open(self.path, "r", errors="replace") as f:
                f.seek(self.offset)
                text = f.read()
                self.offset = f.tell()
        except OSError:
            return []
        lines = (self.partial + text).split("\n")
        self.partial = lines.pop()
        return lines


class Broker:
    def __init__(self, tmp):
        self.port = free_port()
        self.dir = tmp
        passwd = os.path.join(tmp, "passwd")
        subprocess.run([shutil.which("mosquitto_passwd") or "/usr/bin/mosquitto_passwd", "-b", "-c", passwd, USER,
                        PASSWORD], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.chmod(passwd, 0o600)
        self.conf = os.path.join(tmp, "mosquitto.conf")
        with open(self.conf, "w") as f:
            # set_tcp_nodelay as a broker for remote driving should have;
            # sys_interval 1 for the message counters.
            f.write(f"listener {self.port} 127.0.0.1\nallow_anonymous false\npassword_file {passwd}\n"
                    "persistence false\nset_tcp_nodelay true\nsys_interval 1\nmax_connections -1\n"
                    f"log_dest file {os.path.join(tmp, 'mosquitto.log')}\nlog_type error\nlog_type warning\n"
                    "connection_messages false\n" + ("user root\n" if os.geteuid() == 0 else ""))
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen([shutil.which("mosquitto") or "/usr/sbin/mosquitto", "-c", self.conf],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_for(lambda: accepts(self.port), 10, 0.005):
            sys.exit("the broker did not start")

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=20)


class Monitor:
    """One subscriber to every topic the vehicles publish on (as a fleet's
    server would be), counting messages and payload bytes by topic, and the
    broker's own message counters."""

    def __init__(self, broker, tmp):
        # The account goes to mosquitto_sub in its options file, not in argv.
        xdg = os.path.join(tmp, "xdg")
        os.makedirs(xdg, exist_ok=True)
        with open(os.path.join(xdg, "mosquitto_sub"), "w") as f:
            f.write(f"-h 127.0.0.1\n-p {broker.port}\n-u {USER}\n-P {PASSWORD}\n-V mqttv5\n")
        os.chmod(os.path.join(xdg, "mosquitto_sub"), 0o600)
        env = dict(os.environ, XDG_CONFIG_HOME=xdg)
        self.lock = threading.Lock()
        self.count = collections.Counter()
        self.bytes = collections.Counter()
        self.sys = {}
        self.procs = [
            subprocess.Popen(["mosquitto_sub", "-F", "%t %l", "-t", "dev2app/#", "-t", "dev_rtinfo/#", "-t", "+"],
                             stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True, env=env),
            subprocess.Popen(["mosquitto_sub", "-v", "-t", "$SYS/broker/messages/#", "-t",
                              "$SYS/broker/publish/messages/#", "-t", "$SYS/broker/clients/connected"],
                             stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, text=True, env=env),
        ]
        threading.Thread(target=self.read_vehicles, daemon=True).start()
        threading.Thread(target=self.read_sys, daemon=True).start()

    def read_vehicles(self):
        for line in self.procs[0].stdout:
            topic, _, length = line.rstrip("\n").rpartition(" ")
            with self.lock:
                self.count[topic] += 1
                self.bytes[topic] += int(length or 0)

    def read_sys(self):
        for line in self.procs[1].stdout:
            topic, _, value = line.strip().partition(" ")
            with self.lock:
                self.sys[topic] = value

    def snapshot(self):
        with self.lock:
            return collections.Counter(self.count), collections.Counter(self.bytes), dict(self.sys)

    def stop(self):
        for p in self.procs:
            p.terminate()
            p.wait()


def sys_counter(snap, name):
    """A counter of the broker's: "messages/received" counts packets of every
    kind (PUBLISH, PUBACK, PINGREQ, ...), "publish/messages/received" the
    PUBLISH packets alone."""
    try:
        return int(snap.get("$SYS/broker/" + name, "0"))
    except ValueError:
        return 0


class Fleet:
    # own_env(i, vid): variables of vehicle i's own (its endpoints and
    # account on a cluster, bench/fleet_cluster.py), over the fleet's.
    def __init__(self, root, car, broker, tmp, n, jitter, own_env=None):
        self.vehicles = []  # (id, model, home, process)
        standin_dir = os.path.join(tmp, "standin")
        os.makedirs(standin_dir, exist_ok=True)
        # The camera page stays open, as on a vehicle: the browser's login
        # shell (the su stand-in) does not return while the run lasts.
        with open(os.path.join(standin_dir, "su.delay"), "w") as f:
            f.write(f"{DEADLINE_S}\n")
        thermal = os.path.join(tmp, "temp")
        with open(thermal, "w") as f:
            f.write("45000\n")
        env = dict(os.environ)
        env.update({
            "PATH": os.path.join(root, "tests", "standins", "bin") + ":" + env.get("PATH", "/usr/bin:/bin"),
            "CAR_PAUSE_SCALE": "1", "CAR_BROKER_HOST": "127.0.0.1", "CAR_BROKER_PORT": str(broker.port),
            "CAR_BROKER_USER": USER, "CAR_BROKER_PASSWORD": PASSWORD,
            "CAR_SETTINGS_URL": "http://127.0.0.1:9/api/v1/device/config", "CAR_THERMAL_FILE": thermal,
            "CAR_STANDIN_DIR": standin_dir, "CAR_STANDIN_LOG": os.path.join(tmp, "standin.log"),
            "CAR_BACKOFF_JITTER": "1" if jitter else "0",
        })
        env.pop("CAR_GPIO_TRACE", None)
        env.pop("CAR_BACKOFF_SEED", None)
        check = subprocess.run(["sudo", "--car-standin"], env=env, capture_output=True, text=True)
        if check.stdout.strip() != "car-standin":
            sys.exit("refusing to start car_master: sudo on PATH is not the stand-in")
        self.models = models_of(car, env)
        for i in range(n):
            model = self.models[i % len(self.models)]
            vid = f"12{model}{i:08d}"
            home = os.path.join(tmp, "v" + vid)
            make_home(home, vid, "fleet")
            out = open(os.path.join(home, "controller.out"), "w")
            p = subprocess.Popen([car], env=dict(env, CAR_HOME=home, **(own_env(i, vid) if own_env else {})),
                                 stdin=subprocess.DEVNULL, stdout=out,
                                 stderr=subprocess.STDOUT)
            out.close()
            self.vehicles.append((vid, model, home, p))
            time.sleep(0.02)  # a fleet is not switched on in one millisecond either
        self.tails = {vid: LogTail(os.path.join(home, "log", "log.log")) for vid, _, home, _ in self.vehicles}
        self.records = collections.defaultdict(list)  # vid -> [(time, message)]

    def poll_logs(self):
        for vid, tail in self.tails.items():
            for line in tail.read():
                for key in ("Connected to broker", "Failed to connect to broker", "Connection failed"):
                    if key in line:
                        t = log_time(line)
                        if t is not None:
                            self.records[vid].append((t, key))

    def connected_since(self, since):
        """Vehicles with an accepted connection at or after since (wall clock)."""
        return {vid for vid, recs in self.records.items()
                if any(t >= since and k == "Connected to broker" for t, k in recs)}

    def procs(self):
        return [p for _, _, _, p in self.vehicles]

    def lost(self):
        return [vid for vid, _, _, p in self.vehicles if p.poll() is not None]


def median(values):
    return statistics.median(values) if values else 0.0


def steady_state(fleet, broker, monitor, broker_rss_idle_kib):
    n = len(fleet.vehicles)
    before = {vid: proc_stat(p.pid) for vid, _, _, p in fleet.vehicles}
    broker_before = proc_stat(broker.proc.pid)
    count0, bytes0, sys0 = monitor.snapshot()
    t0 = time.monotonic()
    time.sleep(WINDOW_S)
    elapsed = time.monotonic() - t0
    count1, bytes1, sys1 = monitor.snapshot()
    after = {vid: proc_stat(p.pid) for vid, _, _, p in fleet.vehicles}
    broker_after = proc_stat(broker.proc.pid)

    per_model = collections.defaultdict(list)  # model -> [(cpu %, rss MiB, msg/s, bytes/s)]
    for vid, model, _, _ in fleet.vehicles:
        if before[vid] is None or after[vid] is None:
            continue
        cpu = 100.0 * (after[vid][0] - before[vid][0]) / HZ / elapsed
        topics = ["dev2app/" + vid, "dev_rtinfo/" + vid, vid]
        msgs = sum(count1[t] - count0[t] for t in topics) / elapsed
        payload = sum(bytes1[t] - bytes0[t] for t in topics) / elapsed
        per_model[model].append((cpu, after[vid][1] / 1024.0, msgs, payload))

    print(f"\nfleet of {n} controllers on one broker: simulated board, real pauses, no GPIO trace; "
          f"{os.cpu_count()} cores, load {open('/proc/loadavg').read().split()[0]} at the end of a "
          f"{elapsed:.0f} s window")
    header = f"{'model':<6} {'vehicles':>8} {'CPU% med':>9} {'CPU% max':>9} {'RSS MiB med':>12} {'max':>6} " \
             f"{'msg/s':>7} {'B/s':>6}"
    print(header)
    everyone = []
    for model in fleet.models:
        rows = per_model.get(model, [])
        if not rows:
            continue
        everyone += rows
        print_row(model, rows)
    print_row("all", everyone)
    broker_cpu = 100.0 * (broker_after[0] - broker_before[0]) / HZ / elapsed

    def rate(name):
        return (sys_counter(sys1, name) - sys_counter(sys0, name)) / elapsed
    # What the broker takes in and sends out, by what it is. Every PUBLISH a
    # vehicle sends on its own topics reaches the monitor (it subscribes to
    # all of them); the other PUBLISH packets in are the vehicles' freshness
    # probes (dev_probe/<ID>, QoS 1), each answered with a PUBACK out. The
    # rest both ways is the session's own: PINGREQ and PINGRESP, and
    # acknowledgements.
    packets_in, packets_out = rate("messages/received"), rate("messages/sent")
    publish_in, publish_out = rate("publish/messages/received"), rate("publish/messages/sent")
    messages_in = sum(sum(count1[t] - count0[t] for t in ("dev2app/" + vid, "dev_rtinfo/" + vid, vid))
                  for vid, _, _, _ in fleet.vehicles) / elapsed
    probes_in = max(publish_in - messages_in, 0.0)
    acks_out = min(probes_in, max(packets_out - publish_out, 0.0))
    per_conn = (broker_after[1] - broker_rss_idle_kib) / max(n, 1)
    print("(msg/s and B/s of payload: what one vehicle publishes on its own topics, as a subscriber to every "
          "vehicle topic received it; CPU and RSS of the controller process)")
    print(f"broker: CPU {broker_cpu:.1f}%, RSS {broker_after[1] / 1024:.1f} MiB "
          f"({broker_rss_idle_kib / 1024:.1f} MiB before the fleet: {per_conn:.0f} KiB per vehicle), "
          f"{sys1.get('$SYS/broker/clients/connected', '?')} clients")
    nn = max(n, 1)
    print(f"broker packets/s in: {packets_in:.0f} ({packets_in / nn:.2f} per vehicle): the vehicles' PUBLISH {messages_in:.0f}, "
          f"freshness probes {probes_in:.0f}, other (PINGREQ, acknowledgements) "
          f"{max(packets_in - publish_in, 0.0):.0f}")
    print(f"broker packets/s out: {packets_out:.0f} ({packets_out / nn:.2f} per vehicle): PUBLISH to the one "
          f"subscriber {publish_out:.0f}, PUBACKs of the probes {acks_out:.0f}, other (PINGRESP, ...) "
          f"{max(packets_out - publish_out - acks_out, 0.0):.0f}")
    print(f"in against the vehicles' own messages alone (without the probes and their PUBACKs): "
          f"{packets_in / max(packets_in - probes_in, 1e-9):.2f}x in, "
          f"{packets_out / max(packets_out - acks_out, 1e-9):.2f}x out")
    per_vehicle_bytes = statistics.mean([r[3] for r in everyone]) if everyone else 0
    print(f"\n{'the same mix scaled':<20} {'msg/s':>11} {'probes/s':>9} {'packets in':>11} "
          f"{'packets out':>12} {'payload MB/s':>13} {'broker RSS for them':>20} {'broker CPU (linear)':>20}")
    for scale in (n, 1000, 100000):
        k = scale / nn
        print(f"{f'{scale:,} vehicles':<20} {messages_in * k:>11,.0f} {probes_in * k:>9,.0f} {packets_in * k:>11,.0f} "
              f"{packets_out * k:>12,.0f} {per_vehicle_bytes * scale / 1e6:>13,.2f} "
              f"{per_conn * scale / 1024 / 1024:>16,.2f} GiB {broker_cpu / nn * scale / 100:>14,.2f} cores")
    print("(packets out counts the PUBACK of every probe and the PUBLISH to the one subscriber; a fleet's "
          "own subscribers add theirs)")


def print_row(name, rows):
    cpus = [r[0] for r in rows]
    rss = [r[1] for r in rows]
    msgs = [r[2] for r in rows]
    payload = [r[3] for r in rows]
    print(f"{name:<6} {len(rows):>8} {median(cpus):>9.2f} {max(cpus):>9.2f} {median(rss):>12.1f} {max(rss):>6.1f} "
          f"{statistics.mean(msgs):>7.2f} {statistics.mean(payload):>6.0f}")


def restart(fleet, broker):
    """Stops the broker for OUTAGE_S and measures the fleet's return."""
    fleet.poll_logs()
    overflows = listen_overflows()
    stopped = time.time()
    broker.stop()
    time.sleep(OUTAGE_S)
    broker.start()
    up = time.time()
    say(f"broker back after {up - stopped:.1f} s; waiting for the fleet")
    ids = {vid for vid, _, _, _ in fleet.vehicles}

    def back():
        fleet.poll_logs()
        return fleet.connected_since(stopped) >= ids
    wait_for(back, RETURN_WAIT_S, 0.5)
    time.sleep(1)
    fleet.poll_logs()
    overflows = listen_overflows() - overflows
    returns = []
    attempts = []
    for vid in ids:
        recs = [(t, k) for t, k in fleet.records[vid] if t >= stopped]
        ok = [t for t, k in recs if k == "Connected to broker"]
        if ok:
            returns.append(ok[0] - up)
        attempts += [t for t, k in recs if t >= up - 0.05 or k == "Connected to broker"]
    attempts.sort()

    def busiest(width):
        most, j = 0, 0
        for i in range(len(attempts)):
            while attempts[i] - attempts[j] >= width:
                j += 1
            most = max(most, i - j + 1)
        return most
    return {
        "down": up - stopped, "back": len(returns), "of": len(ids),
        "all": max(returns) if returns else float("nan"), "median": median(returns),
        "sigma": statistics.pstdev(returns) if len(returns) > 1 else 0.0,
        "second": busiest(1.0), "tenth": busiest(0.1), "overflows": overflows,
    }


def wait_fleet_up(fleet, since, monitor=None):
    ids = {vid for vid, _, _, _ in fleet.vehicles}

    def up():
        fleet.poll_logs()
        return fleet.connected_since(since) >= ids
    if not wait_for(up, 120, 1.0):
        missing = sorted(ids - fleet.connected_since(since))
        sys.exit(f"{len(missing)} vehicles never connected (first: {missing[:3]}; ended: {fleet.lost()[:3]})")
    if monitor is not None:
        # Steady state: every vehicle has sent its first heartbeat (5 s after
        # its threads start, then 30 ticks).
        def beating():
            count, _, _ = monitor.snapshot()
            return all(count["dev2app/" + vid] >= 1 for vid in ids)
        if not wait_for(beating, 60, 1.0):
            sys.exit("not every vehicle sends heartbeats")
        time.sleep(5)


def become_bench_process(deadline_s):
    """Leads a process group of its own (scripts/fleet ends it whole), reaps
    what it orphans and ends by its deadline."""
    os.setpgrp()
    # A child subreaper: stand-ins orphaned by a controller that was ended
    # come to this process, not to init (which, in a container, may never
    # reap them).
    ctypes.CDLL(None, use_errno=True).prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    signal.signal(signal.SIGALRM, lambda *_: sys.exit("the run took longer than its deadline"))
    signal.alarm(deadline_s)


def bench_start(least, deadline_s, usage):
    """ROOT, CAR_MASTER and N (200 unless given, at least `least`) from the
    command line, the process made a bench process (above)."""
    if len(sys.argv) < 3:
        sys.exit(usage)
    root, car = sys.argv[1], sys.argv[2]
    n = int(sys.argv[3]) if len(sys.argv) > 3 else 200
    if n < least:
        sys.exit(f"N must be at least {least}")
    become_bench_process(deadline_s)
    return root, car, n


def main():
    root, car, n = bench_start(1, DEADLINE_S, __doc__)
    check_limits(n)
    tmp = tempfile.mkdtemp(prefix="car_fleet.")
    fleets, monitor, broker = [], None, None
    try:
        broker = Broker(tmp)
        broker.start()
        time.sleep(1)
        broker_idle = proc_stat(broker.proc.pid)[1]
        monitor = Monitor(broker, tmp)
        say(f"broker on 127.0.0.1:{broker.port}; starting {n} controllers (work dir {tmp})")
        started = time.time()
        fleets.append(Fleet(root, car, broker, os.path.join(tmp, "jitter"), n, True))
        wait_fleet_up(fleets[0], started, monitor)
        say(f"all {n} connected and sending; measuring {WINDOW_S} s")
        steady_state(fleets[0], broker, monitor, broker_idle)
        monitor.stop()
        monitor = None
        say("restarting the broker")
        with_jitter = restart(fleets[0], broker)
        end_processes(fleets[0].procs())
        say(f"a fresh fleet without jitter (CAR_BACKOFF_JITTER=0)")
        started = time.time()
        fleets.append(Fleet(root, car, broker, os.path.join(tmp, "nojitter"), n, False))
        wait_fleet_up(fleets[1], started)
        time.sleep(2)
        say("restarting the broker")
        without = restart(fleets[1], broker)
        print(f"\nbroker restart, down {with_jitter['down']:.1f} s / {without['down']:.1f} s"
              f"{'':<3}{'with jitter':>12} {'without':>10}")
        for label, key, fmt in (("every vehicle back after (s)", "all", "{:.2f}"),
                                ("median back after (s)", "median", "{:.2f}"),
                                ("spread of the returns, sigma (s)", "sigma", "{:.2f}"),
                                ("busiest second of attempts", "second", "{}"),
                                ("busiest 100 ms of attempts", "tenth", "{}"),
                                ("turned away by a full listen queue (system)", "overflows", "{}")):
            print(f"{label:<44} {fmt.format(with_jitter[key]):>12} {fmt.format(without[key]):>10}")
        for name, r in (("with jitter", with_jitter), ("without", without)):
            if r["back"] < r["of"]:
                print(f"({name}: only {r['back']} of {r['of']} back within {RETURN_WAIT_S} s)")
    finally:
        signal.alarm(0)
        for f in fleets:
            end_processes(f.procs())
        if monitor is not None:
            monitor.stop()
        if broker is not None and broker.proc is not None and broker.proc.poll() is None:
            broker.stop()
        try:  # whatever else has come to this process as its child by now
            while os.waitpid(-1, os.WNOHANG)[0] > 0:
                pass
        except ChildProcessError:
            pass
        if os.environ.get("CAR_BENCH_KEEP"):
            say(f"kept {tmp}")
        else:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
