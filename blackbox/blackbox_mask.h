// What of an inbound payload goes into the black box: the payload itself,
// unless it may carry a secret (a 2004's Wi-Fi password, any member whose
// name says it is one, or a link's query or login, as a 2001's audio link
// may carry a token), which is then masked before it is recorded. The link
// masking is the log's too: every line that shows a link shows it masked.
#pragma once

#include <cjson/cJSON.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace blackbox {

// Parts of member names that mark a secret, matched without regard to
// letter case, as the dispatcher matches member names.
inline constexpr const char* c_secret_words[] = {"password", "passwd", "secret", "token", "psk", "private_key"};

// The payload as recorded. Bytes holding neither a secret word, nor a link
// ("://") followed by one of "?@#", nor a backslash (through which a member
// name could spell one in escapes) are kept as they are: every command but a
// Wi-Fi change and an audio link with a query. Otherwise the parsed message
// (root, or nullptr when it did not parse) is printed again with the value
// of every secret member, at any depth, replaced by "***", every string
// value that holds a link masked as masked_link does, and flag_masked is set
// in *flags; one with nothing to replace after all is kept as it is, without
// the flag; a payload that did not parse is not kept at all (only its size,
// flag_masked set), as no member of it can be told apart.
// The result points into payload or into *storage.
std::string_view payload_for_record(std::string_view payload, const cJSON* root, uint8_t* flags,
                                    std::string* storage);

// Whether a member name marks a secret.
bool secret_member(const char* name);

// A text with the secrets of the link in it masked: the login before "@" in
// its host part ("https://***@host/"), and its query with any fragment after
// it ("?***"), or a fragment alone ("#***"): tokens travel there. Scheme,
// host and path stay, so a line still tells which file was asked for. A text
// with no "://" comes back unchanged.
std::string masked_link(std::string_view text);

}  // namespace blackbox
