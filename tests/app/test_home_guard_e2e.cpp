// An ordinary user beside the controller (a uid of no account, taken with
// setpriv) tries to steer root's writes: in the home of older packages,
// which sits in the desktop user's folder, the user swaps the folder and
// plants links for every file the controller writes. The controller then
// refuses to start; the move of such a board's state into the root-only
// home writes nothing through a link and copies nothing the user pointed
// at, also while the user keeps swapping the folder; in the root-only home
// the user can plant nothing, and links found there are not followed.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/logger/log_record.h"
#include "tests/support/controller.h"

using namespace std::chrono_literals;
using cartest::controller;
using cartest::sandbox;
namespace fs = std::filesystem;

extern char** environ;

namespace {

constexpr uid_t c_user = 54321;  // no account: nothing of it exists here
constexpr const char* c_id = "12020300000001\n";

#define REQUIRE_OTHER_USER()                                                                  \
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0)                                \
  GTEST_SKIP() << "another user needs root and setpriv here (to take uid " << c_user << ")"

// Starts argv with its output in out; the pid.
pid_t spawn(const std::vector<std::string>& args, const std::string& out) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<std::string> as_user(const std::string& script) {
  return {"/usr/bin/setpriv", "--reuid=" + std::to_string(c_user), "--regid=" + std::to_string(c_user),
          "--clear-groups", "/bin/sh", "-c", script};
}

// The script's status, run as the other user in folder dir.
int run_as_user(const sandbox& box, const std::string& dir, const std::string& script) {
  return wait_for(spawn(as_user("cd '" + dir + "' && " + script), box.path("user.out")));
}

// An older board: <root>/orangepi is the desktop user's, car/master root's
// (made with sudo), with the vehicle's state in it.
struct old_board {
  sandbox box;
  std::string user_dir = box.path("orangepi");
  std::string old_home = user_dir + "/car/master";
  std::string new_home = box.path("var/lib/car-master");
  std::string secret = box.path("secret");  // root's alone: the user wants it
  std::string victim = box.path("victim");  // root's: the user wants it written

  old_board() {
    chmod(box.root().c_str(), 0711);  // the user may pass through the sandbox
    fs::create_directories(old_home + "/deviceback");
    fs::create_directories(old_home + "/log");
    fs::create_directories(old_home + "/blackbox");
    fs::create_directories(new_home);
    sandbox::write_file(old_home + "/Deviceld.txt", c_id);
    sandbox::write_file(old_home + "/version.conf", "0.9.0\n");
    sandbox::write_file(old_home + "/device_wifi.conf", "SSID=home\nPASSWORD=homepw\n");
    sandbox::write_file(old_home + "/deviceback/Deviceld.txt.202601010000", "12010100000001\n");
    sandbox::write_file(old_home + "/log/log.log", "the log\n");
    sandbox::write_file(old_home + "/log/log.log.1", "the older log\n");
    sandbox::write_file(secret, "SECRET\n");
    sandbox::write_file(victim, "keep\n");
    chmod(secret.c_str(), 0600);
    chmod(victim.c_str(), 0600);
    chown(user_dir.c_str(), c_user, c_user);
  }

  // What the user puts in the state's place: a folder of its own with a link
  // for every file the controller or the move writes or reads.
  std::string plant_script(const std::string& tree) const {
    std::string s = "mkdir -p " + tree + "/log " + tree + "/deviceback " + tree + "/blackbox";
    for (const char* f : {"Deviceld.txt", "version.conf", "device_wifi.conf", "deviceback/Deviceld.txt.202601020000",
                          "log/log.log", "log/log.log.1", "log/log.log.2", "blackbox/ring.bin", "zlog.conf"}) {
      s += " && ln -s " + secret + " " + tree + "/" + f;
    }
    for (const char* f : {"Deviceld.txt.tmp", "zlog.conf.tmp", "version.conf.new", "log/log.log.3"}) {
      s += " && ln -s " + victim + " " + tree + "/" + f;
    }
    return s;
  }

  int move() const {
    return wait_for(spawn({cartest::master_path(), "--move-home", old_home, new_home}, box.path("move.out")));
  }

  // Root's two files as they were, and no copy of the secret under the new home.
  void expect_untouched() const {
    EXPECT_EQ(sandbox::read_file(victim), "keep\n");
    EXPECT_EQ(sandbox::read_file(secret), "SECRET\n");
    EXPECT_EQ(cartest::file_mode(victim), 0600);
    EXPECT_EQ(cartest::file_mode(secret), 0600);
    for (const auto& e : fs::recursive_directory_iterator(new_home)) {
      EXPECT_FALSE(e.is_symlink()) << e.path();
      if (e.is_regular_file()) {
        EXPECT_EQ(sandbox::read_file(e.path()).find("SECRET"), std::string::npos) << e.path();
      }
    }
  }
};

// What makes a home one another user can change, each as that user does it.
struct refusal_row {
  const char* name;
  const char* user_script;  // run as the user in the sandbox's orangepi folder
  const char* home;         // CAR_HOME, under the sandbox
  const char* reason;
};

const refusal_row c_refusals[] = {
    {"the home of older packages, in the user's folder", "true", "orangepi/car/master", "owned by user 54321"},
    {"the user swapped the home's parent for a folder of links", "mv car car.real && mkdir -p car/master",
     "orangepi/car/master", "owned by user 54321"},
    {"a home the user made in a sticky folder", "mkdir ../sticky/home", "sticky/home", "owned by user 54321"},
    {"a parent the user's group may write to", "true", "shared/home", "writable by its group"},
};

class HomeGuardRefusalE2E : public ::testing::TestWithParam<refusal_row> {};

TEST_P(HomeGuardRefusalE2E, ControllerRefusesToStartAndWritesNothing) {
  REQUIRE_OTHER_USER();
  const refusal_row& r = GetParam();
  old_board b;
  fs::create_directories(b.box.path("sticky"));
  chmod(b.box.path("sticky").c_str(), 01777);
  fs::create_directories(b.box.path("shared/home"));
  chown(b.box.path("shared").c_str(), 0, c_user);
  chmod(b.box.path("shared").c_str(), 0775);
  ASSERT_EQ(run_as_user(b.box, b.user_dir, r.user_script), 0)
      << r.name << ": " << sandbox::read_file(b.box.path("user.out"));
  const std::string home = b.box.path(r.home);
  sandbox::write_file(home + "/Deviceld.txt", c_id);
  const auto listing = [&] {
    std::string all;
    for (const auto& e : fs::recursive_directory_iterator(home)) {
      all += e.path().string() + " " + sandbox::read_file(e.path()) + "\n";
    }
    return all;
  };
  const std::string before = listing();
  controller car(b.box, {{"CAR_HOME", home}});
  car.start();
  EXPECT_EQ(car.wait_exit(10s), 248) << r.name;
  const std::string out = car.stdout_text();
  EXPECT_NE(out.find("refusing to start: the home " + home + " can be changed by another user: "), std::string::npos)
      << r.name << ": " << out;
  EXPECT_NE(out.find(r.reason), std::string::npos) << r.name << ": " << out;
  EXPECT_EQ(listing(), before) << r.name;
}

INSTANTIATE_TEST_SUITE_P(Homes, HomeGuardRefusalE2E, ::testing::ValuesIn(c_refusals));

TEST(HomeGuardE2E, MoveOfAnOlderBoardTakesItsStateAndNothingThroughALink) {
  REQUIRE_OTHER_USER();
  old_board b;
  // First the board as it is: everything moves, with root's modes.
  ASSERT_EQ(b.move(), 0) << sandbox::read_file(b.box.path("move.out"));
  EXPECT_EQ(sandbox::read_file(b.new_home + "/Deviceld.txt"), c_id);
  EXPECT_EQ(sandbox::read_file(b.new_home + "/deviceback/Deviceld.txt.202601010000"), "12010100000001\n");
  EXPECT_EQ(sandbox::read_file(b.new_home + "/log/log.log.1"), "the older log\n");
  EXPECT_EQ(cartest::file_mode(b.new_home + "/device_wifi.conf"), 0600);
  EXPECT_EQ(cartest::file_mode(b.new_home + "/Deviceld.txt"), 0644);
  EXPECT_FALSE(sandbox::exists(b.old_home + "/Deviceld.txt"));
  EXPECT_NE(sandbox::read_file(b.box.path("move.out")).find("moved the vehicle's state from " + b.old_home),
            std::string::npos);
  // Once: a second run finds nothing and keeps what the new home holds.
  ASSERT_EQ(b.move(), 0);
  EXPECT_EQ(sandbox::read_file(b.new_home + "/Deviceld.txt"), c_id);

  // Then the user's own tree of links in the state's place.
  fs::remove_all(b.new_home);
  fs::create_directories(b.new_home);
  ASSERT_EQ(run_as_user(b.box, b.user_dir, "mv car car.gone && " + b.plant_script("car/master")), 0)
      << sandbox::read_file(b.box.path("user.out"));
  EXPECT_EQ(b.move(), 1);
  const std::string out = sandbox::read_file(b.box.path("move.out"));
  EXPECT_NE(out.find("not moved: " + b.old_home + "/Deviceld.txt: a symbolic link"), std::string::npos) << out;
  EXPECT_NE(out.find("not moved: " + b.old_home + "/log/log.log: a symbolic link"), std::string::npos) << out;
  EXPECT_FALSE(sandbox::exists(b.new_home + "/Deviceld.txt"));
  b.expect_untouched();

  // The folder's parent itself a link the user made to a folder of theirs.
  ASSERT_EQ(run_as_user(b.box, b.user_dir, "rm -rf car && mkdir -p elsewhere/master && ln -s elsewhere car"), 0);
  EXPECT_EQ(b.move(), 1);
  b.expect_untouched();
}

// The user swaps the state's folder to and fro, between the real one and one
// of links, as fast as it can while the move runs: whatever the move finds
// at each step, it writes nothing through a link and copies no secret.
TEST(HomeGuardE2E, MoveWhileTheUserSwapsTheFolderWritesNothingThroughALink) {
  REQUIRE_OTHER_USER();
  old_board b;
  ASSERT_EQ(run_as_user(b.box, b.user_dir, b.plant_script("links/master")), 0)
      << sandbox::read_file(b.box.path("user.out"));
  const pid_t swapper = spawn(
      as_user("cd '" + b.user_dir + "' && while :; do mv car real; mv links car; mv car links; mv real car; done"),
      b.box.path("swap.out"));
  ASSERT_GT(swapper, 0);
  for (int i = 0; i < 40; ++i) b.move();
  kill(swapper, SIGKILL);
  wait_for(swapper);
  b.expect_untouched();
  const std::string out = sandbox::read_file(b.box.path("move.out"));
  const auto count = [&](const std::string& what) {
    size_t n = 0;
    for (size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) ++n;
    return n;
  };
  std::printf("40 moves under the swap: %zu files moved, %zu refused\n",
              count("\nmoved: ") + (out.rfind("moved: ", 0) == 0), count("not moved: "));
  const std::string id = sandbox::read_file(b.new_home + "/Deviceld.txt");
  EXPECT_TRUE(id.empty() || id == c_id) << id;
}

// In the root-only home the user can plant nothing; links found there (left
// by root) are not followed by the controller's writes at start: the log
// configuration, the log and its rotation, the black box ring.
TEST(HomeGuardE2E, RootOnlyHomeTakesNoLinkFromTheUserAndFollowsNone) {
  REQUIRE_OTHER_USER();
  old_board b;
  sandbox& box = b.box;
  chmod(box.home().c_str(), 0755);
  EXPECT_NE(run_as_user(box, box.home(), "ln -s " + b.victim + " zlog.conf.tmp"), 0);
  EXPECT_NE(run_as_user(box, box.home(), "mkdir log"), 0);
  EXPECT_FALSE(sandbox::exists(box.home_path("zlog.conf.tmp")));

  cartest::write_device_id(box, c_id);
  fs::create_directories(box.home_path("log"));
  fs::create_directories(box.home_path("blackbox"));
  // A log past its rotation size: the first record rotates it, renaming the
  // links up the numbers (never writing through them).
  {
    std::string big(9 << 20, 'x');
    big += "\n";
    sandbox::write_file(box.home_path("log/log.log"), big);
  }
  for (const char* f : {"zlog.conf.tmp", "log/log.log.1", "log/log.log.2", "blackbox/ring.bin"}) {
    ASSERT_EQ(symlink(b.victim.c_str(), box.home_path(f).c_str()), 0) << f;
  }
  controller car(box);
  car.start();
  EXPECT_TRUE(car.wait_log("log file found past its rotation size", 20s)) << car.stdout_text();
  car.kill_now();
  EXPECT_EQ(sandbox::read_file(b.victim), "keep\n");
  EXPECT_EQ(cartest::file_mode(b.victim), 0600);
  EXPECT_FALSE(fs::is_symlink(box.home_path("zlog.conf")));
  EXPECT_TRUE(fs::is_symlink(box.home_path("log/log.log.2")));  // the former .1, renamed as itself
  EXPECT_TRUE(fs::is_symlink(box.home_path("blackbox/ring.bin")));  // the black box stays off
  EXPECT_NE(car.stdout_text().find("black box off"), std::string::npos) << car.stdout_text();
}

}  // namespace
