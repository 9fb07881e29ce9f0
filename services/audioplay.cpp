// Placeholder until audio playback lands.
#include "services/audioplay.h"

#include "modules/logger/mylog.h"

int audio_init() {
  my_zlog_debug("audio is not built into this version");
  return 0;
}
int audio_wheat_init() { return 0; }
void audioplay_mqtt_receive(cJSON*) { my_zlog_debug("audio is not built into this version"); }
void audioplay_cycle() {}
void audioplay_send_mqtt() {}
