// The console's plots are keyed by the monotonic clock, not the wall clock: a
// board without a real-time clock steps its time by hours at time sync, and
// the machine the page runs on may too. A step neither empties the plots nor
// moves them; the heartbeat's age stays what it is.
#include <gtest/gtest.h>

#include <thread>

#include "common/cjson_handles.h"
#include "console/console_http.h"
#include "console/console_state.h"
#include "tests/console/console_test_util.h"
#include "tests/support/sandbox.h"
#include "tests/support/webdriver.h"

using namespace std::chrono_literals;

namespace {

const std::string c_tank = "12020300000001";

// Steps the page's wall clock by ms from the real one.
std::string step_clock(long long ms) {
  return "window.realNow = window.realNow || Date.now; Date.now = () => window.realNow.call(Date) + (" +
         std::to_string(ms) + "); return 1;";
}

}  // namespace

TEST(ConsolePlots, AStepOfTheWallClockNeitherEmptiesNorMovesThem) {
  std::string why;
  if (!cartest::browser_available(&why)) GTEST_SKIP() << why;
  cartest::sandbox box;
  state_reset();
  state_vehicle(c_tank, false);
  cjson_ptr body(cJSON_Parse(R"({"ip":"10.0.0.2","ID":"app2dev/12020300000001","V":"12.00","I":"0.50",)"
                             R"("Tem":"45.00°C"})"));
  ASSERT_TRUE(body);
  state_heartbeat(c_tank, body.get());
  // The stream gives the page the monotonic key of each reading and the
  // monotonic now to carry on from.
  int with_mono = 0;
  for (const auto& text : state_replay().texts) {
    cjson_ptr e(cJSON_Parse(text.c_str()));
    const char* type = cJSON_GetStringValue(cJSON_GetObjectItem(e.get(), "type"));
    if (type != nullptr && (std::string(type) == "hello" || std::string(type) == "heartbeat"))
      with_mono += cJSON_IsNumber(cJSON_GetObjectItem(e.get(), "mono")) ? 1 : 0;
  }
  EXPECT_EQ(with_mono, 2);

  const console_test::http_running server(&why);
  const int port = server.port();
  ASSERT_GT(port, 0) << why;
  {
    cartest::browser page;
    ASSERT_TRUE(page.ok());
    page.open("http://127.0.0.1:" + std::to_string(port) + "/?key=" + access_key());
    ASSERT_TRUE(page.wait_for("document.querySelector('#vehicles [data-device=\"" + c_tank + "\"].selected')", 20s));
    const std::string one_point = "Number(document.querySelector('#voltage-plot').dataset.points) === 1";
    ASSERT_TRUE(page.wait_for(one_point, 10s));
    for (const long long step : {3'600'000LL, -3'600'000LL, 0LL}) {
      SCOPED_TRACE("wall clock stepped by " + std::to_string(step) + " ms");
      page.eval(step_clock(step));
      // The plots are drawn again every second, also without new readings.
      // The heartbeat's age is read in minutes once a step moves it by one
      // (its staleness follows the real time the test takes, which a loaded
      // machine stretches past the page's limit: not asked here).
      std::this_thread::sleep_for(1500ms);
      EXPECT_EQ(page.eval("return document.querySelector('#voltage-plot').dataset.points"), "\"1\"");
      EXPECT_EQ(page.eval("return /min/.test(document.querySelector('#hb-age').textContent)"), "false")
          << page.eval("return document.querySelector('#hb-age').textContent");
    }
  }
}
