// The settings fetched once from the settings server at start-up (the
// services layer fills them; control reads them). The record holds its
// defaults until then; written only by the initial thread before the service
// threads start, read-only afterwards, so it needs no lock.
#pragma once

#include <string>

extern bool g_enable_buzzer_value;   // false; may the low-voltage buzzer sound
extern double g_warn_voltage_value;  // 10.7 V, warning threshold
extern double g_err_voltage_value;   // 9.7 V, battery-change threshold
extern double g_shot_speed_value;    // 0.5, fraction 0..1 (duty = value x 100 %)
extern int g_errCodeValue;           // 0; the server's last "errCode"
// The server's "force_version", as given (empty when it named none): the
// version this vehicle should run. Acted on only with fleet updates
// configured (services/fleet_update).
extern std::string g_force_version_value;
// The answer's "allow_downgrade" (true lets force_version name an older
// version), and whether the answer came over HTTPS with the server
// verified: an update is taken from no other.
extern bool g_allow_downgrade_value;
extern bool g_settings_verified_https;
