// Bench console page: follows the console server's event stream and sends
// commands to the selected vehicle.
"use strict";

// The models, their kinds and their outputs by function come from the
// console's "hello" (the controller's own model table), not from a list here.
const DRIVE_KEYS = {
  ArrowUp: 1, KeyW: 1, ArrowDown: 2, KeyS: 2,
  ArrowLeft: 3, KeyA: 3, ArrowRight: 4, KeyD: 4,
};
const DRIVE_BUTTONS = {
  "drive-forward": 1, "drive-back": 2, "drive-left": 3, "drive-right": 4,
};
const MODE_NAMES = { 1: "forward", 2: "backward", 3: "left", 4: "right" };
// Tank actuators: held means the pin is on, and it is switched off once on
// release. Each is the output of the model with that function.
const ACTUATOR_KEYS = { Space: "fire", KeyQ: "turret-left", KeyE: "turret-right" };
const ACTUATOR_FUNCTIONS = { "fire": "gun", "turret-left": "turret left", "turret-right": "turret right" };

const REPEAT_MS = 100;
const HB_KEEP_MS = 10 * 60 * 1000;
const HB_PLOT_MS = 5 * 60 * 1000;
const ANGLE_KEEP_MS = 2 * 60 * 1000;
const ANGLE_PLOT_MS = 60 * 1000;
const STALE_MS = 10 * 1000;
const LIST_KEEP = 60;
const STATUS_SHOW_MS = 5000;
// The turret's end-of-travel band as the vehicle's limiter sees it.
const TURRET_LIMIT = [160, 211];

const WIFI_STATUS = {
  0: "on the default network", 1: "change confirmed",
  2: "change not taken, still on the previous network",
  3: "change not taken, back on the default network",
  4: "join could not start", 5: "network not in reach",
  6: "wrong or missing password", 7: "join failed, rebooting",
  8: "no internet, back on the default network",
};
const AUDIO_STATUS = {
  0: "play requested", 1: "played to the end", 2: "playback failed",
  5: "no usable key", 7: "no request yet",
};
// The page's words for the message types, by the names of the controller's
// message table; the numbers come with the console's "hello".
const MESSAGE_LABELS = {
  drive: "drive", pin: "pin", play_audio: "play audio", scan_wifi: "scan Wi-Fi",
  change_wifi: "change Wi-Fi", reload_camera: "reload camera page",
  audio_reply: "Audio", wifi_scan_reply: "Wi-Fi scan", wifi_change_reply: "Wi-Fi change",
};
let MSG = {};  // name -> number, from the hello
const messageName = (type) => Object.keys(MSG).find((n) => MSG[n] === type) || "";
const messageLabel = (type) => MESSAGE_LABELS[messageName(type)];

const COLORS = {
  grid: "#283140", axis: "#6b778a", volt: "#5cc8ff", amp: "#f4b860",
  angle: "#9d8cff", limit: "rgba(255, 107, 107, 0.16)", hull: "#3a4556",
  needle: "#9d8cff", face: "#161c26",
};

const $ = (id) => document.getElementById(id);

// ---------------------------------------------------------------- state

const app = freshApp();
let audioCounter = 0;

function freshApp() {
  return {
    broker: "", tls: false, connected: false, live: false, monoOffset: 0,
    vehicles: new Map(), selected: null, wanted: null, models: new Map(),
  };
}

function resetApp() {
  releaseAll();
  Object.assign(app, freshApp());
  // Recordings are the page's own, not the server's: they outlive a new stream.
  for (const [device, v] of recordings) app.vehicles.set(device, v);
  clearOutputs();
  markDirty("all");
}

function newVehicle(device) {
  return {
    device, model: device.slice(2, 6), name: "", board: false, turret: false,
    heartbeats: [], angles: [], pins: new Map(), replies: [], sent: [],
    watchdog: null, flashes: new Set(),
  };
}

function vehicleFor(device) {
  let v = app.vehicles.get(device);
  if (!v) {
    v = newVehicle(device);
    app.vehicles.set(device, v);
    if (!app.selected || device === app.wanted) app.selected = device;
    markDirty("vehicles", "header", "drive", "layout");
  }
  return v;
}

function selectedVehicle() {
  return app.selected ? app.vehicles.get(app.selected) || null : null;
}

function modelOf(v) {
  return (v && app.models.get(v.model)) || null;
}

function isTank(v) {
  const m = modelOf(v);
  return !!m && m.kind === "tank";
}

// The function of one of the vehicle's outputs ("" when it has none).
function outputFunction(v, pin, kind) {
  const m = modelOf(v);
  const out = m && m.outputs.find((o) => o.pin === pin && o.kind === kind);
  return out ? out.function : "";
}

// The pin of the vehicle's output with that function, or null.
function outputPin(v, fn) {
  const m = modelOf(v);
  const out = m && m.outputs.find((o) => o.function === fn);
  return out ? out.pin : null;
}

// The plots are keyed by the server's monotonic clock ("mono", ms), carried on
// by performance.now(): a step of either machine's wall clock (time sync on
// a board without a real-time clock) neither moves nor empties them.
function monoNow() {
  return performance.now() + app.monoOffset;
}

function dropOlder(list, keepMs) {
  const cut = monoNow() - keepMs;
  let n = 0;
  while (n < list.length && list[n].k < cut) n++;
  if (n) list.splice(0, n);
}

function pinKey(kind, pin) {
  return kind + ":" + pin;
}

function isDriving(v) {
  for (const p of v.pins.values()) {
    if (p.kind === "pwm" && typeof p.rest === "number" && p.value !== p.rest) return true;
  }
  return false;
}

// ---------------------------------------------------------------- events

const handlers = {
  hello(ev) {
    // A reconnect replays the same vehicles: stay on the one being watched.
    const wanted = app.selected || app.wanted;
    resetApp();
    app.wanted = wanted;
    app.monoOffset = typeof ev.mono === "number" ? ev.mono - performance.now() : 0;
    app.broker = ev.broker || "";
    app.tls = !!ev.tls;
    app.connected = !!ev.connected;
    for (const m of Array.isArray(ev.models) ? ev.models : []) {
      if (m && typeof m.model === "string") {
        app.models.set(m.model, { ...m, outputs: Array.isArray(m.outputs) ? m.outputs : [] });
      }
    }
    // Audio and a Wi-Fi change are offered only where the console was
    // started with them allowed.
    MSG = ev.message_types && typeof ev.message_types === "object" ? ev.message_types : {};
    const sendable = new Set(Array.isArray(ev.sendable) ? ev.sendable : []);
    $("audio-form").hidden = !sendable.has(MSG.play_audio);
    $("wifi-form").hidden = !sendable.has(MSG.change_wifi);
  },
  broker(ev) {
    app.connected = !!ev.connected;
    if (typeof ev.broker === "string") app.broker = ev.broker;
    markDirty("header");
  },
  ready() {
    app.live = true;
    markDirty("all");
  },
  vehicle(ev) {
    const v = vehicleFor(ev.device);
    v.model = String(ev.model || v.model);
    v.name = ev.name || "";
    v.board = !!ev.board;
    v.turret = !!ev.turret;
    markDirty("vehicles", "header", "drive", "layout", "outputs", "turret");
  },
  heartbeat(ev) {
    const v = vehicleFor(ev.device);
    ev.k = typeof ev.mono === "number" ? ev.mono : monoNow();
    v.heartbeats.push(ev);
    dropOlder(v.heartbeats, HB_KEEP_MS);
    markDirtyFor(v, "telemetry", "vplot");
  },
  angle(ev) {
    const v = vehicleFor(ev.device);
    ev.k = typeof ev.mono === "number" ? ev.mono : monoNow();
    v.angles.push(ev);
    dropOlder(v.angles, ANGLE_KEEP_MS);
    markDirtyFor(v, "turret");
  },
  pin(ev) {
    const v = vehicleFor(ev.device);
    const key = pinKey(ev.kind, ev.pin);
    const old = v.pins.get(key);
    v.pins.set(key, ev);
    if (app.live && (!old || old.value !== ev.value)) v.flashes.add(key);
    markDirtyFor(v, "outputs");
  },
  watchdog(ev) {
    const v = vehicleFor(ev.device);
    v.watchdog = ev;
    markDirtyFor(v, "outputs");
  },
  reply(ev) {
    const v = vehicleFor(ev.device);
    v.replies.unshift(ev);
    v.replies.length = Math.min(v.replies.length, LIST_KEEP);
    markDirtyFor(v, "replies");
  },
  sent(ev) {
    const v = vehicleFor(ev.device);
    v.sent.unshift(ev);
    v.sent.length = Math.min(v.sent.length, LIST_KEEP);
    markDirtyFor(v, "sent");
  },
};

function onMessage(msg) {
  let ev;
  try {
    ev = JSON.parse(msg.data);
  } catch (e) {
    return;
  }
  const handler = ev && handlers[ev.type];
  if (handler) handler(ev);
}

function connect() {
  const source = new EventSource("/events");
  source.onmessage = onMessage;
  // EventSource reconnects by itself; the next hello brings the state back.
  source.onerror = () => {
    app.live = false;
    setLink(false);
  };
  source.onopen = () => setLink(true);
}

function setLink(up) {
  document.body.classList.toggle("link-down", !up);
  if (!up) showStatus("lost the console, reconnecting…", true);
}

// ---------------------------------------------------------------- rendering

const dirty = new Set();
let renderTimer = 0;

function markDirty(...panels) {
  for (const p of panels) dirty.add(p);
  if (renderTimer) return;
  // During the replay a whole history arrives at once: draw it once at the end.
  renderTimer = setTimeout(flushRender, app.live ? 0 : 200);
}

function markDirtyFor(v, ...panels) {
  if (v.device === app.selected) markDirty(...panels);
}

const PANELS = {
  header: renderHeader,
  vehicles: renderVehicles,
  layout: renderLayout,
  drive: renderDrive,
  telemetry: renderTelemetry,
  vplot: renderVoltagePlot,
  turret: renderTurret,
  outputs: renderOutputs,
  replies: renderReplies,
  sent: renderSent,
};

function flushRender() {
  renderTimer = 0;
  const all = dirty.has("all");
  for (const [name, render] of Object.entries(PANELS)) {
    if (all || dirty.has(name)) render();
  }
  dirty.clear();
}

function renderHeader() {
  const v = selectedVehicle();
  $("sel-device").textContent = v ? v.device : "no vehicle yet";
  $("sel-model").textContent = v ? (v.model + " " + v.name).trim() : "";
  $("broker-addr").textContent = app.broker || "broker";
  $("broker-tls").hidden = !app.tls;
  $("broker-dot").className = "dot " + (app.connected ? "on" : "off");
  $("broker-state").textContent = app.connected ? "connected" : "disconnected";
}

function renderVehicles() {
  const box = $("vehicles");
  box.replaceChildren();
  for (const v of app.vehicles.values()) {
    const b = document.createElement("button");
    b.type = "button";
    b.className = "vehicle" + (v.device === app.selected ? " selected" : "");
    b.dataset.device = v.device;
    b.innerHTML = '<span class="mono"></span><small></small>';
    b.firstChild.textContent = v.device;
    b.lastChild.textContent = v.name ? v.model + " " + v.name : v.model;
    b.addEventListener("click", () => selectVehicle(v.device));
    box.append(b);
  }
}

function selectVehicle(device) {
  if (device === app.selected) return;
  releaseAll();
  app.selected = device;
  app.wanted = device;
  clearOutputs();
  renderPlayback();
  markDirty("all");
}

// ---------------------------------------------------------------- recordings

// Black box recordings the console was given (car_console --recording FILE),
// each played as a vehicle of its own beside the live ones: its outputs,
// readings and turret as they stood at the timeline's time.
const recordings = new Map();
const PLAY_STEP_MS = 100;
const OUTPUT_KINDS = { pwmWrite: "pwm", softPwmWrite: "soft", softPwmCreate: "soft", digitalWrite: "digital" };
let playTimer = 0;

// The time a vehicle's plots show, as their key: now on the monotonic clock,
// or where its recording is played (a recording keys them by its own times).
function viewNow(v) {
  return v && v.recording ? v.recording.at : monoNow();
}

async function loadRecordingList() {
  let list = [];
  try {
    const r = await fetch("/api/recordings");
    if (r.ok) list = await r.json();
  } catch (e) {
    return;
  }
  const box = $("recordings");
  box.replaceChildren();
  $("recordings-card").hidden = !list.length;
  for (const item of list) {
    const b = document.createElement("button");
    b.type = "button";
    b.className = "recording";
    b.dataset.n = String(item.n);
    b.textContent = "Open " + item.name;
    b.addEventListener("click", () => openRecording(item));
    box.append(b);
  }
}

async function openRecording(item) {
  let text = "";
  try {
    const r = await fetch("/api/recording?n=" + item.n);
    if (!r.ok) return showStatus("recording " + item.name + ": " + (await r.text()));
    text = await r.text();
  } catch (e) {
    return;
  }
  const records = [];
  for (const line of text.split("\n")) {
    if (!line) continue;
    try {
      const e = JSON.parse(line);
      if (e.kind !== "note") {
        e.t = e.wall_ns / 1e6;
        records.push(e);
      }
    } catch (err) {
      // a line the page does not read: skipped
    }
  }
  if (!records.length) return showStatus("recording " + item.name + " holds no records");
  const model = records.find((e) => e.kind === "model");
  const device = "recording " + item.name;
  const v = newVehicle(device);
  v.model = model ? String(model.device_type).padStart(4, "0") : "";
  v.name = "recorded";
  v.board = true;
  v.turret = records.some((e) => e.kind === "angle");
  const t0 = records[0].t;
  const t1 = records[records.length - 1].t;
  v.recording = { records, t0, t1, at: t1, playing: false };
  recordings.set(device, v);
  app.vehicles.set(device, v);
  markDirty("vehicles");
  selectVehicle(device);
  applyPlayback(v);
}

// The vehicle's state folded from its records up to the playing time.
function applyPlayback(v) {
  const rec = v.recording;
  v.pins = new Map();
  v.heartbeats = [];
  v.angles = [];
  v.watchdog = null;
  for (const e of rec.records) {
    if (e.t > rec.at) break;
    if (e.kind === "output") {
      const kind = OUTPUT_KINDS[e.call] || "digital";
      const key = pinKey(kind, e.pin);
      const old = v.pins.get(key);
      v.pins.set(key, {
        device: v.device, t: e.t, pin: e.pin, kind, value: e.value,
        range: e.call === "softPwmCreate" ? e.range : old ? old.range : kind === "digital" ? 1 : 0,
        // The first write of a drive channel is its rest (the bring-up's).
        rest: kind === "pwm" ? (old ? old.rest : e.value) : undefined,
      });
    } else if (e.kind === "sensors") {
      v.heartbeats.push({ t: e.t, k: e.t, V: e.volts, I: e.amps, Tem: e.temperature });
    } else if (e.kind === "angle") {
      v.angles.push({ t: e.t, k: e.t, angle: e.degrees });
    } else if (e.kind === "watchdog") {
      v.watchdog = { t: e.t, after_ms: e.ticks * 100 };
    }
  }
  renderPlayback();
  markDirtyFor(v, "outputs", "telemetry", "vplot", "turret");
}

function renderPlayback() {
  const v = selectedVehicle();
  const rec = v && v.recording;
  $("playback").hidden = !rec;
  if (!rec) return;
  const line = $("timeline");
  line.max = String(Math.ceil(rec.t1 - rec.t0));
  line.value = String(Math.round(rec.at - rec.t0));
  $("play-time").textContent = clock(rec.at) + "  +" + ((rec.at - rec.t0) / 1000).toFixed(1) + " s";
  $("play").textContent = rec.playing ? "Pause" : "Play";
}

function playTo(v, at) {
  const rec = v.recording;
  rec.at = clamp(at, rec.t0, rec.t1);
  applyPlayback(v);
}

function bindPlayback() {
  $("timeline").addEventListener("input", () => {
    const v = selectedVehicle();
    if (!v || !v.recording) return;
    v.recording.playing = false;
    playTo(v, v.recording.t0 + Number($("timeline").value));
  });
  $("play").addEventListener("click", () => {
    const v = selectedVehicle();
    if (!v || !v.recording) return;
    const rec = v.recording;
    rec.playing = !rec.playing;
    if (rec.playing && rec.at >= rec.t1) rec.at = rec.t0;
    renderPlayback();
  });
  // Played in real time: the outputs and plots move as they were recorded.
  playTimer = setInterval(() => {
    for (const v of recordings.values()) {
      const rec = v.recording;
      if (!rec.playing) continue;
      if (rec.at >= rec.t1) rec.playing = false;
      if (v === selectedVehicle()) playTo(v, rec.at + PLAY_STEP_MS);
      else rec.at = Math.min(rec.t1, rec.at + PLAY_STEP_MS);
    }
  }, PLAY_STEP_MS);
}

function renderLayout() {
  const v = selectedVehicle();
  const board = !v || v.board;
  $("main").classList.toggle("no-board", !board);
  $("outputs-card").hidden = !board;
}

function renderDrive() {
  const v = selectedVehicle();
  $("tank-controls").hidden = !isTank(v);
  for (const b of document.querySelectorAll("#drive-card button, .actions-card button")) {
    b.disabled = !v || !!v.recording;
  }
}

function lastHeartbeat(v) {
  return v && v.heartbeats.length ? v.heartbeats[v.heartbeats.length - 1] : null;
}

function renderTelemetry() {
  const hb = lastHeartbeat(selectedVehicle());
  $("hb-voltage").textContent = hb ? fixed(hb.V, 2) + " V" : "–";
  $("hb-current").textContent = hb ? fixed(hb.I, 2) + " A" : "–";
  $("hb-temp").textContent = hb && hb.Tem ? hb.Tem : "–";
  $("hb-ip").textContent = hb && hb.ip ? hb.ip : "–";
  $("hb-version").textContent = hb && hb.version ? hb.version : "–";
  renderAge();
}

function renderAge() {
  const hb = lastHeartbeat(selectedVehicle());
  const age = hb ? viewNow(selectedVehicle()) - hb.k : 0;
  $("hb-age").textContent = hb ? formatAge(age) : "no heartbeat yet";
  const stale = !!hb && age > STALE_MS;
  $("hb-stale").hidden = !stale;
  $("telemetry-card").classList.toggle("stale", stale);
}

function renderVoltagePlot() {
  const canvas = $("voltage-plot");
  const v = selectedVehicle();
  const now = viewNow(v);
  const points = v ? v.heartbeats.filter((h) => h.k >= now - HB_PLOT_MS) : [];
  canvas.dataset.points = String(points.length);
  canvas.dataset.last = points.length ? fixed(points[points.length - 1].V, 2) : "";
  const volts = points.map((h) => [h.k, h.V]);
  const amps = points.map((h) => [h.k, h.I]);
  drawPlot(canvas, {
    t0: now - HB_PLOT_MS, t1: now, timeLabels: ["−5 min", "−4", "−3", "−2", "−1", "now"],
    series: [
      { points: volts, color: COLORS.volt, range: niceRange(volts, 1), side: "left", unit: "V", dots: true },
      { points: amps, color: COLORS.amp, range: niceRange(amps, 0.5), side: "right", unit: "A", dots: true },
    ],
  });
}

function renderTurret() {
  const v = selectedVehicle();
  const show = !!v && v.turret;
  $("turret-box").hidden = !show;
  if (!show) return;
  const last = v.angles.length ? v.angles[v.angles.length - 1] : null;
  $("angle-value").textContent = last ? fixed(last.angle, 1) + "°" : "–";
  drawDial($("angle-dial"), last ? last.angle : null);
  const now = viewNow(v);
  const pts = v.angles.filter((a) => a.k >= now - ANGLE_PLOT_MS).map((a) => [a.k, a.angle]);
  drawPlot($("angle-plot"), {
    t0: now - ANGLE_PLOT_MS, t1: now, timeLabels: ["−60 s", "−45", "−30", "−15", "now"],
    series: [{ points: pts, color: COLORS.angle, range: [0, 360], side: "left", unit: "°", ticks: [0, 90, 180, 270, 360] }],
    band: { range: TURRET_LIMIT, color: COLORS.limit },
  });
}

// Output rows stay in place between renders so that a changed row can flash.
const outputRows = new Map();

function clearOutputs() {
  outputRows.clear();
  $("outputs").replaceChildren();
}

function renderOutputs() {
  const v = selectedVehicle();
  renderMotion(v);
  if (!v || !v.board) return;
  const pins = [...v.pins.values()].sort((a, b) => a.pin - b.pin || a.kind.localeCompare(b.kind));
  const box = $("outputs");
  if (pins.length !== outputRows.size || pins.some((p) => !outputRows.has(pinKey(p.kind, p.pin)))) {
    outputRows.clear();
    box.replaceChildren(...pins.map((p) => {
      const row = buildOutputRow(p, outputFunction(v, p.pin, p.kind));
      outputRows.set(pinKey(p.kind, p.pin), row);
      return row;
    }));
  }
  if (!pins.length) box.innerHTML = '<div class="empty">no outputs seen yet</div>';
  for (const p of pins) {
    const key = pinKey(p.kind, p.pin);
    const row = outputRows.get(key);
    updateOutputRow(row, p);
    if (v.flashes.has(key)) flash(row);
  }
  v.flashes.clear();
}

function renderMotion(v) {
  const driving = !!v && isDriving(v);
  const motion = $("motion");
  motion.textContent = driving ? "driving" : "at rest";
  motion.className = "motion " + (driving ? "driving" : "rest");
  const wd = v && v.watchdog;
  $("watchdog").textContent = wd ? "watchdog stop " + Math.round(wd.after_ms) + " ms after the last command" : "";
  $("watchdog-time").textContent = wd ? clock(wd.t) : "";
}

function buildOutputRow(p, label) {
  const row = document.createElement("div");
  row.className = "output kind-" + p.kind;
  row.dataset.pin = String(p.pin);
  row.dataset.kind = p.kind;
  row.innerHTML =
    '<span class="pin mono"></span><span class="label"></span>' +
    '<span class="bar"><span class="fill"></span><span class="mid"></span></span>' +
    '<span class="num mono"><span class="value"></span><span class="range"></span></span>';
  row.querySelector(".pin").textContent = String(p.pin);
  row.querySelector(".label").innerHTML = '<span class="name"></span><span class="kind"></span>';
  row.querySelector(".name").textContent = label || p.kind;
  row.querySelector(".kind").textContent = label ? p.kind : "";
  return row;
}

function updateOutputRow(row, p) {
  row.querySelector(".value").textContent = String(p.value);
  row.querySelector(".range").textContent = p.kind === "digital" ? "" : " / " + (p.range || 0);
  const fill = row.querySelector(".fill");
  const mid = row.querySelector(".mid");
  row.classList.remove("on", "fwd", "rev");
  mid.hidden = true;
  if (p.kind === "digital") {
    row.classList.toggle("on", p.value !== 0);
    fill.style.left = "0";
    fill.style.width = p.value ? "100%" : "0";
  } else if (p.kind === "pwm" && typeof p.rest === "number") {
    const [left, width] = restBar(p.value, p.rest, p.range);
    mid.hidden = false;
    mid.style.left = "50%";
    fill.style.left = left + "%";
    fill.style.width = width + "%";
    if (p.value > p.rest) row.classList.add("fwd");
    if (p.value < p.rest) row.classList.add("rev");
  } else {
    fill.style.left = "0";
    fill.style.width = clamp(p.range ? (100 * p.value) / p.range : 0, 0, 100) + "%";
    row.classList.toggle("on", p.value !== 0);
  }
}

// Drive channels move only a few percent of their range around rest, so the
// deviation is shown on a square-root scale against the distance from rest to
// zero: small moves stay visible and the direction reads at a glance.
function restBar(value, rest, range) {
  const room = Math.min(rest, (range || 2 * rest) - rest);
  const share = room > 0 ? Math.sqrt(clamp(Math.abs(value - rest) / room, 0, 1)) : 0;
  const width = 50 * share;
  return [value >= rest ? 50 : 50 - width, width];
}

function flash(row) {
  row.classList.remove("flash");
  void row.offsetWidth; // restart the animation on repeated changes
  row.classList.add("flash");
}

function renderReplies() {
  const v = selectedVehicle();
  const box = $("replies");
  box.replaceChildren();
  if (!v || !v.replies.length) {
    box.innerHTML = '<div class="empty">no replies yet</div>';
    return;
  }
  for (const r of v.replies) box.append(buildReply(r));
}

function buildReply(r) {
  const el = document.createElement("div");
  el.className = "reply";
  el.dataset.type = String(r.message_type);
  el.dataset.name = messageName(r.message_type);
  const head = document.createElement("div");
  head.className = "reply-head";
  head.innerHTML = '<span class="rtype"></span><span class="muted mono"></span>';
  head.firstChild.textContent = messageLabel(r.message_type) || "reply " + r.message_type;
  head.lastChild.textContent = clock(r.t);
  el.append(head);
  const body = r.body || {};
  if (r.message_type === MSG.wifi_scan_reply) el.append(wifiTable(body));
  else if (r.message_type === MSG.wifi_change_reply) el.append(facts([
    ["status", statusText(body.wifi_status, WIFI_STATUS)], ["ssid", body.wifi_ssid],
  ]));
  else if (r.message_type === MSG.audio_reply) el.append(facts([
    ["status", statusText(body.status, AUDIO_STATUS)], ["key", body.key],
    ["volume", body.volume], ["link", body.audioLink],
  ]));
  else {
    const pre = document.createElement("pre");
    pre.textContent = JSON.stringify(body);
    el.append(pre);
  }
  return el;
}

function wifiTable(body) {
  const table = document.createElement("table");
  table.className = "wifi";
  const nets = Array.isArray(body.available_wifi) ? [...body.available_wifi] : [];
  nets.sort((a, b) => (b.strength || 0) - (a.strength || 0));
  table.innerHTML = "<thead><tr><th>ssid</th><th>strength</th></tr></thead>";
  const tbody = document.createElement("tbody");
  for (const n of nets) {
    const tr = document.createElement("tr");
    const current = n.ssid === body.current_connected;
    if (current) tr.className = "current";
    tr.innerHTML = '<td></td><td><span class="sbar"><span></span></span><span class="mono"></span></td>';
    tr.firstChild.textContent = n.ssid + (current ? "  ● connected" : "");
    tr.querySelector(".sbar span").style.width = clamp(n.strength || 0, 0, 100) + "%";
    tr.querySelector(".mono").textContent = String(n.strength);
    tbody.append(tr);
  }
  if (!nets.length) tbody.innerHTML = '<tr><td colspan="2" class="muted">no networks in reach</td></tr>';
  table.append(tbody);
  return table;
}

function facts(pairs) {
  const dl = document.createElement("dl");
  dl.className = "facts";
  for (const [k, val] of pairs) {
    if (val === undefined || val === null || val === "") continue;
    const dt = document.createElement("dt");
    const dd = document.createElement("dd");
    dt.textContent = k;
    dd.textContent = String(val);
    dl.append(dt, dd);
  }
  return dl;
}

function statusText(code, names) {
  return code in names ? code + " · " + names[code] : String(code);
}

function renderSent() {
  const v = selectedVehicle();
  const box = $("sent");
  box.replaceChildren();
  if (!v || !v.sent.length) {
    box.innerHTML = '<div class="empty">nothing sent yet</div>';
    return;
  }
  for (const s of v.sent) {
    const line = document.createElement("div");
    line.innerHTML = '<span class="muted"></span> <span class="stype"></span> <span></span>';
    line.children[0].textContent = clock(s.t);
    line.children[1].textContent = messageLabel(s.message_type) || String(s.message_type);
    line.children[2].textContent = sentSummary(s.message_type, s.body || {});
    box.append(line);
  }
}

function sentSummary(type, body) {
  const pwm = body.pwm_ctrl || {};
  const pin = body.pin_setctrl || {};
  if (type === 3) return (MODE_NAMES[pwm.mode] || "mode " + pwm.mode) + " " + pwm.val;
  if (type === 4) return pin.pin + " → " + pin.val;
  if (type === MSG.play_audio) return (body.key || "") + " vol " + body.volume + " " + (body.audioLink || "");
  if (type === MSG.change_wifi) return body.wifi_ssid || ""; // the password stays off the page
  const shown = Object.assign({}, body);
  delete shown.wifi_password;
  return Object.keys(shown).length ? JSON.stringify(shown) : "";
}

// ---------------------------------------------------------------- canvas

function fitCanvas(canvas) {
  const dpr = window.devicePixelRatio || 1;
  const w = Math.max(1, Math.round(canvas.clientWidth * dpr));
  const h = Math.max(1, Math.round(canvas.clientHeight * dpr));
  if (canvas.width !== w || canvas.height !== h) {
    canvas.width = w;
    canvas.height = h;
  }
  const ctx = canvas.getContext("2d");
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  ctx.clearRect(0, 0, canvas.clientWidth, canvas.clientHeight);
  return [ctx, canvas.clientWidth, canvas.clientHeight];
}

// A round middle and a round step either side, so the three labels read easily.
function niceRange(points, minSpan) {
  if (!points.length) return [0, minSpan];
  let lo = Infinity;
  let hi = -Infinity;
  for (const [, y] of points) {
    lo = Math.min(lo, y);
    hi = Math.max(hi, y);
  }
  const steps = [0.05, 0.1, 0.25, 0.5, 1, 2, 5, 10, 20, 50, 100, 200, 500];
  for (const step of steps) {
    if (2 * step < Math.max(minSpan, (hi - lo) * 1.2)) continue;
    const mid = Math.round((lo + hi) / 2 / step) * step;
    if (mid - step <= lo && hi <= mid + step) return [mid - step, mid + step];
  }
  return [lo, hi];
}

function drawPlot(canvas, opt) {
  const [ctx, w, h] = fitCanvas(canvas);
  const box = { l: 38, r: w - 38, t: 6, b: h - 16 };
  const x = (t) => box.l + ((t - opt.t0) / (opt.t1 - opt.t0)) * (box.r - box.l);
  ctx.font = "10px system-ui, sans-serif";
  ctx.lineWidth = 1;

  ctx.strokeStyle = COLORS.grid;
  ctx.fillStyle = COLORS.axis;
  ctx.textAlign = "center";
  ctx.textBaseline = "alphabetic";
  opt.timeLabels.forEach((label, i) => {
    const gx = box.l + (i / (opt.timeLabels.length - 1)) * (box.r - box.l);
    line(ctx, gx, box.t, gx, box.b);
    ctx.fillText(label, gx, h - 3);
  });

  for (const s of opt.series) {
    const [lo, hi] = s.range;
    const y = (v) => box.b - ((v - lo) / (hi - lo || 1)) * (box.b - box.t);
    if (opt.band && s === opt.series[0]) {
      ctx.fillStyle = opt.band.color;
      ctx.fillRect(box.l, y(opt.band.range[1]), box.r - box.l, y(opt.band.range[0]) - y(opt.band.range[1]));
    }
    const ticks = s.ticks || [lo, (lo + hi) / 2, hi];
    ctx.fillStyle = s.color;
    ctx.textAlign = s.side === "left" ? "right" : "left";
    ctx.textBaseline = "middle";
    for (const tv of ticks) {
      const ty = clamp(y(tv), box.t + 4, box.b - 4);
      if (s === opt.series[0]) {
        ctx.strokeStyle = COLORS.grid;
        line(ctx, box.l, y(tv), box.r, y(tv));
      }
      const text = s.ticks ? String(tv) : fixed(tv, (hi - lo) / 2 < 0.5 ? 2 : 1);
      ctx.fillText(text, s.side === "left" ? box.l - 5 : box.r + 5, ty);
    }
    drawSeries(ctx, s, x, y);
  }
}

function drawSeries(ctx, s, x, y) {
  if (!s.points.length) return;
  ctx.strokeStyle = s.color;
  ctx.lineWidth = 1.6;
  ctx.lineJoin = "round";
  ctx.beginPath();
  s.points.forEach(([t, v], i) => (i ? ctx.lineTo(x(t), y(v)) : ctx.moveTo(x(t), y(v))));
  ctx.stroke();
  if (!s.dots) return;
  ctx.fillStyle = s.color;
  for (const [t, v] of s.points) {
    ctx.beginPath();
    ctx.arc(x(t), y(v), 2, 0, 2 * Math.PI);
    ctx.fill();
  }
}

function line(ctx, x1, y1, x2, y2) {
  ctx.beginPath();
  ctx.moveTo(x1, y1);
  ctx.lineTo(x2, y2);
  ctx.stroke();
}

// 0° points up, angles grow clockwise, as seen from above the tank.
function drawDial(canvas, angle) {
  const [ctx, w, h] = fitCanvas(canvas);
  const cx = w / 2;
  const cy = h / 2;
  const r = Math.min(w, h) / 2 - 4;
  const rad = (deg) => ((deg - 90) * Math.PI) / 180;

  ctx.fillStyle = COLORS.face;
  ctx.beginPath();
  ctx.arc(cx, cy, r, 0, 2 * Math.PI);
  ctx.fill();
  ctx.strokeStyle = COLORS.grid;
  ctx.lineWidth = 1;
  ctx.stroke();

  ctx.strokeStyle = "rgba(255, 107, 107, 0.45)";
  ctx.lineWidth = 5;
  ctx.beginPath();
  ctx.arc(cx, cy, r - 4, rad(TURRET_LIMIT[0]), rad(TURRET_LIMIT[1]));
  ctx.stroke();

  ctx.strokeStyle = COLORS.axis;
  ctx.fillStyle = COLORS.axis;
  ctx.font = "9px system-ui, sans-serif";
  ctx.textAlign = "center";
  ctx.textBaseline = "middle";
  for (let d = 0; d < 360; d += 30) {
    const major = d % 90 === 0;
    ctx.lineWidth = major ? 1.5 : 1;
    const a = rad(d);
    const r1 = r - (major ? 10 : 6);
    line(ctx, cx + Math.cos(a) * r1, cy + Math.sin(a) * r1, cx + Math.cos(a) * (r - 1), cy + Math.sin(a) * (r - 1));
    if (major) ctx.fillText(String(d), cx + Math.cos(a) * (r - 18), cy + Math.sin(a) * (r - 18));
  }

  // The hull stays put; the turret and barrel turn.
  ctx.fillStyle = COLORS.hull;
  roundRect(ctx, cx - r * 0.22, cy - r * 0.32, r * 0.44, r * 0.64, 4);
  ctx.fill();
  if (angle === null) return;
  ctx.save();
  ctx.translate(cx, cy);
  ctx.rotate((angle * Math.PI) / 180);
  ctx.strokeStyle = COLORS.needle;
  ctx.lineWidth = 4;
  ctx.lineCap = "round";
  line(ctx, 0, 0, 0, -(r - 14));
  ctx.fillStyle = COLORS.needle;
  ctx.beginPath();
  ctx.arc(0, 0, r * 0.15, 0, 2 * Math.PI);
  ctx.fill();
  ctx.restore();
}

function roundRect(ctx, x, y, w, h, r) {
  ctx.beginPath();
  ctx.moveTo(x + r, y);
  ctx.arcTo(x + w, y, x + w, y + h, r);
  ctx.arcTo(x + w, y + h, x, y + h, r);
  ctx.arcTo(x, y + h, x, y, r);
  ctx.arcTo(x, y, x + w, y, r);
  ctx.closePath();
}

// ---------------------------------------------------------------- sending

function send(messageType, body) {
  const device = app.selected;
  if (!device) return Promise.resolve();
  return fetch("/api/send", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ device, message_type: messageType, body }),
  }).then(async (res) => {
    if (res.status === 204) return;
    const reason = (await res.text().catch(() => "")).trim();
    showStatus(res.status + (reason ? " " + reason : ""), true);
  }).catch((err) => showStatus("send failed: " + err.message, true));
}

function driveBody(mode, val) {
  return { pwm_ctrl: { type: 0, mode, val }, pin_setctrl: { pin: 0, val: 0 } };
}

function pinBody(pin, val) {
  return { pwm_ctrl: { type: 0, mode: 0, val: 0 }, pin_setctrl: { pin, val } };
}

let statusTimer = 0;

function showStatus(text, isError) {
  const el = $("status");
  el.textContent = text;
  el.classList.toggle("error", !!isError);
  el.classList.add("shown");
  clearTimeout(statusTimer);
  statusTimer = setTimeout(() => {
    el.textContent = "";
    el.classList.remove("shown", "error");
  }, STATUS_SHOW_MS);
}

// ---------------------------------------------------------------- holding

// Drives: every held source (key or button) with its mode, newest last.
// The newest one is sent at once and then on every repeat; letting go of the
// last one sends nothing, so the vehicle's own watchdog brings it to rest.
const drive = { held: [], timer: 0 };
// Actuators: each held one repeats its pin on and sends one off on release.
const actuators = new Map();

function speed() {
  return Number($("speed").value);
}

function pressDrive(source, mode) {
  if (!app.selected) return;
  drive.held = drive.held.filter((h) => h.source !== source);
  drive.held.push({ source, mode });
  sendDrive();
  clearInterval(drive.timer);
  drive.timer = setInterval(sendDrive, REPEAT_MS);
  renderHeld();
}

function releaseDrive(source) {
  const before = drive.held.length;
  drive.held = drive.held.filter((h) => h.source !== source);
  if (before && !drive.held.length) {
    clearInterval(drive.timer);
    drive.timer = 0;
  }
  renderHeld();
}

function sendDrive() {
  const top = drive.held[drive.held.length - 1];
  if (top) send(MSG.drive, driveBody(top.mode, speed()));
}

function pressActuator(name) {
  const v = selectedVehicle();
  if (!isTank(v) || actuators.has(name)) return;
  const pin = outputPin(v, ACTUATOR_FUNCTIONS[name]);
  if (pin === null) return;
  const sendOn = () => send(MSG.pin, pinBody(pin, 1));
  sendOn();
  actuators.set(name, { pin, timer: setInterval(sendOn, REPEAT_MS) });
  renderHeld();
}

function releaseActuator(name) {
  const held = actuators.get(name);
  if (!held) return;
  clearInterval(held.timer);
  actuators.delete(name);
  send(MSG.pin, pinBody(held.pin, 0));
  renderHeld();
}

function releaseAll() {
  drive.held = [];
  clearInterval(drive.timer);
  drive.timer = 0;
  for (const name of [...actuators.keys()]) releaseActuator(name);
  renderHeld();
}

function renderHeld() {
  const top = drive.held[drive.held.length - 1];
  for (const [id, mode] of Object.entries(DRIVE_BUTTONS)) {
    $(id).classList.toggle("held", !!top && top.mode === mode);
  }
  for (const name of Object.keys(ACTUATOR_FUNCTIONS)) {
    $(name).classList.toggle("held", actuators.has(name));
  }
  $("pad-centre").textContent = top ? MODE_NAMES[top.mode] : "";
}

function typingInText() {
  const el = document.activeElement;
  if (!el) return false;
  if (el.tagName === "TEXTAREA" || el.isContentEditable) return true;
  return el.tagName === "INPUT" && !["range", "checkbox", "radio", "button", "submit"].includes(el.type);
}

function onKeyDown(e) {
  if (typingInText() || e.ctrlKey || e.metaKey || e.altKey) return;
  if (e.code in DRIVE_KEYS) {
    e.preventDefault();
    if (!e.repeat) pressDrive("key:" + e.code, DRIVE_KEYS[e.code]);
  } else if (e.code in ACTUATOR_KEYS && isTank(selectedVehicle())) {
    e.preventDefault();
    if (!e.repeat) pressActuator(ACTUATOR_KEYS[e.code]);
  }
}

// Releases are honoured even while typing, so no key stays held by accident.
function onKeyUp(e) {
  if (e.code in DRIVE_KEYS) {
    releaseDrive("key:" + e.code);
    if (!typingInText()) e.preventDefault();
  } else if (e.code in ACTUATOR_KEYS) {
    const wasHeld = actuators.has(ACTUATOR_KEYS[e.code]);
    releaseActuator(ACTUATOR_KEYS[e.code]);
    if (wasHeld) e.preventDefault();
  }
}

function bindHold(el, press, release) {
  el.addEventListener("pointerdown", (e) => {
    if (e.button !== 0) return;
    e.preventDefault();
    press();
  });
  for (const type of ["pointerup", "pointerleave", "pointercancel"]) el.addEventListener(type, release);
  el.addEventListener("contextmenu", (e) => e.preventDefault());
}

// ---------------------------------------------------------------- forms

function bindControls() {
  for (const [id, mode] of Object.entries(DRIVE_BUTTONS)) {
    bindHold($(id), () => pressDrive("button:" + id, mode), () => releaseDrive("button:" + id));
  }
  for (const name of Object.keys(ACTUATOR_FUNCTIONS)) {
    bindHold($(name), () => pressActuator(name), () => releaseActuator(name));
  }
  $("speed").addEventListener("input", () => ($("speed-out").textContent = $("speed").value));
  $("audio-volume").addEventListener("input", () => ($("audio-volume-out").textContent = fixed(Number($("audio-volume").value), 2)));

  $("pin-on").addEventListener("click", () => sendPin(1));
  $("pin-off").addEventListener("click", () => sendPin(0));
  $("pin-form").addEventListener("submit", (e) => e.preventDefault());
  $("scan-wifi").addEventListener("click", () => send(MSG.scan_wifi, {}));
  $("reload-camera").addEventListener("click", () => send(MSG.reload_camera, {}));
  $("audio-form").addEventListener("submit", (e) => {
    e.preventDefault();
    audioCounter += 1;
    send(MSG.play_audio, {
      audioLink: $("audio-url").value.trim(), key: "console-" + audioCounter,
      status: 0, volume: Number($("audio-volume").value),
    });
  });
  $("wifi-form").addEventListener("submit", (e) => {
    e.preventDefault();
    const password = $("wifi-password");
    send(MSG.change_wifi, { wifi_ssid: $("wifi-ssid").value.trim(), wifi_password: password.value });
    password.value = "";
  });

  document.addEventListener("keydown", onKeyDown);
  document.addEventListener("keyup", onKeyUp);
  window.addEventListener("blur", releaseAll);
  document.addEventListener("visibilitychange", () => {
    if (document.hidden) releaseAll();
  });
}

function sendPin(val) {
  const input = $("pin-number");
  const pin = Number(input.value);
  if (input.value === "" || !Number.isInteger(pin) || pin < 0) {
    showStatus("pin: a whole number, please", true);
    return;
  }
  send(MSG.pin, pinBody(pin, val));
}

// ---------------------------------------------------------------- helpers

function fixed(n, digits) {
  return typeof n === "number" && isFinite(n) ? n.toFixed(digits) : "–";
}

function clamp(n, lo, hi) {
  return Math.min(hi, Math.max(lo, n));
}

function clock(t) {
  const d = new Date(t);
  return [d.getHours(), d.getMinutes(), d.getSeconds()].map((n) => String(n).padStart(2, "0")).join(":");
}

function formatAge(ms) {
  const s = Math.max(0, ms) / 1000;
  if (s < 60) return s.toFixed(1) + " s ago";
  if (s < 3600) return Math.floor(s / 60) + " min " + Math.floor(s % 60) + " s ago";
  return Math.floor(s / 3600) + " h " + Math.floor((s % 3600) / 60) + " min ago";
}

// ---------------------------------------------------------------- start

function start() {
  bindControls();
  bindPlayback();
  markDirty("all");
  connect();
  loadRecordingList();
  setInterval(renderAge, 250);
  // Plots slide with time even when no new data arrives.
  setInterval(() => markDirty("vplot", "turret"), 1000);
  window.addEventListener("resize", () => markDirty("vplot", "turret"));
}

start();
