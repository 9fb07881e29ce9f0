#!/usr/bin/env python3
"""The demo: a tank 0203 on the simulated board, remote-controlled through a
local broker. Everything runs in a temporary directory with the stand-in
programs first on PATH, so nothing here can reboot or change this machine.

Prints what the vehicle does (from the GPIO trace and the log) and what it
reports (heartbeats and turret angles, from a subscriber), and starts the bench
console, whose page drives and shows the same vehicle; then keeps running until
Ctrl-C.

    demo.py [--no-script] [--car PATH] [--console PATH]

--no-script leaves the driving to the console's page; --car and --console name
other builds of car_master and car_console (the tests' sanitizer builds).
"""
import argparse
import http.server
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import fresh_stamp
from vehicle_home import make_home

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build")
STANDINS = os.path.join(ROOT, "tests", "standins", "bin")
DEVICE_ID = "12020300000001"
USER, PASSWORD = "car", "demo-" + os.urandom(4).hex()

T0 = time.monotonic()
print_lock = threading.Lock()


def say(kind, text):
    with print_lock:
        print(f"{time.monotonic() - T0:7.2f}s  {kind:<9} {text}", flush=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def follow(path, handle, stop):
    """Calls handle(line) for every whole line appended to path."""
    while not os.path.exists(path) and not stop.is_set():
        time.sleep(0.05)
    with open(path, "r", errors="replace") as f:
        buf = ""
        while not stop.is_set():
            chunk = f.read()
            if not chunk:
                time.sleep(0.05)
                continue
            buf += chunk
            while "\n" in buf:
                line, buf = buf.split("\n", 1)
                handle(line)


CHANNEL = {"21": "left track", "2": "right track"}
PIN = {"27": "gun", "5": "turret left", "7": "turret right", "16": "low-voltage warning",
       "20": "battery-change alarm", "22": "buzzer", "24": "light", "26": "light", "6": "output 6",
       "23": "output 23"}


class TraceReader:
    """Turns the GPIO trace into lines a person can read. The idle watchdog
    repeats its stop every 100 ms; those repeats are counted, not printed."""

    STOP_BLOCK = ["pwmWrite 21 75", "pwmWrite 2 75", "digitalWrite 6 0", "digitalWrite 23 0",
                  "softPwmWrite 5 0", "softPwmWrite 7 0", "softPwmWrite 24 0", "softPwmWrite 26 0",
                  "softPwmWrite 27 0"]

    def __init__(self):
        self.values = {}  # (call, pin) -> last value written
        self.pending = []
        self.stops = 0
        self.last_stop_report = 0.0
        self.brought_up = False

    def handle(self, line):
        parts = line.split(" ", 1)
        if len(parts) != 2:
            return
        call = parts[1]
        if call.startswith("i2c"):
            return  # sensor reads, several per heartbeat
        self.pending.append(call)
        # A watchdog stop is nine calls in a row; hold back lines that may be one.
        if self.pending == self.STOP_BLOCK[:len(self.pending)]:
            if len(self.pending) == len(self.STOP_BLOCK):
                self.pending = []
                self.stops += 1
                now = time.monotonic()
                if self.stops == 1:
                    say("watchdog", "no command for half a second: tracks to rest (75), outputs off")
                    self.last_stop_report = now
                elif now - self.last_stop_report > 5:
                    say("watchdog", f"still holding the tank at rest ({self.stops} stops so far, one per 100 ms)")
                    self.last_stop_report = now
            return
        calls, self.pending = self.pending, []
        for c in calls:
            self.describe(c)

    def describe(self, call):
        # A held stick, the recoil's rest window and the idle stops write the
        # same values over and over: only changes are printed.
        words = call.split()
        name, args = words[0], words[1:]
        if name in ("pwmWrite", "softPwmWrite", "digitalWrite"):
            key = (name, args[0])
            if self.values.get(key) == args[1]:
                return
            self.values[key] = args[1]
        if name == "wiringPiSetup":
            say("board", "GPIO library set up")
        elif name == "pinMode" and args[1] == "2":
            say("bring-up", f"pin {args[0]} is a hardware PWM channel ({CHANNEL.get(args[0], '')})")
        elif name == "pinMode":
            say("bring-up", f"pin {args[0]} output")
        elif name == "softPwmCreate":
            say("bring-up", f"software PWM on pin {args[0]} ({PIN.get(args[0], '')}), range {args[2]}")
        elif name in ("pwmSetClock", "pwmSetRange"):
            say("bring-up", f"{name} pin {args[0]} = {args[1]}")
        elif name == "pwmWrite":
            say("drive", f"{CHANNEL.get(args[0], 'pin ' + args[0])} = {args[1]}  (75 is rest)")
        elif name == "softPwmWrite":
            state = "off" if args[1] == "0" else f"on, duty {args[1]}%"
            say("output", f"{PIN.get(args[0], 'pin ' + args[0])} {state}")
        elif name == "digitalWrite":
            if self.brought_up or args[0] in ("16", "20", "22"):
                say("output", f"{PIN.get(args[0], 'pin ' + args[0])} {'on' if args[1] == '1' else 'off'}")
        else:
            say("board", call)


last_log = [None, 0]


def log_handler(line):
    interesting = ("使用M", "1:app2dev", "Connected", "Failed to connect", "mqtt fail", "mqtt disconnected", "电压警告", "换电警告",
                   "limit stop", "操作耗时", "open cam", "g_warn_voltage", "g_shot_speed", "enable_buzzer",
                   "程序", "日志初始化成功", "线程函数")
    if any(k in line for k in interesting) and "limit stop\"" not in line:
        if line.endswith("] limit stop"):
            return  # the limit task's idle pass, every few milliseconds
        text = line.split(" ", 2)[2] if line.count(" ") >= 2 else line
        if text == last_log[0]:  # the limit task repeats its stop on every pass
            last_log[1] += 1
            return
        if last_log[1]:
            say("log", f"  (the line above {last_log[1]} more times)")
        last_log[0], last_log[1] = text, 0
        say("log", text)


class SettingsHandler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode(errors="replace")
        say("settings", f"request {self.path} {body}")
        reply = json.dumps({"errCode": 0, "errMsg": "ok",
                            "data": {"enable_buzzer": True, "warn_voltage": 11.1, "err_voltage": 10.2,
                                     "shot_speed": 0.8, "force_version": "1.0.0"}}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(reply)))
        self.end_headers()
        self.wfile.write(reply)

    def log_message(self, *args):
        pass


def console_address(console, stop):
    """Passes the console's address line on as it is, on a line of its own."""
    for line in console.stdout:
        if line.startswith("console: "):
            with print_lock:
                print(line.strip(), flush=True)
        if stop.is_set():
            break


def main():
    args = argparse.ArgumentParser(description="a simulated tank driven over a local broker")
    args.add_argument("--no-script", action="store_true", help="drive from the console only")
    args.add_argument("--car", default=os.path.join(BUILD, "car_master"))
    args.add_argument("--console", default=os.path.join(BUILD, "car_console"))
    opts = args.parse_args()
    for tool in ("mosquitto", "mosquitto_pub", "mosquitto_sub", "mosquitto_passwd"):
        if not shutil.which(tool) and not os.path.exists("/usr/sbin/" + tool):
            sys.exit(f"missing {tool}: install mosquitto and mosquitto-clients")
    tmp = tempfile.mkdtemp(prefix="car_demo.")
    home = os.path.join(tmp, "home")
    make_home(home, DEVICE_ID, "1.0.0")
    sensors = os.path.join(tmp, "sensors.conf")

    def set_sensors(**values):
        base = {"bus_voltage": 12.0, "current": 0.5, "ain0": 0, "ain1": 0, "ain2": 1.0, "ain3": 0}
        set_sensors.state = {**getattr(set_sensors, "state", base), **values}
        with open(sensors + ".new", "w") as f:
            f.write("".join(f"{k}={v}\n" for k, v in set_sensors.state.items()))
        os.replace(sensors + ".new", sensors)
    set_sensors()
    thermal = os.path.join(tmp, "temp")
    with open(thermal, "w") as f:
        f.write("45678\n")

    port = free_port()
    passwd = os.path.join(tmp, "passwd")
    mosq_passwd = shutil.which("mosquitto_passwd") or "/usr/bin/mosquitto_passwd"
    subprocess.run([mosq_passwd, "-b", "-c", passwd, USER, PASSWORD], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.chmod(passwd, 0o600)
    conf = os.path.join(tmp, "mosquitto.conf")
    with open(conf, "w") as f:
        f.write(f"listener {port} 127.0.0.1\nallow_anonymous false\npassword_file {passwd}\n")
        if os.geteuid() == 0:
            f.write("user root\n")
    mosquitto = shutil.which("mosquitto") or "/usr/sbin/mosquitto"
    procs = []
    procs.append(subprocess.Popen([mosquitto, "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    say("demo", f"broker on 127.0.0.1:{port}; to drive by hand in another terminal:")
    say("demo", f"  mosquitto_pub -h 127.0.0.1 -p {port} -u {USER} -P {PASSWORD} -V mqttv5 "
                f"-t app2dev/{DEVICE_ID} -m '<message>'")
    say("demo", f"  (or with the freshness proof: scripts/fresh_pub -h 127.0.0.1 -p {port} -u {USER} -P {PASSWORD} "
                f"-V mqttv5 -t app2dev/{DEVICE_ID} -m '<message>')")

    http_server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), SettingsHandler)
    threading.Thread(target=http_server.serve_forever, daemon=True).start()
    settings_url = f"http://127.0.0.1:{http_server.server_address[1]}/api/v1/device/config"
    say("demo", f"settings server at {settings_url}")

    trace = os.path.join(tmp, "trace.log")
    env = dict(os.environ)
    env.update({
        "PATH": STANDINS + ":" + env.get("PATH", "/usr/bin:/bin"),
        "CAR_HOME": home, "CAR_GPIO_TRACE": trace, "CAR_SIM_SENSORS": sensors,
        "CAR_PAUSE_SCALE": "0.1", "CAR_BROKER_HOST": "127.0.0.1", "CAR_BROKER_PORT": str(port),
        "CAR_BROKER_USER": USER, "CAR_BROKER_PASSWORD": PASSWORD, "CAR_SETTINGS_URL": settings_url,
        "CAR_THERMAL_FILE": thermal, "CAR_STANDIN_LOG": os.path.join(tmp, "standin.log"),
        "CAR_STANDIN_DIR": os.path.join(tmp, "standin"),
    })
    check = subprocess.run(["sudo", "--car-standin"], env=env, capture_output=True, text=True)
    if check.stdout.strip() != "car-standin":
        sys.exit("refusing to start: sudo on PATH is not the stand-in")

    stop = threading.Event()
    reader = TraceReader()
    threading.Thread(target=follow, args=(trace, reader.handle, stop), daemon=True).start()
    threading.Thread(target=follow, args=(os.path.join(home, "log", "log.log"), log_handler, stop),
                     daemon=True).start()

    sub = subprocess.Popen(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(port), "-u", USER, "-P", PASSWORD,
                            "-V", "mqttv5", "-v", "-t", f"dev2app/{DEVICE_ID}", "-t", f"dev_rtinfo/{DEVICE_ID}",
                            "-t", f"dev_probe/{DEVICE_ID}", "-t", DEVICE_ID],
                           stdout=subprocess.PIPE, text=True, env=env)
    procs.append(sub)
    turret_seen = [0, None]
    # The vehicle's newest probe token and when it came, for the stamps.
    newest_token = [None, 0]

    def read_reports():
        for line in sub.stdout:
            topic, _, payload = line.strip().partition(" ")
            if topic.startswith("dev_probe/"):
                token = fresh_stamp.token_of(payload)
                if token is not None:
                    newest_token[:] = [token, fresh_stamp.operator_ms()]
            elif topic == DEVICE_ID:
                if '"message_type":3006' in payload.replace(" ", ""):
                    say("refused", payload)
            elif topic.startswith("dev_rtinfo/"):
                turret_seen[0] += 1
                try:
                    angle = json.loads(payload).get("angle")
                except ValueError:
                    angle = payload
                if angle != turret_seen[1] or turret_seen[0] % 50 == 1:
                    say("report", f"turret angle {angle} ({turret_seen[0]} reports so far)")
                    turret_seen[1] = angle
            else:
                say("heartbeat", payload)
    threading.Thread(target=read_reports, daemon=True).start()

    car = subprocess.Popen([opts.car], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    procs.append(car)
    say("demo", f"controller started as tank {DEVICE_ID} (home {home})")
    say("demo", f"GPIO trace: {trace}")

    # The console logs in with the same settings as the vehicle; it shows this
    # vehicle's outputs from the trace.
    console = subprocess.Popen([opts.console, "--trace", f"{DEVICE_ID}={trace}", "--device", DEVICE_ID],
                               env=env, stdout=subprocess.PIPE, text=True)
    procs.append(console)
    threading.Thread(target=console_address, args=(console, stop), daemon=True).start()

    def send(message_type, body):
        message = {"head": {"message_type": message_type}, "body": body}
        token, heard_ms = newest_token
        taken_ms = fresh_stamp.operator_ms()
        # Drive and pin commands carry the end-to-end proof once a probe was heard.
        if message_type in (3, 4) and token is not None and heard_ms <= taken_ms:
            message = fresh_stamp.stamped(message, token, taken_ms)
        msg = json.dumps(message, separators=(",", ":"))
        subprocess.run(["mosquitto_pub", "-h", "127.0.0.1", "-p", str(port), "-u", USER, "-P", PASSWORD,
                        "-V", "mqttv5", "-t", f"app2dev/{DEVICE_ID}", "-m", msg], env=env)
        return msg

    def pub(message_type, body, note):
        say("command", f"{note}: " + json.dumps({"head": {"message_type": message_type}, "body": body}))
        send(message_type, body)

    def drive(mode, val, note, seconds=1.0):
        body = {"pwm_ctrl": {"type": 0, "mode": mode, "val": val}, "pin_setctrl": {"pin": 0, "val": 0}}
        end = time.monotonic() + seconds
        pub(3, body, note)
        while time.monotonic() < end:  # the app repeats a held stick every 200 ms
            time.sleep(0.2)
            send(3, body)

    def pin(p, v, note, seconds=0.0):
        body = {"pwm_ctrl": {"type": 0, "mode": 0, "val": 0}, "pin_setctrl": {"pin": p, "val": v}}
        end = time.monotonic() + seconds
        pub(4, body, note)
        while time.monotonic() < end:  # a held button repeats like a held stick
            time.sleep(0.2)
            send(4, body)

    def interrupted(*_):
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, interrupted)
    try:
        if opts.no_script:
            say("demo", "driving is left to the console; Ctrl-C to end.")
            while car.poll() is None and console.poll() is None:
                time.sleep(0.5)
            raise KeyboardInterrupt
        # Start-up takes the 10 s model pause (scaled) and the settings request.
        time.sleep(4)
        drive(1, 100, "forward, val 100 (held for 1.5 s)", 1.5)
        time.sleep(1)
        drive(3, 100, "turn left while moving: left track idles")
        time.sleep(1)
        drive(1, 0, "travel val 0 clears the moving flag", 0.2)
        drive(4, 100, "spin right in place")
        time.sleep(1)
        pin(27, 1, "fire: gun on, recoil jerk, rest window")
        time.sleep(0.5)
        pin(27, 0, "release the trigger")
        time.sleep(1)
        pin(7, 1, "turret motor right on (button held)", 1.0)
        say("demo", "turret sensor moves to 2.55 V (183.6 degrees): inside the right limit band")
        set_sensors(ain2=2.55)
        pin(7, 1, "turret button still held at the right end", 1.5)
        say("demo", "turret sensor back to 1.0 V (72 degrees)")
        set_sensors(ain2=1.0)
        time.sleep(1)
        say("demo", "battery drops to 9.5 V (below the server's 10.2 V): alarm at the next heartbeat while standing")
        set_sensors(bus_voltage=9.5)
        time.sleep(5)
        say("demo", "battery back to 12.0 V")
        set_sensors(bus_voltage=12.0)
        time.sleep(4)
        say("demo", "scripted part done; the vehicle idles under the watchdog. Ctrl-C to end.")
        while car.poll() is None:
            time.sleep(0.5)
        say("demo", f"controller ended with status {car.returncode}")
    except KeyboardInterrupt:
        pass
    finally:
        stop.set()
        for p in reversed(procs):
            if p.poll() is None:
                p.terminate()
        for p in procs:
            try:
                p.wait(timeout=3)
            except subprocess.TimeoutExpired:
                p.kill()
        http_server.shutdown()
        shutil.rmtree(tmp, ignore_errors=True)
        print("demo ended", flush=True)


if __name__ == "__main__":
    main()
