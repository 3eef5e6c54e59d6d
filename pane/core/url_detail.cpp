/*
 * Implements percent-encoding by the URL Standard's encode sets, lenient percent-decoding, and
 * checking and conversion of UTF-8 to and from UTF-32. utf8_sequence_length is the one test of
 * well-formedness: utf8_to_utf32 and is_valid_utf8 both step through their input by it, so they
 * agree on which bytes are valid.
 */
#include "pane/core/url_detail.hpp"

namespace pane::url_detail {

// Any byte below 0x20 or above 0x7E is in every set. The other sets nest: query within path, path
// within userinfo, userinfo within component, with the fragment set on its own. For example, '?'
// is encoded for Path and Userinfo but not for Query.
bool in_encode_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;  // the C0 control percent-encode set
  const bool query = c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
  const bool path = query || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
  const bool userinfo = path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
                        (c >= '[' && c <= '^') || c == '|';
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
      return query;
    case EncodeSet::SpecialQuery:
      return query || c == '\'';
    case EncodeSet::Path:
      return path;
    case EncodeSet::Userinfo:
      return userinfo;
    case EncodeSet::Component:
      return userinfo || (c >= '$' && c <= '&') || c == '+' || c == ',';
  }
  return false;
}

// Works byte by byte, so a multibyte character becomes one escape per byte: "é" (C3 A9) becomes
// "%C3%A9". Hex digits are upper-case.
void percent_encode(std::string& out, std::string_view input, EncodeSet set) {
  static const char* kHex = "0123456789ABCDEF";
  for (unsigned char c : input) {
    if (in_encode_set(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
}

namespace {
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// A '%' without two hex digits after it is copied as is, so "%4" and "%zz" stay unchanged while
// "%41" becomes "A". The decoded bytes are not checked as UTF-8.
std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '%' && i + 2 < input.size() && hex_digit(input[i + 1]) >= 0 &&
        hex_digit(input[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit(input[i + 1]) * 16 + hex_digit(input[i + 2]));
      i += 2;
    } else {
      out += input[i];
    }
  }
  return out;
}

// The caller must pass i < s.size(). Returns 0 for C0, C1 or F5 to FF lead bytes, for truncated
// sequences, for bad continuation bytes, for overlong forms (E0 80 80 decodes to 0, which is below
// 0x800), for surrogates and for values above 0x10FFFF.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return 1;
  std::size_t len;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  // The mask keeps the lead byte's payload bits: 0x7F >> 2 is 0x1F for a two-byte lead.
  char32_t cp = b0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

std::u32string utf8_to_utf32(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = utf8_sequence_length(s, i);
    // Each bad byte becomes one U+FFFD, and decoding resumes at the very next byte.
    if (len == 0) {
      out += U'\uFFFD';
      ++i;
      continue;
    }
    const unsigned char b0 = static_cast<unsigned char>(s[i]);
    char32_t cp = len == 1 ? b0 : (b0 & (0x7F >> len));
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out += cp;
    i += len;
  }
  return out;
}

// Picks the sequence length from the value's range and does no validation of its own.
std::string utf32_to_utf8(std::u32string_view s) {
  std::string out;
  for (char32_t cp : s) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

}  // namespace pane::url_detail

// Returns true for the empty string.
bool pane::is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = url_detail::utf8_sequence_length(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}
