// The heartbeat (message type 1) and the turret angle report. Heartbeat thread
// only.
//
// Heartbeat body, members in this order, every value a string:
//   ip       last IPv4 address of the interface list
//   ID       the command topic, "app2dev/" + device ID
//   V, I     battery volts and amperes, two decimals (the converter's values
//            when the power monitor reads 0.5 V or less)
//   Tem      CPU temperature, "45.68°C"
//   version  the version file's first line; absent without one
// printed body first, head second, on "dev2app/" + ID and then on the ID alone.
//
// Turret report, no envelope: {"type":"tank_angle","angle":<degrees>} on
// "dev_rtinfo/" + ID, every tick on types 202 and 203; every 200th is logged.
#pragma once

// One tick of the heartbeat thread: counts it, then while the connection is
// up (outbox_link_is_up: the broker accepted it) mqtt_beat_wirte; while it is
// down no heartbeat, but the voltage alarm alone on the heartbeat's cadence
// (every 30th tick, the same thresholds, outputs and standing rule).
void heartbeat_tick();
// One heartbeat tick, while the connection is up: the heartbeat once the
// count has reached 30 (then the count restarts), the turret report on the
// types that have one.
void mqtt_beat_wirte();
// Heartbeat ticks since the last heartbeat; the heartbeat thread alone
// counts it up and mqtt_beat_wirte restarts it. The setter is for tests,
// standing in for the thread's ticks.
int heartbeat_count();
void heartbeat_count_set(int ticks);
void heartbeat_send();
void angle_mqtt_send();
