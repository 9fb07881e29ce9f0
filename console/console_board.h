// Follows a vehicle's simulated board through its GPIO trace file and reports
// each output's changes to the console state. Only the simulated board writes
// such a trace; a real board has no outputs panel.
#pragma once

#include <map>
#include <memory>
#include <string>

// One output as the trace has set it up and last written it.
struct board_output {
  int kind = 2;     // output_kind as int: 0 pwm, 1 soft, 2 digital
  int value = 0;
  int range = 0;
  int rest = -1;    // pwm: the first value written, which the bring-up sets as rest
  bool shown = false;
};

// The board as one trace has it so far: the lines are handed in as they are
// read.
struct board_trace {
  std::string device;
  std::map<int, board_output> outputs;
  int64_t clock_offset_ms = 0;  // epoch ms minus the trace's CLOCK_MONOTONIC ms
};

// Applies one trace line ("<ns> <call> <args>"); reports changed outputs and
// every write to the state. Malformed lines are skipped.
void board_trace_line(board_trace& b, const std::string& line);

// Follows the file, from its first line, in a thread of its own; the file may
// appear later. Ends with the owner.
class board_follower {
 public:
  board_follower(std::string device, std::string path);
  ~board_follower();
  board_follower(const board_follower&) = delete;
  board_follower& operator=(const board_follower&) = delete;

 private:
  struct impl;
  std::unique_ptr<impl> impl_;
};
