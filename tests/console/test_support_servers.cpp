// The servers the tests start of their own, when their set-up fails: the
// browser helper against a driver that fails to start, as chromedriver did by
// chance in a parallel run ("bind() failed: Address already in use", and no
// port reported), starts a fresh one; one that never starts, and an HTTP
// server that cannot listen, are test failures, never the end of the binary.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>

#include "tests/console/console_test_util.h"
#include "tests/support/http_server.h"
#include "tests/support/sandbox.h"
#include "tests/support/webdriver.h"

namespace {

std::string real_driver() {
  if (const char* set = std::getenv("CAR_CHROMEDRIVER"); set != nullptr && *set != '\0') return set;
  std::istringstream dirs(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = dir + "/chromedriver";
    if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// A driver that fails its first `failures` starts the way chromedriver did,
// then is the real one.
std::string flaky_driver(const cartest::sandbox& box, int failures) {
  const std::string path = box.path("flaky_chromedriver");
  cartest::sandbox::write_file(path, "#!/bin/bash\n"
                                     "n=$(cat '" + box.path("starts") + "' 2>/dev/null || echo 0)\n"
                                     "echo $((n + 1)) > '" + box.path("starts") + "'\n"
                                     "if [ \"$n\" -lt " + std::to_string(failures) + " ]; then\n"
                                     "  echo '[0103/102030.000000][SEVERE]: bind() failed: Address already in use (98)'\n"
                                     "  exit 1\n"
                                     "fi\n"
                                     "exec '" + real_driver() + "' \"$@\"\n");
  chmod(path.c_str(), 0755);
  return path;
}

}  // namespace

TEST(BrowserHelper, ADriverThatFailsToStartIsStartedAgain) {
  std::string why;
  if (!cartest::browser_available(&why)) GTEST_SKIP() << why;
  cartest::sandbox box;
  const std::string driver = flaky_driver(box, 2);
  setenv("CAR_CHROMEDRIVER", driver.c_str(), 1);
  {
    cartest::browser page;
    ASSERT_TRUE(page.ok());
    EXPECT_EQ(page.eval("return 6 * 7"), "42");
  }
  EXPECT_EQ(cartest::sandbox::read_file(box.path("starts")), "3\n");
  unsetenv("CAR_CHROMEDRIVER");
}

TEST(BrowserHelper, ADriverThatNeverStartsIsATestFailureNotAnAbort) {
  std::string why;
  if (!cartest::browser_available(&why)) GTEST_SKIP() << why;
  cartest::sandbox box;
  const std::string driver = flaky_driver(box, 100);
  setenv("CAR_CHROMEDRIVER", driver.c_str(), 1);
  EXPECT_NONFATAL_FAILURE(
      {
        cartest::browser page;
        EXPECT_FALSE(page.ok());
      },
      "did not report its port");
  EXPECT_EQ(cartest::sandbox::read_file(box.path("starts")), "3\n");
  unsetenv("CAR_CHROMEDRIVER");
}

TEST(TestSupport, AnHttpServerThatCannotListenIsATestFailureNotAnAbort) {
  // The lowest free descriptor becomes the limit: the server's socket finds
  // none left.
  const int lowest = dup(0);
  ASSERT_GE(lowest, 0);
  close(lowest);
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  bool thrown = false;
  try {
    cartest::http_server server;
  } catch (const std::runtime_error&) {
    thrown = true;
  }
  setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_TRUE(thrown);
  // And with descriptors again, a server comes up.
  cartest::http_server server;
  EXPECT_GT(server.port(), 0);
}

// The server serves one connection at a time: a connection that is no
// request of the test's (a client of another test on a port the kernel
// handed out again) must not hold up the request behind it until that one
// times out. An MQTT client's CONNECT is dropped at once (its bound leaves
// room for a loaded machine, short of the 5 s), a connection that sends
// nothing once the request's 5 s are up.
TEST(TestSupport, AStrayConnectionDoesNotHoldUpTheRequestBehindIt) {
  struct row {
    const char* stray;
    std::string first_bytes;
    std::chrono::seconds within;
  };
  const row rows[] = {
      {"an MQTT client", std::string("\x10\x10\x00\x04MQTT\x05\x02\x00\x3c", 12), std::chrono::seconds(4)},
      {"a silent client", "", std::chrono::seconds(9)},
  };
  for (const row& r : rows) {
    cartest::http_server server;
    server.reply({200, "{}", {}});
    const fd_handle stray = console_test::connect_to(server.port());
    ASSERT_TRUE(stray) << r.stray;
    if (!r.first_bytes.empty()) {
      ASSERT_TRUE(console_test::send_text(stray.get(), r.first_bytes)) << r.stray;
    }
    const auto start = std::chrono::steady_clock::now();
    const fd_handle real = console_test::connect_to(server.port());
    ASSERT_TRUE(real) << r.stray;
    ASSERT_TRUE(console_test::send_text(real.get(), "GET /x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    const console_test::reading answer = console_test::read_until(real.get(), "\r\n", std::chrono::seconds(20));
    ASSERT_FALSE(answer.text.empty()) << "the request behind " << r.stray << " was never answered";
    EXPECT_EQ(answer.text.rfind("HTTP/1.1 200", 0), 0u) << answer.text;
    EXPECT_LT(std::chrono::steady_clock::now() - start, r.within) << r.stray;
  }
}
