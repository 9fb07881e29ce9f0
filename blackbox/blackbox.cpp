#include "blackbox/blackbox.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "blackbox/ring_format.h"
#include "files/safe_file.h"

namespace blackbox {

namespace {

using namespace format;

static_assert(std::atomic_ref<uint64_t>::is_always_lock_free, "the ring's write position must be lock-free");
static_assert(std::atomic_ref<uint32_t>::is_always_lock_free, "the commit word must be lock-free");

// The open ring. Written by open/close only (before the threads start and
// after they are done); read by every recording thread and signal handler,
// hence published through the atomic pointer.
struct ring {
  unsigned char* base = nullptr;  // the mapping: header page, then data
  size_t mapped = 0;
  uint64_t capacity = 0;
  uint64_t salt = 0;
  bool file = false;
};
ring s_ring;
std::atomic<ring*> s_open{nullptr};

// Up to where release_behind has handed pages back; its one caller is the
// watchdog thread.
uint64_t s_released = 0;
constexpr uint64_t c_release_chunk = 256u << 10;

// Last value recorded per output, to keep changes only: 0 when none yet,
// else 1 << 32 | value. Atomic exchanges, so that two threads writing the
// same pin (and a signal handler) never lose a change.
constexpr int c_pins = 64;
std::atomic<uint64_t> s_last[4][c_pins];

thread_local uint8_t t_thread = 0;

int64_t clock_ns(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

uint64_t& header_u64(unsigned char* base, size_t at) { return *reinterpret_cast<uint64_t*>(base + at); }

void write_header(unsigned char* base, uint64_t capacity, uint64_t salt) {
  std::memset(base, 0, c_header_bytes);
  std::memcpy(base + at_magic, c_magic, sizeof c_magic);
  store<uint32_t>(base + at_version, c_version);
  store<uint32_t>(base + at_header_bytes, static_cast<uint32_t>(c_header_bytes));
  store<uint64_t>(base + at_capacity, capacity);
  store<uint64_t>(base + at_salt, salt);
  store<uint64_t>(base + at_reserved, 0);
  store<int64_t>(base + at_created_ns, clock_ns(CLOCK_REALTIME));
}

uint64_t draw_salt() {
  uint64_t salt = 0;
  if (getrandom(&salt, sizeof salt, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof salt)) {
    // No entropy yet at early boot: still unlike any other ring's.
    salt = static_cast<uint64_t>(clock_ns(CLOCK_MONOTONIC)) * 0x9E3779B97F4A7C15ULL ^ static_cast<uint64_t>(getpid());
  }
  return salt | 1;
}

size_t held_capacity(size_t bytes) {
  return std::clamp(bytes, c_min_bytes, c_max_bytes) & ~size_t{7};
}

bool header_fits(const unsigned char* head, uint64_t capacity) {
  return std::memcmp(head + at_magic, c_magic, sizeof c_magic) == 0 && load<uint32_t>(head + at_version) == c_version &&
         load<uint32_t>(head + at_header_bytes) == c_header_bytes && load<uint64_t>(head + at_capacity) == capacity;
}

void publish(unsigned char* base, size_t mapped, bool file) {
  s_ring.base = base;
  s_ring.mapped = mapped;
  s_ring.capacity = load<uint64_t>(base + at_capacity);
  s_ring.salt = load<uint64_t>(base + at_salt);
  s_ring.file = file;
  for (auto& call : s_last)
    for (auto& pin : call) pin.store(0, std::memory_order_relaxed);
  const uint64_t reserved = std::atomic_ref<uint64_t>(header_u64(base, at_reserved)).load();
  s_released = reserved - reserved % c_release_chunk;
  s_open.store(&s_ring, std::memory_order_release);
}

// Copies n bytes (a multiple of 8) to the stream position pos (one too) as
// whole words, across the ring's end. Word stores of their own, not a
// memcpy: a writer a lap behind may still be copying where another begins
// (a small ring, a preempted thread); then the record is torn, which its
// check word shows, but no byte is written by two threads at once.
void put_words(const ring& r, uint64_t pos, const unsigned char* src, size_t n) {
  unsigned char* data = r.base + c_header_bytes;
  for (size_t i = 0; i < n; i += 8) {
    auto* word = reinterpret_cast<uint64_t*>(data + (pos + i) % r.capacity);
    std::atomic_ref<uint64_t>(*word).store(load<uint64_t>(src + i), std::memory_order_relaxed);
  }
}

}  // namespace

bool open_file(const std::string& path, size_t bytes, std::string* error) {
  close();
  const uint64_t capacity = held_capacity(bytes);
  const size_t total = c_header_bytes + capacity;
  const int fd = safe_file::open_file(path, O_RDWR | O_CREAT, 0600).release();
  if (fd < 0) {
    if (error != nullptr) *error = path + ": " + std::strerror(errno);
    return false;
  }
  // It holds what the vehicle was told: its owner's alone, also when an
  // older file had other modes.
  fchmod(fd, 0600);
  struct stat st {};
  unsigned char head[c_header_bytes] = {};
  const bool same = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) == total &&
                    pread(fd, head, sizeof head, 0) == static_cast<ssize_t>(sizeof head) && header_fits(head, capacity);
  if (!same && (ftruncate(fd, 0) != 0 || ftruncate(fd, static_cast<off_t>(total)) != 0)) {
    if (error != nullptr) *error = path + ": " + std::strerror(errno);
    ::close(fd);
    return false;
  }
  void* map = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) {
    if (error != nullptr) *error = path + ": " + std::strerror(errno);
    return false;
  }
  auto* base = static_cast<unsigned char*>(map);
  if (!same) write_header(base, capacity, draw_salt());
  publish(base, total, true);
  return true;
}

bool open_memory(size_t bytes) {
  close();
  const uint64_t capacity = held_capacity(bytes);
  const size_t total = c_header_bytes + capacity;
  void* map = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) return false;
  auto* base = static_cast<unsigned char*>(map);
  write_header(base, capacity, draw_salt());
  publish(base, total, false);
  return true;
}

void close() {
  ring* r = s_open.exchange(nullptr);
  if (r == nullptr) return;
  munmap(r->base, r->mapped);
  *r = ring{};
}

bool is_open() { return s_open.load(std::memory_order_acquire) != nullptr; }

std::string snapshot() {
  const ring* r = s_open.load(std::memory_order_acquire);
  if (r == nullptr) return {};
  // Word by word, as the writers store them: other threads may still be
  // recording while the copy is taken (a torn record shows by its check).
  std::string out(r->mapped, '\0');
  for (size_t i = 0; i + 8 <= r->mapped; i += 8) {
    const uint64_t w = std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(r->base + i)).load(std::memory_order_acquire);
    std::memcpy(out.data() + i, &w, sizeof w);
  }
  return out;
}

void record(kind k, int v0, int v1, int v2, int v3, std::string_view t0, std::string_view t1,
            uint8_t flags) noexcept {
  const ring* r = s_open.load(std::memory_order_acquire);
  if (r == nullptr) return;
  if (t0.size() > c_topic_max) {
    t0 = t0.substr(0, c_topic_max);
    flags |= flag_truncated;
  }
  if (t1.size() > c_payload_max) {
    t1 = t1.substr(0, c_payload_max);
    flags |= flag_truncated;
  }
  // Put together on the stack (2.4 KiB at most; also on a signal stack) and
  // copied into the ring in one or two pieces.
  unsigned char rec[c_record_max];
  const auto size = static_cast<uint32_t>(align8(c_record_head_bytes + t0.size() + t1.size()));
  auto& reserved = header_u64(r->base, at_reserved);
  const uint64_t pos = std::atomic_ref<uint64_t>(reserved).fetch_add(size, std::memory_order_relaxed);
  store<uint32_t>(rec + at_check, 0);
  store<uint32_t>(rec + at_size, size);
  store<uint64_t>(rec + at_pos, pos);
  store<int64_t>(rec + at_mono, clock_ns(CLOCK_MONOTONIC));
  store<int64_t>(rec + at_wall, clock_ns(CLOCK_REALTIME));
  store<uint16_t>(rec + at_kind, static_cast<uint16_t>(k));
  rec[at_thread] = t_thread;
  rec[at_flags] = flags;
  const int32_t values[4] = {v0, v1, v2, v3};
  std::memcpy(rec + at_values, values, sizeof values);
  store<uint16_t>(rec + at_len0, static_cast<uint16_t>(t0.size()));
  store<uint16_t>(rec + at_len1, static_cast<uint16_t>(t1.size()));
  if (!t0.empty()) std::memcpy(rec + at_text, t0.data(), t0.size());
  if (!t1.empty()) std::memcpy(rec + at_text + t0.size(), t1.data(), t1.size());
  const size_t used = at_text + t0.size() + t1.size();
  std::memset(rec + used, 0, size - used);
  store<uint32_t>(rec + at_check, check_of(rec, size, r->salt));
  // The first word, with the check, goes in last: a reader (after a crash,
  // or the console on a live ring) takes a record only with it, so a record
  // cut off half way is skipped, never misread. Positions are multiples of 8
  // and the capacity too, so no word straddles the ring's end.
  put_words(*r, pos + 8, rec + 8, size - 8);
  auto* first = reinterpret_cast<uint64_t*>(r->base + c_header_bytes + pos % r->capacity);
  std::atomic_ref<uint64_t>(*first).store(load<uint64_t>(rec), std::memory_order_release);
}

void output(output_call call, int pin, int value, int range) noexcept {
  const auto c = static_cast<int>(call);
  if (c >= 0 && c < 4 && pin >= 0 && pin < c_pins) {
    const uint64_t now = (uint64_t{1} << 32) | static_cast<uint32_t>(value);
    // A newly made soft PWM pin starts at its initial duty: a later write of
    // the same duty is no change.
    const int slot = call == output_call::soft_pwm_create ? static_cast<int>(output_call::soft_pwm) : c;
    if (s_last[slot][pin].exchange(now, std::memory_order_relaxed) == now && call != output_call::soft_pwm_create)
      return;
  }
  record(kind::output, c, pin, value, range);
}

void thread_is(const char* name) noexcept {
  for (size_t i = 0; i < std::size(thread_names); ++i) {
    if (std::strcmp(name, thread_names[i]) == 0) {
      t_thread = static_cast<uint8_t>(i);
      return;
    }
  }
  t_thread = 0;
}

void release_behind() noexcept {
  const ring* r = s_open.load(std::memory_order_acquire);
  if (r == nullptr || !r->file) return;
  const uint64_t reserved = std::atomic_ref<uint64_t>(header_u64(r->base, at_reserved)).load(std::memory_order_relaxed);
  // One chunk stays mapped behind the write position: records still being
  // copied in lie there.
  while (reserved >= s_released + 2 * c_release_chunk) {
    const uint64_t at = s_released % r->capacity;
    const uint64_t n = std::min(c_release_chunk, r->capacity - at);
    // Whole pages inside the chunk only; the page cache keeps the data (the
    // mapping is shared), so nothing recorded is lost.
    const auto page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    const uint64_t from = (c_header_bytes + at + page - 1) / page * page;
    const uint64_t to = (c_header_bytes + at + n) / page * page;
    if (to > from) madvise(r->base + from, to - from, MADV_DONTNEED);
    s_released += n;
  }
}

}  // namespace blackbox
