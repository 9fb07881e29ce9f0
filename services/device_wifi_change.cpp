#include "services/device_wifi_change.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sstream>

#include "common/c_handles.h"
#include "common/cjson_handles.h"
#include "common/delay.h"
#include "common/message_types.h"
#include "common/privileged.h"
#include "common/process_run.h"
#include "common/settings.h"
#include "common/utf8_text.h"
#include "files/safe_file.h"
#include "identity/device_identity.h"
#include "modules/logger/mylog.h"
#include "services/outbox.h"

namespace {

// The three texts are touched by the request worker and the heartbeat thread;
// the lock is held only while copying, never across a program run.
std::mutex s_text_mutex;
char current_ssid[128];
char wifi_Last_ssid[128];
char wifi_Last_password[128];

void set_text(char (&dst)[128], const std::string& value) {
  std::lock_guard lock(s_text_mutex);
  std::snprintf(dst, sizeof dst, "%s", value.c_str());
}

std::string get_text(const char (&src)[128]) {
  std::lock_guard lock(s_text_mutex);
  return src;
}

std::string state_file_path() { return car_home_path("device_wifi.conf"); }

// A join waits for NetworkManager to activate the network, and nmcli gives
// up on that by itself after 90 s with a text of its own (an "other
// failure" here); the deadline only ends an nmcli that hangs past that.
constexpr program_deadline c_join_deadline{120};

// The output cut the way a bounded line read (fgets with a buffer of
// max_chars + 1) sees it: pieces of at most max_chars characters, each ending
// at a line feed (kept) or where the bound cuts a longer line.
std::vector<std::string> pieces_of(const std::string& text, size_t max_chars) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    end = end == std::string::npos ? text.size() : end + 1;
    end = std::min(end, pos + max_chars);
    out.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

// The fields of one line of nmcli's terse output (-t): separated by ':',
// where a ':' or a backslash inside a value is escaped with a backslash (a
// network called "Cafe:2" is printed "Cafe\:2"). Read by splitting at every
// ':', such a network was cut at its colon, or lost. The line feed is not
// part of the last field.
std::vector<std::string> terse_fields(const std::string& line) {
  std::vector<std::string> fields(1);
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '\n') break;
    if (c == '\\' && i + 1 < line.size() && (line[i + 1] == ':' || line[i + 1] == '\\')) {
      fields.back() += line[++i];
    } else if (c == ':') {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

std::string cut_line_end(std::string s) {
  s.erase(std::find_if(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n'; }), s.end());
  return s;
}

// Digits at the start, saturating; 0 when the text does not start with one.
int leading_number(const std::string& s) {
  long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    v = std::min<long long>(v * 10 + (c - '0'), INT_MAX);
  }
  return static_cast<int>(v);
}

void reboot_board() {
  board_reboot();
  my_zlog_debug("重启成功");
}

const std::string& default_ssid() { return car_settings_get().wifi_ssid; }
const std::string& default_password() { return car_settings_get().wifi_password; }

int change_to_default() { return change_wifi_connect(default_ssid().c_str(), default_password().c_str()); }

bool on_default_network() { return get_text(current_ssid) == default_ssid(); }

void delete_current_profile() {
  const std::string name = get_text(current_ssid);
  delete_wifi_by_ssid(name.c_str());
  my_zlog_debug("%s", name.c_str());
}

// The whole file, read through a descriptor closed on exec: these files hold
// passwords, and a program that another thread starts meanwhile (the browser
// runs as the desktop user) must not inherit one. false when it cannot be
// opened (errno tells why).
bool read_whole_file(const std::string& path, std::string& content) {
  fd_handle fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  content.clear();
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  return true;
}

// The password NetworkManager saved for a network: the first "psk=" line of a
// connection file whose path or line names the network. Files are visited in
// path order so the choice does not depend on directory order.
std::string saved_password(const std::string& ssid) {
  namespace fs = std::filesystem;
  // An empty name would match every line and record another network's secret.
  if (ssid.empty()) return "";
  std::vector<fs::path> files;
  std::error_code ec;
  const fs::path dir = car_settings_get().nm_dir;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_regular_file(type_ec)) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  for (const auto& file : files) {
    // The path below the connection directory: the directory's own name would
    // match a network called "Net" or "system" in every file.
    const bool path_names_it = file.lexically_relative(dir).string().find(ssid) != std::string::npos;
    std::string text;
    if (!read_whole_file(file.string(), text)) continue;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("psk=", 0) != 0) continue;
      if (!path_names_it && line.find(ssid) == std::string::npos) continue;
      // The whole rest of the line: a passphrase may itself hold "=".
      return cut_line_end(line.substr(4)).substr(0, 127);
    }
  }
  return "";
}

}  // namespace

std::string wifi_current_ssid() { return get_text(current_ssid); }
std::string wifi_last_ssid() { return get_text(wifi_Last_ssid); }
std::string wifi_last_password() { return get_text(wifi_Last_password); }

void get_current_wifi() {
  child_result r = process_run({"nmcli", "-t", "-f", "ACTIVE,SSID", "dev", "wifi"}, child_output::capture);
  if (!r.started) {
    my_zlog_error("{\"error\": \"无法执行扫描命令\"}");
    return;
  }
  for (const std::string& piece : pieces_of(r.output, 255)) {
    const std::vector<std::string> fields = terse_fields(piece);
    if (fields.size() < 2 || fields[0] != "yes" || fields[1].empty()) continue;
    set_text(current_ssid, fields[1].substr(0, 127));
    return;
  }
}

int find_ssid(const wifi_entry* table, int count, const char* ssid) {
  for (int i = 0; i < count; ++i) {
    if (std::strcmp(table[i].ssid, ssid) == 0) return i;
  }
  return -1;
}

bool cmp_signal_desc(const wifi_entry& a, const wifi_entry& b) { return a.signal > b.signal; }

std::string scan_wifi_reply(bool* ok) {
  get_current_wifi();
  child_result r = process_run({"nmcli", "-t", "-f", "SSID,SIGNAL", "dev", "wifi", "list"}, child_output::capture);
  if (!r.started) {
    my_zlog_error("{\"error\": \"无法执行扫描命令\"}");
    if (ok != nullptr) *ok = false;
    return "";
  }
  if (ok != nullptr) *ok = r.exited_ok();
  std::vector<wifi_entry> table;
  table.reserve(c_wifi_scan_max);
  for (const std::string& piece : pieces_of(r.output, 99)) {
    // A hidden network (empty name) is left out, as is a line without a signal.
    const std::vector<std::string> fields = terse_fields(piece);
    if (fields.size() < 2 || fields[0].empty() || fields[1].empty()) continue;
    const std::string& name = fields[0];
    const int strength = leading_number(fields[1]);
    const int found = find_ssid(table.data(), static_cast<int>(table.size()), name.substr(0, 127).c_str());
    if (found >= 0) {
      table[found].signal = std::max(table[found].signal, strength);
    } else if (table.size() < c_wifi_scan_max) {
      wifi_entry e{};
      std::snprintf(e.ssid, sizeof e.ssid, "%s", name.c_str());
      e.signal = strength;
      table.push_back(e);
    }
  }
  std::stable_sort(table.begin(), table.end(), cmp_signal_desc);

  cJSON* body = nullptr;
  cjson_ptr root = envelope_new(&body);
  cJSON_AddStringToObject(body, "current_connected", utf8_valid(get_text(current_ssid)).c_str());
  cJSON* list = cJSON_AddArrayToObject(body, "available_wifi");
  for (const wifi_entry& e : table) {
    if (e.signal <= 49) continue;
    cJSON* item = cJSON_CreateObject();
    cJSON_AddStringToObject(item, "ssid", utf8_valid(e.ssid).c_str());
    cJSON_AddNumberToObject(item, "strength", e.signal);
    cJSON_AddItemToArray(list, item);
  }
  return envelope_text(root.get(), msg_number(msg::wifi_scan_reply), envelope_print::indented);
}

bool scan_wifi_json() {
  bool ok = false;
  envelope_publish(scan_wifi_reply(&ok), {mqtt_topic_pure_number()}, outbound::reply);
  return ok;
}

int connect_wifi(const char* ssid, const char* password) {
  my_zlog_debug("🔌 正在连接 Wi-Fi：%s...", ssid);
  // The key goes on nmcli's standard input, as the answer to its own
  // "Password:" question (--ask): in its arguments every user of the board
  // could read it for as long as the join lasts. nmcli asks only for a
  // network that needs a key and has none saved; otherwise the line is left
  // unread.
  const std::string answer = std::string(password) + "\n";
  child_result r = process_run({"nmcli", "--ask", "dev", "wifi", "connect", ssid}, child_output::capture_merged, 511,
                               false, {}, c_join_deadline, &answer);
  if (!r.started) {
    my_zlog_warn("❌ 无法执行连接命令。");
    return c_wifi_no_start;
  }
  const std::string& out = r.output;
  if (out.find("successfully activated") != std::string::npos) {
    my_zlog_debug("✅ 已成功连接到：%s", ssid);
    return c_wifi_connected;
  }
  if (out.find("No network with SSID") != std::string::npos) {
    my_zlog_warn("❌ 连接失败：Wi-Fi '%s' 不存在。", ssid);
    return c_wifi_no_network;
  }
  if (out.find("Secrets were required") != std::string::npos || out.find("incorrect password") != std::string::npos) {
    my_zlog_warn("❌ 连接失败：密码错误。");
    return c_wifi_bad_password;
  }
  // nmcli read the key on the input whose question its output holds: were
  // it ever written back there, the log would not keep it.
  std::string shown = out;
  const std::string key = password;
  for (size_t at = key.empty() ? std::string::npos : shown.find(key); at != std::string::npos;
       at = shown.find(key, at + 3))
    shown.replace(at, key.size(), "***");
  my_zlog_error("❌ 连接失败，未知错误：%s", shown.c_str());
  return c_wifi_other_failure;
}

int connect_wifi_with_fallback(const char* ssid, const char* password, const char* fallback_ssid) {
  const int code = connect_wifi(ssid, password);
  if (code == c_wifi_connected || fallback_ssid == nullptr || *fallback_ssid == '\0') return code;
  my_zlog_warn("⚠️ 连接失败，尝试回退连接原Wi-Fi：%s", fallback_ssid);
  // No password: the saved profile of the network we came from supplies it.
  child_result r = process_run({"nmcli", "dev", "wifi", "connect", fallback_ssid}, child_output::capture_merged, 511,
                               false, {}, c_join_deadline);
  if (!r.started) {
    my_zlog_error("❌ 无法执行回退连接命令。");
    return c_wifi_fallback_failed;
  }
  if (r.output.find("successfully activated") != std::string::npos) {
    my_zlog_debug("✅ 回退连接成功：%s", fallback_ssid);
    return code;
  }
  my_zlog_warn("❌ 回退连接失败：%s", r.output.c_str());
  return c_wifi_fallback_failed;
}

int change_wifi_connect(const char* ssid, const char* password) {
  get_current_wifi();
  const std::string fallback = get_text(current_ssid);
  const int code = connect_wifi_with_fallback(ssid, password, fallback.c_str());
  my_zlog_notice("返回代码：%d", code);
  return code;
}

int can_access_internet() {
  const std::string& host = car_settings_get().internet_host;
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (process_run({"ping", "-c", "1", "-W", "1", host}, child_output::discard).exited_ok()) return 0;
  }
  return 1;
}

int delete_wifi_by_ssid(const char* ssid) {
  if (ssid == nullptr || *ssid == '\0') {
    std::fprintf(stderr, "SSID is empty.\n");
    return -1;
  }
  child_result r = process_run({"nmcli", "connection", "delete", ssid});
  int status = -1;
  if (r.started) status = WIFEXITED(r.status) ? WEXITSTATUS(r.status) : r.status;
  if (status == 0) {
    my_zlog_debug("Successfully deleted WiFi connection named: %s", ssid);
  } else {
    my_zlog_warn("Failed to delete WiFi connection named: %s", ssid);
  }
  return status;
}

int check_or_create_wifi_conf() {
  const std::string path = state_file_path();
  if (access(path.c_str(), F_OK) == 0) return 0;
  const safe_file::unique_fd fd = safe_file::open_file(path, O_WRONLY | O_CREAT, 0600);
  if (!fd) {
    std::fprintf(stderr, "Failed to create device_wifi.conf: %s\n", std::strerror(errno));
    return -1;
  }
  return 0;
}

char* get_command_output(const std::vector<std::string>& argv, char* buffer, size_t size) {
  child_result r = process_run(argv, child_output::capture, size > 0 ? size - 1 : 0, true);
  if (!r.started) return nullptr;
  if (size == 0 || r.output.empty()) return buffer;
  std::string line = r.output;
  if (const size_t lf = line.find('\n'); lf != std::string::npos) line.erase(lf);
  std::snprintf(buffer, size, "%s", line.c_str());
  return buffer;
}

int write_wifi_conf() {
  char name[128] = {0};
  if (get_command_output({"iwgetid", "-r"}, name, sizeof name) == nullptr) {
    std::fprintf(stderr, "获取当前连接的 SSID 失败\n");
    return -1;
  }
  const std::string password = saved_password(name);
  // 0600 from the first byte: the file holds a password. A file that someone
  // left readable by others is narrowed, never the other way round.
  safe_file::unique_fd fd = safe_file::open_file(state_file_path(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!fd) {
    my_zlog_error("打开配置文件失败");
    return -1;
  }
  fchmod(fd.get(), 0600);
  const std::string text = "SSID=" + std::string(name) + "\nPASSWORD=" + password + "\n";
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      my_zlog_error("打开配置文件失败");
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  fd.reset();
  my_zlog_debug("已写入到配置文件: %s\n", state_file_path().c_str());
  return 0;
}

void delete_wifi_conf() {
  const std::string home = car_settings_get().home;
  DIR* dir = opendir(home.c_str());
  if (dir == nullptr) {
    my_zlog_warn("opendir failed");
    return;
  }
  while (dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, "device_wifi.conf") != 0) continue;
    const std::string path = home + "/" + entry->d_name;
    if (std::remove(path.c_str()) == 0) {
      my_zlog_debug("Deleted: %s\n", path.c_str());
    } else {
      my_zlog_warn("Failed to delete");
    }
    break;
  }
  closedir(dir);
}

namespace {

// The state file's content, or false when it cannot be opened.
bool read_state_file(const char* failure_text, std::string& content) {
  if (!read_whole_file(state_file_path(), content)) {
    std::fprintf(stderr, "%s: %s\n", failure_text, std::strerror(errno));
    return false;
  }
  return true;
}

}  // namespace

int extract_wifi_file() {
  std::string content;
  if (!read_state_file("无法打开配置文件", content)) return -1;
  for (const std::string& piece : pieces_of(content, 255)) {
    const std::string line = cut_line_end(piece);
    if (line.rfind("SSID=", 0) == 0) {
      set_text(wifi_Last_ssid, line.substr(5, 127));
    } else if (line.rfind("PASSWORD=", 0) == 0) {
      set_text(wifi_Last_password, line.substr(9, 127));
    }
  }
  my_zlog_debug("SSID: %s", get_text(wifi_Last_ssid).c_str());
  return 0;
}

int compare_ssid_with_file() {
  get_current_wifi();
  std::string content;
  if (!read_state_file("Failed to open device_wifi.conf", content)) return -1;
  std::string file_ssid;
  for (const std::string& piece : pieces_of(content, 255)) {
    if (piece.rfind("SSID=", 0) != 0) continue;
    file_ssid = cut_line_end(piece.substr(5)).substr(0, 127);
    break;
  }
  const std::string now = get_text(current_ssid);
  my_zlog_debug("File SSID: %s", file_ssid.c_str());
  my_zlog_debug("Current SSID: %s", now.c_str());
  if (file_ssid != now) {
    my_zlog_debug("wifi发生改变或其他问题");
    return 1;
  }
  my_zlog_debug("wifi没有发生改变或其他问题");
  return 0;
}

// ---- The change protocol.

std::string wifichange_reply_text(int wifi_status) {
  get_current_wifi();
  cJSON* body = nullptr;
  cjson_ptr root = envelope_new(&body);
  cJSON_AddNumberToObject(body, "wifi_status", wifi_status);
  cJSON_AddStringToObject(body, "wifi_ssid", utf8_valid(get_text(current_ssid)).c_str());
  return envelope_text(root.get(), msg_number(msg::wifi_change_reply));
}

void wifichange_sendmqtt(int wifi_status) {
  envelope_publish(wifichange_reply_text(wifi_status), {mqtt_topic_pure_number()}, outbound::reply);
}

namespace {

struct join_reply_row {
  int join_code;
  int reply;
  bool reboot;
};

// What a failed change request tells the app. A join that failed in an
// unexpected way, or left us with no network at all, reboots the board so
// NetworkManager starts afresh.
constexpr join_reply_row c_join_replies[] = {
    {c_wifi_no_start, 4, false},
    {c_wifi_no_network, 5, false},
    {c_wifi_bad_password, 6, false},
    {c_wifi_other_failure, 7, true},
    {c_wifi_fallback_failed, 7, true},
};

// The start-up check's gate; see wifi_startup_check_expect.
std::mutex s_check_mutex;
std::condition_variable s_check_done;
bool s_check_pending = false;  // guarded by s_check_mutex

void wait_for_startup_check() {
  std::unique_lock lock(s_check_mutex);
  if (!s_check_pending) return;
  my_zlog_debug("WiFi change request waits for the start-up check");
  s_check_done.wait(lock, [] { return !s_check_pending; });
}

// Opens the gate however the check returns.
struct startup_check_done {
  startup_check_done() = default;
  startup_check_done(const startup_check_done&) = delete;
  startup_check_done& operator=(const startup_check_done&) = delete;
  ~startup_check_done() {
    {
      std::lock_guard lock(s_check_mutex);
      s_check_pending = false;
    }
    s_check_done.notify_all();
  }
};

void record_network_in_use() {
  if (check_or_create_wifi_conf() == 0) my_zlog_debug("文件已创建");
  if (write_wifi_conf() == 0) my_zlog_debug("写入成功");
}

// The start-up check found a change pending while we are on the default
// network: the board came up on the default instead of the recorded one.
void return_to_recorded_network() {
  extract_wifi_file();
  const std::string ssid = get_text(wifi_Last_ssid);
  const std::string password = get_text(wifi_Last_password);
  if (change_wifi_connect(ssid.c_str(), password.c_str()) == c_wifi_connected) {
    delay_s(15);
    if (can_access_internet() == 0) {
      delete_wifi_by_ssid(get_text(current_ssid).c_str());
      delete_wifi_conf();
      my_zlog_debug("成功回朔到上次WiFi");
    } else {
      change_to_default();
      my_zlog_debug("成功回朔到上次WiFi但没网回到默认wifi");
    }
  } else {
    change_to_default();
    my_zlog_debug("说明不止一次更换wifi过");
  }
}

}  // namespace

bool wifi_change_recmqtt(cJSON* body) {
  const cJSON* ssid_item = cJSON_GetObjectItem(body, "wifi_ssid");
  const cJSON* password_item = cJSON_GetObjectItem(body, "wifi_password");
  if (!cJSON_IsString(ssid_item) || !cJSON_IsString(password_item)) return false;
  const std::string ssid = ssid_item->valuestring;
  const std::string password = password_item->valuestring;
  wait_for_startup_check();

  record_network_in_use();
  const int code = change_wifi_connect(ssid.c_str(), password.c_str());
  // From here on current_ssid names the network we were on before the join.
  delay_s(15);

  // A reboot does not end this sequence: the steps below go on until the
  // system stops the process.
  if (ssid == default_ssid()) {
    delete_current_profile();
    delete_wifi_conf();
    reboot_board();
  }
  if (code == c_wifi_connected) {
    if (can_access_internet() == 0) {
      // The state file stays: the check after the reboot confirms the change.
      delete_current_profile();
      reboot_board();
    } else {
      delete_wifi_conf();
      if (change_to_default() == c_wifi_connected) delete_wifi_by_ssid(get_text(current_ssid).c_str());
      my_zlog_debug("无网切回默认WiFi");
      delay_s(15);
      wifichange_sendmqtt(8);
    }
  }
  for (const join_reply_row& row : c_join_replies) {
    if (row.join_code != code) continue;
    wifichange_sendmqtt(row.reply);
    if (row.reboot) reboot_board();
    break;
  }
  return true;
}

void connect_wifi_tolvo() {
  record_network_in_use();
  change_to_default();
  delay_s(15);
  if (can_access_internet() == 0) reboot_board();
}

void wifi_startup_check_expect() {
  std::lock_guard lock(s_check_mutex);
  s_check_pending = true;
}

int wifi_change_sendmqtt_init() {
  const startup_check_done done;
  const int comparison = compare_ssid_with_file();  // refreshes current_ssid
  if (comparison == -1) {  // no change pending
    if (can_access_internet() == 0) {
      if (on_default_network()) wifichange_sendmqtt(0);
      return 0;
    }
    get_current_wifi();
    if (on_default_network()) {
      my_zlog_debug("没有更改WiFi");
      return 0;
    }
    // Another network without internet: remember it and go to the default.
    check_or_create_wifi_conf();
    write_wifi_conf();
    change_to_default();
    delete_wifi_by_ssid(get_text(current_ssid).c_str());
    return 0;
  }
  if (comparison == 1) {  // the active network differs from the recorded one
    get_current_wifi();
    if (on_default_network()) {
      return_to_recorded_network();
    } else if (can_access_internet() == 0) {
      wifichange_sendmqtt(1);
      my_zlog_debug("wifi更改成功");
      delete_wifi_conf();
    } else {
      if (change_to_default() == c_wifi_connected) delete_wifi_conf();
      my_zlog_debug("WiFi无网切回");
      delay_s(10);
    }
    return 0;
  }
  // Still on the recorded network: the change did not take effect.
  if (can_access_internet() == 0) {
    wifichange_sendmqtt(2);
    my_zlog_debug("wifi更改失败，继续使用原WiFi，可使用查询指令查询");
    delete_wifi_conf();
  } else {
    wifichange_sendmqtt(3);
    my_zlog_debug("在WiFi更改失败情况下使用默认连接tolvo");
    delete_wifi_conf();
    connect_wifi_tolvo();
  }
  return 0;
}
