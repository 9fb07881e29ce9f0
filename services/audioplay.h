// Audio playback: a play request (message 2001) is stored here; the player
// thread (slot 5) plays it with ffplay and replies with message 3001.
#pragma once

#include <cjson/cJSON.h>

int audio_init();  // registers the capture device; 0, or non-zero (start-up only warns)
int audio_wheat_init();
void audioplay_mqtt_receive(cJSON* body);
void audioplay_cycle();  // the player loop
void audioplay_send_mqtt();
