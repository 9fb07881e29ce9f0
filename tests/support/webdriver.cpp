#include "tests/support/webdriver.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace fs = std::filesystem;

namespace cartest {

namespace {

constexpr auto c_driver_start_bound = std::chrono::seconds(30);
// A driver can fail to start by chance (under a parallel run chromedriver has
// logged "bind() failed: Address already in use" and never reported its
// port), and so can the browser behind a session: a failed start is tried
// again, on a fresh driver, before the test is failed.
constexpr int c_start_tries = 3;
constexpr long c_call_bound_ms = 120000;  // beyond the script timeout; session creation is slow under load
const char* const c_element_key = "element-6066-11e4-a52e-4f735466cecf";
const char* const c_button_down = R"({"type":"pointerDown","button":0})";
const char* const c_button_up = R"({"type":"pointerUp","button":0})";

// The setting's program, or the first one of that name on PATH outside the
// stand-ins' folder (which holds a chromium-browser that only records calls).
std::string find_program(const char* setting, const char* name, std::string* why) {
  // A setting that is present but not executable is an error, with no fall back to PATH, so a
  // mistyped path can't silently select another program. An empty setting counts as unset.
  const char* set = std::getenv(setting);
  if (set != nullptr && *set != '\0') {
    if (access(set, X_OK) == 0) return set;
    *why = std::string(setting) + "=" + set + " is not an executable program";
    return "";
  }
  std::error_code ec;
  const fs::path standins = fs::weakly_canonical(std::string(CAR_SOURCE_DIR) + "/tests/standins/bin", ec);
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (dir.empty() || fs::weakly_canonical(dir, ec) == standins) continue;
    const std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  *why = std::string(name) + " not found on PATH (install it or set " + setting + ")";
  return "";
}

std::string json_print(const cJSON* item) {
  // cJSON allocates the printed text; the handle frees it after the copy into the returned string.
  // A null item, as a failed call gives, becomes an empty string.
  cjson_text printed(item != nullptr ? cJSON_PrintUnformatted(item) : nullptr);
  return printed ? printed.get() : "";
}

// Quotes and escapes text for splicing into the hand-built request bodies: a"b becomes "a\"b".
// Text of outside origin has to pass through here, or a quote in it would break the JSON.
std::string json_string(const std::string& text) {
  return json_print(cjson_ptr(cJSON_CreateString(text.c_str())).get());
}

// The string a JSON text holds; empty for anything else (null: not found).
std::string json_unquote(const std::string& json) {
  cjson_ptr v(cJSON_Parse(json.c_str()));
  return cJSON_IsString(v.get()) ? v->valuestring : "";
}

std::string base64_decode(const std::string& in) {
  static const std::string digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (char c : in) {
    const size_t v = digits.find(c);
    if (v == std::string::npos) continue;  // padding
    // Each digit adds six bits and a byte leaves as soon as eight are there. For "TWFu", T=19 and
    // W=22 give 19*64+22=1238 with 12 bits; shifted right by 4 that is 77, 'M', and 4 bits stay
    // for the next byte. Older bits overflow out of the unsigned value harmlessly, as the mask
    // keeps only the low eight.
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) out.push_back(static_cast<char>((acc >> (bits -= 8)) & 0xFF));
  }
  return out;
}

// libcurl's write callback: the data has no terminating zero and may come in several pieces, and
// returning less than the full size would abort the transfer.
size_t append_body(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// Reads the driver's standard output until it names the port the kernel gave
// it ("ChromeDriver was started successfully on port 40123."); 0 when it
// ended or stayed silent too long. seen: what it printed meanwhile.
int read_driver_port(int fd, std::string& seen) {
  const auto deadline = std::chrono::steady_clock::now() + c_driver_start_bound;
  const std::string marker = "started successfully on port ";
  for (;;) {
    const size_t at = seen.find(marker);
    if (at != std::string::npos && seen.find('.', at + marker.size()) != std::string::npos)
      return std::atoi(seen.c_str() + at + marker.size());
    using std::chrono::duration_cast, std::chrono::milliseconds;
    const auto left = duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return 0;
    char buf[512];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return 0;
    seen.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

bool browser_available(std::string* why) {
  std::string reason;
  // The second search runs only if the first succeeded, so the reason names the first program
  // missing; it is empty when both are found.
  const bool found = !find_program("CAR_CHROMIUM", "chromium", &reason).empty() &&
                     !find_program("CAR_CHROMEDRIVER", "chromedriver", &reason).empty();
  if (why != nullptr) *why = reason;
  return found;
}

browser::browser(int width, int height) {
  std::string why;
  const std::string chromium = find_program("CAR_CHROMIUM", "chromium", &why);
  const std::string driver = find_program("CAR_CHROMEDRIVER", "chromedriver", &why);
  char tmpl[] = "/tmp/car_browser.XXXXXX";
  if (chromium.empty() || driver.empty() || mkdtemp(tmpl) == nullptr) {
    ADD_FAILURE() << "browser: " << (why.empty() ? "no temporary directory" : why);
    return;
  }
  profile_ = tmpl;
  std::string failures;
  for (int attempt = 1; attempt <= c_start_tries; ++attempt) {
    why.clear();
    if (start(driver, chromium, width, height, &why)) return;
    failures += "\n  try " + std::to_string(attempt) + ": " + why;
    // Whatever the try left: the driver with its browser, and the profile
    // they may have half written.
    driver_.end();
    driver_out_.reset();
    session_.clear();
    std::error_code ec;
    fs::remove_all(profile_, ec);
    fs::create_directory(profile_, ec);
  }
  ADD_FAILURE() << "browser: no session after " << c_start_tries << " tries:" << failures;
}

bool browser::start(const std::string& driver, const std::string& chromium, int width, int height,
                    std::string* why) {
  // Port 0: the driver takes a free port from the kernel and prints it, so
  // no port is picked here and raced for. Its own process group holds the
  // browser as well, so that one signal ends them all.
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    *why = "no pipe";
    return false;
  }
  fd_handle read_end(out[0]);
  fd_handle write_end(out[1]);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::string port_arg = "--port=0";
  char* argv[] = {const_cast<char*>(driver.c_str()), port_arg.data(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, driver.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  write_end.reset();
  if (rc != 0) {
    *why = "cannot start " + driver;
    return false;
  }
  driver_ = running_child(pid, fd_handle());
  std::string printed;
  const int port = read_driver_port(read_end.get(), printed);
  if (port <= 0) {
    *why = driver + " did not report its port; it printed: " + printed.substr(0, 400);
    return false;
  }
  // The pipe stays open: the driver may still print, and must not die of it.
  driver_out_ = std::move(read_end);
  base_ = "http://127.0.0.1:" + std::to_string(port);
  curl_.reset(curl_easy_init());

  std::string args = "\"--headless=new\",\"--disable-gpu\",\"--disable-quic\",\"--no-first-run\","
                     "\"--disable-background-networking\",\"--disable-component-update\",\"--disable-sync\",";
  args += json_string("--window-size=" + std::to_string(width) + "," + std::to_string(height)) + ",";
  args += json_string("--user-data-dir=" + profile_);
  if (geteuid() == 0) args += ",\"--no-sandbox\"";  // Chromium refuses root without it
  const cjson_ptr r = request("POST", "/session",
                              "{\"capabilities\":{\"alwaysMatch\":{\"browserName\":\"chrome\",\"goog:chromeOptions\":{"
                              "\"binary\":" + json_string(chromium) + ",\"args\":[" + args + "]}}}}",
                              why);
  const cJSON* id = cJSON_GetObjectItemCaseSensitive(r.get(), "sessionId");
  if (!cJSON_IsString(id)) {
    if (why->empty()) *why = "the session's answer holds no sessionId";
    return false;
  }
  session_ = id->valuestring;
  // The window's size includes the browser's own frame: the page gets the
  // size asked for through the DevTools call chromedriver passes on.
  call("POST", "/session/" + session_ + "/goog/cdp/execute",
       "{\"cmd\":\"Emulation.setDeviceMetricsOverride\",\"params\":{\"width\":" + std::to_string(width) +
           ",\"height\":" + std::to_string(height) + ",\"deviceScaleFactor\":1,\"mobile\":false}}");
  return true;
}

browser::~browser() {
  // The order matters: the session can be deleted only while the driver runs, and the profile goes
  // last, when the processes using it have been ended.
  if (!session_.empty()) call("DELETE", "/session/" + session_);  // the driver closes the browser
  driver_.end();
  std::error_code ec;
  if (!profile_.empty()) fs::remove_all(profile_, ec);
}

cjson_ptr browser::call(const char* method, const std::string& path, const std::string& body) {
  if (session_.empty()) {
    ADD_FAILURE() << "browser: " << method << " " << path << " without a session";
    return nullptr;
  }
  std::string why;
  cjson_ptr value = request(method, path, body, &why);
  if (!value) ADD_FAILURE() << "browser: " << method << " " << path << ": " << why;
  return value;
}

cjson_ptr browser::request(const char* method, const std::string& path, const std::string& body, std::string* why) {
  if (!curl_) {
    *why = "no curl handle";
    return nullptr;
  }
  CURL* c = curl_.get();
  std::string answer;
  const std::string url = base_ + path;
  curl_easy_reset(c);  // keeps the connection
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, c_call_bound_ms + std::max(script_timeout_ms_, 0L));
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  if (std::string(method) == "POST") {
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  const CURLcode code = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  if (code != CURLE_OK) {
    *why = curl_easy_strerror(code);
    return nullptr;
  }
  const cjson_ptr root(cJSON_Parse(answer.c_str()));
  cjson_ptr value(cJSON_DetachItemFromObjectCaseSensitive(root.get(), "value"));
  const cJSON* error = cJSON_GetObjectItemCaseSensitive(value.get(), "error");
  if (status != 200 || value == nullptr || cJSON_IsString(error)) {
    const cJSON* message = cJSON_GetObjectItemCaseSensitive(value.get(), "message");
    *why = "HTTP " + std::to_string(status) + " " +
           (cJSON_IsString(error) ? std::string(error->valuestring) : answer.substr(0, 200)) + ": " +
           (cJSON_IsString(message) ? message->valuestring : "");
    return nullptr;
  }
  return value;
}

// args_json is a comma-separated list of values that are already JSON, placed between the brackets
// as it stands. The result is JSON text too: a string comes back with its quotes, a JavaScript
// null as "null", and a failed call as an empty string.
std::string browser::execute(const char* kind, const std::string& script, const std::string& args_json) {
  return json_print(call("POST", "/session/" + session_ + "/execute/" + kind,
                         "{\"script\":" + json_string(script) + ",\"args\":[" + args_json + "]}").get());
}

void browser::open(const std::string& url) {
  call("POST", "/session/" + session_ + "/url", "{\"url\":" + json_string(url) + "}");
}

std::string browser::eval(const std::string& js) { return execute("sync", js, ""); }

bool browser::wait_for(const std::string& js_condition, std::chrono::milliseconds timeout) {
  // The page ends the wait itself; the session's bound only catches a page
  // that never answers.
  const long bound = static_cast<long>(timeout.count()) + 10000;
  // The timeout is sent only when it changes, so repeated waits of equal length cost one request.
  // It is remembered only after the driver accepted it; a failed attempt is repeated by the next
  // wait.
  if (bound != script_timeout_ms_) {
    if (!call("POST", "/session/" + session_ + "/timeouts", "{\"script\":" + std::to_string(bound) + "}")) return false;
    script_timeout_ms_ = bound;
  }
  // Runs as an asynchronous script: WebDriver appends its completion callback as the last
  // argument. A condition that throws, for instance on an element not there yet, counts as not
  // met. The interval catches changes that touch no DOM node, such as a script variable, and
  // finish() stops observer and timers before it answers.
  static const char* const waiter = R"js(
    const check = new Function('return (' + arguments[0] + ');');
    const done = arguments[arguments.length - 1];
    const holds = () => { try { return !!check(); } catch (e) { return false; } };
    if (holds()) { done(true); return; }
    let observer, tick, limit;
    const finish = (v) => { observer.disconnect(); clearInterval(tick); clearTimeout(limit); done(v); };
    observer = new MutationObserver(() => { if (holds()) finish(true); });
    observer.observe(document, {subtree: true, attributes: true, characterData: true, childList: true});
    tick = setInterval(() => { if (holds()) finish(true); }, 100);
    limit = setTimeout(() => finish(false), arguments[1]);)js";
  // Only a literal true counts; the page's own timeout gives "false" and a failed call gives "",
  // so both end as false.
  return execute("async", waiter, json_string(js_condition) + "," + std::to_string(timeout.count())) == "true";
}

// The element's text (no attribute name) or attribute; null when not found.
std::string browser::query(const std::string& css, const std::string& name_json) {
  // name_json is JSON, so the bare null that text() passes asks for the text while "\"href\"" asks
  // for that attribute. A missing attribute gives null as well and comes back empty, like a
  // missing element.
  return json_unquote(execute("sync",
                              "const e = document.querySelector(arguments[0]); return !e ? null"
                              " : arguments[1] === null ? e.innerText : e.getAttribute(arguments[1]);",
                              json_string(css) + "," + name_json));
}

std::string browser::attribute(const std::string& css, const std::string& name) {
  return query(css, json_string(name));
}

void browser::actions(const std::string& source_json) {
  call("POST", "/session/" + session_ + "/actions", "{\"actions\":[" + source_json + "]}");
}

void browser::key(const char* type, const std::string& key) {
  // The fixed id makes successive calls act on the same virtual keyboard, so a keyUp sent later
  // releases the key an earlier call pressed.
  actions(R"({"type":"key","id":"keyboard","actions":[{"type":")" + std::string(type) + R"(","value":)" +
          json_string(key) + "}]}");
}

// Moves the mouse to the centre of the element, then the button steps.
void browser::pointer(const std::string& css, const std::string& steps) {
  const cjson_ptr found =
      call("POST", "/session/" + session_ + "/element", R"({"using":"css selector","value":)" + json_string(css) + "}");
  const cJSON* id = cJSON_GetObjectItemCaseSensitive(found.get(), c_element_key);
  if (!cJSON_IsString(id)) return;  // reported by the call
  // With the element as origin, offset 0,0 is its centre. The move precedes the button steps in
  // release() too, so press() on one element and release() on another make a drag.
  actions(R"({"type":"pointer","id":"mouse","parameters":{"pointerType":"mouse"},"actions":[)"
          R"({"type":"pointerMove","duration":0,"x":0,"y":0,"origin":{")" + std::string(c_element_key) + "\":" +
          json_string(id->valuestring) + "}}," + steps + "]}");
}

void browser::press(const std::string& css) { pointer(css, c_button_down); }
void browser::release(const std::string& css) { pointer(css, c_button_up); }
void browser::click(const std::string& css) { pointer(css, std::string(c_button_down) + "," + c_button_up); }

bool browser::screenshot(const std::string& png_path) {
  const cjson_ptr shot = call("GET", "/session/" + session_ + "/screenshot");
  if (!cJSON_IsString(shot.get())) return false;
  const std::string png = base64_decode(shot->valuestring);
  std::ofstream file(png_path, std::ios::binary | std::ios::trunc);
  file.write(png.data(), static_cast<std::streamsize>(png.size()));
  // Write errors may show only once the buffer is flushed, so the stream is checked after that; an
  // empty picture also makes the result false.
  if (!file.flush()) ADD_FAILURE() << "browser: cannot write " << png_path;
  return !png.empty() && static_cast<bool>(file);
}

}  // namespace cartest
