#include "modules/logger/zlog.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/c_handles.h"

struct zlog_category_t {
  std::string name;
};

namespace {

struct log_rule {
  std::string category;
  int min_level = 0;  // 0: every level
  std::string path;
  std::string format;  // the pattern itself
  fd_handle fd;
};

struct log_config {
  std::string default_format = "%d(%F %T) %V [%p:%F:%L] %m%n";  // when the file names none
  int file_perms = 0600;
  std::map<std::string, std::string> formats;
  std::vector<std::unique_ptr<log_rule>> rules;
};

// Neither is ever destroyed by the exit handlers: threads still logging while
// the process returns from main (a start-up failure after the threads began)
// must find a valid lock and configuration, not destroyed objects.
std::mutex& s_log_mutex = *new std::mutex;
log_config* s_config = nullptr;  // guarded by s_log_mutex; owned
// Handles outlive a fini and a later init (a caller may still hold one), so
// they are kept for the whole process; a stale handle then finds no
// configuration, or the new one, instead of freed memory.
auto& s_categories = *new std::vector<std::unique_ptr<zlog_category_t>>;  // guarded by s_log_mutex

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// Drops a "#" comment that stands outside double quotes.
std::string strip_comment(const std::string& line) {
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') quoted = !quoted;
    if (line[i] == '#' && !quoted) return line.substr(0, i);
  }
  return line;
}

// The text between the first pair of double quotes, or "" with ok false.
std::string unquote(const std::string& s, bool& ok) {
  size_t b = s.find('"');
  size_t e = b == std::string::npos ? b : s.find('"', b + 1);
  ok = e != std::string::npos;
  return ok ? s.substr(b + 1, e - b - 1) : std::string();
}

int level_by_name(const std::string& name) {
  static const std::pair<const char*, int> levels[] = {
      {"DEBUG", ZLOG_LEVEL_DEBUG}, {"INFO", ZLOG_LEVEL_INFO},   {"NOTICE", ZLOG_LEVEL_NOTICE},
      {"WARN", ZLOG_LEVEL_WARN},   {"ERROR", ZLOG_LEVEL_ERROR}, {"FATAL", ZLOG_LEVEL_FATAL},
  };
  for (const auto& [n, v] : levels) {
    if (strcasecmp(n, name.c_str()) == 0) return v;
  }
  return -1;
}

const char* level_name(int level) {
  switch (level) {
    case ZLOG_LEVEL_DEBUG: return "DEBUG";
    case ZLOG_LEVEL_INFO: return "INFO";
    case ZLOG_LEVEL_NOTICE: return "NOTICE";
    case ZLOG_LEVEL_WARN: return "WARN";
    case ZLOG_LEVEL_ERROR: return "ERROR";
    case ZLOG_LEVEL_FATAL: return "FATAL";
    default: return "UNKNOWN";
  }
}

// "my_log.*    "/path", 30D; millisecond"
bool parse_rule(const std::string& line, log_config& cfg) {
  auto rule = std::make_unique<log_rule>();
  size_t sel_end = line.find_first_of(" \t\"");
  if (sel_end == std::string::npos) return false;
  std::string selector = line.substr(0, sel_end);
  size_t dot = selector.find('.');
  if (dot == std::string::npos || dot == 0) return false;
  rule->category = selector.substr(0, dot);
  std::string level = selector.substr(dot + 1);
  if (level != "*") {
    rule->min_level = level_by_name(level);
    if (rule->min_level < 0) return false;
  }
  std::string rest = line.substr(sel_end);
  bool ok = false;
  rule->path = unquote(rest, ok);
  if (!ok || rule->path.empty()) return false;
  size_t semi = rest.find(';', rest.rfind('"'));
  std::string format_name = semi == std::string::npos ? "" : trim(rest.substr(semi + 1));
  if (format_name.empty()) {
    rule->format = cfg.default_format;
  } else {
    auto it = cfg.formats.find(format_name);
    if (it == cfg.formats.end()) return false;
    rule->format = it->second;
  }
  cfg.rules.push_back(std::move(rule));
  return true;
}

bool parse_config(std::istream& in, log_config& cfg) {
  std::string section, raw;
  while (std::getline(in, raw)) {
    std::string line = trim(strip_comment(raw));
    if (line.empty()) continue;
    if (line.front() == '[') {
      section = line;
      continue;
    }
    if (section == "[rules]") {
      if (!parse_rule(line, cfg)) return false;
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string::npos) return false;
    std::string key = trim(line.substr(0, eq));
    std::string value = trim(line.substr(eq + 1));
    bool ok = true;
    if (section == "[global]") {
      if (key == "default format") {
        cfg.default_format = unquote(value, ok);
      } else if (key == "file perms") {
        cfg.file_perms = static_cast<int>(std::strtol(value.c_str(), nullptr, 8));
      }
    } else if (section == "[formats]") {
      cfg.formats[key] = unquote(value, ok);
    }
    if (!ok) return false;
  }
  return true;
}

// The date text of one second, with a marker where the milliseconds go.
// Every record formats its date; localtime and strftime then run once a
// second instead of once a record (most of the cost of a record before).
struct time_cache {
  time_t sec = -1;
  std::string text;
};
constexpr char c_ms_marker = '\x01';

// Caller holds s_log_mutex (the cache is shared).
void append_time(std::string& out, std::string_view fmt, const timeval& tv) {
  static auto& caches = *new std::map<std::string, time_cache, std::less<>>;
  auto it = caches.find(fmt);
  if (it == caches.end()) it = caches.emplace(std::string(fmt), time_cache{}).first;
  time_cache& cache = it->second;
  if (cache.sec != tv.tv_sec) {
    // strftime knows no milliseconds: "%ms" becomes the marker before it runs.
    std::string f;
    for (size_t i = 0; i < fmt.size(); ++i) {
      if (fmt.compare(i, 3, "%ms") == 0) {
        f += c_ms_marker;
        i += 2;
      } else {
        f += fmt[i];
      }
    }
    tm local{};
    time_t secs = tv.tv_sec;
    localtime_r(&secs, &local);
    char buf[256];
    size_t n = std::strftime(buf, sizeof buf, f.c_str(), &local);
    cache.text.assign(buf, n);
    cache.sec = tv.tv_sec;
  }
  const long ms = static_cast<long>(tv.tv_usec / 1000);
  const char digits[3] = {static_cast<char>('0' + ms / 100), static_cast<char>('0' + ms / 10 % 10),
                          static_cast<char>('0' + ms % 10)};
  for (char c : cache.text) {
    if (c == c_ms_marker) {
      out.append(digits, 3);
    } else {
      out += c;
    }
  }
}

void append_padded(std::string& out, const std::string& text, bool left, int width) {
  int pad = width - static_cast<int>(text.size());
  if (pad > 0 && !left) out.append(static_cast<size_t>(pad), ' ');
  out += text;
  if (pad > 0 && left) out.append(static_cast<size_t>(pad), ' ');
}

// The strftime text of "%d(...)" at pattern[j] ('d'), or the default date
// for a bare "%d"; j moves to the closing parenthesis.
std::string_view date_format(const std::string& pattern, size_t& j) {
  if (j + 1 < pattern.size() && pattern[j + 1] == '(') {
    size_t close = pattern.find(')', j + 2);
    if (close != std::string::npos) {
      std::string_view fmt = std::string_view(pattern).substr(j + 2, close - j - 2);
      j = close;
      return fmt;
    }
  }
  return "%Y-%m-%d %H:%M:%S";
}

std::string render(const std::string& pattern, const std::string& category, std::string_view file,
                   std::string_view func, long line, int level, std::string_view message, const timeval& tv) {
  std::string out;
  out.reserve(pattern.size() + message.size() + 32);
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%' || i + 1 >= pattern.size()) {
      out += pattern[i];
      continue;
    }
    size_t j = i + 1;
    bool left = false;
    if (pattern[j] == '-') {
      left = true;
      ++j;
    }
    int width = 0;
    while (j < pattern.size() && pattern[j] >= '0' && pattern[j] <= '9') width = width * 10 + (pattern[j++] - '0');
    if (j >= pattern.size()) break;
    // The common fields without a width go straight into the record.
    if (width == 0 && (pattern[j] == 'm' || pattern[j] == 'd')) {
      if (pattern[j] == 'm') {
        out += message;
      } else {
        append_time(out, date_format(pattern, j), tv);
      }
      i = j;
      continue;
    }
    std::string field;
    switch (pattern[j]) {
      case 'd': append_time(field, date_format(pattern, j), tv); break;
      case 'V': field = level_name(level); break;
      case 'v':
        field = level_name(level);
        for (auto& c : field) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        break;
      case 'm': field = std::string(message); break;
      case 'n': field = "\n"; break;
      case 'c': field = category; break;
      case 'p': field = std::to_string(getpid()); break;
      case 'F': field = file; break;
      case 'U': field = func; break;
      case 'L': field = std::to_string(line); break;
      case '%': field = "%"; break;
      default: field = pattern.substr(i, j - i + 1); break;
    }
    append_padded(out, field, left, width);
    i = j;
  }
  return out;
}

}  // namespace

int zlog_init(const char* config_path) {
  std::ifstream in(config_path);
  if (!in) return -1;
  auto cfg = std::make_unique<log_config>();
  if (!parse_config(in, *cfg)) return -1;
  for (auto& rule : cfg->rules) {
    rule->fd.reset(open(rule->path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, cfg->file_perms));
    if (!rule->fd) return -1;
  }
  std::lock_guard lock(s_log_mutex);
  delete s_config;
  s_config = cfg.release();
  return 0;
}

zlog_category_t* zlog_get_category(const char* name) {
  std::lock_guard lock(s_log_mutex);
  if (!s_config || name == nullptr) return nullptr;
  bool has_rule = false;
  for (const auto& r : s_config->rules) has_rule |= (r->category == name || r->category == "*");
  if (!has_rule) return nullptr;
  for (auto& c : s_categories) {
    if (c->name == name) return c.get();
  }
  s_categories.push_back(std::make_unique<zlog_category_t>(zlog_category_t{name}));
  return s_categories.back().get();
}

void vzlog(zlog_category_t* category, const char* file, size_t filelen, const char* func, size_t funclen,
           long line, int level, const char* format, va_list args) {
  if (category == nullptr || format == nullptr) return;
  timeval tv{};
  gettimeofday(&tv, nullptr);
  va_list copy;
  va_copy(copy, args);
  char small[512];
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  std::string large;  // only for messages longer than the stack buffer
  std::string_view message;
  if (n < 0) {
    message = format;
  } else if (static_cast<size_t>(n) < sizeof small) {
    message = std::string_view(small, static_cast<size_t>(n));
  } else {
    large.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(large.data(), large.size(), format, args);
    large.resize(static_cast<size_t>(n));
    message = large;
  }
  const std::string_view file_text = file != nullptr ? std::string_view(file, filelen) : std::string_view();
  const std::string_view func_text = func != nullptr ? std::string_view(func, funclen) : std::string_view();

  std::lock_guard lock(s_log_mutex);
  if (!s_config) return;
  for (const auto& rule : s_config->rules) {
    if (rule->category != category->name && rule->category != "*") continue;
    if (level < rule->min_level) continue;
    std::string record =
        render(rule->format, category->name, file_text, func_text, line, level, message, tv);
    const char* p = record.data();
    size_t left = record.size();
    while (left > 0) {
      ssize_t w = write(rule->fd.get(), p, left);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      p += w;
      left -= static_cast<size_t>(w);
    }
  }
}

void zlog_fini(void) {
  std::lock_guard lock(s_log_mutex);
  delete s_config;
  s_config = nullptr;
}
