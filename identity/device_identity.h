// The model catalogue and the topic names. The third to sixth characters of
// the device ID name the model: the catalogue is every model record's code
// and number (control/model_record.h); an unrecognised model brings up no hardware and
// takes topic names built from the all-zero ID so it can still be reached and
// renamed.
#pragma once

#include <cstddef>

inline constexpr int c_device_id_max = 14;  // characters, after the line-end cut

// The ID's length without its line end: every CR and LF at the end of the
// text (`echo ID > file` leaves a LF, a Windows editor CR LF). They are never
// part of the ID.
size_t device_id_length(const char* id);
// The index of the first control character (below 0x20, or 0x7f) among the
// first len characters, or -1. Such an ID would go into every topic and the
// settings request and reach nobody; it is refused.
int device_id_control_at(const char* id, size_t len);


struct hash_entry_t {
  const char* key;  // not copied
  int value;
  hash_entry_t* next;
};

struct hash_table_t {
  hash_entry_t** buckets;
  int bucket_count;
};

hash_table_t* createHashTable(int bucket_count);
void freeHashTable(hash_table_t* table);
unsigned int hash(const char* key, int bucket_count);
void insert(hash_table_t* table, const char* key, int value);
int find(hash_table_t* table, const char* key);  // value, or -1
void hash_insert_init(hash_table_t* table);

int device_judg(int catalogue_number, const char* model_code);  // always 0
int device_mqtt_topic_init();                                   // always 0
// Whether the model code was not recognised, so the topics are the fallback
// ID's. Decided by device_judg, on the initial thread before the service
// threads start.
bool device_model_unrecognised();
// The device type code an ID names, by the same rules as start-up but with
// nothing brought up and no pause: 0 for an unrecognised model or an ID that
// is too long or holds a control character. For the rest mode, which only needs the model.
int device_type_of_id(const char* id);

// The topic names: "app2dev/<ID>", "dev2app/<ID>", "ser2dev/<ID>" and the ID
// alone, of a base of at most 14 characters. Formatted from the base once at
// start-up (device_mqtt_topic_init) before the service threads start,
// read-only afterwards; a test that needs an ID names it here as well.
void device_topics_set(const char* base);
const char* mqtt_topic_app2dev_number();
const char* mqtt_topic_dev2app_number();
const char* mqtt_topic_ser2dev_number();
const char* mqtt_topic_pure_number();
