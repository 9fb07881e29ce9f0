// Sizes as the settings write them: a count of bytes, or one with K, M or G
// after it (KiB, MiB, GiB; either case), nothing else: no sign, no fraction,
// no space, no other unit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The bytes the text names, or nothing when it names none or more than
// 2^64 - 1 (never a value wrapped round).
std::optional<uint64_t> size_parse(std::string_view text);

// A size as the settings would write it: the largest unit it is a whole
// number of ("8M", "64K", "1G", "1000").
std::string size_text(uint64_t bytes);

// A size setting within [min, max], or 0 when `zero_allowed` (it turns the
// feature off). Unset or empty: the fallback, silently. Anything else (not
// a size, out of range): the fallback, and `*warning` names the variable,
// its value, the range and the fallback taken.
uint64_t size_setting(const char* name, std::string_view text, uint64_t min, uint64_t max, bool zero_allowed,
                      uint64_t fallback, std::string* warning);
