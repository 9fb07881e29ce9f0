/*
 * Turns environment variables into one car_settings record shared by the whole process. The first
 * car_settings_get, or a car_settings_reload, walks the table c_setting_rows and hands each row's
 * read function the record and a setting_reading, which the read_as functions parse. A refused
 * value gives way to a fallback and leaves a note, so the reading goes on. The broker endpoints
 * are worked out last, then the notes are printed.
 */
#include "common/settings.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "common/size_text.h"

void setting_reading::refuse(const std::string& what) const {
  notes.push_back(std::string(row.name) + "=" + text.substr(0, 64) + " is " + what + ": " +
                  (*row.fallback != '\0' ? row.fallback : "unset") + " is used");
}

namespace {

// The first character is checked because strtoll would skip leading blanks and take a "+". "30x"
// is refused since parsing stops at the x, a lone "-" since nothing is parsed, and an overflow
// through errno.
std::optional<long long> whole_number(const std::string& text) {
  if (text.empty() || (text[0] != '-' && (text[0] < '0' || text[0] > '9'))) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const long long n = std::strtoll(text.c_str(), &end, 10);
  if (*end != '\0' || errno != 0) return std::nullopt;
  return n;
}

constexpr const char* c_port_range = "not a port (1 to 65535)";

std::optional<int> port_of(const std::string& text) {
  const std::optional<long long> n = whole_number(text);
  if (!n || *n < 1 || *n > 65535) return std::nullopt;
  return static_cast<int>(*n);
}

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// "host" or "host:port", comma-separated; an entry with several colons is an
// IPv6 address (its port is the default one). A port that is none is the
// default port, with a note; nothing usable at all is 127.0.0.1.
std::vector<broker_endpoint> endpoints_of(const std::string& list, int default_port, std::vector<std::string>& notes) {
  std::vector<broker_endpoint> out;
  size_t from = 0;
  // The last entry ends at the list's size, so for "a,b" from goes 0, 2, 4 and the loop stops.
  // "a," yields a final empty entry, which is skipped.
  while (from <= list.size()) {
    const auto comma = std::min(list.find(',', from), list.size());
    const std::string entry = trimmed(list.substr(from, comma - from));
    from = comma + 1;
    if (entry.empty()) continue;
    const auto colon = entry.find(':');
    broker_endpoint e{entry, default_port};
    if (colon != std::string::npos && entry.find(':', colon + 1) == std::string::npos) {
      e.host = entry.substr(0, colon);
      const std::string port = entry.substr(colon + 1);
      if (const std::optional<int> p = port_of(port)) {
        e.port = *p;
      } else {
        notes.push_back("CAR_BROKER_HOST entry " + entry.substr(0, 64) + ": " + port.substr(0, 16) + " is " +
                        c_port_range + ": " + std::to_string(default_port) + " is used");
      }
    }
    // An entry such as ":1884" has a port but no host and is dropped.
    if (!e.host.empty()) out.push_back(std::move(e));
  }
  if (out.empty()) out.push_back({"127.0.0.1", default_port});
  return out;
}

}  // namespace

namespace read_as {

std::string text(const setting_reading& r) { return r.given(); }

// "/data//" becomes "/data", while the root "/" keeps its slash.
std::string path(const setting_reading& r) {
  std::string p = r.given();
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// Unlike path, this may strip everything: "/" becomes the empty string.
std::string base_url(const setting_reading& r) {
  std::string p = r.given();
  while (!p.empty() && p.back() == '/') p.pop_back();
  return p;
}

int port(const setting_reading& r) {
  if (const std::optional<int> p = port_of(r.given())) return *p;
  r.refuse(c_port_range);
  // The optional is dereferenced unchecked, so the row's fallback must itself be a valid port.
  return *port_of(r.fallback);
}

int ms(const setting_reading& r, int min, int max) {
  const std::optional<long long> n = whole_number(r.given());
  if (n && *n >= min && *n <= max) return static_cast<int>(*n);
  r.refuse("not a whole number of ms (" + std::to_string(min) + " to " + std::to_string(max) + ")");
  // The fallback must parse as a whole number; it is not checked against min and max.
  return static_cast<int>(*whole_number(r.fallback));
}

bool flag(const setting_reading& r) {
  const std::string& t = r.given();
  if (t == "0" || t == "1") return t == "1";
  r.refuse("not 0 or 1");
  return r.fallback == "1";
}

double scale(const setting_reading& r) {
  char* end = nullptr;
  const double v = std::strtod(r.given().c_str(), &end);
  // The range test also refuses "nan", for which both comparisons are false, and "inf", though
  // strtod accepts the two.
  if (end != r.given().c_str() && *end == '\0' && v >= 0.0 && v < 1e6) return v;
  r.refuse("not a factor of 0 or more");
  return std::strtod(r.fallback.c_str(), nullptr);
}

std::optional<uint64_t> seed(const setting_reading& r) {
  if (!r.is_set()) return std::nullopt;
  const std::string& t = r.text;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = std::strtoull(t.c_str(), &end, 10);
  // strtoull accepts a minus sign and wraps, so "-1" would become 18446744073709551615; requiring
  // a leading digit refuses it.
  if (t[0] >= '0' && t[0] <= '9' && *end == '\0' && errno == 0) return v;
  r.refuse("not a whole number (0 to 18446744073709551615)");
  return std::nullopt;
}

size_t size(const setting_reading& r, uint64_t min, uint64_t max, uint64_t fallback) {
  std::string warning;
  const uint64_t n = size_setting(r.row.name, r.text, min, max, true, fallback, &warning);
  if (!warning.empty()) r.notes.push_back(warning);
  return static_cast<size_t>(n);
}

}  // namespace read_as

bool setting_is_secret(std::string_view name) {
  return std::any_of(std::begin(c_setting_rows), std::end(c_setting_rows),
                     [&](const setting_row& r) { return r.secret && name == r.name; });
}

namespace {

// Runs with s_settings_mutex held, so a row's read function must not call car_settings_get or
// car_home_path: the mutex is not recursive and the thread would block on itself.
car_settings read_settings() {
  car_settings s;
  for (const setting_row& row : c_setting_rows) {
    const char* v = std::getenv(row.name);
    const setting_reading r{row, v != nullptr ? v : "", s.notes, row.fallback};
    row.read(s, r);
  }
  // After every row: an endpoint that names no port takes CAR_BROKER_PORT.
  s.broker_endpoints = endpoints_of(s.broker_host, s.broker_port, s.notes);
  // Read before the log is open: standard error reaches the journal (the
  // application logs them again once its log is up).
  for (const std::string& note : s.notes) std::fprintf(stderr, "%s\n", note.c_str());
  return s;
}

std::mutex s_settings_mutex;
car_settings* s_settings = nullptr;
// Superseded records stay alive (and reachable): another thread may still
// hold a reference to one.
auto& s_retired = *new std::vector<std::unique_ptr<car_settings>>;

}  // namespace

// The reference outlives the lock: a published record is neither changed nor freed here, so
// callers read it without locking.
const car_settings& car_settings_get() {
  std::lock_guard lock(s_settings_mutex);
  if (s_settings == nullptr) s_settings = new car_settings(read_settings());
  return *s_settings;
}

// A reference taken before the reload keeps showing the old values; call car_settings_get again to
// see the new ones.
void car_settings_reload() {
  std::lock_guard lock(s_settings_mutex);
  if (s_settings != nullptr) s_retired.emplace_back(s_settings);
  s_settings = new car_settings(read_settings());
}

std::string car_home_path(const std::string& name) { return car_settings_get().home + "/" + name; }
