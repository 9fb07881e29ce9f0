// Wi-Fi: the scan (message 2003, reply 3003), the change request (message
// 2004, reply 3004) and its start-up check, on top of nmcli.
//
// Every operation blocks its thread while its program runs. Network names
// reach nmcli only as argv entries of their own, never through a shell;
// passwords only on its standard input.
#pragma once

#include <cjson/cJSON.h>

#include <cstddef>
#include <string>
#include <vector>

// ---- Texts shared by the request worker (scan, change request) and
// the heartbeat thread (start-up check). Each is at most 127 characters. They
// are guarded by one mutex inside this unit; read them through these copies.
std::string wifi_current_ssid();       // current_ssid: active network last seen
std::string wifi_last_ssid();          // wifi_Last_ssid: read back from the state file
std::string wifi_last_password();      // wifi_Last_password

// ---- Connection result codes of connect_wifi and its callers.
inline constexpr int c_wifi_connected = 0;
inline constexpr int c_wifi_no_start = -1;       // nmcli could not be started
inline constexpr int c_wifi_no_network = -2;     // no network of that name in reach
inline constexpr int c_wifi_bad_password = -3;   // password wrong or missing
inline constexpr int c_wifi_other_failure = -4;
inline constexpr int c_wifi_fallback_failed = -5;  // and the return to the fallback failed too

// One entry of a scan: a network name and nmcli's signal percentage.
struct wifi_entry {
  char ssid[128];
  int signal;
};
inline constexpr int c_wifi_scan_max = 100;  // entries of one scan; later names are dropped

void get_current_wifi();  // refreshes current_ssid; keeps it when no network is active
int find_ssid(const wifi_entry* table, int count, const char* ssid);  // index, or -1
bool cmp_signal_desc(const wifi_entry& a, const wifi_entry& b);     // stronger first

// Runs the scan and returns the printed scan reply, or "" when nmcli could not
// be started or the reply could not be printed (nothing is sent then). *ok,
// when given, says whether nmcli ran and exited with status 0 (a failed scan
// still sends the reply it makes of nmcli's output, as ever).
std::string scan_wifi_reply(bool* ok = nullptr);
// scan_wifi_reply, logged and published on the pure topic; false when nmcli
// failed.
bool scan_wifi_json();

int connect_wifi(const char* ssid, const char* password);
int connect_wifi_with_fallback(const char* ssid, const char* password, const char* fallback_ssid);
int change_wifi_connect(const char* ssid, const char* password);  // fallback: the network active before
int can_access_internet();                // 0 reachable, 1 not (four pings of one second)
int delete_wifi_by_ssid(const char* ssid);  // 0, -1 for an empty name, else nmcli's exit status

// The state file "device_wifi.conf" in the home: its presence means a change
// is pending. It holds a password, so it is only ever created with mode 0600.
int check_or_create_wifi_conf();  // 0, or -1 when it cannot be created
// The first output line of argv (line feed cut, at most size - 1 characters)
// in buffer; nullptr only when the program cannot be started.
char* get_command_output(const std::vector<std::string>& argv, char* buffer, size_t size);
int write_wifi_conf();  // records the active network and its saved password; 0 or -1
void delete_wifi_conf();
int extract_wifi_file();       // fills wifi_Last_ssid/password; 0, or -1 without a state file
int compare_ssid_with_file();  // 1 differs, 0 equal, -1 no readable state file

// ---- The change protocol.
// The change request; blocks 15 s and more. false, doing nothing, for a body
// without strings wifi_ssid and wifi_password.
bool wifi_change_recmqtt(cJSON* body);
int wifi_change_sendmqtt_init();        // the start-up check; always 0
// The start-up check runs before any change request of the process: a
// request carried out first would write the state file the check reads, and
// the check would report the request's own change as one that did not take
// effect. Start-up calls this before the threads start; from then on a
// change request waits until the check has returned. In a process that runs
// no check (tests) nothing is armed and requests go ahead at once.
void wifi_startup_check_expect();
void connect_wifi_tolvo();              // to the default network; reboots when it has internet
// The single-line 3004 reply for a status; refreshes current_ssid first.
std::string wifichange_reply_text(int wifi_status);
void wifichange_sendmqtt(int wifi_status);
