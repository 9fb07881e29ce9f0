/*
 * Holds the console's access key and decides which message types it may send. The key is drawn
 * from the kernel's random source and kept as hex text; the key a request offers, from its query
 * or else its cookies, is compared with it. Each row of the message table has a flag, opened by
 * the allow list, and the single check and the list of sendable types both go through the same
 * test. The key is a plain string without a lock, so it must be made before another thread reads
 * it.
 */
#include "console/console_access.h"

#include <cjson/cJSON.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <vector>

#include "common/message_types.h"

namespace {

// What a bench operator may send is the message table's: its rows the
// console may send always, and those allowed by a named --allow word.
constexpr size_t c_type_count = std::size(c_message_types);

// Written at start, before the server thread; read by it. By row of the table.
std::string s_key;
std::atomic<bool> s_allowed[c_type_count];

const message_type_row* sendable_row(int message_type) {
  const message_type_row* row = message_type_of_number(message_type);
  return row != nullptr && row->console != msg_console::never ? row : nullptr;
}

// The --allow words, in the table's order: "audio, wifi, id and reboot".
std::string allow_words() {
  std::vector<const char*> words;
  for (const message_type_row& row : c_message_types) {
    if (row.console == msg_console::allowed) words.push_back(row.allow_word);
  }
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i != 0) out += i + 1 == words.size() ? " and " : ", ";
    out += words[i];
  }
  return out;
}

// The value of name=... in a list split by sep; empty when absent.
std::string member(const std::string& list, const char* name, char sep) {
  // The equals sign is part of the match, so looking for "key" does not stop at "keys=1".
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
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from what it has.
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
  // Without the empty test, an empty offer would match while no key has been made.
  if (s_key.empty() || given.size() != s_key.size()) return false;
  unsigned char diff = 0;
  // Differences are gathered over the whole length with no early exit, so the time taken does not
  // tell how many leading characters were right.
  for (size_t i = 0; i < given.size(); ++i) diff |= static_cast<unsigned char>(given[i] ^ s_key[i]);
  return diff == 0;
}

std::string access_offered_key(const std::string& target, const std::string& cookies, bool* from_query) {
  *from_query = false;
  const size_t q = target.find('?');
  if (q != std::string::npos) {
    // An empty "key=" counts as absent and falls through to the cookie.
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
    for (size_t i = 0; i < c_type_count; ++i) {
      const message_type_row& row = c_message_types[i];
      if (row.console == msg_console::allowed && name == row.allow_word) {
        // The scan goes on after a match, so one word opens every row that carries it.
        s_allowed[i] = true;
        known = true;
      }
    }
    if (!known) {
      *why = "--allow takes " + allow_words() + ", comma-separated; not \"" + name + "\"";
      return false;
    }
    at = end + 1;
  }
  return true;
}

void access_reset() {
  for (size_t i = 0; i < c_type_count; ++i) s_allowed[i] = false;
}

bool access_type_allowed(int message_type) {
  const message_type_row* row = sendable_row(message_type);
  // The row's distance from the table's start is its flag's index, so the row must point into
  // c_message_types itself, not to a copy.
  return row != nullptr && (row->console == msg_console::always || s_allowed[row - c_message_types]);
}

// The caller owns the returned array and must free it.
cJSON* access_sendable_json() {
  cJSON* list = cJSON_CreateArray();
  for (const message_type_row& row : c_message_types) {
    const int number = msg_number(row.type);
    if (access_type_allowed(number)) cJSON_AddItemToArray(list, cJSON_CreateNumber(number));
  }
  return list;
}
