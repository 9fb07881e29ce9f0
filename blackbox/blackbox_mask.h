// What of an inbound payload goes into the black box: the payload itself,
// unless it may carry a secret (a 2004's Wi-Fi password, or any member whose
// name says it is one), which is then masked before it is recorded.
#pragma once

#include <cjson/cJSON.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace blackbox {

// Parts of member names that mark a secret, matched without regard to
// letter case, as the dispatcher matches member names.
inline constexpr const char* c_secret_words[] = {"password", "passwd", "secret", "token", "psk", "private_key"};

// The payload as recorded. Bytes holding neither a secret word nor a
// backslash (through which a member name could spell one in escapes) are
// kept as they are: every command but a Wi-Fi change. Otherwise the parsed
// message (root, or nullptr when it did not parse) is printed again with the
// value of every secret member, at any depth, replaced by "***", and
// flag_masked is set in *flags; one with no secret member after all is kept
// as it is, without the flag; a payload that did not parse is not kept at
// all (only its size, flag_masked set), as no member of it can be told
// apart.
// The result points into payload or into *storage.
std::string_view payload_for_record(std::string_view payload, const cJSON* root, uint8_t* flags,
                                    std::string* storage);

// Whether a member name marks a secret.
bool secret_member(const char* name);

}  // namespace blackbox
