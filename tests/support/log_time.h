// When a record of the controller's log was written: its stamp,
// "YYYY-mm-dd HH:MM:SS.mmm" in local time, as ms since the epoch (the wall
// clock, which is all the log has), or -1 for a line that is no record.
#pragma once

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

namespace cartest {

inline long long record_wall_ms(const std::string& line) {
  std::tm tm{};
  int ms = 0;
  if (std::sscanf(line.c_str(), "%d-%d-%d %d:%d:%d.%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                  &tm.tm_sec, &ms) != 7)
    return -1;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_isdst = -1;
  return static_cast<long long>(std::mktime(&tm)) * 1000 + ms;
}

inline long long wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace cartest
