#include "common/signal_stack.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>

namespace {

// The crash handler writes a few dozen pins; a sanitizer's own handler in
// front of it needs some more. The pages cost nothing until touched.
constexpr size_t c_stack_bytes = 128 * 1024;

// The thread's stack, with one inaccessible page below it so that a handler
// that overran it would fault rather than write over other memory.
struct alt_stack {
  void* base = nullptr;
  size_t size = 0;
  ~alt_stack() {
    if (base == nullptr) return;
    // Off before the memory goes: a signal arriving in between would run on
    // unmapped pages.
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
    munmap(base, size);
  }
};

thread_local alt_stack t_stack;

}  // namespace

void signal_stack_for_this_thread() {
  if (t_stack.base != nullptr) return;
  const long page_size = sysconf(_SC_PAGESIZE);
  const size_t guard = page_size > 0 ? static_cast<size_t>(page_size) : 4096;
  size_t bytes = c_stack_bytes;
#if defined(_SC_MINSIGSTKSZ)
  // What the processor's state needs on this machine (large with AVX-512 or
  // SVE registers), with room for the handler itself.
  const long min_size = sysconf(_SC_MINSIGSTKSZ);
  if (min_size > 0 && static_cast<size_t>(min_size) * 4 > bytes) bytes = static_cast<size_t>(min_size) * 4;
#endif
  void* base = mmap(nullptr, guard + bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (base == MAP_FAILED) return;
  if (mprotect(base, guard, PROT_NONE) != 0) {
    munmap(base, guard + bytes);
    return;
  }
  stack_t ss{};
  ss.ss_sp = static_cast<char*>(base) + guard;
  ss.ss_size = bytes;
  if (sigaltstack(&ss, nullptr) != 0) {
    munmap(base, guard + bytes);
    return;
  }
  t_stack.base = base;
  t_stack.size = guard + bytes;
}
