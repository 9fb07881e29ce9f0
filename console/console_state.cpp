/*
 * Keeps what is known of each vehicle and turns what happens into JSON event texts for the page.
 * The state_ calls that report something build an event, then under one mutex update the vehicle
 * and pass the text to emit(), which numbers it, adds it to a bounded live window and wakes the
 * readers. A reader starts with state_replay() and hands its last_seq to state_wait() for what
 * follows; one that falls behind the window gets a new replay. state_close() ends the waiting
 * until state_reset().
 */
#include "console/console_state.h"

#include "console/console_access.h"

#include <cjson/cJSON.h>
#include <sys/eventfd.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>

#include "common/cjson_handles.h"
#include "common/delay.h"
#include "common/message_types.h"
#include "common/model_face.h"
#include "common/watchdog_timing.h"

namespace {

// What a page gets replayed: enough to draw the plots it shows (five minutes
// of heartbeats, one minute of angles) with room to spare.
constexpr int64_t c_heartbeat_keep_ms = 10 * 60 * 1000;
constexpr int64_t c_angle_keep_ms = 2 * 60 * 1000;
constexpr size_t c_heartbeat_keep_max = 1024;
// Age and count both limit a list, and the tighter one wins: 2048 angles in 120 s is about 17 a
// second, so a faster stream is cut by count before age.
constexpr size_t c_angle_keep_max = 2048;
constexpr size_t c_replies_keep = 20;
// Live events a slow page may fall behind by before it is given a fresh
// replay instead.
constexpr size_t c_live_keep = 4096;
// The vehicle's first write this long or longer after the last command is
// its watchdog's stop, which comes 400 to 500 ms after it.
constexpr int64_t c_watchdog_min_ns = int64_t{c_watchdog_stop_min_ms} * 1'000'000;

struct timed_text {
  int64_t mono_ms;
  std::string text;
};

int64_t monotonic_ms() { return console_monotonic_ns() / 1'000'000; }

struct vehicle {
  bool board = false;
  std::string event;  // its "vehicle" event
  std::deque<timed_text> heartbeats;
  std::deque<timed_text> angles;
  std::map<int, std::string> outputs;  // pin: its last "pin" event
  std::deque<std::string> replies;
  std::string last_drive;  // the body of the last drive sent, to show a held key once
  // Must be on the same clock as the mono_ns given to state_board_write(), which subtracts the
  // two.
  int64_t last_sent_ns = 0;
  bool stop_pending = false;  // a command went out and its watchdog stop is not seen yet
};

// The mutex guards every other field, signal_fd included; helpers that take a state& expect it to
// be held already and must not lock it again.
struct state {
  std::mutex mutex;
  std::condition_variable changed;
  std::string broker_address;
  bool broker_tls = false;
  bool broker_connected = false;
  std::map<std::string, vehicle> vehicles;
  std::deque<std::string> live;
  uint64_t seq = 0;  // sequence number of live.back()
  bool closed = false;
  int signal_fd = -1;  // an eventfd told of every new event, or -1
};

state& g() {
  static state s;
  return s;
}

// cJSON returns null when it cannot print; "{}" keeps the text valid JSON for whoever parses it.
std::string print(cJSON* event) {
  cjson_text text(cJSON_PrintUnformatted(event));
  return text ? std::string(text.get()) : std::string("{}");
}

// An empty device or a t_ms of 0 leaves that member out, as the hello and broker events do.
cjson_ptr event_new(const char* type, const std::string& device, int64_t t_ms) {
  cjson_ptr e(cJSON_CreateObject());
  cJSON_AddStringToObject(e.get(), "type", type);
  if (!device.empty()) cJSON_AddStringToObject(e.get(), "device", device.c_str());
  if (t_ms != 0) cJSON_AddNumberToObject(e.get(), "t", static_cast<double>(t_ms));
  return e;
}

// Under the lock.
void emit(state& s, std::string text) {
  s.live.push_back(std::move(text));
  // Goes up with each push and is left alone by the pop below, so state_wait() can work out the
  // number of the oldest event still held.
  ++s.seq;
  if (s.live.size() > c_live_keep) s.live.pop_front();
  s.changed.notify_all();
  // Adds to the eventfd's counter, so one wake-up may stand for several events; the reader has to
  // ask by sequence number for all that is new.
  if (s.signal_fd >= 0) eventfd_write(s.signal_fd, 1);
}

// What the page draws each model with, from the controller's own model faces
// (common/model_face.h): the page keeps no list of its own.
cJSON* models_json() {
  cJSON* models = cJSON_CreateArray();
  for (const model_face& face : c_model_faces) {
    cJSON* m = cJSON_CreateObject();
    cJSON_AddStringToObject(m, "model", face.code);
    cJSON_AddStringToObject(m, "name", face.title);
    cJSON_AddStringToObject(m, "kind", model_kind_name(face.kind));
    cJSON_AddBoolToObject(m, "turret", face.reports_turret);
    cJSON* outputs = cJSON_AddArrayToObject(m, "outputs");
    for (const model_output& out : face.outputs) {
      cJSON* o = cJSON_CreateObject();
      cJSON_AddNumberToObject(o, "pin", out.pin);
      cJSON_AddStringToObject(o, "kind", output_use_name(out.use));
      cJSON_AddStringToObject(o, "function", out.function);
      cJSON_AddItemToArray(outputs, o);
    }
    cJSON_AddItemToArray(models, m);
  }
  return models;
}

// Every message type by name, for the page to know the numbers from the
// controller's own table: {"drive":3,...}.
cJSON* message_types_json() {
  cJSON* types = cJSON_CreateObject();
  for (const message_type_row& row : c_message_types) cJSON_AddNumberToObject(types, row.name, msg_number(row.type));
  return types;
}

std::string hello_text(const state& s) {
  cjson_ptr e = event_new("hello", "", 0);
  // The page carries the plots' clock on from here.
  cJSON_AddNumberToObject(e.get(), "mono", static_cast<double>(monotonic_ms()));
  cJSON_AddStringToObject(e.get(), "broker", s.broker_address.c_str());
  cJSON_AddBoolToObject(e.get(), "tls", s.broker_tls);
  cJSON_AddBoolToObject(e.get(), "connected", s.broker_connected);
  cJSON_AddItemToObject(e.get(), "models", models_json());
  cJSON_AddItemToObject(e.get(), "sendable", access_sendable_json());
  cJSON_AddItemToObject(e.get(), "message_types", message_types_json());
  return print(e.get());
}

std::string vehicle_text(const std::string& device, bool board) {
  const console_vehicle_info info = console_vehicle_of(device);
  cjson_ptr e = event_new("vehicle", device, 0);
  cJSON_AddStringToObject(e.get(), "model", info.model.c_str());
  cJSON_AddStringToObject(e.get(), "name", info.name.c_str());
  cJSON_AddBoolToObject(e.get(), "board", board);
  cJSON_AddBoolToObject(e.get(), "turret", info.turret);
  return print(e.get());
}

// Under the lock: the vehicle, made known (and announced) on first use.
vehicle& vehicle_at(state& s, const std::string& device, bool board = false) {
  auto [it, added] = s.vehicles.try_emplace(device);
  vehicle& v = it->second;
  // The board flag only ever goes from false to true. A vehicle first met through a heartbeat is
  // announced without a board, then once more when a call with board true arrives. As this runs
  // before the caller's own emit(), a page hears of the vehicle ahead of its first event.
  if (added || (board && !v.board)) {
    v.board = v.board || board;
    v.event = vehicle_text(device, v.board);
    emit(s, v.event);
  }
  return v;
}

// mono_ms: on the monotonic clock, as the plots are keyed; a step of the wall
// clock would drop them all or keep them for good.
void keep(std::deque<timed_text>& list, int64_t mono_ms, const std::string& text, int64_t keep_ms, size_t keep_max) {
  // The new entry sets the age limit for the others: with a limit of 120000 ms and an entry at
  // 500000, those before 380000 go and one at exactly 380000 stays. Nothing is trimmed between
  // calls, so a silent vehicle keeps its last entries.
  list.push_back({mono_ms, text});
  while (!list.empty() && (list.size() > keep_max || list.front().mono_ms < mono_ms - keep_ms)) list.pop_front();
}

// A heartbeat member sent as a decimal text, as a number for the plots.
void add_number_of_text(cJSON* e, const cJSON* body, const char* name) {
  const cJSON* m = cJSON_GetObjectItemCaseSensitive(body, name);
  // strtod stops at the first character it cannot use: "12.4V" gives 12.4, and text with no number
  // in front gives 0. A missing member adds nothing.
  if (cJSON_IsString(m)) cJSON_AddNumberToObject(e, name, std::strtod(m->valuestring, nullptr));
  if (cJSON_IsNumber(m)) cJSON_AddNumberToObject(e, name, m->valuedouble);
}

// The version comes from a file line and may keep its line feed.
void add_text(cJSON* e, const cJSON* body, const char* name) {
  const cJSON* m = cJSON_GetObjectItemCaseSensitive(body, name);
  if (!cJSON_IsString(m)) return;
  // Trimmed in a copy, as the body is const. The cast below is needed because isspace() is
  // undefined for negative values, which a plain char holding a UTF-8 byte can have.
  std::string text = m->valuestring;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  cJSON_AddStringToObject(e, name, text.c_str());
}

void add_copy(cJSON* e, const char* name, const cJSON* value) {
  // The event frees its members with itself, so it needs a deep copy rather than the caller's own
  // node. A missing value, or a failed copy, becomes an empty object.
  cJSON* copy = value ? cJSON_Duplicate(value, true) : nullptr;
  cJSON_AddItemToObject(e, name, copy ? copy : cJSON_CreateObject());
}

const char* kind_name(output_kind k) {
  switch (k) {
    case output_kind::pwm: return "pwm";
    case output_kind::soft: return "soft";
    case output_kind::digital: return "digital";
  }
  return "digital";
}

}  // namespace

// The model code is characters 2 to 5 of the device name, counted from 0: "AB1234567" gives
// "1234". A name under six characters gives an empty model and is not looked up; without a
// matching face the name stays "unknown model" and the turret false.
console_vehicle_info console_vehicle_of(const std::string& device) {
  console_vehicle_info info{device.size() >= 6 ? device.substr(2, 4) : std::string(), "unknown model", false};
  if (const model_face* face = info.model.empty() ? nullptr : model_face_of(info.model)) {
    info.name = face->title;
    info.turret = face->reports_turret;
  }
  return info;
}

// Accepts 1 to 32 bytes without spaces or control characters. '/', '+' and '#' are MQTT's level
// separator and wildcards, so an accepted name fits within a single topic level.
bool console_device_valid(const std::string& device) {
  if (device.empty() || device.size() > 32) return false;
  // Unsigned, so bytes from 0x80 up pass; as negative chars they would fall below 0x21 and be
  // refused.
  for (unsigned char c : device) {
    if (c < 0x21 || c == 0x7f || c == '/' || c == '+' || c == '#') return false;
  }
  return true;
}

int64_t console_now_ms() { return get_current_time_millis(); }

int64_t console_monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Widened before the multiplication, which would overflow 32 bits from the third second on.
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Sends no event itself: pages learn the address from the next broker event or replay, so call
// this before state_broker_connected().
void state_broker_set(const std::string& address, bool tls) {
  state& s = g();
  std::lock_guard lock(s.mutex);
  s.broker_address = address;
  s.broker_tls = tls;
}

void state_broker_connected(bool connected) {
  state& s = g();
  std::lock_guard lock(s.mutex);
  // Only a change is announced; repeated reports of the same state send nothing.
  if (s.broker_connected == connected) return;
  s.broker_connected = connected;
  cjson_ptr e = event_new("broker", "", 0);
  cJSON_AddBoolToObject(e.get(), "connected", connected);
  // With several endpoints, the node it is on now.
  cJSON_AddStringToObject(e.get(), "broker", s.broker_address.c_str());
  emit(s, print(e.get()));
}

void state_vehicle(const std::string& device, bool board) {
  state& s = g();
  std::lock_guard lock(s.mutex);
  vehicle_at(s, device, board);
}

bool state_vehicle_known(const std::string& device) {
  state& s = g();
  std::lock_guard lock(s.mutex);
  return s.vehicles.count(device) != 0;
}

void state_heartbeat(const std::string& device, const cJSON* body) {
  const int64_t mono = monotonic_ms();
  cjson_ptr e = event_new("heartbeat", device, console_now_ms());
  cJSON_AddNumberToObject(e.get(), "mono", static_cast<double>(mono));
  add_text(e.get(), body, "ip");
  add_number_of_text(e.get(), body, "V");
  add_number_of_text(e.get(), body, "I");
  add_text(e.get(), body, "Tem");
  add_text(e.get(), body, "version");
  std::string text = print(e.get());
  state& s = g();
  std::lock_guard lock(s.mutex);
  // keep() copies the text and must come before emit(), which moves it away.
  keep(vehicle_at(s, device).heartbeats, mono, text, c_heartbeat_keep_ms, c_heartbeat_keep_max);
  emit(s, std::move(text));
}

void state_angle(const std::string& device, double angle) {
  const int64_t mono = monotonic_ms();
  cjson_ptr e = event_new("angle", device, console_now_ms());
  cJSON_AddNumberToObject(e.get(), "mono", static_cast<double>(mono));
  cJSON_AddNumberToObject(e.get(), "angle", angle);
  std::string text = print(e.get());
  state& s = g();
  std::lock_guard lock(s.mutex);
  keep(vehicle_at(s, device).angles, mono, text, c_angle_keep_ms, c_angle_keep_max);
  emit(s, std::move(text));
}

void state_reply(const std::string& device, int message_type, const cJSON* body) {
  cjson_ptr e = event_new("reply", device, console_now_ms());
  cJSON_AddNumberToObject(e.get(), "message_type", message_type);
  add_copy(e.get(), "body", body);
  std::string text = print(e.get());
  state& s = g();
  std::lock_guard lock(s.mutex);
  std::deque<std::string>& replies = vehicle_at(s, device).replies;
  replies.push_back(text);
  // Each call adds one reply, so dropping one is enough to hold the limit. Replies are bounded by
  // count alone, not by age.
  if (replies.size() > c_replies_keep) replies.pop_front();
  emit(s, std::move(text));
}

void state_output(const std::string& device, int64_t t_ms, int pin, output_kind kind, int value, int range, int rest) {
  cjson_ptr e = event_new("pin", device, t_ms);
  cJSON_AddNumberToObject(e.get(), "pin", pin);
  cJSON_AddStringToObject(e.get(), "kind", kind_name(kind));
  cJSON_AddNumberToObject(e.get(), "value", value);
  cJSON_AddNumberToObject(e.get(), "range", range);
  // A negative rest means there is none to report; 0 is a real value and is sent.
  if (rest >= 0) cJSON_AddNumberToObject(e.get(), "rest", rest);
  std::string text = print(e.get());
  state& s = g();
  std::lock_guard lock(s.mutex);
  // Replaces the pin's previous event, so a replay carries just the latest value of each pin.
  // Passing true marks the vehicle as having a board.
  vehicle_at(s, device, true).outputs[pin] = text;
  emit(s, std::move(text));
}

void state_sent(const std::string& device, int message_type, const cJSON* body, int64_t mono_ns) {
  cjson_ptr e = event_new("sent", device, console_now_ms());
  cJSON_AddNumberToObject(e.get(), "message_type", message_type);
  add_copy(e.get(), "body", body);
  // Printed from the event's own copy, so bodies are compared as unformatted JSON and a null body
  // counts as "{}".
  const std::string body_text = print(cJSON_GetObjectItemCaseSensitive(e.get(), "body"));
  state& s = g();
  std::lock_guard lock(s.mutex);
  vehicle& v = vehicle_at(s, device);
  // Set before the early return below: a repeated drive is not shown again, but it still restarts
  // the time from which the watchdog stop is measured.
  v.last_sent_ns = mono_ns;
  v.stop_pending = true;
  if (message_type == msg_number(msg::drive)) {
    if (body_text == v.last_drive) return;
    v.last_drive = body_text;
  } else {
    // Any other command in between makes the next drive show again, even with the same body.
    v.last_drive.clear();
  }
  emit(s, print(e.get()));
}

void state_board_write(const std::string& device, int64_t mono_ns, int64_t t_ms) {
  state& s = g();
  std::lock_guard lock(s.mutex);
  auto it = s.vehicles.find(device);
  // An unknown vehicle is ignored rather than created, since no command to it has been recorded.
  if (it == s.vehicles.end()) return;
  vehicle& v = it->second;
  // Earlier writes are taken as the command's own effect. With a minimum of 400 ms and a command
  // at 1000 ms, a write at 1200 is passed over, one at 1450 is reported with after_ms 450, and
  // later ones are ignored until another command is sent.
  if (!v.stop_pending || mono_ns - v.last_sent_ns < c_watchdog_min_ns) return;
  v.stop_pending = false;
  // The vehicle has stopped, so the same drive sent again is news and must be shown.
  v.last_drive.clear();
  cjson_ptr e = event_new("watchdog", device, t_ms);
  cJSON_AddNumberToObject(e.get(), "after_ms", static_cast<double>((mono_ns - v.last_sent_ns) / 1'000'000));
  emit(s, print(e.get()));
}

state_events state_replay() {
  state& s = g();
  std::lock_guard lock(s.mutex);
  state_events out;
  out.texts.push_back(hello_text(s));
  // Events come grouped by vehicle and kind, not in the order they happened; the vehicle's own
  // event leads so that the rest have something to attach to. Sent and watchdog events are not
  // kept for replay.
  for (const auto& [device, v] : s.vehicles) {
    out.texts.push_back(v.event);
    for (const timed_text& h : v.heartbeats) out.texts.push_back(h.text);
    for (const timed_text& a : v.angles) out.texts.push_back(a.text);
    for (const auto& [pin, text] : v.outputs) out.texts.push_back(text);
    for (const std::string& r : v.replies) out.texts.push_back(r);
  }
  out.texts.push_back(R"({"type":"ready"})");
  // Read under the same lock as the texts, so a state_wait() from this number neither misses nor
  // repeats an event.
  out.last_seq = s.seq;
  return out;
}

// Returns false only once closed, even if events are still unread. A timeout with nothing new
// returns true with no texts.
bool state_wait(uint64_t after_seq, int timeout_ms, state_events* out) {
  state& s = g();
  {
    // The enclosing block releases this lock before state_replay() is called, which takes the same
    // mutex and would otherwise deadlock.
    std::unique_lock lock(s.mutex);
    s.changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return s.closed || s.seq > after_seq; });
    if (s.closed) return false;
    // With seq 5000 and 4096 events held, the front is 905. A reader at 4998 gets offset 4094, the
    // last two events; one at 904 gets the whole window; one at 903 has missed event 904 and needs
    // a replay.
    const uint64_t first = s.seq - s.live.size() + 1;  // sequence number of live.front()
    if (s.seq > after_seq && after_seq + 1 >= first) {
      out->texts.assign(s.live.begin() + static_cast<long>(after_seq + 1 - first), s.live.end());
      out->last_seq = s.seq;
      return true;
    }
    // A number above seq, left over from before a state_reset(), fits neither case and ends in a
    // replay.
    if (s.seq == after_seq) {
      out->texts.clear();
      out->last_seq = after_seq;
      return true;
    }
  }
  *out = state_replay();  // fell behind the live window
  return true;
}

// The descriptor is not closed here. Pass -1 before closing it, or emit() would go on writing to
// that number.
void state_signal_fd(int fd) {
  state& s = g();
  std::lock_guard lock(s.mutex);
  s.signal_fd = fd;
}

// Wakes the threads blocked in state_wait(), but does not write to the eventfd, so a poller on
// that is not told.
void state_close() {
  state& s = g();
  std::lock_guard lock(s.mutex);
  s.closed = true;
  s.changed.notify_all();
}

// Numbering starts again from 0, so a last_seq from before means nothing afterwards. signal_fd is
// left as it was.
void state_reset() {
  state& s = g();
  std::lock_guard lock(s.mutex);
  s.broker_address.clear();
  s.broker_tls = s.broker_connected = false;
  s.vehicles.clear();
  s.live.clear();
  s.seq = 0;
  s.closed = false;
}
