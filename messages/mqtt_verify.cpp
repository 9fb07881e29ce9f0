#include "messages/mqtt_verify.h"

#include <cstring>

#include "common/message_types.h"
#include "modules/logger/mylog.h"

int message2006_verify(cJSON* body) {
  const cJSON* status = cJSON_GetObjectItem(body, "status");
  const cJSON* only_id = cJSON_GetObjectItem(body, "only_id");
  if (status == nullptr || only_id == nullptr) {
    my_zlog_debug("验证为空");
    my_zlog_debug("g_verify_index= %d ", 1);
    return 1;
  }
  if (!cJSON_IsString(status) || !cJSON_IsString(only_id)) {
    my_zlog_warn("message %d: status and only_id must be strings; answer ignored", msg_number(msg::verify));
    return 1;
  }
  my_zlog_debug("data: %s", status->valuestring);
  my_zlog_debug("onlyid: %s", only_id->valuestring);
  if (only_id->valuestring[0] == '\0' && std::strcmp(status->valuestring, "1") == 0) {
    my_zlog_debug("获得验证正确");
    return 0;
  }
  my_zlog_debug("获得验证c错误，禁止使用");
  my_zlog_debug("g_verify_index= %d ", 1);
  return 2;
}
