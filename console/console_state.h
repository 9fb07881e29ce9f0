// What the bench console knows of the vehicles on the broker, and the stream
// of events the pages follow. Every change is one event (a JSON text with a
// "type"); a page that connects first gets the whole state replayed as events,
// then the live ones. The broker client and the board followers write here; the
// page connections read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct cJSON;

// The kinds of output the simulated board holds.
enum class output_kind { pwm, soft, digital };

struct console_vehicle_info {
  std::string model;  // "0203": the ID's third to sixth characters
  std::string name;   // "tank"
  bool turret;        // reports its turret angle
};

// The model's name and turret report, from the device ID.
console_vehicle_info console_vehicle_of(const std::string& device);

// True for a text that can be a device ID in a topic: 1 to 32 characters, none
// of them a topic separator, wildcard or control character.
bool console_device_valid(const std::string& device);

// Milliseconds since the epoch, now; and CLOCK_MONOTONIC in nanoseconds, the
// clock of the board's trace.
int64_t console_now_ms();
int64_t console_monotonic_ns();

// The broker's address as shown on the page (the endpoint tried last), and
// whether the link is up; a change of the link is an event with the address.
void state_broker_set(const std::string& address, bool tls);
void state_broker_connected(bool connected);

// A vehicle became known; board: this console follows its simulated board.
// Repeated calls only ever add the board.
void state_vehicle(const std::string& device, bool board);
bool state_vehicle_known(const std::string& device);

// Telemetry and replies, as they arrive from the broker.
void state_heartbeat(const std::string& device, const cJSON* body);
void state_angle(const std::string& device, double angle);
void state_reply(const std::string& device, int message_type, const cJSON* body);

// An output of the simulated board changed; t_ms in epoch milliseconds. rest:
// the value a hardware channel holds at rest, or -1.
void state_output(const std::string& device, int64_t t_ms, int pin, output_kind kind, int value, int range, int rest);

// A command went out to the vehicle: the watchdog's stop that follows it is
// timed from here (CLOCK_MONOTONIC, as the board's trace).
void state_sent(const std::string& device, int message_type, const cJSON* body, int64_t mono_ns);

// Called by a board follower for every write it sees at the board's time
// mono_ns: the first write 400 ms or more after a command is the watchdog's
// stop, reported once per command.
void state_board_write(const std::string& device, int64_t mono_ns, int64_t t_ms);

// The page stream. A reader starts with state_replay, which gives the
// "hello", the state as events and "ready", and the sequence number to wait
// after; state_wait gives what came since, or a fresh replay (starting with
// "hello") when the reader fell too far behind. It returns after timeout_ms
// with nothing, or at once once state_close was called (false then).
struct state_events {
  std::vector<std::string> texts;
  uint64_t last_seq = 0;
};
state_events state_replay();
bool state_wait(uint64_t after_seq, int timeout_ms, state_events* out);
void state_close();
// An eventfd that every new event also counts up (-1: none), so that the page
// server's loop, which waits on its sockets, hears of events too; it then
// takes them with state_wait and a timeout of 0.
void state_signal_fd(int fd);

// Forgets everything; for tests.
void state_reset();
