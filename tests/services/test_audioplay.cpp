// The audio player: the sound server registrations, the request store, the
// player thread with a scripted ffplay, the status machine and the 3001 reply.
#include <gtest/gtest.h>
#include <mosquitto.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/cjson_handles.h"
#include "modules/logger/mylog.h"
#include "services/audioplay.h"
#include "tests/support/broker.h"
#include "tests/support/controller.h"
#include "tests/support/sandbox.h"

using namespace std::chrono_literals;
using cartest::sandbox;
using argv_t = std::vector<std::string>;

namespace {


// ffplay fails on links that name nothing and takes a while on "slow" ones.
// The stand-in hands the script the link its list named.
constexpr char c_fake_ffplay[] = R"(IFS= read -r link
case "$link" in
  ""|*missing*) exit 1 ;;
  *slow*) sleep 0.6 ;;
esac
exit 0
)";

// A sandbox with logging, a scripted player and the player thread running.
struct player {
  sandbox box;
  std::thread thread;
  player() {
    EXPECT_EQ(mylog_init(), 0);
    box.script("ffplay", c_fake_ffplay);
    box.clear_calls();
    thread = std::thread(audioplay_cycle);
  }
  ~player() {
    audioplay_cycle_stop();
    thread.join();
    my_log_close();
  }
  void request(const std::string& body_text) const {
    cjson_ptr body(cJSON_Parse(body_text.c_str()));
    ASSERT_TRUE(body) << body_text;
    audioplay_mqtt_receive(body.get());
  }
  std::string log() const { return sandbox::read_file(box.home_path("log/log.log")); }
  bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }
  std::vector<std::string> replies() const {
    std::vector<std::string> out;
    for (const auto& line : cartest::read_lines(box.home_path("log/log.log"))) {
      if (line.find("\"message_type\":3001") != std::string::npos) out.push_back(line.substr(line.find('{')));
    }
    return out;
  }
  bool wait_replies(size_t n) const {
    return cartest::wait_until([&] { return replies().size() >= n; }, 5s);
  }
  std::vector<argv_t> plays() const { return box.calls("ffplay"); }
  // The links the player read, one per play.
  std::vector<std::string> links() const { return box.inputs("ffplay"); }
};

// The link is not among them: it comes on the player's standard input.
argv_t ffplay_argv(const std::string& volume) {
  return {"ffplay", "-nodisp",  "-autoexit", "-loglevel", "quiet", "-af", "volume=" + volume, "-f", "concat", "-safe",
          "0",      "-protocol_whitelist",
          "file,http,https,tcp,tls,crypto,httpproxy,hls,rtmp,rtmps,rtmpt,rtmpts,rtsp,rtp,srtp,udp,ftp,data,pipe", "-i",
          "pipe:0"};
}

}  // namespace

TEST(AudioRegistration, CaptureAndOutputDevices) {
  struct row {
    int (*call)();
    const char* module;
    int rc;
    int result;
    std::string log;
  };
  // The status in the log is the raw wait status, which holds the exit code times 256: exit 1 is
  // logged as 256 and exit 3 as 768. The functions turn either into -1.
  const std::vector<row> rows = {
      {audio_init, "module-alsa-source", 0, 0, "命令执行成功！"},
      {audio_speaker_init, "module-alsa-source", 1, -1, "麦命令执行失败，返回状态码: 256"},
      {audio_wheat_init, "module-alsa-sink", 0, 0, "命令执行成功！"},
      {audio_wheat_init, "module-alsa-sink", 3, -1, "喇叭命令执行失败，返回状态码: 768"},
  };
  sandbox box;
  ASSERT_EQ(mylog_init(), 0);
  for (const row& r : rows) {
    box.clear_calls();
    // The log is emptied for each row because rows one and three expect the same success text;
    // without this the third would pass on the first one's line.
    ASSERT_EQ(truncate(box.home_path("log/log.log").c_str(), 0), 0);
    box.answer("pactl", "", r.rc);
    EXPECT_EQ(r.call(), r.result) << r.module;
    EXPECT_EQ(box.calls(), (std::vector<argv_t>{{"pactl", "load-module", r.module, "device=hw:2,0"}}));
    EXPECT_NE(sandbox::read_file(box.home_path("log/log.log")).find(r.log), std::string::npos) << r.log;
  }
  my_log_close();
}

TEST(AudioPlayer, PlaysOnceAndRepliesWithTheRequest) {
  player p;
  EXPECT_EQ(audio_status_get(), c_audio_no_request);
  p.request(R"({"audioLink":"http://media.test/a b.mp3","key":"k1","status":0,"volume":0.5})");
  ASSERT_TRUE(p.wait_replies(1));
  // The output device is registered before the player starts, through sudo.
  const auto calls = p.box.calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0], (argv_t{"pactl", "load-module", "module-alsa-sink", "device=hw:2,0"}));
  argv_t via_sudo = ffplay_argv("0.500000");
  via_sudo.insert(via_sudo.begin(), "sudo");
  EXPECT_EQ(calls[1], via_sudo);
  EXPECT_EQ(p.plays(), (std::vector<argv_t>{ffplay_argv("0.500000")}));
  EXPECT_EQ(p.links(), (std::vector<std::string>{"http://media.test/a b.mp3"}));
  EXPECT_EQ(p.replies(), (std::vector<std::string>{R"({"body":{"type":"audio","audioLink":"http://media.test/a b.mp3",)"
                                                   R"("key":"k1","status":1,"volume":0.5},"head":{"message_type":3001}})"}));
  EXPECT_EQ(audio_status_get(), c_audio_done);
  EXPECT_EQ(audioplay_reply_text(), p.replies().front());
  EXPECT_TRUE(p.logged("播放已成功完成 : http://media.test/a b.mp3 "));
  EXPECT_TRUE(p.logged("声量大小: 0.500000"));
}

// A case without replies leaves last_key and last_link empty, and they are then not looked at.
// status_after is checked in every case, also where nothing is played.
struct request_case {
  const char* what;
  std::vector<std::string> requests;  // sent one after another, each waited for
  size_t plays;
  std::vector<int> statuses;  // of the replies, in order
  std::string last_key;       // of the last reply
  std::string last_link;
  int status_after;
  std::string log;
};

// Each case in a process of its own: the request values live for the process.
class AudioRequest : public ::testing::TestWithParam<request_case> {};

const request_case c_request_cases[] = {
    {"link that names nothing fails", {R"({"audioLink":"http://media.test/missing","key":"k","status":0})"}, 1, {2},
     "k", "http://media.test/missing", 2, "播放失败或中断: http://media.test/missing "},
    {"status 3 stores and plays nothing", {R"({"audioLink":"a","key":"k","status":3,"volume":1})"}, 0, {}, "", "", 3,
     "标志: 3"},
    {"missing key keeps the previous key",
     {R"({"audioLink":"one","key":"k1","status":0})", R"({"audioLink":"two","status":0,"volume":2})"}, 2, {1, 1},
     "k1", "two", 1, "错误：无法解析音频链接"},
    {"missing key and status: 5, nothing played", {R"({"audioLink":"a"})"}, 0, {}, "", "", 5, "错误：无法解析标志字段"},
    {"no link ever stored: empty link fails", {R"({"key":"k","status":0})"}, 1, {2}, "k", "", 2,
     "错误：无法解析音频链接字段"},
    {"member names are matched with exact case", {R"({"AudioLink":"a","key":"k","status":0,"Volume":3})"}, 1, {2}, "k",
     "", 2, "错误：无法解析声量字段"},
    {"a link that looks like an option never reaches the player",
     {R"({"audioLink":"-i","key":"k","status":0})", R"({"audioLink":"-f lavfi sine","key":"k2","status":0})"}, 0,
     {2, 2}, "k2", "-f lavfi sine", 2, "拒绝播放"},
    // It would end the list's entry: what follows would be a line of the list.
    {"a link with a line break never reaches the player",
     {R"({"audioLink":"http://media.test/a.mp3
file 'http://other.test/b.mp3'","key":"k","status":0})"}, 0, {2}, "k",
     "http://media.test/a.mp3\nfile 'http://other.test/b.mp3'", 2, "音频链接含换行，拒绝播放"},
};

INSTANTIATE_TEST_SUITE_P(Table, AudioRequest, ::testing::ValuesIn(c_request_cases));

TEST_P(AudioRequest, StatusPlaysAndReplies) {
  const request_case& r = GetParam();
  SCOPED_TRACE(r.what);
  player p;
  size_t expected_replies = 0;
  for (const auto& req : r.requests) {
    p.request(req);
    // Only requests with status 0 are answered, so only these are waited for. The search is for
    // the exact text, so a case written with a blank after the colon would not be counted. Waiting
    // before the next request keeps it from replacing the values of a playback in progress.
    if (req.find("\"status\":0") != std::string::npos) {
      ++expected_replies;
      ASSERT_TRUE(p.wait_replies(expected_replies));
    }
  }
  // Room for a reply that should not come.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(p.plays().size(), r.plays);
  const auto replies = p.replies();
  // An ASSERT, because the loop below indexes the expected statuses by reply number.
  ASSERT_EQ(replies.size(), r.statuses.size());
  for (size_t i = 0; i < replies.size(); ++i) {
    cjson_ptr root(cJSON_Parse(replies[i].c_str()));
    ASSERT_TRUE(root);
    const cJSON* body = cJSON_GetObjectItem(root.get(), "body");
    EXPECT_EQ(cJSON_GetObjectItem(body, "status")->valueint, r.statuses[i]);
    if (i + 1 == replies.size()) {
      EXPECT_EQ(cJSON_GetObjectItem(body, "key")->valuestring, r.last_key);
      EXPECT_EQ(cJSON_GetObjectItem(body, "audioLink")->valuestring, r.last_link);
    }
  }
  EXPECT_EQ(audio_status_get(), r.status_after);
  EXPECT_TRUE(p.logged(r.log)) << p.log();
}

TEST(AudioPlayer, SecondRequestDuringPlaybackIsLost) {
  player p;
  p.request(R"({"audioLink":"http://media.test/slow","key":"k1","status":0,"volume":0.8})");
  ASSERT_TRUE(cartest::wait_until([&] { return p.plays().size() == 1; }, 5s));
  p.request(R"({"audioLink":"http://media.test/second","key":"k2","status":0,"volume":0.3})");
  ASSERT_TRUE(p.wait_replies(1));
  std::this_thread::sleep_for(300ms);
  // The running player kept its own link and volume; the reply carries the
  // new request's values with the first playback's result, and nothing more
  // is played.
  EXPECT_EQ(p.plays(), (std::vector<argv_t>{ffplay_argv("0.800000")}));
  EXPECT_EQ(p.links(), (std::vector<std::string>{"http://media.test/slow"}));
  EXPECT_EQ(p.replies(), (std::vector<std::string>{R"({"body":{"type":"audio","audioLink":"http://media.test/second",)"
                                                   R"("key":"k2","status":1,"volume":0.3},"head":{"message_type":3001}})"}));
  EXPECT_EQ(audio_status_get(), c_audio_done);
}

// A link's token (its query, a login) reaches the player on its standard
// input and the operator in the reply, and nothing else: not the arguments
// of any program, which every user of the board may read, nor the log,
// where each of the four lines that show the link shows it masked.
TEST(AudioPlayer, ATokenReachesThePlayerAndTheReplyOnly) {
  player p;
  const std::string link = "https://fleet:pw-9q2@media.test/a b.mp3?token=tk-s3cr3t&n=1#t=tk-frag";
  p.request(R"({"audioLink":")" + link + R"(","key":"k1","status":0,"volume":1})");
  ASSERT_TRUE(p.wait_replies(1));
  EXPECT_EQ(p.links(), (std::vector<std::string>{link}));
  for (const auto& call : p.box.calls())
    for (const auto& arg : call) EXPECT_EQ(arg.find("tk-"), std::string::npos) << arg;
  const std::string log = p.log();
  for (const char* secret : {"tk-", "pw-9q2", "token="}) EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  size_t shown = 0;
  for (const auto& line : cartest::read_lines(p.box.home_path("log/log.log")))
    shown += line.find("https://***@media.test/a b.mp3?***") != std::string::npos;
  EXPECT_EQ(shown, 4u) << log;
  cjson_ptr reply(cJSON_Parse(audioplay_reply_text().c_str()));
  ASSERT_TRUE(reply);
  EXPECT_EQ(std::string(cJSON_GetObjectItem(cJSON_GetObjectItem(reply.get(), "body"), "audioLink")->valuestring), link);
}

TEST(AudioPlayer, LongTextsAreCut) {
  player p;
  const std::string link(600, 'l');
  const std::string key(300, 'k');
  p.request(R"({"audioLink":")" + link + R"(","key":")" + key + R"(","status":0})");
  ASSERT_TRUE(p.wait_replies(1));
  ASSERT_EQ(p.plays().size(), 1u);
  EXPECT_EQ(p.links().at(0), std::string(511, 'l'));
  cjson_ptr root(cJSON_Parse(p.replies()[0].c_str()));
  EXPECT_EQ(std::string(cJSON_GetObjectItem(cJSON_GetObjectItem(root.get(), "body"), "key")->valuestring),
            std::string(255, 'k'));
}

// A play request and its 3001 reply through a real broker and the real
// controller's player thread, at a volume that amplifies.
TEST(AudioPlayerE2E, ReplyReachesTheAppThroughTheBroker) {
  sandbox box;
  cartest::broker b(box);
  const std::string id = "12020300000001";
  cartest::write_device_id(box, id + "\n");
  cartest::controller car(box, b.env());
  car.start();
  ASSERT_TRUE(cartest::wait_until([&] { return b.subscriptions().size() == 2; }, 30s)) << car.stdout_text();
  cartest::mqtt_client app(b);
  ASSERT_TRUE(app.subscribe(id));  // the heartbeat comes here too
  ASSERT_EQ(app.publish("app2dev/" + id, R"({"head":{"message_type":2001},"body":{"audioLink":"http://media.test/a.mp3",)"
                                         R"("key":"k9","status":0,"volume":1.5}})"),
            MOSQ_ERR_SUCCESS);
  const std::string want = R"({"body":{"type":"audio","audioLink":"http://media.test/a.mp3","key":"k9","status":1,)"
                           R"("volume":1.5},"head":{"message_type":3001}})";
  EXPECT_TRUE(app.wait_for(
      [&](const auto& ms) {
        return std::any_of(ms.begin(), ms.end(), [&](const auto& m) { return m.payload == want; });
      },
      15s));
  car.kill_now();
  EXPECT_EQ(box.calls("ffplay"), (std::vector<argv_t>{ffplay_argv("1.500000")}));
  EXPECT_EQ(box.inputs("ffplay"), (std::vector<std::string>{"http://media.test/a.mp3"}));
}

// The volume goes to the player and the reply as the request gives it, for
// any finite value of 0 or more (1.0 is the stream's own level, more
// amplifies); a negative one plays at 0 and a non-finite one at the default
// 0.8, each with a warning, and the reply echoes what was played. A link or
// key that is not UTF-8 (or is cut inside a character) reaches the reply as
// text.
TEST(AudioPlayer, VolumePassesAsGivenAndRepliesCarryOnlyText) {
  struct row {
    std::string volume;  // as the request writes it
    double played;       // the player's volume and the reply's
    const char* warning;  // in the log, or nullptr for none
  };
  const std::vector<row> rows = {
      {"0.3", 0.3, nullptr},  {"1.5", 1.5, nullptr},   {"-0.5", 0.0, "声量为负"}, {"0", 0.0, nullptr},
      {"1", 1.0, nullptr},    {"250", 250.0, nullptr}, {"1e400", 0.8, "声量不是有限数"},
      {"1e300", 1e300, nullptr},  // the whole filter text, however long
  };
  player p;
  size_t replies = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.volume);
    const size_t lines_before = cartest::read_lines(p.box.home_path("log/log.log")).size();
    p.request(R"({"audioLink":"http://media.test/a.mp3","key":"k","status":0,"volume":)" + r.volume + "}");
    ASSERT_TRUE(p.wait_replies(++replies));
    char filter[512];
    std::snprintf(filter, sizeof filter, "%f", r.played);
    EXPECT_EQ(p.plays().back(), ffplay_argv(filter));
    EXPECT_EQ(p.links().back(), "http://media.test/a.mp3");
    cjson_ptr root(cJSON_Parse(p.replies().back().c_str()));
    ASSERT_TRUE(root);
    const cJSON* volume = cJSON_GetObjectItem(cJSON_GetObjectItem(root.get(), "body"), "volume");
    ASSERT_TRUE(cJSON_IsNumber(volume));
    EXPECT_DOUBLE_EQ(volume->valuedouble, r.played);
    // The request's warnings, if any: one, and only for a mended volume.
    const auto lines = cartest::read_lines(p.box.home_path("log/log.log"));
    size_t warned = 0;
    for (size_t i = lines_before; i < lines.size(); ++i)
      warned += lines[i].find("[WARN] 声量") != std::string::npos;
    EXPECT_EQ(warned, r.warning != nullptr ? 1u : 0u);
    if (r.warning != nullptr) { EXPECT_TRUE(p.logged(r.warning)); }
  }

  // A link of 510 characters and a Chinese one: cut at 511 bytes, inside it.
  const std::string link = std::string(510, 'l') + "\xE9\x9F\xB3";
  p.request(R"({"audioLink":")" + link + R"(","key":"k\u00e9 )" + "\xFF" + R"(","status":0})");
  ASSERT_TRUE(p.wait_replies(++replies));
  EXPECT_EQ(p.links().back(), std::string(510, 'l') + "\xE9") << "the player gets the bytes";
  const std::string reply = audioplay_reply_text();
  cjson_ptr root(cJSON_Parse(reply.c_str()));
  ASSERT_TRUE(root);
  const cJSON* body = cJSON_GetObjectItem(root.get(), "body");
  EXPECT_EQ(std::string(cJSON_GetObjectItem(body, "audioLink")->valuestring), std::string(510, 'l') + "\xEF\xBF\xBD");
  EXPECT_EQ(std::string(cJSON_GetObjectItem(body, "key")->valuestring), "k\xC3\xA9 \xEF\xBF\xBD");
}
