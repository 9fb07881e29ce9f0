#include "identity/device_identity.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "common/delay.h"
#include "control/device_init.h"
#include "control/model_record.h"
#include "identity/device_fileopen.h"
#include "modules/logger/mylog.h"

namespace {

// Who the vehicle is on the broker: decided once on the initial thread.
struct device_identity {
  bool model_unrecognised = false;
  // Sized for a 14-character ID.
  char app2dev_topic[23];
  char dev2app_topic[23];
  char pure_topic[15];
  char ser2dev_topic[23];
};
device_identity s_identity;

// Every model's record is in the catalogue under its code and its number
// (control/model_record.h). Beside them, numbers that are taken without a
// model: an ID with such a code is not recognised, as an unknown one.
struct reserved_row {
  const char* model_code;
  int catalogue_number;
};
constexpr reserved_row c_reserved[] = {
    {"0201", 5},
};

constexpr char c_fallback_id[] = "00000000000000";

}  // namespace

hash_table_t* createHashTable(int bucket_count) {
  if (bucket_count <= 0) return nullptr;  // the hash divides by it
  auto* table = new (std::nothrow) hash_table_t{nullptr, bucket_count};
  if (table == nullptr) return nullptr;
  // The trailing () sets every bucket to null, which insert, find and freeHashTable take as the
  // end of a chain.
  table->buckets = new (std::nothrow) hash_entry_t*[bucket_count]();
  if (table->buckets == nullptr) {
    delete table;
    return nullptr;
  }
  return table;
}

void freeHashTable(hash_table_t* table) {
  if (table == nullptr) return;
  for (int i = 0; i < table->bucket_count; ++i) {
    for (hash_entry_t* e = table->buckets[i]; e != nullptr;) {
      hash_entry_t* next = e->next;
      delete e;
      e = next;
    }
  }
  delete[] table->buckets;
  delete table;
}

unsigned int hash(const char* key, int bucket_count) {
  uint32_t h = 0;
  // Unsigned bytes keep characters from 0x80 up positive, and h wraps at 32 bits. "0101" gives
  // 1624625, so bucket 5 of 10.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(key); *p != 0; ++p) h = h * 32u + *p;
  return h % static_cast<uint32_t>(bucket_count);
}

void insert(hash_table_t* table, const char* key, int value) {
  unsigned int b = hash(key, table->bucket_count);
  auto* e = new (std::nothrow) hash_entry_t{key, value, table->buckets[b]};
  // The new entry heads its chain, so a repeated key hides the older one. If the allocation fails
  // the key is left out and find returns -1 for it.
  if (e != nullptr) table->buckets[b] = e;
}

int find(hash_table_t* table, const char* key) {
  for (hash_entry_t* e = table->buckets[hash(key, table->bucket_count)]; e != nullptr; e = e->next) {
    if (std::strcmp(e->key, key) == 0) return e->value;
  }
  return -1;
}

void hash_insert_init(hash_table_t* table) {
  for (const model_record* model : model_records()) insert(table, model->face->code, model->catalogue_number);
  for (const reserved_row& row : c_reserved) insert(table, row.model_code, row.catalogue_number);
}

int device_judg(int catalogue_number, const char* model_code) {
  for (const model_record* model : model_records()) {
    if (model->catalogue_number != catalogue_number) continue;
    s_identity.model_unrecognised = false;
    device_init(model->face->device_type);
    my_zlog_info(model->catalogue_text, model_code);
    return 0;
  }
  my_zlog_error("没有找到设备号,尝试启用备用mqtt,topic进行改名");
  s_identity.model_unrecognised = true;
  return 0;
}

int device_mqtt_topic_init() {
  // Before the ID read nothing names the board: it comes up unrecognised.
  static char s_no_id[] = "";
  char* id = device_id_function() != nullptr ? device_id_function() : s_no_id;
  // Cut in place, for every later reader.
  const size_t len = device_id_length(id);
  id[len] = '\0';
  // An ID that does not fit the topic buffers is refused rather than cut: it
  // would name another device; so is one with a control character, which no
  // peer would ever address. The board comes up as an unrecognised model,
  // reachable on the fallback topics, so it can be given a proper ID.
  const int control_at = device_id_control_at(id, len);
  const bool id_too_long = len > c_device_id_max;
  char model_code[5] = {0};
  if (len >= 6) std::memcpy(model_code, id + 2, 4);

  my_zlog_info("开始初始化了");
  int number = -1;
  if (control_at >= 0) {
    my_zlog_error("device ID refused: character %d is the control character 0x%02x; coming up as an unrecognised model",
                  control_at + 1, static_cast<unsigned char>(id[control_at]));
  } else if (id_too_long) {
    my_zlog_error("设备id过长(%zu个字符，最多%d个)，按未识别型号处理", len, c_device_id_max);
  } else if (hash_table_t* table = createHashTable(10)) {
    hash_insert_init(table);
    if (len >= 6) number = find(table, model_code);
    freeHashTable(table);
  }
  device_judg(number, model_code);
  my_zlog_info("判断成功了");

  delay_s(10);

  device_topics_set(s_identity.model_unrecognised ? c_fallback_id : id);
  const device_identity& d = s_identity;
  my_zlog_info("1:%s,2:%s,3:%s,4:%s", d.app2dev_topic, d.dev2app_topic, d.pure_topic, d.ser2dev_topic);
  return 0;
}

bool device_model_unrecognised() { return s_identity.model_unrecognised; }

void device_topics_set(const char* base) {
  device_identity& d = s_identity;
  std::snprintf(d.app2dev_topic, sizeof d.app2dev_topic, "app2dev/%s", base);
  std::snprintf(d.dev2app_topic, sizeof d.dev2app_topic, "dev2app/%s", base);
  std::snprintf(d.pure_topic, sizeof d.pure_topic, "%s", base);
  std::snprintf(d.ser2dev_topic, sizeof d.ser2dev_topic, "ser2dev/%s", base);
}

size_t device_id_length(const char* id) {
  size_t len = std::strlen(id);
  while (len > 0 && (id[len - 1] == '\n' || id[len - 1] == '\r')) --len;
  return len;
}

int device_id_control_at(const char* id, size_t len) {
  for (size_t i = 0; i < len; ++i) {
    const auto c = static_cast<unsigned char>(id[i]);
    if (c < 0x20 || c == 0x7f) return static_cast<int>(i);
  }
  return -1;
}

int device_type_of_id(const char* id) {
  const size_t len = device_id_length(id);
  if (len > c_device_id_max || len < 6 || device_id_control_at(id, len) >= 0) return 0;
  for (const model_record* model : model_records()) {
    if (std::strncmp(model->face->code, id + 2, 4) == 0) return model->face->device_type;
  }
  return 0;
}

const char* mqtt_topic_app2dev_number() { return s_identity.app2dev_topic; }
const char* mqtt_topic_dev2app_number() { return s_identity.dev2app_topic; }
const char* mqtt_topic_ser2dev_number() { return s_identity.ser2dev_topic; }
const char* mqtt_topic_pure_number() { return s_identity.pure_topic; }
