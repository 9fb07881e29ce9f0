// The log's bounds in the real controller: rotation under a flood of drive
// commands through a real broker, and the configuration file's start-up
// cases (missing, empty, writable by others) with the modes they leave.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "modules/logger/mylog.h"
#include "tests/logger/log_record.h"
#include "tests/support/broker.h"
#include "tests/support/controller.h"
#include "tests/support/messages.h"

using namespace std::chrono_literals;
using cartest::broker;
using cartest::controller;
using cartest::sandbox;

namespace {

const std::string c_id = "12020300000001";

}  // namespace

TEST(LogBoundsE2E, CommandFloodRotatesTheLogAndKeepsTheNewestRecords) {
  sandbox box;
  broker b(box);
  cartest::write_device_id(box, c_id + "\n");
  // An operator's configuration with a small rotation, so that a flood of a
  // few seconds rotates many times: four files of 64 KiB at most.
  const std::string log = box.home_path("log/log.log");
  const std::string conf = box.home_path("zlog.conf");
  sandbox::write_file(conf, "[formats]\nmillisecond = \"%d(%Y-%m-%d %H:%M:%S.%ms) [%V] %m%n\"\n[rules]\nmy_log.*    \"" +
                                log + "\", 64KB * 3; millisecond\n");
  ASSERT_EQ(chmod(conf.c_str(), 0644), 0);
  controller car(box, b.env());
  car.start();
  ASSERT_TRUE(cartest::wait_until([&] { return b.subscriptions().size() == 2; }, 30s)) << car.stdout_text();
  EXPECT_NE(car.stdout_text().find("zlog.conf already exists."), std::string::npos);

  // 20,000 drive commands (about seven records each), then a last one of its
  // own value: forward 200 gives 93 on the left track.
  cartest::mqtt_client app(b);
  ASSERT_TRUE(app.wait_connected());
  // A thousand a second: faster than any app, and slow enough that a loaded
  // machine under a sanitizer keeps up, so that every command is fresh and
  // logged (a tail that reaches the vehicle more than a second after it left
  // the broker is dropped unlogged).
  for (int i = 0; i < 20000; ++i) {
    ASSERT_EQ(app.publish("app2dev/" + c_id, cartest::drive_message(i % 2 == 0 ? 100 : 150)), 0);
    if (i % 100 == 99) std::this_thread::sleep_for(100ms);
  }
  // Held as the app holds the stick: on a busy machine the flood's tail can
  // reach the vehicle more than a second after it left the broker, and is
  // then dropped as stale, the last command with it.
  ASSERT_TRUE(cartest::wait_until(
      [&] {
        app.publish("app2dev/" + c_id, cartest::drive_message(200));
        return car.wait_trace("pwmWrite 21 93", 200ms);
      },
      120s));
  // The log may still be writing the flood out behind the outputs.
  ASSERT_TRUE(car.wait_log("valTemp:200", 60s));
  car.kill_now();

  const auto files = cartest::rotated_files(log);
  ASSERT_EQ(files.size(), 4u) << "the flood rotated the log past its count";
  EXPECT_EQ(files.front(), log + ".3");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(box.home_path("log"))) names.push_back(e.path().string());
  EXPECT_EQ(names.size(), 4u) << testing::PrintToString(names);
  EXPECT_LE(cartest::folder_bytes(box.home_path("log")), 4 * 64 * 1024);

  // Every line of every file is a whole record, the files follow each other
  // in time, and the last command's records are the newest drive records.
  std::vector<std::string> messages;
  std::string previous_first;
  for (const auto& f : files) {
    SCOPED_TRACE(f);
    EXPECT_LE(std::filesystem::file_size(f), 64u * 1024);
    const std::string text = sandbox::read_file(f);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    const auto lines = cartest::read_lines(f);
    EXPECT_GE(lines.front().substr(0, 23), previous_first);
    previous_first = lines.front().substr(0, 23);
    for (const auto& line : lines) {
      const std::string m = cartest::record_message(line);
      ASSERT_FALSE(m.empty()) << "not a whole record: " << line;
      messages.push_back(m);
    }
  }
  size_t last = messages.size();
  for (size_t i = 0; i < messages.size(); ++i)
    if (messages[i].find("valTemp:") != std::string::npos) last = i;
  ASSERT_LT(last, messages.size());
  EXPECT_EQ(messages[last], "[DEBUG] valTemp:200");
}

TEST(LogBoundsE2E, ConfigurationIsWrittenByRootOnlyAndAnEmptyOneAnew) {
  struct row {
    const char* what;
    std::function<void(const sandbox&, const std::string& victim)> prepare;
    bool anew;  // "writing it anew" on standard output
  };
  const std::vector<row> rows = {
      {"first start", [](const sandbox&, const std::string&) {}, false},
      {"empty: the disk was full at the first start",
       [](const sandbox& b, const std::string&) { sandbox::write_file(b.home_path("zlog.conf"), ""); }, true},
      {"left writable by an older version, its rule turned on a key file; the old log world-writable",
       [](const sandbox& b, const std::string& victim) {
         const std::string conf = b.home_path("zlog.conf");
         sandbox::write_file(conf, "[rules]\nmy_log.*    \"" + victim + "\"\n");
         chmod(conf.c_str(), 0666);
         sandbox::write_file(b.home_path("log/log.log"), "");
         chmod(b.home_path("log/log.log").c_str(), 0666);
       },
       true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    sandbox box;
    cartest::write_device_id(box, c_id + "\n");
    const std::string victim = box.path("authorized_keys");
    sandbox::write_file(victim, "ssh-ed25519 AAAA root@host\n");
    r.prepare(box, victim);
    controller car(box);
    car.start();
    ASSERT_TRUE(car.wait_log("日志初始化成功", 20s)) << car.stdout_text();
    EXPECT_TRUE(car.running());
    car.kill_now();

    const std::string out = car.stdout_text();
    EXPECT_NE(out.find("zlog.conf has been created."), std::string::npos) << out;
    EXPECT_EQ(out.find("writing it anew") != std::string::npos, r.anew) << out;
    const std::string conf = box.home_path("zlog.conf");
    EXPECT_EQ(sandbox::read_file(conf), std::string(log_config_text()));
    struct stat st{};
    ASSERT_EQ(lstat(conf.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(st.st_uid, geteuid());  // the controller's user (root on the vehicle) is the test's
    EXPECT_EQ(cartest::file_mode(box.home_path("log/log.log")), 0644);
    EXPECT_EQ(sandbox::read_file(victim), "ssh-ed25519 AAAA root@host\n");
    for (const auto& call : box.calls("sudo")) EXPECT_NE(call.at(1), "chmod") << testing::PrintToString(call);
  }
}
