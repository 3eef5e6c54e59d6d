#pragma once
// Byte-level helpers shared by the URL parser, IDNA and URL patterns.

#include <string>
#include <string_view>

#include "pane/text.hpp"

namespace pane::url_detail {

// The URL Standard's percent-encode sets.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo, Component };

bool in_encode_set(unsigned char c, EncodeSet set);
// UTF-8 percent-encodes `input` (bytes >= 0x80 are always encoded) and appends it to `out`.
void percent_encode(std::string& out, std::string_view input, EncodeSet set);
std::string percent_decode(std::string_view input);

// Length of the well-formed UTF-8 sequence at `i`, or 0 if there is none.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i);
using ::pane::is_valid_utf8;
std::u32string utf8_to_utf32(std::string_view s);  // input must be valid UTF-8
std::string utf32_to_utf8(std::u32string_view s);

}  // namespace pane::url_detail
