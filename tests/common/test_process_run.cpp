// Starting the platform's programs: outside text stays separate argv entries
// and never meets a shell; capture limits; programs that cannot start.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/process_run.h"
#include "tests/support/sandbox.h"

using cartest::sandbox;

TEST(ProcessRun, ArgumentsReachTheProgramAsTheyStand) {
  sandbox box;
  const std::vector<std::string> argv = {"nmcli", "dev", "wifi", "connect", "net; reboot", "$(id) `x` 'q' \"d\"", ""};
  child_result r = process_run(argv);
  EXPECT_TRUE(r.exited_ok());
  const auto calls = box.calls();
  ASSERT_EQ(calls.size(), 1u) << "nothing else ran";
  EXPECT_EQ(calls[0], argv);
}

TEST(ProcessRun, CaptureAndExitStatus) {
  sandbox box;
  box.answer("iwgetid", "first\nsecond\n", 3);
  child_result whole = process_run({"iwgetid", "-r"}, child_output::capture);
  EXPECT_TRUE(whole.started);
  EXPECT_FALSE(whole.exited_ok());
  EXPECT_EQ(WEXITSTATUS(whole.status), 3);
  EXPECT_EQ(whole.output, "first\nsecond\n");
  EXPECT_EQ(process_run({"iwgetid"}, child_output::capture, 1 << 20, true).output, "first\n");
  EXPECT_EQ(process_run({"iwgetid"}, child_output::capture, 3).output, "fir");
  EXPECT_FALSE(process_run({}).started);
}

TEST(ProcessRun, ProgramThatCannotStartIsNotStarted) {
  CARTEST_REQUIRE_SPAWN_FAILURES();
  sandbox box;
  child_result none = process_run({"no-such-program-anywhere"});
  EXPECT_FALSE(none.started);
  EXPECT_FALSE(none.exited_ok());
}

TEST(ProcessRun, ProgramsGetNoDescriptorBeyondTheStandardStreams) {
  sandbox box;
  // As a library opens its sockets: without close-on-exec.
  const int leaky = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  const child_result r = process_run({"ls", "/proc/self/fd"}, child_output::capture);
  close(leaky);
  ASSERT_TRUE(r.exited_ok());
  // ls itself holds the directory it lists open; nothing else beyond 0, 1, 2.
  int beyond = 0;
  for (size_t pos = 0, end; pos < r.output.size(); pos = end + 1) {
    end = r.output.find('\n', pos);
    if (end == std::string::npos) end = r.output.size();
    if (std::stoi(r.output.substr(pos, end - pos)) > 2) ++beyond;
  }
  EXPECT_EQ(beyond, 1) << r.output;
}

TEST(ProcessRun, ShellQuotingKeepsOneWord) {
  struct row {
    const char* text;
    const char* quoted;
  };
  const std::vector<row> rows = {
      {"/home/orangepi/car/master/zlog.conf", "/home/orangepi/car/master/zlog.conf"},
      {"+666", "+666"},
      {"a b", "'a b'"},
      {"it's", "'it'\\''s'"},
      {"", "''"},
      {"$(reboot)", "'$(reboot)'"},
  };
  for (const auto& r : rows) EXPECT_EQ(shell_quote(r.text), r.quoted);

  sandbox box;
  const std::string odd = box.path("x y;$(z)");
  sandbox::write_file(odd, "");
  EXPECT_EQ(process_shell(("sudo chmod +666 " + shell_quote(odd)).c_str()), 0);
  const auto calls = box.calls("sudo");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{"sudo", "chmod", "+666", odd}));
}
