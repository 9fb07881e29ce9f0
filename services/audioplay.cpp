#include "services/audioplay.h"

#include <sys/wait.h>

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "blackbox/blackbox_mask.h"
#include "common/c_handles.h"
#include "common/cjson_handles.h"
#include "common/message_types.h"
#include "common/privileged.h"
#include "common/process_run.h"
#include "common/utf8_text.h"
#include "identity/device_identity.h"
#include "modules/logger/mylog.h"
#include "services/outbox.h"

namespace {

// The link reaches the player in a one-entry concat list on its standard
// input, never in its arguments: every user of the board may read those,
// and a link may carry a token. Reading the list from a pipe, ffmpeg lets the
// entry open only the protocols named here (by default only the list's
// own, pipe): those an audio link can use.
constexpr char c_link_protocols[] =
    "file,http,https,tcp,tls,crypto,httpproxy,hls,rtmp,rtmps,rtmpt,rtmpts,rtsp,rtp,srtp,udp,ftp,data,pipe";

// "file '<link>'": inside single quotes everything is literal, and a quote
// is closed, escaped and opened again.
std::string concat_list(const std::string& link) {
  std::string out = "file '";
  for (char c : link) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'\n";
  return out;
}

// The latest request and the player's stop, all guarded by lock; wake tells
// the player of a change.
struct audio_request {
  std::mutex lock;
  std::condition_variable wake;
  char urlbuf[512];
  char keybuf[256];
  int audio_status = c_audio_no_request;
  double audio_volume = c_audio_volume_default;
  bool stop = false;
};
audio_request s_audio;

// Registers a device with the sound server; the command lines are fixed.
int pactl_load(const char* module, const char* failure_text) {
  child_result r = process_run({"pactl", "load-module", module, "device=hw:2,0"});
  if (r.exited_ok()) {
    my_zlog_debug("命令执行成功！");
    return 0;
  }
  my_zlog_warn(failure_text, r.started ? r.status : -1);
  return -1;
}

void set_status(int status) {
  std::lock_guard lock(s_audio.lock);
  s_audio.audio_status = status;
}

}  // namespace

int audio_init() { return audio_speaker_init(); }

int audio_speaker_init() { return pactl_load("module-alsa-source", "麦命令执行失败，返回状态码: %d"); }

int audio_wheat_init() { return pactl_load("module-alsa-sink", "喇叭命令执行失败，返回状态码: %d"); }

void audioplay_mqtt_receive(cJSON* body) {
  // Exact letter case, unlike the other messages.
  const cJSON* link = cJSON_GetObjectItemCaseSensitive(body, "audioLink");
  const cJSON* key = cJSON_GetObjectItemCaseSensitive(body, "key");
  const cJSON* status = cJSON_GetObjectItemCaseSensitive(body, "status");
  const cJSON* volume = cJSON_GetObjectItemCaseSensitive(body, "volume");
  {
    std::lock_guard lock(s_audio.lock);
    if (cJSON_IsString(link)) {
      my_zlog_debug("音频链接: %s", blackbox::masked_link(link->valuestring).c_str());
      std::snprintf(s_audio.urlbuf, sizeof s_audio.urlbuf, "%s", link->valuestring);
    } else {
      my_zlog_warn("错误：无法解析音频链接字段");
    }
    if (cJSON_IsString(key)) {
      my_zlog_debug("音频链接: %s", key->valuestring);
      std::snprintf(s_audio.keybuf, sizeof s_audio.keybuf, "%s", key->valuestring);
    } else {
      my_zlog_warn("错误：无法解析音频链接");
      s_audio.audio_status = c_audio_no_key;
    }
    if (cJSON_IsNumber(status)) {
      my_zlog_debug("标志: %d", status->valueint);
      s_audio.audio_status = status->valueint;
    } else {
      my_zlog_warn("错误：无法解析标志字段");
    }
    if (cJSON_IsNumber(volume)) {
      my_zlog_debug("声量大小: %1f", volume->valuedouble);
      // Only what the player cannot take is mended: its filter text would
      // read "volume=-0.5" or "volume=inf".
      const double v = volume->valuedouble;
      if (!std::isfinite(v)) {
        my_zlog_warn("声量不是有限数：%f，按默认 %f 播放", v, c_audio_volume_default);
        s_audio.audio_volume = c_audio_volume_default;
      } else if (v < 0) {
        my_zlog_warn("声量为负：%f，按 0 播放", v);
        s_audio.audio_volume = 0.0;
      } else {
        s_audio.audio_volume = v;
      }
    } else {
      my_zlog_warn("错误：无法解析声量字段");
    }
  }
  s_audio.wake.notify_all();
}

void audioplay_cycle() {
  for (;;) {
    {
      std::unique_lock lock(s_audio.lock);
      s_audio.wake.wait(lock, [] { return s_audio.stop || s_audio.audio_status == c_audio_play; });
      if (s_audio.stop) {
        s_audio.stop = false;  // consumed: a later loop runs again
        return;
      }
    }
    audio_wheat_init();

    // The player gets its own copy: a request arriving meanwhile does not
    // touch the running playback.
    std::string link;
    // Sized for any finite volume in six decimals (1e300 takes some 310
    // characters): a cut text would play at another volume.
    char filter[400];
    {
      std::lock_guard lock(s_audio.lock);
      link = s_audio.urlbuf;
      std::snprintf(filter, sizeof filter, "volume=%f", s_audio.audio_volume);
    }
    // The log shows the link without its query or login.
    const std::string shown = blackbox::masked_link(link);
    my_zlog_debug("播放地址: %s\n", shown.c_str());

    int result = c_audio_done;
    if (!link.empty() && link[0] == '-') {
      // Refused since the link was an argument of the player's, which took it
      // for an option; the rule stays for the app.
      my_zlog_warn("音频链接以'-'开头，拒绝播放: %s ", shown.c_str());
      result = c_audio_failed;
    } else if (link.find_first_of("\r\n") != std::string::npos) {
      // A line break would end the list's entry and start another line of it.
      my_zlog_warn("音频链接含换行，拒绝播放: %s ", shown.c_str());
      result = c_audio_failed;
    } else {
      // As long as the sound lasts: the player has no deadline.
      const std::string list = concat_list(link);
      child_result r = process_run(as_root({"ffplay", "-nodisp", "-autoexit", "-loglevel", "quiet", "-af", filter, "-f",
                                            "concat", "-safe", "0", "-protocol_whitelist", c_link_protocols, "-i",
                                            "pipe:0"}),
                                   child_output::inherit, 0, false, {}, c_no_deadline, &list);
      if (!r.started) my_zlog_error("播放失败");
      if (!r.exited_ok()) {
        my_zlog_warn("播放失败或中断: %s ", shown.c_str());
        result = c_audio_failed;
      } else {
        my_zlog_debug("播放已成功完成 : %s ", shown.c_str());
      }
    }
    // Overwrites whatever status a request set during the playback: such a
    // request is lost unless another "status" 0 follows.
    set_status(result);
    audioplay_send_mqtt();
  }
}

void audioplay_cycle_stop() {
  {
    std::lock_guard lock(s_audio.lock);
    s_audio.stop = true;
  }
  s_audio.wake.notify_all();
}

namespace {

struct reply_values {
  std::string link, key;
  int status;
  double volume;
};

reply_values reply_values_now() {
  std::lock_guard lock(s_audio.lock);
  return {utf8_valid(s_audio.urlbuf), utf8_valid(s_audio.keybuf), s_audio.audio_status, s_audio.audio_volume};
}

// The reply; with masked, as the log shows it (the link masked).
std::string reply_text(const reply_values& v, bool masked) {
  cJSON* body = nullptr;
  cjson_ptr root = envelope_new(&body);
  cJSON_AddStringToObject(body, "type", "audio");
  cJSON_AddStringToObject(body, "audioLink", (masked ? blackbox::masked_link(v.link) : v.link).c_str());
  cJSON_AddStringToObject(body, "key", v.key.c_str());
  cJSON_AddNumberToObject(body, "status", v.status);
  cJSON_AddNumberToObject(body, "volume", v.volume);
  return envelope_text(root.get(), msg_number(msg::audio_reply));
}

}  // namespace

std::string audioplay_reply_text() { return reply_text(reply_values_now(), false); }

void audioplay_send_mqtt() {
  // The operator gets the link as it sent it (a token included: the reply is
  // theirs alone); the log gets it masked.
  const reply_values v = reply_values_now();
  const std::string shown = reply_text(v, true);
  envelope_publish(reply_text(v, false), {mqtt_topic_pure_number()}, outbound::reply, &shown);
}

int audio_status_get() {
  std::lock_guard lock(s_audio.lock);
  return s_audio.audio_status;
}
