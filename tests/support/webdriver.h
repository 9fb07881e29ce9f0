// A small WebDriver client for the browser tests: Debian's headless Chromium
// driven through Debian's chromedriver, both started by the test and ended
// with it. Every call that fails is reported with ADD_FAILURE (carrying the
// driver's error message) and returns empty or false; nothing throws.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <string>

#include "common/c_handles.h"
#include "common/cjson_handles.h"
#include "common/process_run.h"

namespace cartest {

// WebDriver key values (UTF-8) for key_down/key_up.
inline const std::string c_key_arrow_up = "\uE013";
inline const std::string c_key_arrow_down = "\uE015";
inline const std::string c_key_arrow_left = "\uE012";
inline const std::string c_key_arrow_right = "\uE014";
inline const std::string c_key_space = " ";

// True when the real browser and its driver are there: CAR_CHROMIUM and
// CAR_CHROMEDRIVER when set, else "chromium" and "chromedriver" on PATH, the
// stand-ins' folder skipped. Otherwise false with the reason, for GTEST_SKIP.
bool browser_available(std::string* why);

class browser {
 public:
  // Starts chromedriver and a headless Chromium session with a window of
  // that size and a profile of its own; a start that fails (the driver,
  // the browser) is tried again on a fresh driver, up to three times, and
  // only then reported.
  explicit browser(int width = 1280, int height = 800);
  ~browser();  // ends the session, the driver and the browser; removes the profile
  browser(const browser&) = delete;
  browser& operator=(const browser&) = delete;

  bool ok() const { return !session_.empty(); }  // the session was created

  void open(const std::string& url);
  // Runs a script that gives its result with `return`; the result as JSON text.
  std::string eval(const std::string& js);
  // Waits in the page until the JS expression is truthy: checked at once, on
  // every DOM change and every 100 ms. False at the timeout.
  bool wait_for(const std::string& js_condition, std::chrono::milliseconds timeout);
  // The element's text, or its attribute; empty when there is no such element.
  std::string text(const std::string& css) { return query(css, "null"); }
  std::string attribute(const std::string& css, const std::string& name);

  // A key stays down between the two calls.
  void key_down(const std::string& k) { key("keyDown", k); }
  void key_up(const std::string& k) { key("keyUp", k); }
  // Mouse button down/up on the centre of an element; click does both.
  void press(const std::string& css);
  void release(const std::string& css);
  void click(const std::string& css);

  bool screenshot(const std::string& png_path);

 private:
  // One try: the driver, its port, the session. False with the reason.
  bool start(const std::string& driver, const std::string& chromium, int width, int height, std::string* why);
  // The call's value; null when it failed (reported).
  cjson_ptr call(const char* method, const std::string& path, const std::string& body = "");
  // The same, unreported: null with the reason.
  cjson_ptr request(const char* method, const std::string& path, const std::string& body, std::string* why);
  std::string execute(const char* kind, const std::string& script, const std::string& args_json);
  void actions(const std::string& source_json);
  void key(const char* type, const std::string& key);
  std::string query(const std::string& css, const std::string& name_json);
  void pointer(const std::string& css, const std::string& steps);

  std::string profile_;   // the temporary --user-data-dir
  running_child driver_;  // chromedriver, leader of a group the browser is in too
  fd_handle driver_out_;  // its standard output
  std::string base_;      // "http://127.0.0.1:<port>"
  std::string session_;   // the WebDriver session id; empty when none
  c_handle<CURL, curl_easy_cleanup> curl_;
  long script_timeout_ms_ = -1;
};

}  // namespace cartest
