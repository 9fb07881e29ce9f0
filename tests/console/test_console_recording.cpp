// The console plays a black box recording in a real headless Chromium: the
// page lists the recording it was given, opens it as a vehicle of its own,
// and at a time chosen on the timeline its outputs panel shows the values
// recorded by then (the drive before it, the rest after the stop), the
// voltage plot and the turret the readings up to then.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "blackbox/blackbox.h"
#include "blackbox/blackbox_read.h"
#include "console/console_access.h"
#include "console/console_http.h"
#include "console/console_recording.h"
#include "tests/console/console_test_util.h"
#include "tests/support/sandbox.h"
#include "tests/support/webdriver.h"

using namespace std::chrono_literals;
namespace bb = blackbox;

namespace {

std::string output_value(int pin) {
  return "(document.querySelector('#outputs [data-pin=\"" + std::to_string(pin) + "\"] .value') || {}).textContent";
}

// Moves the timeline to ms after the recording's first record, as a hand on
// the slider does.
std::string scrub_to(long long ms) {
  return "const t = document.querySelector('#timeline'); t.value = '" + std::to_string(ms) +
         "'; t.dispatchEvent(new Event('input')); return t.value;";
}

}  // namespace

TEST(ConsoleRecording, ThePagePlaysARecordingAndShowsTheOutputsAtAChosenTime) {
  std::string why;
  if (!cartest::browser_available(&why)) GTEST_SKIP() << why;
  cartest::sandbox box;
  // A tank's short run: bring-up at rest, a reading, driving, the stop.
  const std::string ring = box.path("ring.bin");
  ASSERT_TRUE(bb::open_file(ring, bb::c_min_bytes, &why)) << why;
  bb::record(bb::kind::start, 1, 0);
  bb::record(bb::kind::model, 203);
  bb::output(bb::output_call::pwm, 21, 75);
  bb::output(bb::output_call::pwm, 2, 75);
  bb::output(bb::output_call::soft_pwm_create, 5, 0, 100);
  bb::record(bb::kind::sensors, 12340, 500, 0, 0, "45.00°C");
  bb::record(bb::kind::angle, 9000);
  std::this_thread::sleep_for(400ms);
  bb::output(bb::output_call::pwm, 21, 83);
  bb::output(bb::output_call::pwm, 2, 67);
  std::this_thread::sleep_for(400ms);
  bb::record(bb::kind::watchdog, 203, 5);
  bb::output(bb::output_call::pwm, 21, 75);
  bb::output(bb::output_call::pwm, 2, 75);
  bb::close();
  const std::string file = cartest::sandbox::read_file(ring);
  const bb::reading r = bb::read_ring(file);
  ASSERT_EQ(r.entries.size(), 12u);
  const long long t0 = r.entries.front().wall_ns / 1000000;
  const long long drive_ms = r.entries[7].wall_ns / 1000000 - t0;  // the first drive write
  const long long stop_ms = r.entries[10].wall_ns / 1000000 - t0;  // the watchdog's stop

  recording_add(ring);
  const console_test::http_running server(&why);
  const int port = server.port();
  ASSERT_GT(port, 0) << why;
  {
    cartest::browser page;
    ASSERT_TRUE(page.ok());
    page.open("http://127.0.0.1:" + std::to_string(port) + "/?key=" + access_key());
    ASSERT_TRUE(page.wait_for("document.querySelector('#recordings button[data-n=\"0\"]')", 20s));
    page.click("#recordings button[data-n=\"0\"]");
    ASSERT_TRUE(page.wait_for("document.querySelector('#vehicles [data-device=\"recording ring.bin\"].selected')", 10s));
    ASSERT_TRUE(page.wait_for("!document.querySelector('#playback').hidden", 5s));
    // Opened at its end: at rest.
    EXPECT_TRUE(page.wait_for(output_value(21) + " === '75' && " + output_value(2) + " === '75'", 5s));

    // Between the drive and the stop: the drive's values, driving.
    page.eval(scrub_to((drive_ms + stop_ms) / 2));
    EXPECT_TRUE(page.wait_for(output_value(21) + " === '83' && " + output_value(2) + " === '67'", 5s))
        << page.eval("return document.querySelector('#outputs').textContent");
    EXPECT_TRUE(page.wait_for("document.querySelector('#motion').textContent === 'driving'", 5s));
    EXPECT_TRUE(page.wait_for("Number(document.querySelector('#voltage-plot').dataset.points) === 1 && "
                              "document.querySelector('#voltage-plot').dataset.last === '12.34'",
                              5s));
    EXPECT_TRUE(page.wait_for("document.querySelector('#angle-value').textContent === '90.0°'", 5s));

    // Before the drive: the bring-up's rest; after the stop: rest again.
    page.eval(scrub_to(drive_ms / 2));
    EXPECT_TRUE(page.wait_for(output_value(21) + " === '75' && " + output_value(2) + " === '75'", 5s));
    EXPECT_TRUE(page.wait_for("document.querySelector('#motion').textContent === 'at rest'", 5s));
    page.eval(scrub_to(stop_ms + 5));
    EXPECT_TRUE(page.wait_for(output_value(21) + " === '75'", 5s));
    EXPECT_TRUE(page.wait_for("/watchdog stop 500 ms/.test(document.querySelector('#watchdog').textContent)", 5s));

    // Played from the start, the outputs move as recorded.
    page.eval(scrub_to(0));
    page.click("#play");
    EXPECT_TRUE(page.wait_for(output_value(21) + " === '83'", 5s));
    EXPECT_TRUE(page.wait_for(output_value(21) + " === '75' && document.querySelector('#play').textContent === 'Play'", 5s));
  }
}
