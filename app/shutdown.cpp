#include "app/shutdown.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/service_table.h"
#include "blackbox/blackbox.h"
#include "common/c_handles.h"
#include "common/service_thread.h"
#include "common/settings.h"
#include "common/signal_stack.h"
#include "control/devcontrol_common.h"
#include "control/device_init.h"
#include "control/outputs.h"
#include "control/stop_plan.h"
#include "control/tank_common.h"
#include "services/fleet_update.h"
#include "identity/device_fileopen.h"
#include "identity/device_identity.h"
#include "modules/logger/mylog.h"
#include "services/browser_open.h"

namespace {

struct signal_row {
  int sig;
  const char* name;
};

// Every signal whose default action ends the process and that is a request
// from outside: blocked in every thread and taken by the signal thread, which
// puts the vehicle to rest, closes down and exits with status 0. The
// real-time signals, SIGRTMIN to SIGRTMAX, belong here as well; they are no
// constants, so they are added by range (for_each_stop_signal). Nothing in
// the process uses one: there is no timer_create, alarm or pthread_kill in
// our code, libcurl is told not to use signals (CURLOPT_NOSIGNAL) and
// libmosquitto uses none; glibc's own two (thread cancellation and set*id)
// lie below SIGRTMIN.
//
// SIGQUIT (Ctrl-\) and the limit signals SIGXCPU and SIGXFSZ dump core by
// default but are no fault of the code running: they are stops like the rest.
// A file growing past RLIMIT_FSIZE raises SIGXFSZ for the writing thread,
// which has it blocked: that write fails with EFBIG and the vehicle stays
// under control.
//
// Left out on purpose: SIGPIPE, which libmosquitto sets to ignored when the
// client is made, so that a write to a closed socket or pipe fails with EPIPE
// instead of ending the process (as it has always done); SIGKILL and SIGSTOP,
// which cannot be caught; and the signals whose default is to be ignored or
// to stop the process.
constexpr signal_row c_stop_signals[] = {
    {SIGTERM, "SIGTERM"},  // systemctl stop, a package update's restart
    {SIGINT, "SIGINT"},    // Ctrl-C
    {SIGHUP, "SIGHUP"},    // the terminal closed
    {SIGQUIT, "SIGQUIT"},  // Ctrl-\ (core dump by default)
    {SIGUSR1, "SIGUSR1"},
    {SIGUSR2, "SIGUSR2"},
    {SIGALRM, "SIGALRM"},
    {SIGVTALRM, "SIGVTALRM"},
    {SIGPROF, "SIGPROF"},
    {SIGIO, "SIGIO"},  // also SIGPOLL
    {SIGPWR, "SIGPWR"},
#if defined(SIGSTKFLT)
    {SIGSTKFLT, "SIGSTKFLT"},
#endif
    {SIGXCPU, "SIGXCPU"},  // the CPU time limit (core dump by default)
    {SIGXFSZ, "SIGXFSZ"},  // the file size limit (core dump by default)
};

// The faults, and abort(): raised by the faulting instruction on the thread
// that ran it, where blocking does not help (the kernel ends the process
// through the block). They get a handler that writes the model's stop and
// then ends the process by the same signal, so its status and core dump are
// the ones the fault would have given. SIGTRAP (a breakpoint) and SIGSYS (a
// system call refused by a seccomp filter) come from an instruction just as
// well.
constexpr signal_row c_crash_signals[] = {
    {SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"},   {SIGFPE, "SIGFPE"}, {SIGILL, "SIGILL"},
    {SIGABRT, "SIGABRT"}, {SIGTRAP, "SIGTRAP"}, {SIGSYS, "SIGSYS"},
};

template <class F>
void for_each_stop_signal(F f) {
  for (const signal_row& row : c_stop_signals) f(row.sig);
  for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) f(sig);
}

std::string signal_name(int sig) {
  for (const signal_row& row : c_stop_signals)
    if (row.sig == sig) return row.name;
  for (const signal_row& row : c_crash_signals)
    if (row.sig == sig) return row.name;
  if (sig >= SIGRTMIN && sig <= SIGRTMAX) return "SIGRTMIN+" + std::to_string(sig - SIGRTMIN);
  return "signal " + std::to_string(sig);
}

// A signal ignored when the process started (SIGHUP under nohup) was ignored
// on purpose by whoever started it: it stays ignored. Only a disposition
// inherited through exec can be found here, as main looks first.
bool inherited_ignored(int sig) {
  struct sigaction old {};
  return sigaction(sig, nullptr, &old) == 0 && (old.sa_flags & SA_SIGINFO) == 0 && old.sa_handler == SIG_IGN;
}

// The stop signals the signal thread takes: written by shutdown_signals_block
// before any other thread exists, read-only afterwards.
sigset_t s_taken;

// The order matters: first the tasks that write outputs by themselves (a
// tank's recoil, its turret limit) are told to write no more, which waits
// for a burst in progress (each burst takes the watchdog's lock, and a task
// waiting for it after the next step would wait for good, and its close with
// it); then the stop under the watchdog's lock, which it keeps, so that no
// command, no watchdog tick and no task writes the outputs afterwards; then
// the models' close, which ends those tasks; then the stop once more. The
// other threads are not joined: they may be waiting for a browser, a
// playback or a Wi-Fi pause of 15 s, and the process ends under them as it
// would at a reboot; only a camera refresh, bounded by its own time limit,
// is waited for. Children the service started are ended by systemd with the
// rest of the service.
[[noreturn]] void stop_and_exit(int sig) {
  const std::string name = signal_name(sig);
  blackbox::record(blackbox::kind::signal, sig, 0, 0, 0, name);
  std::printf("%s: the vehicle to rest, closing down\n", name.c_str());
  my_zlog_notice("%s: the vehicle to rest, closing down", name.c_str());
  device_stop_for_good();
  const int device_type = active_device_type();
  device_end_close(device_type);
  device_stop(device_type);
  // A camera refresh (message 2) runs on a detached thread of its own and
  // still logs and records as it ends; the vehicle is at rest already, so
  // the close waits for it (up to its own time limit) before taking the log
  // and the record down under it.
  if (!refresh_cam_wait(c_refresh_time_limit)) my_zlog_warn("a camera refresh still runs; closing down beside it");
  // A version on trial tells its installer that this end was a stop, not a crash.
  fleet_update_stopped();
  my_zlog_info("程序关闭成功");
  my_log_close();
  blackbox::record(blackbox::kind::exit, 0, 0, 0, 0, "stop signal");
  std::fflush(nullptr);
  std::_Exit(0);
}

void shutdown_thread() {
  int sig = 0;
  while (sigwait(&s_taken, &sig) != 0) {
  }
  stop_and_exit(sig);
}

// Set by the first crash handler to run: a second fault (another thread, or
// the handler itself) goes straight on to the end.
std::atomic_flag s_crash_stop_written = ATOMIC_FLAG_INIT;

// Async-signal-safe throughout: the stop plan's writes (control/stop_plan),
// sigaction and raise; errno is kept for the interrupted code. Once the
// default action is back, the signal raised again is delivered as the
// handler returns and ends the process: its own wait status, and a core
// dump where its default action has one. A fault's instruction that runs
// again on the return faults again, now with the default action.
//
// The watchdog's lock cannot be taken here, so a command that another thread
// is carrying out in these microseconds may still write after the stop; the
// rest mode that the service runs after the process has ended writes the
// stop once more.
void crash_handler(int sig) {
  const int saved_errno = errno;
  if (!s_crash_stop_written.test_and_set()) {
    // The recorder takes no lock and allocates nothing: a record here is
    // safe, and the signal's name comes from the constant table.
    const char* name = "signal";
    for (const signal_row& row : c_crash_signals)
      if (row.sig == sig) name = row.name;
    blackbox::record(blackbox::kind::signal, sig, 0, 0, 0, name, {}, blackbox::flag_crash);
    stop_plan_write_from_signal();
  }
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  raise(sig);
  errno = saved_errno;
}

// The ID as start-up finds it, without its wait: the ID file's first line,
// else the newest backup's.
std::string read_device_id() {
  char line[30] = {0};
  file_ptr f(std::fopen(car_home_path("Deviceld.txt").c_str(), "r"));
  if (f && std::fgets(line, sizeof line, f.get()) != nullptr) return line;
  const char* backup = read_device_back_fail();
  return backup != nullptr ? backup : "";
}

}  // namespace

int shutdown_signals_block() {
  sigemptyset(&s_taken);
  for_each_stop_signal([](int sig) {
    if (!inherited_ignored(sig)) sigaddset(&s_taken, sig);
  });
  return pthread_sigmask(SIG_BLOCK, &s_taken, nullptr);
}

int shutdown_crash_handlers_install() {
  signal_stack_for_this_thread();
  struct sigaction act {};
  act.sa_handler = crash_handler;
  sigemptyset(&act.sa_mask);
  // SA_ONSTACK: on the thread's own signal stack where it has one, so that a
  // stack overflow still runs the handler. SA_RESETHAND: a fault inside the
  // handler ends the process instead of entering it again.
  act.sa_flags = SA_ONSTACK | SA_RESETHAND;
  int rc = 0;
  for (const signal_row& row : c_crash_signals) {
    if (inherited_ignored(row.sig)) continue;
    if (sigaction(row.sig, &act, nullptr) != 0) rc = errno;
  }
  return rc;
}

int shutdown_thread_start() {
  // Not joined: it ends the process itself.
  if (!service_thread_detached("signals", shutdown_thread)) {
    std::fprintf(stderr, "cannot start the signal thread; signals end the process directly\n");
    pthread_sigmask(SIG_UNBLOCK, &s_taken, nullptr);
    return -1;
  }
  return 0;
}

int rest_mode_run() {
  if (out_board_setup() == -1) {
    std::fprintf(stderr, "car_master --rest: WiringPi setup failed\n");
    return -2;
  }
  const std::string id = read_device_id();
  if (id.empty()) {
    std::fprintf(stderr, "car_master --rest: no device ID in %s or its backups\n",
                 car_home_path("Deviceld.txt").c_str());
    return -3;
  }
  if (device_id_control_at(id.c_str(), device_id_length(id.c_str())) >= 0) {
    std::fprintf(stderr, "car_master --rest: the device ID holds a control character: refused; nothing to stop\n");
    return 0;
  }
  const int device_type = device_type_of_id(id.c_str());
  if (device_type == 0) {
    std::printf("car_master --rest: the device ID names no model; nothing to stop\n");
    return 0;
  }
  // The bring-up sets every output up and to rest; the stop writes the rest
  // once more, as the watchdog does.
  device_init(device_type);
  device_stop(device_type);
  std::printf("car_master --rest: model %d at rest\n", device_type);
  return 0;
}
