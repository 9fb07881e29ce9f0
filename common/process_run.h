// Starting the platform's programs. Programs are found by name through PATH and
// get every argument as a separate argv entry (posix_spawnp): outside text
// (network names, passwords, links) never reaches a shell. Only the few fixed
// command lines of the system go through /bin/sh (process_shell).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

enum class child_output {
  inherit,         // the child writes to our standard output and error
  discard,         // both to /dev/null
  capture,         // standard output captured, standard error inherited
  capture_merged,  // standard output and error captured together
};

struct child_result {
  bool started = false;  // false: the program could not be started at all
  int status = -1;       // wait status (WIFEXITED/WEXITSTATUS), when started
  std::string output;    // what was captured, at most max_bytes
  bool exited_ok() const;  // started, exited normally with status 0
};

// Runs argv[0] (looked up through PATH) and waits for it. With first_line the
// capture stops after the first line feed (kept in the output); either way at
// most max_bytes are kept. Once enough is read the pipe is closed, so a child
// that keeps printing ends (SIGPIPE) instead of blocking us.
child_result process_run(const std::vector<std::string>& argv, child_output mode = child_output::inherit,
                         size_t max_bytes = 1 << 20, bool first_line = false);

// Starts argv without waiting for it; a background thread reaps it. false when
// it could not be started.
bool process_start_detached(const std::vector<std::string>& argv);

// Runs one fixed command line through "/bin/sh -c" and waits. Returns the wait
// status, or -1 when the shell could not be started. Never pass outside text.
int process_shell(const char* command_line);

// Quotes text for /bin/sh so that it stays one word whatever it holds. Text of
// only letters, digits and "/._-+=:,@%" comes back unchanged, so fixed command
// lines keep their exact form.
std::string shell_quote(const std::string& text);
