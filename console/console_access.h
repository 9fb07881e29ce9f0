// Who may use the console, and what it may have a vehicle do.
//
// Any local program can reach 127.0.0.1, so the console asks every request
// for a key: a random secret made at start that only its starter sees (it is
// printed once, in the address the console gives, and is in no command line,
// environment or file). The page's address carries it once (?key=...); the
// answer keeps it in an HttpOnly, SameSite=Strict cookie, so the page's own
// requests carry it from then on and no other site's page can.
//
// The commands that change more than the vehicle's motion (play audio from a
// link, join another Wi-Fi network, change the device ID, reboot) are off
// unless the console was started with them allowed.
#pragma once

#include <string>
#include <string_view>

struct cJSON;

// The cookie that carries the key.
inline constexpr const char* c_console_key_cookie = "car_console_key";

// Makes a new key; false (with the reason) when the system gives no random
// bytes.
bool access_new_key(std::string* why);
const std::string& access_key();
// Whether a given text is the key; takes as long whatever it holds.
bool access_key_matches(std::string_view given);

// The key a request offers: the "key" member of its query, else the cookie of
// that name. Empty when it offers none.
std::string access_offered_key(const std::string& target, const std::string& cookies, bool* from_query);

// "audio", "wifi", "id", "reboot", comma-separated: the commands allowed on
// top of drive, pin, Wi-Fi scan and page reload. False (with the reason) for
// a name it does not know.
bool access_allow(const std::string& list, std::string* why);
// Back to drive, pin, Wi-Fi scan and page reload only (tests).
void access_reset();
bool access_type_allowed(int message_type);
// The message types a page may send now, for the page to offer only those.
cJSON* access_sendable_json();
