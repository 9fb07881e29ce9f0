// The start-up settings fetch against a real HTTP server on the loopback: the
// request as it arrives on the wire, every kind of answer the server can give
// (and none at all), and what lands in the settings record.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <strings.h>
#include <vector>

#include "common/settings.h"
#include "identity/device_identity.h"
#include "modules/logger/mylog.h"
#include "services/http_request.h"
#include "tests/support/http_server.h"
#include "tests/support/sandbox.h"

using namespace std::chrono_literals;
using cartest::http_reply;
using cartest::http_server;
using cartest::sandbox;

namespace {

// Handed to device_topics_set by the fixture and expected back, digit for digit, in the request
// body and in the logged copy of it.
constexpr const char* c_device_id = "12010100000007";
constexpr const char* c_path = "/api/v1/device/config";

struct settings_record {
  bool buzzer;
  double warn, err, shot;
  int code;
};

// Both records carry code 0, so a test tells them apart by the switch and the three numbers, which
// all differ. A setting that was not taken therefore shows up as its default, such as 10.7 where
// 11.1 is wanted.
constexpr settings_record c_defaults = {false, 10.7, 9.7, 0.5, 0};
constexpr settings_record c_applied = {true, 11.1, 10.2, 0.8, 0};

settings_record current() {
  const server_settings_record& s = server_settings();
  return {s.enable_buzzer, s.warn_voltage, s.err_voltage, s.shot_speed, s.err_code};
}

// The table below runs many fetches in one process; each row starts from the
// record a fresh process has.
void restore_defaults() {
  // The record is shared by the whole process, so a value left by one row would pass for a value
  // set by the next. The five fields expect_record compares are the ones put back here; a field
  // added to settings_record has to be added here too.
  server_settings_record& s = server_settings_to_fill();
  s.enable_buzzer = c_defaults.buzzer;
  s.warn_voltage = c_defaults.warn;
  s.err_voltage = c_defaults.err;
  s.shot_speed = c_defaults.shot;
  s.err_code = c_defaults.code;
}

// EXPECT rather than ASSERT, so one run reports each field that differs, labelled with the step it
// was found after.
void expect_record(const settings_record& want, const std::string& where) {
  const settings_record got = current();
  EXPECT_EQ(got.buzzer, want.buzzer) << where;
  EXPECT_DOUBLE_EQ(got.warn, want.warn) << where;
  EXPECT_DOUBLE_EQ(got.err, want.err) << where;
  EXPECT_DOUBLE_EQ(got.shot, want.shot) << where;
  EXPECT_EQ(got.code, want.code) << where;
}

// A sandboxed process with logging up and the device ID in place.
struct fetch_env {
  // Has to stay a member: it is built before the constructor body opens the log in it and
  // destroyed only after the destructor body has closed that log.
  sandbox box;
  fetch_env() {
    // An ASSERT cannot be used here, because it returns from the enclosing function in a way a
    // constructor does not allow. A failure is recorded and the test goes on.
    EXPECT_EQ(mylog_init(), 0);
    device_topics_set(c_device_id);
  }
  ~fetch_env() { my_log_close(); }

  // Reads the file again at each call, so fetch can compare the log before and after a request.
  std::vector<std::string> log() const { return cartest::read_lines(box.home_path("log/log.log")); }
};

struct fetch_result {
  int rc;
  std::string err;                // standard error during the fetch
  std::vector<std::string> log;   // log lines written during the fetch
};

// Runs one whole fetch and gathers its traces. The URL travels through the environment, so it must
// be set before car_settings_reload, and the reload must come before request_date.
fetch_result fetch(const fetch_env& env, const std::string& url) {
  setenv("CAR_SETTINGS_URL", url.c_str(), 1);
  car_settings_reload();
  // The log keeps growing while one fixture serves many fetches. Remembering its length lets the
  // result hold this fetch's lines alone, so a warning from an earlier row cannot satisfy or spoil
  // a later check.
  const size_t before = env.log().size();
  testing::internal::CaptureStderr();
  const int rc = request_date();
  fetch_result r{rc, testing::internal::GetCapturedStderr(), {}};
  const auto lines = env.log();
  // The min keeps the start within the vector: with 8 lines before and 5 after, the copy starts at
  // 5 and is empty instead of starting past the end.
  r.log.assign(lines.begin() + static_cast<std::ptrdiff_t>(std::min(before, lines.size())), lines.end());
  return r;
}

// Matches anywhere in a line, so callers leave out whatever the logger puts before the level tag.
bool has_line(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& l : lines) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

// Gives a bare "data" member without the outer braces, so that cases can put other members next to
// it. The shot value is pasted in as raw JSON text: "1.5" becomes a number, and a string would
// need its own quotes.
std::string full_data(const std::string& shot = "0.8") {
  return R"("data":{"enable_buzzer":true,"force_version":"2.1.0","warn_voltage":11.1,"err_voltage":10.2,)"
         R"("shot_speed":)" + shot + "}";
}

std::string ok_response(const std::string& data) { return "{" + data + R"(,"errCode":0,"errMsg":"ok"})"; }

}  // namespace

TEST(SettingsFetch, PostsTheDeviceIdAsJsonWithExactlyOneAddedHeader) {
  fetch_env env;
  http_server server;
  server.reply({200, ok_response(full_data()), {}});
  const fetch_result r = fetch(env, server.url(c_path));
  EXPECT_EQ(r.rc, 0);

  const auto reqs = server.requests();
  // Must be an ASSERT: reqs[0] below would read past the end of an empty list.
  ASSERT_EQ(reqs.size(), 1u);
  const auto& req = reqs[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, c_path);
  EXPECT_EQ(req.body, R"({"device_id":"12010100000007"})");
  // Comparing with a one-element list checks the value and also that the header arrived just once;
  // a repeated header would give two elements.
  EXPECT_EQ(req.header_values("Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(req.header_values("Content-Length"), std::vector<std::string>{std::to_string(req.body.size())});
  // Beyond our one header only what any HTTP/1.1 POST carries: no Expect, no
  // authentication, no user agent.
  const std::set<std::string> allowed = {"host", "accept", "content-length", "content-type"};
  for (const auto& [name, value] : req.headers) {
    std::string lower = name;
    // Header names are case-insensitive, so they are lowered before the lookup. The cast to
    // unsigned char matters because tolower is undefined for a negative char.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_TRUE(allowed.count(lower)) << "unexpected header " << name << ": " << value;
  }

  expect_record(c_applied, "applied");
  EXPECT_TRUE(has_line(r.log, "[INFO] HTTP Mode 1: 执行代码A"));
  EXPECT_TRUE(has_line(r.log, R"([DEBUG] {"device_id":"12010100000007"})"));
  EXPECT_TRUE(has_line(r.log, "[DEBUG] " + ok_response(full_data())));
  for (const char* line : {"[DEBUG] enable_buzzer: true", "[DEBUG] g_force_versionptr: 2.1.0",
                           "[DEBUG] g_warn_voltage_value: 11.10", "[DEBUG] g_err_voltage_value: 10.20",
                           "[DEBUG] g_shot_speed_value: 0.80"}) {
    EXPECT_TRUE(has_line(r.log, line)) << line;
  }
  EXPECT_EQ(r.err, "");
}

// Runs first in its process: the record must hold its compiled-in defaults.
TEST(SettingsFetch, UnreachableServerLeavesTheDefaultsAndStartUpGoesOn) {
  fetch_env env;
  expect_record(c_defaults, "at process start");
  const fetch_result r =
      fetch(env, "http://127.0.0.1:" + std::to_string(cartest::closed_port()) + c_path);
  // A failed transfer also returns 0, so the return value cannot tell a caller whether settings
  // arrived; standard error and the log do.
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.err, "curl_easy_perform() failed: Couldn't connect to server\n");
  // The log tells it too: standard error reaches only the journal.
  EXPECT_EQ(std::count_if(r.log.begin(), r.log.end(),
                          [](const std::string& l) { return l.find("[WARN] 设置请求失败") != std::string::npos; }),
            1);
  EXPECT_TRUE(has_line(r.log, "[WARN] 设置请求失败：Couldn't connect to server，使用默认设置"));
  expect_record(c_defaults, "after the failed transfer");
}

TEST(SettingsFetch, ServerThatNeverAnswersTimesOutWithTheDefaults) {
  fetch_env env;
  http_server server(http_server::mode::silent);
  // The steady clock is not moved by changes to the system time, which could otherwise break the
  // bounds checked at the end.
  const auto start = std::chrono::steady_clock::now();
  const fetch_result r = fetch(env, server.url(c_path));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(server.requests().size(), 1u);  // it connected and sent, then waited
  EXPECT_EQ(r.err, "curl_easy_perform() failed: Timeout was reached\n");
  EXPECT_TRUE(has_line(r.log, "[WARN] 设置请求失败：Timeout was reached，使用默认设置"));
  expect_record(c_defaults, "after the time-out");
  EXPECT_GE(elapsed, 10s);
  EXPECT_LT(elapsed, 60s);
}

TEST(SettingsFetch, EveryKindOfAnswer) {
  struct fetch_case {
    const char* name;
    http_reply reply;
    // As the rows show, 0 means the body was accepted, 1 that it is not JSON, 2 that data is
    // missing, 3 that errCode is missing and 6 that errCode is a number other than 0.
    int result;  // of analysis_request_json on the same body
    // Rejection is per field: shot_speed 1.5 lies outside 0 to 1 and leaves 0.5 in place, while
    // the voltages beside it are taken. Both ends of the range count as valid. With errCode 3 only
    // the code is stored.
    settings_record want;
    std::string err;                 // standard error, exactly
    std::vector<std::string> lines;  // log lines expected (substrings)
    std::vector<std::string> absent = {};  // log lines that must not appear
  };
  // A setting of the wrong type is not taken, so it is not reported either.
  const std::vector<std::string> no_setting_taken = {"enable_buzzer:", "g_force_versionptr:", "g_warn_voltage_value:",
                                                     "g_err_voltage_value:", "g_shot_speed_value:"};
  const std::string full = full_data();
  const std::vector<fetch_case> cases = {
      {"all four values", {200, ok_response(full)}, 0, c_applied, "", {}},
      {"not JSON", {200, "<html>busy</html>"}, 1, c_defaults, "Error before: [<html>busy</html>]\n", {}},
      {"empty body", {200, ""}, 1, c_defaults, "Error before: []\n", {}},
      {"no data", {200, R"({"errCode":0,"errMsg":"ok"})"}, 2, c_defaults, "", {"[WARN] date数据段为空"}},
      {"no errCode", {200, "{" + full + R"(,"errMsg":"ok"})"}, 3, c_defaults, "", {"[WARN] errCode数据段为空"}},
      {"no errMsg goes on", {200, "{" + full + R"(,"errCode":0})"}, 0, c_applied, "",
       {"[WARN] errMsg数据段为空", "[DEBUG] g_shot_speed_value: 0.80"}},
      {"errCode 3", {200, "{" + full + R"(,"errCode":3,"errMsg":"no"})"}, 6, {false, 10.7, 9.7, 0.5, 3}, "", {},
       no_setting_taken},
      {"errCode as a string", {200, "{" + full + R"(,"errCode":"3","errMsg":"no"})"}, 0, c_applied, "", {}},
      {"wrong types",
       {200, ok_response(R"("data":{"enable_buzzer":1,"force_version":2,"warn_voltage":"11.1",)"
                         R"("err_voltage":true,"shot_speed":"0.8"})")},
       0, c_defaults, "", {}, no_setting_taken},
      {"enable_buzzer as the string true", {200, ok_response(R"("data":{"enable_buzzer":"true"})")}, 0, c_defaults,
       "", {}, {"enable_buzzer:"}},
      {"shot_speed 1.5", {200, ok_response(full_data("1.5"))}, 0, {true, 11.1, 10.2, 0.5, 0}, "",
       {"[DEBUG] g_shot_speed_value: 0.50"}},
      {"shot_speed -0.1", {200, ok_response(full_data("-0.1"))}, 0, {true, 11.1, 10.2, 0.5, 0}, "", {}},
      {"shot_speed 1", {200, ok_response(full_data("1"))}, 0, {true, 11.1, 10.2, 1.0, 0}, "",
       {"[DEBUG] g_shot_speed_value: 1.00"}},
      {"shot_speed 0", {200, ok_response(full_data("0"))}, 0, {true, 11.1, 10.2, 0.0, 0}, "", {}},
      {"HTTP error status with a valid body", {500, ok_response(full)}, 0, c_applied, "", {}},
      {"redirect is not followed", {302, ok_response(full), {"Location: /elsewhere"}}, 0, c_applied, "", {}},
      {"member names in any case",
       {200, R"({"DATA":{"Enable_Buzzer":true,"WARN_VOLTAGE":11.1,"err_VOLTAGE":10.2,"Shot_Speed":0.8},)"
             R"("ERRCODE":0,"errmsg":"ok"})"},
       0, c_applied, "", {}},
      {"data not an object", {200, ok_response(R"("data":[{"shot_speed":0.8}])")}, 0, c_defaults, "", {}},
      {"long body arriving in many pieces",
       {200, "{" + full + R"(,"errCode":0,"errMsg":")" + std::string(60000, 'x') + "\"}"}, 0, c_applied, "", {}},
  };

  fetch_env env;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restore_defaults();
    // A new server for each row, so the request count below starts at zero. For the redirect row
    // that count of 1 also shows that no second request came back to this server.
    http_server server;
    server.reply(c.reply);
    const fetch_result r = fetch(env, server.url(c_path));
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(server.requests().size(), 1u);
    expect_record(c.want, "after the fetch");
    EXPECT_EQ(r.err, c.err);
    for (const auto& line : c.lines) EXPECT_TRUE(has_line(r.log, line)) << line;
    for (const auto& line : c.absent) EXPECT_FALSE(has_line(r.log, line)) << line;
    // Rows that expect a warning list it first, so looking at lines[0] is enough. Any other row
    // must log no warning at all; a new row with its warning in second place would fail here.
    if (c.lines.empty() || c.lines[0].find("[WARN]") == std::string::npos) {
      EXPECT_FALSE(has_line(r.log, "[WARN]"));
    }

    // Second pass: the same body goes straight to the parser. Without this reset, the values left
    // by the fetch would hide a parser that stored nothing.
    restore_defaults();
    // Captured only to keep the parser's message out of the test output; its text was already
    // compared after the fetch.
    testing::internal::CaptureStderr();
    EXPECT_EQ(analysis_request_json(c.reply.body.c_str()), c.result);
    testing::internal::GetCapturedStderr();
    expect_record(c.want, "parsed directly");
  }
}

TEST(SettingsFetch, ResponseBufferGrowsChunkByChunkAndRefusesAnOverflow) {
  response_buffer buf;
  ASSERT_NE(buf.memory, nullptr);
  EXPECT_EQ(buf.size, 0u);
  // A new buffer is already a terminated empty string, so it can be read as text even if no chunk
  // ever arrives.
  EXPECT_EQ(buf.memory[0], '\0');
  char first[] = "{\"da";
  char second[] = "ta\":1}";
  EXPECT_EQ(WriteMemoryCallback(first, 1, 4, &buf), 4u);
  // The chunk's length is the product of the two counts: 2 times 3 gives the 6 bytes of the second
  // piece, and 4 plus 6 gives the size of 10 checked next.
  EXPECT_EQ(WriteMemoryCallback(second, 2, 3, &buf), 6u);
  EXPECT_EQ(buf.size, 10u);
  EXPECT_STREQ(buf.memory, "{\"data\":1}");

  // A product that overflows is past any limit.
  EXPECT_EQ(WriteMemoryCallback(first, SIZE_MAX / 2, 3, &buf), 0u);
  EXPECT_STREQ(buf.memory, "{\"data\":1}");
  EXPECT_NE(buf.refused_at, 0u);

  // Up to the limit exactly, and not one byte further.
  response_buffer full;
  // One byte short of the limit, so the next single byte fills the buffer exactly and the one
  // after it is the first refused.
  std::string piece(c_settings_max_bytes - 1, 'x');
  EXPECT_EQ(WriteMemoryCallback(piece.data(), 1, piece.size(), &full), piece.size());
  EXPECT_EQ(WriteMemoryCallback(piece.data(), 1, 1, &full), 1u);
  EXPECT_EQ(full.refused_at, 0u);
  EXPECT_EQ(WriteMemoryCallback(piece.data(), 1, 1, &full), 0u);
  EXPECT_EQ(full.size, c_settings_max_bytes);
  // Records the size the body would have reached, not the size kept: 65536 bytes held plus 1
  // offered gives 65537. Zero means nothing was refused.
  EXPECT_EQ(full.refused_at, c_settings_max_bytes + 1);
}

// A body past the limit is a failed request: the defaults stay, one warning
// gives the answer's size, and the body is neither parsed nor logged. Up to
// the limit it is taken as any other.
TEST(SettingsFetch, AnswerPastTheLimitFailsWithItsSizeLogged) {
  struct row {
    size_t size;  // of the whole body
    bool applied;
  };
  // The last row, 5242880 bytes, is far past the limit, so the size in the warning cannot simply
  // be the limit plus one.
  const std::vector<row> rows = {{c_settings_max_bytes, true}, {c_settings_max_bytes + 1, false}, {5u << 20, false}};
  fetch_env env;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.size);
    restore_defaults();
    std::string body = "{" + full_data() + R"(,"errCode":0,"errMsg":")";
    // The 2 stands for the closing quote and brace added after the padding, which brings the body
    // to exactly r.size bytes.
    body += std::string(r.size - body.size() - 2, 'p') + "\"}";
    ASSERT_EQ(body.size(), r.size);
    http_server server;
    server.reply({200, body});
    // Taken just before the fetch, so the growth measured at the end is this row's alone; under
    // 1024 bytes leaves no room for the body.
    const size_t log_before = std::filesystem::file_size(env.box.home_path("log/log.log"));
    const fetch_result f = fetch(env, server.url(c_path));
    EXPECT_EQ(f.rc, 0);
    const std::string warning = "[WARN] 设置应答过大：" + std::to_string(r.size) + " 字节，上限 65536 字节，使用默认设置";
    if (r.applied) {
      expect_record(c_applied, "taken");
      EXPECT_FALSE(has_line(f.log, "[WARN]"));
      // Logged as any answer is, its record cut to the log's record size.
      EXPECT_TRUE(has_line(f.log, "[DEBUG] " + body.substr(0, 1024)));
    } else {
      expect_record(c_defaults, "refused");
      EXPECT_EQ(f.log.size(), 3u) << "the request body, the mode line and the warning";
      EXPECT_TRUE(has_line(f.log, warning));
      // Unlike a failed connection or a time-out, a refused body prints no curl message; the log
      // is the one place checked here that reports it.
      EXPECT_EQ(f.err, "");
      EXPECT_LT(std::filesystem::file_size(env.box.home_path("log/log.log")) - log_before, 1024u);
    }
  }
}
