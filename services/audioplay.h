// Audio playback: a play request (message 2001) is stored here; the player
// thread (slot 5) plays it with ffplay and replies with message 3001.
//
// The request values (link, key, status, volume) are written by the request
// worker and read by the player thread, both under one mutex; the
// player sleeps on a condition variable until a request sets the status to 0.
//
// A link may carry a token (its query, a login): it reaches ffplay on its
// standard input, never in its arguments, and the log shows it masked; the
// 3001 reply, the operator's own, carries it as it was sent.
#pragma once

#include <cjson/cJSON.h>

#include <string>

// audio_status values.
inline constexpr int c_audio_play = 0;       // a request asked for playback
inline constexpr int c_audio_done = 1;       // the last playback ran to its end
inline constexpr int c_audio_failed = 2;     // the last playback failed or was interrupted
inline constexpr int c_audio_no_key = 5;     // the request lacked a string "key"
inline constexpr int c_audio_no_request = 7;  // process start

// The volume factor: 1.0 is the stream's own level, 0 silence, more
// amplifies. A request's finite volume of 0 or more is played as it is; a
// negative one plays at 0 and a non-finite one (JSON's 1e400) at the
// default, each with a warning. The reply shows what was played.
inline constexpr double c_audio_volume_default = 0.8;

int audio_init();          // audio_speaker_init(); start-up only warns on non-zero
int audio_speaker_init();  // registers the capture device hw:2,0; 0 or -1
int audio_wheat_init();    // registers the output device hw:2,0; 0 or -1
void audioplay_mqtt_receive(cJSON* body);
// The player loop. Returns only after audioplay_cycle_stop (for an orderly
// close); otherwise it runs for the life of the process.
void audioplay_cycle();
void audioplay_cycle_stop();
std::string audioplay_reply_text();  // the single-line 3001 reply of the current values
void audioplay_send_mqtt();
int audio_status_get();
