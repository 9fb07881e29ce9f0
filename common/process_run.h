// Starting the platform's programs. Programs are found by name through PATH and
// get every argument as a separate argv entry (posix_spawnp): outside text
// (network names, passwords, links) never reaches a shell.
//
// Every program gets the same environment: this process's own as it stood
// when process_env_init ran, without the secret settings (the broker and the
// default network's passwords). It is never changed afterwards; a variable
// one program needs (XAUTHORITY for the X tools) is added for that program
// alone, so no thread ever writes the process environment while others start
// programs.
//
// Every program run and waited for has a deadline (process_run): one that has not ended by then is killed with its whole
// process group (it leads one of its own for that) and reaped, one warning
// line names it and the deadline, and the caller gets a failure as if the
// program had failed. The kill is SIGKILL at once, with no SIGTERM first: a
// program hung that long is not trusted to heed one, and a grace would only
// stretch the bound; nothing the system runs keeps state a kill would spoil.
// Only the long-lived players (the audio player, the camera page's browser)
// pass c_no_deadline and keep their own lifetimes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "common/c_handles.h"

enum class child_output {
  inherit,         // the child writes to our standard output and error
  discard,         // both to /dev/null
  capture,         // standard output captured, standard error inherited
  capture_merged,  // standard output and error captured together
};

struct child_result {
  bool started = false;    // false: the program could not be started at all
  bool timed_out = false;  // it was ended at its deadline, with its group
  int status = -1;         // wait status (WIFEXITED/WEXITSTATUS), when started
  std::string output;      // what was captured, at most max_bytes (timed out: what came before)
  bool exited_ok() const;  // started, not timed out, exited normally with status 0
};

// How long a program may run, in seconds of a real program's run.
//
// A deadline counts as one of the fixed pauses of a second or more: it is
// multiplied by CAR_PAUSE_SCALE like them, so that tests (0.01) see a hung
// program ended in moments. The product never goes below
// c_program_deadline_floor (or the deadline itself, if shorter), unscaled:
// a vehicle runs at 1 and is never shortened, and a scaled-down deadline
// still leaves a stand-in started on a busy machine or under an emulator
// the time it needs to start and answer.
using program_deadline = std::chrono::seconds;
// Plenty for every query and quick command (nmcli's lists and deletions,
// iwgetid, ping's one-second wait and its host name lookup, pactl, pgrep,
// xdotool's search, pkill, sudo reboot); the default.
inline constexpr program_deadline c_program_deadline{30};
inline constexpr program_deadline c_program_deadline_floor{5};
// The long-lived players only: waited for as long as they run.
inline constexpr program_deadline c_no_deadline = program_deadline::max();

// The deadline as it applies in this process: scaled, never below the floor
// (or the deadline itself, if shorter); c_no_deadline gives duration::max().
std::chrono::steady_clock::duration process_deadline_scaled(program_deadline deadline);

// Where the warning of a program ended at its deadline goes: one line, no
// line feed. Until a sink is attached, standard error. The application
// attaches the log's warning once the log is up; any thread may run
// programs meanwhile.
using process_warn_sink = void (*)(const char* line);
void process_warn_attach(process_warn_sink sink);

// Variables for one program only, "NAME=value" each; a name the common
// environment has too is replaced for that program.
using child_env = std::vector<std::string>;

// Takes the environment every program gets from the process environment as it
// is now. main calls it first, before any thread exists; without that call the
// first program started takes it. Tests that change their environment call it
// again (the sandbox does).
void process_env_init();

// Runs argv[0] (looked up through PATH) and waits for it, up to the deadline
// (scaled as above; c_no_deadline: as long as it runs). With first_line the
// capture stops after the first line feed (kept in the output); either way at
// most max_bytes are kept. Once enough is read the pipe is closed, so a child
// that keeps printing ends (SIGPIPE) instead of blocking us. A capture lasts
// until the pipe's end too: a program's run ends when it has exited and
// nothing it left behind still holds its output open.
//
// With input, the child's standard input is a socket that carries those
// bytes and then ends; without, it is ours. A secret goes that way, since
// every user of the board may read any program's arguments (and root's
// environment is not theirs, but a program's may reach its own children).
// The bytes are written as the child reads them, within the same deadline: a
// child that never reads does not hold us past it.
//
// The wait sleeps on the child's pidfd and the pipes (poll). A kernel without
// pidfds (before 5.3) has nothing to wake it at the child's end: there the
// program is waited for without a deadline, as a warning says once.
child_result process_run(const std::vector<std::string>& argv, child_output mode = child_output::inherit,
                         size_t max_bytes = 1 << 20, bool first_line = false, const child_env& extra = {},
                         program_deadline deadline = c_program_deadline, const std::string* input = nullptr);

// A program started without waiting for it, the leader of a process group of
// its own. Its owner waits for it with process_wait_all; an owner that lets it
// go without that kills the group and reaps it, so no path leaves a zombie or
// a program that outlives its bound.
class running_child {
 public:
  running_child() = default;
  running_child(pid_t pid, fd_handle pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  running_child(running_child&& o) noexcept : pid_(o.pid_), pidfd_(std::move(o.pidfd_)) { o.pid_ = -1; }
  running_child& operator=(running_child&& o) noexcept;
  running_child(const running_child&) = delete;
  running_child& operator=(const running_child&) = delete;
  ~running_child() { end(); }

  explicit operator bool() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  int pidfd() const { return pidfd_.get(); }  // -1 where the kernel has no pidfd_open
  int reap();  // waits for it; the wait status
  int end();   // kills its group and reaps it; the wait status

 private:
  pid_t pid_ = -1;
  fd_handle pidfd_;
};

// Starts argv (standard streams inherited) and returns at once; empty when it
// could not be started.
running_child process_start(const std::vector<std::string>& argv, const child_env& extra = {});

// Waits until every child has ended or the deadline has passed, without
// polling; the children still running then are killed with their groups.
// All are reaped and left empty when it returns.
void process_wait_all(std::vector<running_child>& children, std::chrono::steady_clock::time_point deadline);

// Quotes text for /bin/sh so that it stays one word whatever it holds. Text of
// only letters, digits and "/._-+=:,@%" comes back unchanged, so fixed command
// lines keep their exact form.
std::string shell_quote(const std::string& text);
