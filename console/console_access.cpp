#include "console/console_access.h"

#include <cjson/cJSON.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace {

struct command_row {
  int message_type;
  const char* allow_name;  // nullptr: always allowed
};

// What a bench operator may send. The rows with a name change the vehicle
// beyond its motion and must be allowed by whoever starts the console.
constexpr command_row c_commands[] = {
    {3, nullptr},          // drive
    {4, nullptr},          // pin
    {2003, nullptr},       // scan Wi-Fi
    {2012, nullptr},       // reload the camera page
    {2001, "audio"},       // play audio from a link
    {2004, "wifi"},        // join another network, then reboot
    {2002, "id"},          // change the device ID, then reboot
    {2011, "reboot"},      // reboot the board
};
constexpr size_t c_command_count = sizeof c_commands / sizeof c_commands[0];

// Written at start, before the server thread; read by it.
std::string s_key;
std::atomic<bool> s_allowed[c_command_count];

size_t row_of(int message_type) {
  for (size_t i = 0; i < c_command_count; ++i) {
    if (c_commands[i].message_type == message_type) return i;
  }
  return c_command_count;
}

// The value of name=... in a list split by sep; empty when absent.
std::string member(const std::string& list, const char* name, char sep) {
  const std::string want = std::string(name) + "=";
  size_t at = 0;
  while (at <= list.size()) {
    size_t end = list.find(sep, at);
    if (end == std::string::npos) end = list.size();
    size_t a = at;
    while (a < end && (list[a] == ' ' || list[a] == '\t')) ++a;
    if (list.compare(a, want.size(), want) == 0) {
      size_t b = end;
      while (b > a + want.size() && (list[b - 1] == ' ' || list[b - 1] == '\t')) --b;
      return list.substr(a + want.size(), b - a - want.size());
    }
    at = end + 1;
  }
  return "";
}

}  // namespace

bool access_new_key(std::string* why) {
  unsigned char raw[16];
  size_t got = 0;
  while (got < sizeof raw) {
    const ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *why = std::string("no random bytes for the console's key: ") + std::strerror(errno);
      return false;
    }
    got += static_cast<size_t>(n);
  }
  static const char hex[] = "0123456789abcdef";
  s_key.clear();
  for (unsigned char b : raw) {
    s_key += hex[b >> 4];
    s_key += hex[b & 15];
  }
  return true;
}

const std::string& access_key() { return s_key; }

bool access_key_matches(std::string_view given) {
  if (s_key.empty() || given.size() != s_key.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < given.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ s_key[i]);
  return diff == 0;
}

std::string access_offered_key(const std::string& target, const std::string& cookies, bool* from_query) {
  *from_query = false;
  const size_t q = target.find('?');
  if (q != std::string::npos) {
    std::string k = member(target.substr(q + 1), "key", '&');
    if (!k.empty()) {
      *from_query = true;
      return k;
    }
  }
  return member(cookies, c_console_key_cookie, ';');
}

bool access_allow(const std::string& list, std::string* why) {
  size_t at = 0;
  while (at < list.size()) {
    size_t end = list.find(',', at);
    if (end == std::string::npos) end = list.size();
    const std::string name = list.substr(at, end - at);
    bool known = false;
    for (size_t i = 0; i < c_command_count; ++i) {
      if (c_commands[i].allow_name != nullptr && name == c_commands[i].allow_name) {
        s_allowed[i] = true;
        known = true;
      }
    }
    if (!known) {
      *why = "--allow takes audio, wifi, id and reboot, comma-separated; not \"" + name + "\"";
      return false;
    }
    at = end + 1;
  }
  return true;
}

void access_reset() {
  for (size_t i = 0; i < c_command_count; ++i) s_allowed[i] = false;
}

bool access_type_allowed(int message_type) {
  const size_t i = row_of(message_type);
  return i < c_command_count && (c_commands[i].allow_name == nullptr || s_allowed[i]);
}

cJSON* access_sendable_json() {
  cJSON* list = cJSON_CreateArray();
  for (const command_row& row : c_commands) {
    if (access_type_allowed(row.message_type)) cJSON_AddItemToArray(list, cJSON_CreateNumber(row.message_type));
  }
  return list;
}
