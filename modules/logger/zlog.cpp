#include "modules/logger/zlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "common/c_handles.h"
#include "files/safe_file.h"

struct zlog_category_t {
  std::string name;
};

namespace {

// The rotation of a rule whose size field names none ("30D"): the file being
// written and seven older ones of 8 MiB each fill at most 64 MiB.
constexpr size_t c_default_rotate_size = size_t{8} << 20;
constexpr int c_default_rotate_count = 7;
// The bytes of a message after escaping, before the cut mark.
constexpr size_t c_message_cap = 4096;

struct log_rule {
  std::string category;
  int min_level = 0;  // 0: every level
  std::string path;
  std::string format;  // the pattern itself
  size_t rotate_size = c_default_rotate_size;  // bytes a file may hold
  int rotate_count = c_default_rotate_count;   // older files kept: path.1 ..
  // The open file and the bytes in it, as far as we wrote them; guarded by
  // s_log_mutex. An empty fd: the file could not be opened or rotated, and
  // the next record tries again.
  fd_handle fd;
  size_t size = 0;
  // The largest record written to this rule: a record longer than the size
  // fills a file of its own, so that is what a file may hold then.
  size_t largest_record = 0;
  // The file was past its size when opened (an older version's log, or a
  // smaller size since). It is rotated like any full file, whole when the
  // older files may hold it, and its rotation is logged.
  bool found_full = false;
  // Only a regular file is rotated and given the mode: a rule may name a
  // device or a pipe ("/dev/null"), which must stay as it is.
  bool regular = true;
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
// Mode bits every log file gets on top of "file perms" (zlog_file_perms_add).
std::atomic<int> s_added_perms{0};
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

// "8MB * 7", "512KB", "100000 * 2" into the rule; false (rule unchanged)
// for a field that names no size, such as "30D".
bool parse_rotation(const std::string& field, log_rule& rule) {
  const char* p = field.c_str();
  char* end = nullptr;
  const unsigned long long n = std::strtoull(p, &end, 10);
  if (end == p || n == 0 || !std::isdigit(static_cast<unsigned char>(*p))) return false;
  p = end;
  while (*p == ' ' || *p == '\t') ++p;
  static const std::pair<const char*, int> units[] = {{"KB", 10}, {"K", 10}, {"MB", 20}, {"M", 20}, {"GB", 30}, {"G", 30}};
  int shift = 0;
  for (const auto& [name, bits] : units) {
    const size_t len = std::strlen(name);
    if (strncasecmp(p, name, len) == 0) {
      shift = bits;
      p += len;
      break;
    }
  }
  while (*p == ' ' || *p == '\t') ++p;
  long count = c_default_rotate_count;
  if (*p == '*') {
    ++p;
    count = std::strtol(p, &end, 10);
    if (end == p || count < 0 || count > 1000) return false;
    p = end;
    while (*p == ' ' || *p == '\t') ++p;
  }
  if (*p != '\0' || n > (~0ULL >> (shift + 1))) return false;
  rule.rotate_size = static_cast<size_t>(n << shift);
  rule.rotate_count = static_cast<int>(count);
  return true;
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
  const size_t closing = rest.rfind('"');
  size_t semi = rest.find(';', closing);
  std::string format_name = semi == std::string::npos ? "" : trim(rest.substr(semi + 1));
  // The size field stands between the path's closing quote (and a comma) and
  // the ";"; one that names no size keeps the default rotation.
  std::string size_field = trim(rest.substr(closing + 1, semi == std::string::npos ? std::string::npos : semi - closing - 1));
  if (!size_field.empty() && size_field.front() == ',') size_field = trim(size_field.substr(1));
  parse_rotation(size_field, *rule);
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

// Opens the rule's file for appending with the configured mode, set on the
// descriptor so that neither the umask nor an older file's mode decides it.
// false (fd empty) when it cannot be opened.
bool open_log_file(log_rule& rule, int perms) {
  rule.fd.reset(safe_file::open_file(rule.path, O_WRONLY | O_CREAT | O_APPEND, perms).release());
  if (!rule.fd) return false;
  struct stat st{};
  rule.regular = fstat(rule.fd.get(), &st) == 0 && S_ISREG(st.st_mode);
  if (rule.regular) fchmod(rule.fd.get(), static_cast<mode_t>(perms));
  rule.size = rule.regular ? static_cast<size_t>(st.st_size) : 0;
  rule.found_full = rule.size > rule.rotate_size;
  return true;
}

std::string numbered(const log_rule& rule, int k) { return k == 0 ? rule.path : rule.path + "." + std::to_string(k); }

// Bytes of a file, or -1 when it is missing.
long long file_bytes(const std::string& path) {
  struct stat st{};
  return lstat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// What the older files path.1 .. path.count may hold together: count files of
// the size, or of the largest record where that is longer.
size_t older_files_budget(const log_rule& rule) {
  const size_t per_file = std::max(rule.rotate_size, rule.largest_record);
  const auto count = static_cast<size_t>(rule.rotate_count);
  return per_file > SIZE_MAX / count ? SIZE_MAX : per_file * count;
}

// Copies the last bytes of from (size bytes long), at most keep of them, to a
// new file to with the given mode, starting at the first record that begins
// within them (the raw tail when no line starts there). The bytes copied, or
// -1 with to removed.
long long copy_newest(const std::string& from, size_t size, const std::string& to, size_t keep, int perms) {
  const safe_file::unique_fd in = safe_file::open_file(from, O_RDONLY);
  if (!in) return -1;
  const off_t cut = static_cast<off_t>(size - std::min(size, keep));
  char buf[64 * 1024];
  off_t begin = cut;
  // A record begins after the line feed that ends the one before it.
  for (off_t pos = cut > 0 ? cut - 1 : 0; cut > 0;) {
    const ssize_t n = pread(in.get(), buf, sizeof buf, pos);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    const void* lf = std::memchr(buf, '\n', static_cast<size_t>(n));
    if (lf != nullptr) {
      begin = pos + (static_cast<const char*>(lf) - buf) + 1;
      break;
    }
    pos += n;
  }
  const safe_file::unique_fd out = safe_file::open_file(to, O_WRONLY | O_CREAT | O_EXCL, perms);
  if (!out) return -1;
  fchmod(out.get(), static_cast<mode_t>(perms));
  long long copied = 0;
  for (off_t pos = begin; pos < static_cast<off_t>(size);) {
    const ssize_t n = pread(in.get(), buf, std::min(sizeof buf, static_cast<size_t>(static_cast<off_t>(size) - pos)), pos);
    if (n < 0 && errno == EINTR) continue;
    bool ok = n > 0;
    for (ssize_t done = 0; ok && done < n;) {
      const ssize_t w = write(out.get(), buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      ok = w > 0;
      done += ok ? w : 0;
    }
    if (!ok) {
      safe_file::unlink_file(to);
      return -1;
    }
    pos += n;
    copied += n;
  }
  return copied;
}

// "path.k" -> "path.k+1" from the oldest kept down, then "path" -> "path.1";
// the file past the count is overwritten by the rename before it. A name
// that is missing (a file deleted by hand) is skipped. Without older files
// "path" is removed instead. A file found past its size is kept like any
// other; then the older files it leaves no room for go (oldest first), and
// one larger than all of them may hold keeps its newest records only, so
// that the folder keeps its bound. Returns the line that tells of such a
// file, or "".
std::string shift_log_files(const log_rule& rule, int perms) {
  if (rule.rotate_count == 0) {
    safe_file::unlink_file(rule.path);
    return "";
  }
  for (int k = rule.rotate_count - 1; k >= 1; --k) safe_file::rename_file(numbered(rule, k), numbered(rule, k + 1));
  const size_t budget = older_files_budget(rule);
  const std::string first = numbered(rule, 1);
  std::string note;
  char text[160];
  if (rule.found_full && rule.size > budget) {
    const long long kept = copy_newest(rule.path, rule.size, first, budget, perms);
    if (kept >= 0 && safe_file::unlink_file(rule.path) == 0) {
      std::snprintf(text, sizeof text, "log file found past its rotation size (%zu bytes, size %zu): its newest %lld bytes kept as ",
                    rule.size, rule.rotate_size, kept);
      note = text + first + ", for the folder's bound";
    }
  }
  if (note.empty() && safe_file::rename_file(rule.path, first) == 0 && rule.found_full) {
    std::snprintf(text, sizeof text, "log file found past its rotation size (%zu bytes, size %zu): kept as ", rule.size,
                  rule.rotate_size);
    note = text + first;
  }
  // Only a file found past its size (here or at an earlier start, now
  // further up) can take the older files past what they may hold.
  long long total = 0;
  for (int k = 1; k <= rule.rotate_count; ++k) {
    const long long bytes = file_bytes(numbered(rule, k));
    if (bytes < 0) continue;
    total += bytes;
    if (k == 1 || static_cast<unsigned long long>(total) <= budget) continue;
    for (int j = k; j <= rule.rotate_count; ++j) safe_file::unlink_file(numbered(rule, j));
    break;
  }
  return note;
}

// Makes the rule's file ready to take a record of n bytes without passing
// its size, rotating when it must. An empty file takes any record, so one
// longer than the size still gets written. false: the record is dropped
// (no file, or one that could not be rotated and is full). note receives the
// line that tells of a file found past its size, when one was rotated.
bool make_room(log_rule& rule, size_t n, int perms, std::string& note) {
  if (!rule.fd && !open_log_file(rule, perms)) return false;
  rule.largest_record = std::max(rule.largest_record, n);
  if (!rule.regular || rule.size == 0 || rule.size + n <= rule.rotate_size) return true;
  rule.fd.reset();
  note = shift_log_files(rule, perms);
  return open_log_file(rule, perms) && (rule.size == 0 || rule.size + n <= rule.rotate_size);
}

// Appends a whole record to the rule's open file.
void write_record(log_rule& rule, const std::string& record) {
  const char* p = record.data();
  size_t left = record.size();
  while (left > 0) {
    ssize_t w = write(rule.fd.get(), p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    p += w;
    left -= static_cast<size_t>(w);
    rule.size += static_cast<size_t>(w);
  }
}

// A message as a record holds it: text is the start of the printf text of
// total bytes (all of it when total fits). Control bytes become escapes, the
// line ends that close the text are dropped, and past c_message_cap bytes the
// text is cut on a character boundary and marked.
struct message_text {
  char bytes[c_message_cap + 48];  // the cap and the mark
  size_t size = 0;
  std::string_view view() const { return {bytes, size}; }
};

void put_message(std::string_view text, size_t total, message_text& m) {
  if (text.size() == total) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    total = text.size();
  }
  static constexpr char hex[] = "0123456789abcdef";
  size_t used = 0;
  for (; used < text.size(); ++used) {
    const auto c = static_cast<unsigned char>(text[used]);
    char esc[4] = {static_cast<char>(c)};
    size_t len = 1;
    if (c < 0x20 || c == 0x7f) {
      esc[0] = '\\';
      len = 2;
      switch (c) {
        case '\n': esc[1] = 'n'; break;
        case '\r': esc[1] = 'r'; break;
        case '\t': esc[1] = 't'; break;
        default:
          esc[1] = 'x';
          esc[2] = hex[c >> 4];
          esc[3] = hex[c & 0xf];
          len = 4;
      }
    }
    if (m.size + len > c_message_cap) break;
    std::memcpy(m.bytes + m.size, esc, len);
    m.size += len;
  }
  if (used == total) return;
  // The loop stopped at the cap, before the end of text (which holds more
  // than the cap): text[used] is the first byte left out. Bytes of a UTF-8
  // sequence it continues go as well.
  while (used > 0 && (static_cast<unsigned char>(text[used]) & 0xc0) == 0x80) {
    --used;
    --m.size;
  }
  const int mark = std::snprintf(m.bytes + m.size, sizeof m.bytes - m.size, "\xe2\x80\xa6[cut %zu bytes]", total - used);
  if (mark > 0) m.size += static_cast<size_t>(mark);
}

}  // namespace

int zlog_init(const char* config_path) {
  std::ifstream in(config_path);
  if (!in) return -1;
  auto cfg = std::make_unique<log_config>();
  if (!parse_config(in, *cfg)) return -1;
  cfg->file_perms |= s_added_perms.load();
  for (auto& rule : cfg->rules) {
    if (!open_log_file(*rule, cfg->file_perms)) return -1;
  }
  std::lock_guard lock(s_log_mutex);
  delete s_config;
  s_config = cfg.release();
  return 0;
}

int zlog_conf_check(const char* text, size_t len, const char* category) {
  if (text == nullptr || category == nullptr) return -1;
  std::istringstream in(std::string(text, len));
  log_config cfg;
  if (!parse_config(in, cfg)) return -1;
  for (const auto& r : cfg.rules) {
    if (r->category == category || r->category == "*") return 0;
  }
  return -1;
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
  // Only the start of a long text is formatted: the message keeps at most
  // c_message_cap bytes, and vsnprintf still reports the whole length. The
  // few bytes more than the cap tell a cut at the cap from a text that ends
  // there.
  char raw[c_message_cap + 8];
  int n = std::vsnprintf(raw, sizeof raw, format, args);
  message_text message;
  if (n < 0) {
    const std::string_view whole(format);
    put_message(whole.substr(0, sizeof raw - 1), whole.size(), message);
  } else {
    put_message(std::string_view(raw, std::min(static_cast<size_t>(n), sizeof raw - 1)), static_cast<size_t>(n),
                message);
  }
  const std::string_view file_text = file != nullptr ? std::string_view(file, filelen) : std::string_view();
  const std::string_view func_text = func != nullptr ? std::string_view(func, funclen) : std::string_view();

  std::lock_guard lock(s_log_mutex);
  if (!s_config) return;
  for (const auto& rule : s_config->rules) {
    if (rule->category != category->name && rule->category != "*") continue;
    if (level < rule->min_level) continue;
    std::string record =
        render(rule->format, category->name, file_text, func_text, line, level, message.view(), tv);
    std::string note;
    if (!make_room(*rule, record.size(), s_config->file_perms, note)) continue;
    if (!note.empty() && rule->min_level <= ZLOG_LEVEL_NOTICE) {
      message_text note_text;
      put_message(note, note.size(), note_text);
      write_record(*rule, render(rule->format, category->name, {}, {}, 0, ZLOG_LEVEL_NOTICE, note_text.view(), tv));
      if (!make_room(*rule, record.size(), s_config->file_perms, note)) continue;
    }
    write_record(*rule, record);
  }
}

void zlog_file_perms_add(int bits) { s_added_perms.store(bits & 0777); }

void zlog_fini(void) {
  std::lock_guard lock(s_log_mutex);
  delete s_config;
  s_config = nullptr;
}
