#include "services/http_request.h"

#include <cjson/cJSON.h>
#include <curl/curl.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>

#include "common/c_handles.h"
#include "common/cjson_handles.h"
#include "common/settings.h"
#include "common/tls_file.h"
#include "identity/device_identity.h"
#include "modules/logger/mylog.h"

namespace {

using curl_ptr = c_handle<CURL, curl_easy_cleanup>;
using header_list_ptr = c_handle<curl_slist, curl_slist_free_all>;

// curl_global_init is reference counted by libcurl; the guard pairs it with one
// cleanup on every way out, the early "no handle" return included.
class curl_global {
 public:
  curl_global() : ok_(curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK) {}
  ~curl_global() {
    if (ok_) curl_global_cleanup();
  }
  curl_global(const curl_global&) = delete;
  curl_global& operator=(const curl_global&) = delete;

 private:
  bool ok_;
};

const char* text_or_empty(const char* s) { return s != nullptr ? s : ""; }

}  // namespace

response_buffer::response_buffer() : memory(static_cast<char*>(std::malloc(1))) {
  if (memory != nullptr) memory[0] = '\0';
}

response_buffer::~response_buffer() { std::free(memory); }

int request_date() {
  my_zlog_info("HTTP Mode 1: 执行代码A");
  return request_date_open();
}

char* wirte_json() {
  cjson_ptr root(cJSON_CreateObject());
  if (root == nullptr || cJSON_AddStringToObject(root.get(), "device_id", mqtt_topic_pure_number()) == nullptr) {
    return nullptr;
  }
  char* text = cJSON_PrintUnformatted(root.get());
  if (text != nullptr) my_zlog_debug("%s", text);
  return text;
}

size_t WriteMemoryCallback(void* data, size_t size, size_t nmemb, void* userp) {
  auto* buf = static_cast<response_buffer*>(userp);
  // Both factors come from the network layer; a product that would overflow
  // is past the limit as well, instead of wrapping into a short buffer.
  const bool overflow = (nmemb != 0 && size > SIZE_MAX / nmemb);
  const size_t realsize = overflow ? 0 : size * nmemb;
  if (overflow || realsize > c_settings_max_bytes - buf->size) {
    // A short count makes libcurl abort the transfer.
    buf->refused_at = overflow ? SIZE_MAX : buf->size + realsize;
    return 0;
  }
  char* grown = static_cast<char*>(std::realloc(buf->memory, buf->size + realsize + 1));
  if (grown == nullptr) {
    std::printf("not enough memory (realloc returned NULL)\n");
    return 0;
  }
  buf->memory = grown;
  std::memcpy(buf->memory + buf->size, data, realsize);
  buf->size += realsize;
  buf->memory[buf->size] = '\0';
  return realsize;
}

namespace {

// One settings request: the answer in chunk, libcurl's result, the
// announced length and whether it came over HTTPS (verified: the defaults
// above are never turned off). An empty refusal text unless the CA file
// cannot be used (then nothing was sent).
struct settings_transfer {
  bool no_handle = false;
  bool no_body = false;
  std::string refusal;  // why the CA file is not used
  CURLcode res = CURLE_OK;
  curl_off_t length = -1;
  bool over_https = false;
};

settings_transfer settings_post(response_buffer& chunk) {
  settings_transfer t;
  const curl_global global;
  const curl_ptr curl(curl_easy_init());
  if (curl == nullptr) {
    t.no_handle = true;
    return t;
  }

  // Declared in this order so that they are released body first, handle last.
  header_list_ptr headers(curl_slist_append(nullptr, "Content-Type: application/json"));
  const cjson_text body(wirte_json());
  if (body == nullptr) {
    // Without POSTFIELDS libcurl would read the body from standard input.
    t.no_body = true;
    return t;
  }

  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, car_settings_get().settings_url.c_str());
  // An https:// URL: the server's certificate and name are verified (libcurl's
  // defaults, stated so that nothing turns them off), against
  // CAR_SETTINGS_CAFILE or the system's authorities. An answer that does not
  // verify is a failed transfer, and the defaults stay.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (const std::string& cafile = car_settings_get().settings_cafile; !cafile.empty()) {
    // A file that cannot be used fails the request as a server that does
    // not verify would: the defaults stay.
    if (const auto refusal = tls_file_refusal("CAR_SETTINGS_CAFILE", cafile)) {
      t.refusal = *refusal;
      return t;
    }
    curl_easy_setopt(h, CURLOPT_CAINFO, cafile.c_str());
  }
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.get());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteMemoryCallback);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, static_cast<void*>(&chunk));
  // Time-outs are signalled with SIGALRM unless told otherwise, which is unsafe
  // once other threads exist (tests, and any later caller).
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, c_settings_connect_timeout_s);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, c_settings_transfer_timeout_s);
  // Redirects are not followed (libcurl's default): a 3xx body is parsed like
  // any other and simply carries no settings.

  t.res = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &t.length);
  const char* scheme = nullptr;
  t.over_https = t.res == CURLE_OK && curl_easy_getinfo(h, CURLINFO_SCHEME, &scheme) == CURLE_OK &&
                 scheme != nullptr && strcasecmp(scheme, "https") == 0;
  return t;
}

}  // namespace

int request_date_open() {
  response_buffer chunk;
  const settings_transfer t = settings_post(chunk);
  if (t.no_handle) return 1;
  if (t.no_body) {
    std::fprintf(stderr, "settings request body could not be built\n");
    return 0;
  }
  if (!t.refusal.empty()) {
    std::fprintf(stderr, "settings TLS: %s\n", t.refusal.c_str());
    my_zlog_warn("设置请求失败：%s，使用默认设置", t.refusal.c_str());
    return 0;
  }
  if (chunk.refused_at != 0) {
    // The announced length where the server gave one, else what had arrived.
    if (t.length > 0) {
      my_zlog_warn("设置应答过大：%lld 字节，上限 %zu 字节，使用默认设置", static_cast<long long>(t.length),
                   c_settings_max_bytes);
    } else {
      my_zlog_warn("设置应答过大：至少 %zu 字节，上限 %zu 字节，使用默认设置", chunk.refused_at, c_settings_max_bytes);
    }
  } else if (t.res != CURLE_OK) {
    std::fprintf(stderr, "curl_easy_perform() failed: %s\n", curl_easy_strerror(t.res));
    // Standard error reaches only the journal; the log is what is read off
    // a vehicle that runs on its defaults.
    my_zlog_warn("设置请求失败：%s，使用默认设置", curl_easy_strerror(t.res));
  } else {
    const char* text = text_or_empty(chunk.memory);
    my_zlog_debug("%s", text);
    server_settings_to_fill().verified_https = t.over_https;
    analysis_request_json(text);  // failures are reported inside; defaults stay
  }
  return 0;
}

settings_update_ask settings_fetch_update_ask() {
  settings_update_ask ask;
  response_buffer chunk;
  const settings_transfer t = settings_post(chunk);
  if (t.no_handle || t.no_body) {
    ask.error = "no memory for the request";
  } else if (!t.refusal.empty()) {
    ask.error = t.refusal;
  } else if (chunk.refused_at != 0) {
    ask.error = "the answer has more than " + std::to_string(c_settings_max_bytes) + " bytes";
  } else if (t.res != CURLE_OK) {
    ask.error = curl_easy_strerror(t.res);
  }
  if (!ask.error.empty()) return ask;
  const cjson_ptr root(cJSON_Parse(text_or_empty(chunk.memory)));
  const cJSON* data = cJSON_GetObjectItem(root.get(), "data");
  const cJSON* err_code = cJSON_GetObjectItem(root.get(), "errCode");
  if (!cJSON_IsObject(data) || err_code == nullptr || (cJSON_IsNumber(err_code) && err_code->valueint != 0)) {
    ask.error = "the answer holds no settings";
    return ask;
  }
  ask.verified_https = t.over_https;
  if (const cJSON* v = cJSON_GetObjectItem(data, "force_version"); cJSON_IsString(v)) ask.force_version = v->valuestring;
  ask.allow_downgrade = cJSON_IsTrue(cJSON_GetObjectItem(data, "allow_downgrade"));
  return ask;
}

int analysis_request_json(const char* text) {
  const cjson_ptr root(text != nullptr ? cJSON_Parse(text) : nullptr);
  if (root == nullptr) {
    std::fprintf(stderr, "Error before: [%s]\n", text_or_empty(cJSON_GetErrorPtr()));
    return 1;
  }
  // cJSON_GetObjectItem matches names regardless of letter case.
  const cJSON* data = cJSON_GetObjectItem(root.get(), "data");
  if (data == nullptr) {
    my_zlog_warn("date数据段为空");
    return 2;
  }
  const cJSON* err_code = cJSON_GetObjectItem(root.get(), "errCode");
  if (err_code == nullptr) {
    my_zlog_warn("errCode数据段为空");
    return 3;
  }
  if (cJSON_GetObjectItem(root.get(), "errMsg") == nullptr) my_zlog_warn("errMsg数据段为空");

  const bool data_is_object = cJSON_IsObject(data);
  auto member = [&](const char* name) { return data_is_object ? cJSON_GetObjectItem(data, name) : nullptr; };
  const cJSON* enable_buzzer = member("enable_buzzer");
  const cJSON* force_version = member("force_version");
  const cJSON* warn_voltage = member("warn_voltage");
  const cJSON* err_voltage = member("err_voltage");
  const cJSON* shot_speed = member("shot_speed");
  const cJSON* allow_downgrade = member("allow_downgrade");

  server_settings_record& fetched = server_settings_to_fill();
  if (cJSON_IsNumber(err_code)) {
    fetched.err_code = err_code->valueint;  // cJSON clamps to the int range
    if (fetched.err_code != 0) return 6;
  }
  if (cJSON_IsBool(enable_buzzer)) {
    fetched.enable_buzzer = cJSON_IsTrue(enable_buzzer);
    my_zlog_debug("enable_buzzer: %s", fetched.enable_buzzer ? "true" : "false");
  }
  if (cJSON_IsString(force_version)) {
    my_zlog_debug("g_force_versionptr: %s", force_version->valuestring);
    fetched.force_version = force_version->valuestring;
  }
  if (cJSON_IsBool(allow_downgrade)) fetched.allow_downgrade = cJSON_IsTrue(allow_downgrade);
  if (cJSON_IsNumber(warn_voltage)) {
    fetched.warn_voltage = warn_voltage->valuedouble;
    my_zlog_debug("g_warn_voltage_value: %.2f", fetched.warn_voltage);
  }
  if (cJSON_IsNumber(err_voltage)) {
    fetched.err_voltage = err_voltage->valuedouble;
    my_zlog_debug("g_err_voltage_value: %.2f", fetched.err_voltage);
  }
  if (cJSON_IsNumber(shot_speed)) {
    const double v = shot_speed->valuedouble;
    if (v >= 0.0 && v <= 1.0) fetched.shot_speed = v;
    my_zlog_debug("g_shot_speed_value: %.2f", fetched.shot_speed);
  }
  return 0;
}
