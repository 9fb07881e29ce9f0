// Outside text echoed back in a reply (an audio link or key, a network name)
// must be text: cJSON prints the bytes of a string as they are, so a byte
// sequence that is not UTF-8 would go out raw and make the whole reply
// invalid JSON for the app. A cut at a fixed length can split a character,
// too.
#pragma once

#include <string>
#include <string_view>

// The text with every ill-formed UTF-8 sequence replaced by U+FFFD, one per
// maximal ill-formed part (as Unicode recommends); well-formed text comes back
// unchanged. Overlong forms, surrogates and code points past U+10FFFF are
// ill-formed.
std::string utf8_valid(std::string_view text);
