// The settings fetched once from the settings server at start-up (the
// services layer fills them; control reads them). The record holds its
// defaults until then; filled only by the initial thread before the service
// threads start, read-only afterwards, so it needs no lock.
#pragma once

#include <string>

struct server_settings_record {
  bool enable_buzzer = false;  // may the low-voltage buzzer sound
  double warn_voltage = 10.7;  // V, warning threshold
  double err_voltage = 9.7;    // V, battery-change threshold
  double shot_speed = 0.5;     // fraction 0..1 (duty = value x 100 %)
  int err_code = 0;            // the server's last "errCode"
  // The server's "force_version", as given (empty when it named none): the
  // version this vehicle should run. Acted on only with fleet updates
  // configured (services/fleet_update).
  std::string force_version;
  // The answer's "allow_downgrade" (true lets force_version name an older
  // version), and whether the answer came over HTTPS with the server
  // verified: an update is taken from no other.
  bool allow_downgrade = false;
  bool verified_https = false;
};

const server_settings_record& server_settings();
// The one writer: the settings fetch (services/http_request), before the
// service threads start. A test sets its case through it as well.
server_settings_record& server_settings_to_fill();
