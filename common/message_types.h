// Every message type of the vehicle's protocol, once: its number, its name,
// which way it goes, where the controller carries it out and whether the
// bench console may send it. The dispatcher, the request worker's queueing,
// the replies the services and the connection send, and the console all read
// this table; nowhere else is a message number written.
//
// It sits in common/ because the console, which stands on common/ and
// blackbox/ only, reads it as the controller does.
#pragma once

#include <cstddef>
#include <iterator>
#include <string_view>

// The numbers, by name; a row below for each.
enum class msg : int {
  heartbeat = 1,
  refresh = 2,
  drive = 3,
  pin = 4,
  play_audio = 2001,
  change_id = 2002,
  scan_wifi = 2003,
  change_wifi = 2004,
  verify = 2006,
  reboot = 2011,
  reload_camera = 2012,
  update_check = 2013,
  audio_reply = 3001,
  wifi_scan_reply = 3003,
  wifi_change_reply = 3004,
  update_reply = 3005,
  fresh_notice = 3006,
};

constexpr int msg_number(msg m) { return static_cast<int>(m); }

// Which way a message goes: to the vehicle, or from it (a reply or report).
enum class msg_way { inbound, outbound };

// Where an inbound type's action runs.
//   here    on the connection thread as the message arrives, under the
//           watchdog's lock: drive and pin commands write the outputs, so no
//           watchdog stop interleaves with them, and none runs after the stop
//           on the way out. Only what takes microseconds runs here.
//   worker  on the request worker, one at a time in arrival order: each of
//           these runs an external program (nmcli, xdotool, sudo), pauses or
//           switches networks, and would hold up every command behind it.
//           A play request only hands the link to the player thread, but
//           waits in line all the same: no request overtakes one sent before it.
//   none    an outbound type: the vehicle sends it and acts on none.
enum class msg_runs { here, worker, none };

// Whether the bench console lets an operator send it:
//   always   drive, pin and the requests that change nothing lasting;
//   allowed  only when the console was started with the row's --allow word,
//            as these change the vehicle beyond its motion;
//   never    not offered.
enum class msg_console { always, allowed, never };

struct message_type_row {
  msg type;
  const char* name;  // the enumerator's own name: the console's page knows the types by it
  msg_way way;
  msg_runs runs;
  msg_console console;
  const char* allow_word;  // the --allow word of a console row "allowed", else nullptr
  bool moves;              // writes the outputs: its freshness is judged, and the console stamps it
};

// The console offers its rows in this order, and names the --allow words so.
inline constexpr message_type_row c_message_types[] = {
    {msg::heartbeat, "heartbeat", msg_way::outbound, msg_runs::none, msg_console::never, nullptr, false},
    {msg::refresh, "refresh", msg_way::inbound, msg_runs::worker, msg_console::never, nullptr, false},
    {msg::drive, "drive", msg_way::inbound, msg_runs::here, msg_console::always, nullptr, true},
    {msg::pin, "pin", msg_way::inbound, msg_runs::here, msg_console::always, nullptr, true},
    {msg::scan_wifi, "scan_wifi", msg_way::inbound, msg_runs::worker, msg_console::always, nullptr, false},
    {msg::reload_camera, "reload_camera", msg_way::inbound, msg_runs::worker, msg_console::always, nullptr, false},
    {msg::play_audio, "play_audio", msg_way::inbound, msg_runs::worker, msg_console::allowed, "audio", false},
    {msg::change_wifi, "change_wifi", msg_way::inbound, msg_runs::worker, msg_console::allowed, "wifi", false},
    {msg::change_id, "change_id", msg_way::inbound, msg_runs::worker, msg_console::allowed, "id", false},
    {msg::reboot, "reboot", msg_way::inbound, msg_runs::worker, msg_console::allowed, "reboot", false},
    {msg::verify, "verify", msg_way::inbound, msg_runs::here, msg_console::never, nullptr, false},
    {msg::update_check, "update_check", msg_way::inbound, msg_runs::worker, msg_console::never, nullptr, false},
    {msg::audio_reply, "audio_reply", msg_way::outbound, msg_runs::none, msg_console::never, nullptr, false},
    {msg::wifi_scan_reply, "wifi_scan_reply", msg_way::outbound, msg_runs::none, msg_console::never, nullptr, false},
    {msg::wifi_change_reply, "wifi_change_reply", msg_way::outbound, msg_runs::none, msg_console::never, nullptr,
     false},
    {msg::update_reply, "update_reply", msg_way::outbound, msg_runs::none, msg_console::never, nullptr, false},
    {msg::fresh_notice, "fresh_notice", msg_way::outbound, msg_runs::none, msg_console::never, nullptr, false},
};

// The row of a number, or nullptr for a number the protocol does not have.
constexpr const message_type_row* message_type_of_number(int number) {
  for (const message_type_row& row : c_message_types) {
    if (msg_number(row.type) == number) return &row;
  }
  return nullptr;
}

constexpr const message_type_row& message_type_of(msg m) { return *message_type_of_number(msg_number(m)); }

// Whether a number is one the vehicle acts on and must be proved fresh.
constexpr bool message_moves(int number) {
  const message_type_row* row = message_type_of_number(number);
  return row != nullptr && row->moves;
}

namespace message_types_check {
constexpr bool rows_are_sound() {
  for (size_t i = 0; i < std::size(c_message_types); ++i) {
    const message_type_row& r = c_message_types[i];
    for (size_t j = i + 1; j < std::size(c_message_types); ++j) {
      if (c_message_types[j].type == r.type) return false;  // a number twice
      if (std::string_view(c_message_types[j].name) == r.name) return false;
    }
    if ((r.way == msg_way::outbound) != (r.runs == msg_runs::none)) return false;
    if ((r.console == msg_console::allowed) != (r.allow_word != nullptr)) return false;
    if (r.way == msg_way::outbound && r.console != msg_console::never) return false;
    if (r.moves && r.runs != msg_runs::here) return false;
  }
  return true;
}
static_assert(rows_are_sound(),
              "each number and name once; outbound rows run nowhere; an allowed row names its word; what moves runs here");
}  // namespace message_types_check
