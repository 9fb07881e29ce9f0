// The heartbeat (message type 1) and the turret angle report. Heartbeat thread only.
#pragma once

void mqtt_beat_wirte();  // one heartbeat tick, while the connection is up
void heartbeat_send();
void angle_mqtt_send();
