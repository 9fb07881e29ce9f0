// The black box: what the vehicle heard and what it did, in a ring of fixed
// size kept in a memory-mapped file ("blackbox/ring.bin" under the home, mode
// 0600), so that the newest minutes are always there, the file never grows,
// and what was written before a crash of the process is in the page cache
// and read back afterwards.
//
// Writing costs no system call: a record takes its place in the ring with
// one atomic add on the ring's shared write position, is copied in, and is
// committed by storing its check word last. No lock is taken anywhere on the
// way, so every thread records at once, and a signal handler may record too
// (record() and output() are async-signal-safe once the ring is open).
//
// This folder is the lowest layer: the board layer records every output it
// writes, and everything above records what it heard and decided. It includes
// nothing of the system.
//
// File layout (all numbers little-endian, as both the board and the bench
// machines are):
//   0     header page (4096 bytes): "CARBBOX1", version, header size, data
//         capacity, salt, write position (bytes reserved since the ring was
//         made; the ring holds the last `capacity` of them), creation time
//   4096  data: records back to back, 8-byte aligned, wrapping at the end
// A record: check (u32, the salted hash of the rest; 0 while uncommitted),
// size (u32, whole record), position (u64, where it starts in the stream),
// monotonic and wall-clock times (i64 ns each), kind (u16), thread (u8),
// flags (u8), four numbers (i32), the lengths of two texts (u16 each), then
// the texts and zeros up to the next multiple of 8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace blackbox {

// What a record is. The numbers are stored in the file: never renumber.
enum class kind : uint16_t {
  start = 1,     // v0 pid, v1 run_mode; t0 the software's version (version.conf)
  model = 2,     // v0 device type code (the bring-up)
  inbound = 3,   // v0 payload size, v1 its number in the process (from 1; 0 in older rings),
                 // v2 proof (0 not judged, 1 none, 2 hop, 3 end to end), v3 its bound in ms (-1 none);
                 // t0 topic, t1 payload (bounded, secrets masked)
  dispatch = 4,  // v0 message type, v1 verdict; t0 reason
  output = 5,    // v0 output_call, v1 pin, v2 value, v3 range (soft PWM create)
  watchdog = 6,  // v0 device type, v1 100 ms ticks since the last command
  link = 7,      // v0 link_event, v1 library code; t0 endpoint, t1 reason
  signal = 8,    // v0 signal number; t0 its name; flag_crash for a fault
  exit = 9,      // v0 exit status; t0 reason
  sensors = 10,  // v0 mV, v1 mA (heartbeat); t0 CPU temperature text
  angle = 11,    // v0 turret angle in hundredths of a degree
  update = 12,   // v0 update_step; t0 the version asked for, t1 the reason
};

enum class verdict : int { acted = 0, queued = 1, refused = 2, dropped = 3, ignored = 4, done = 5, failed = 6 };
enum class output_call : int { digital = 0, pwm = 1, soft_pwm = 2, soft_pwm_create = 3 };
enum class link_event : int { connected = 0, failed = 1, lost = 2, refused = 3 };
enum class run_mode : int { controller = 0, rest = 1, replay = 2 };
// The steps of a fleet update, as services/fleet_update names them.
enum class update_step : int {
  downloading = 0,
  verified = 1,
  waiting_for_rest = 2,
  installing = 3,
  healthy = 4,
  rolled_back = 5,
  refused = 6,
};

inline constexpr uint8_t flag_truncated = 1;  // a text was cut at its bound
inline constexpr uint8_t flag_masked = 2;     // secret members replaced by "***"
inline constexpr uint8_t flag_retained = 4;   // the broker kept the message
inline constexpr uint8_t flag_crash = 8;      // a fault signal, not a stop request

inline constexpr size_t c_default_bytes = 8u << 20;  // CAR_BLACKBOX_BYTES default
inline constexpr size_t c_min_bytes = 64u << 10;
inline constexpr size_t c_max_bytes = 1u << 30;
inline constexpr size_t c_header_bytes = 4096;
inline constexpr size_t c_record_head_bytes = 56;
inline constexpr size_t c_topic_max = 256;     // bytes of a topic kept
inline constexpr size_t c_payload_max = 2048;  // bytes of a payload kept
inline constexpr size_t c_record_max = c_record_head_bytes + c_topic_max + c_payload_max + 8;

// Opens (or makes) the ring file with a data capacity of `bytes` (rounded
// down to a multiple of 8, held to c_min_bytes..c_max_bytes) and records
// into it from now on. An existing ring of the same capacity is continued;
// one of another capacity, or a file that is no ring, is made anew. Its
// space is reserved on the file system (a hole would fault the process when
// a record reaches it on a full file system); where it cannot be, false,
// and a ring kept from before is left as it was. A kept ring continues
// after its newest record, also where its header's write position was
// damaged. The folder must exist.
// false with the reason in *error; nothing is recorded then. Not
// signal-safe; call before the threads start.
bool open_file(const std::string& path, size_t bytes, std::string* error);
// The same ring in anonymous memory (the replay's own recording).
bool open_memory(size_t bytes);
// Stops recording and unmaps the ring. Only with no recording under way.
void close();
bool is_open();
// The ring as its file holds it (header and data), for the replay and tests.
std::string snapshot();

// Appends one record; nothing when no ring is open. Texts are cut at their
// bounds (the topic at c_topic_max, the second text at c_payload_max) with
// flag_truncated set.
void record(kind k, int v0 = 0, int v1 = 0, int v2 = 0, int v3 = 0, std::string_view t0 = {},
            std::string_view t1 = {}, uint8_t flags = 0) noexcept;

// One inbound message, numbered in the order heard since the ring was
// opened, so that a reader tells how many a torn stretch took, with the
// proof its freshness was judged by and the bound that gave (0, 0: not
// judged).
void inbound(int size, std::string_view topic, std::string_view payload, uint8_t flags, int proof = 0,
             int bound_ms = 0) noexcept;

// One step of a fleet update and its reason (services/fleet_update).
void update(update_step step, std::string_view version, std::string_view reason = {}) noexcept;

// One output write of the board layer. A write that gives an output the value
// it already has (the watchdog writes the stop every 100 ms while the vehicle
// stands) is not recorded again: the ring keeps changes, and outlasts a
// standing vehicle.
void output(output_call call, int pin, int value, int range = 0) noexcept;

// Names the calling thread in its records: one of thread_names (the names
// the threads give themselves); any other name counts as "other".
void thread_is(const char* name) noexcept;

// Hands back the pages of the ring that lie behind the write position (the
// page cache keeps them), so the process's resident memory does not grow by
// the ring's size. One madvise per 256 KiB written; called by the watchdog's
// tick, never on the command path.
void release_behind() noexcept;

// The thread names, by the number stored in a record.
inline constexpr const char* thread_names[] = {
    "other",  "main",     "watchdog", "heartbeat",   "browser", "mqtt",   "tick",
    "audio",  "requests", "recoil",   "angle-limit", "signals", "replay",
};

}  // namespace blackbox
