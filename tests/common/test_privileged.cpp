// The forms of the steps that need another identity, outside the service's
// sandbox (the board's own: sudo, su) and inside it (the program itself, a
// transient unit of the desktop user's), and that the sandbox is told by the
// process's no-new-privileges flag alone.
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <string>
#include <vector>

#include "common/privileged.h"
#include "tests/support/sandbox.h"

using cartest::sandbox;
using argv_t = std::vector<std::string>;

struct form_row {
  const char* what;
  bool sandboxed;
  argv_t (*make)();
  argv_t expected;
};

const form_row c_forms[] = {
    {"root, on the board", false, [] { return as_root({"ffplay", "-nodisp", "x"}); }, {"sudo", "ffplay", "-nodisp", "x"}},
    {"root, in the sandbox", true, [] { return as_root({"ffplay", "-nodisp", "x"}); }, {"ffplay", "-nodisp", "x"}},
    {"desktop user, on the board", false, [] { return as_desktop_user("chromium-browser 'u v'", c_no_deadline); },
     {"su", "-", "orangepi", "-c", "chromium-browser 'u v'"}},
    {"desktop user, in the sandbox, as long as it runs", true,
     [] { return as_desktop_user("chromium-browser 'u v'", c_no_deadline); },
     {"systemd-run", "--quiet", "--wait", "--pipe", "--collect", "--uid=orangepi", "--", "/bin/sh", "-lc",
      "chromium-browser 'u v'"}},
    {"desktop user, in the sandbox, with a deadline", true,
     [] { return as_desktop_user("xdotool getdisplaygeometry", program_deadline{30}); },
     {"systemd-run", "--quiet", "--wait", "--pipe", "--collect", "--uid=orangepi", "--property=RuntimeMaxSec=5", "--",
      "/bin/sh", "-lc", "xdotool getdisplaygeometry"}},
    {"an X client, on the board", false, [] { return on_desktop({"xdotool", "search", "--class", "c"}); },
     {"xdotool", "search", "--class", "c"}},
    {"an X client, in the sandbox", true, [] { return on_desktop({"xdotool", "search", "--class", "c; reboot"}); },
     {"systemd-run", "--quiet", "--wait", "--pipe", "--collect", "--uid=orangepi",
      "--setenv=XAUTHORITY=/home/orangepi/.Xauthority", "--property=RuntimeMaxSec=5", "--", "xdotool", "search",
      "--class", "c; reboot"}},
};

class PrivilegedForm : public ::testing::TestWithParam<form_row> {};

TEST_P(PrivilegedForm, IsTheOneItsPlaceNeeds) {
  const form_row& row = GetParam();
  sandbox box;  // pauses scaled by 0.01: a deadline of 30 s is the floor's 5 s
  ::unsetenv("DISPLAY");
  process_sandboxed_assume(row.sandboxed);
  EXPECT_EQ(row.make(), row.expected) << row.what;
}

INSTANTIATE_TEST_SUITE_P(Forms, PrivilegedForm, ::testing::ValuesIn(c_forms));

// A service's no-new-privileges flag is what tells the sandbox: set here for
// real (it cannot be cleared), the reboot then asks for itself without sudo,
// which would refuse to run.
TEST(Privileged, OnTheBoardTheRebootIsSudoReboot) {
  sandbox box;
  EXPECT_FALSE(process_sandboxed());
  board_reboot();
  EXPECT_EQ(box.calls(), (std::vector<argv_t>{{"sudo", "reboot"}}));
}

TEST(Privileged, UnderNoNewPrivilegesTheRebootRunsWithoutSudo) {
  sandbox box;
  ASSERT_EQ(prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), 0);
  EXPECT_TRUE(process_sandboxed());
  board_reboot();
  EXPECT_EQ(box.calls(), (std::vector<argv_t>{{"reboot"}}));
}
