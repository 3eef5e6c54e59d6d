// Domain to ASCII (UTS #46 ToASCII with CheckHyphens, UseSTD3ASCIIRules and VerifyDnsLength
// off, CheckBidi and CheckJoiners on, nontransitional). Mapping, normalization and the
// per-label validity checks come from libidn2; the parts where its IDNA2008 rules are stricter
// than UTS #46 (hyphen placement, DNS lengths) are handled here label by label.

#include <idn2.h>

#include <cstdint>
#include <vector>

#include "pane/core/url.hpp"
#include "pane/core/url_detail.hpp"

namespace pane {

using namespace url_detail;

namespace {

// ---- Punycode (RFC 3492) --------------------------------------------------------------------

constexpr char32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700;
constexpr char32_t kInitialBias = 72, kInitialN = 128;

char32_t adapt(char32_t delta, char32_t num_points, bool first_time) {
  delta = first_time ? delta / kDamp : delta / 2;
  delta += delta / num_points;
  char32_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (((kBase - kTMin + 1) * delta) / (delta + kSkew));
}

int decode_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0' + 26;
  if (c >= 'a' && c <= 'z') return c - 'a';
  if (c >= 'A' && c <= 'Z') return c - 'A';
  return -1;
}

char encode_digit(char32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

std::optional<std::u32string> punycode_decode(std::string_view input) {
  std::u32string output;
  const std::size_t delimiter = input.rfind('-');
  std::size_t start = 0;
  if (delimiter != std::string_view::npos) {
    for (std::size_t i = 0; i < delimiter; ++i) {
      if (static_cast<unsigned char>(input[i]) >= 0x80) return std::nullopt;
      output += static_cast<char32_t>(input[i]);
    }
    start = delimiter + 1;
  }
  std::uint64_t n = kInitialN, i = 0, bias = kInitialBias;
  for (std::size_t in = start; in < input.size();) {
    const std::uint64_t old_i = i;
    std::uint64_t w = 1;
    for (std::uint64_t k = kBase;; k += kBase) {
      if (in >= input.size()) return std::nullopt;
      const int digit = decode_digit(input[in++]);
      if (digit < 0) return std::nullopt;
      i += digit * w;
      if (i > 0x10FFFF * 64ULL) return std::nullopt;
      const std::uint64_t t = k <= bias ? kTMin : (k >= bias + kTMax ? kTMax : k - bias);
      if (static_cast<std::uint64_t>(digit) < t) break;
      w *= kBase - t;
      if (w > 0x10FFFF * 64ULL) return std::nullopt;
    }
    const std::uint64_t count = output.size() + 1;
    bias = adapt(static_cast<char32_t>(i - old_i), static_cast<char32_t>(count), old_i == 0);
    n += i / count;
    i %= count;
    if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return std::nullopt;
    output.insert(output.begin() + static_cast<std::ptrdiff_t>(i), static_cast<char32_t>(n));
    ++i;
  }
  return output;
}

std::string punycode_encode(std::u32string_view input) {
  std::string output;
  for (char32_t c : input) {
    if (c < 0x80) output += static_cast<char>(c);
  }
  const std::size_t basic = output.size();
  std::size_t handled = basic;
  if (basic > 0) output += '-';
  char32_t n = kInitialN, delta = 0, bias = kInitialBias;
  while (handled < input.size()) {
    char32_t m = 0x10FFFF + 1;
    for (char32_t c : input) {
      if (c >= n && c < m) m = c;
    }
    delta += (m - n) * static_cast<char32_t>(handled + 1);
    n = m;
    for (char32_t c : input) {
      if (c < n) ++delta;
      if (c == n) {
        char32_t q = delta;
        for (char32_t k = kBase;; k += kBase) {
          const char32_t t = k <= bias ? kTMin : (k >= bias + kTMax ? kTMax : k - bias);
          if (q < t) break;
          output += encode_digit(t + (q - t) % (kBase - t));
          q = (q - t) / (kBase - t);
        }
        output += encode_digit(q);
        bias = adapt(delta, static_cast<char32_t>(handled + 1), handled == basic);
        delta = 0;
        ++handled;
      }
    }
    ++delta;
    ++n;
  }
  return output;
}

// ---- Labels ---------------------------------------------------------------------------------

bool is_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

std::string ascii_lowercase(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

bool starts_with_ace_prefix(std::string_view label) {
  return label.size() >= 4 && ascii_lowercase(label.substr(0, 4)) == "xn--";
}

struct Idn2Result {
  int rc;
  std::string output;
};

Idn2Result idn2_lookup(const std::string& input, int flags) {
  char* out = nullptr;
  const int rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(input.c_str()),
                                reinterpret_cast<std::uint8_t**>(&out), flags);
  Idn2Result result{rc, {}};
  if (out) {
    if (rc == IDN2_OK) result.output = out;
    idn2_free(out);
  }
  return result;
}

// The four code points whose handling differs between transitional and nontransitional
// processing: U+00DF, U+03C2, U+200C and U+200D.
bool has_deviation_character(std::string_view s) {
  return s.find("\xC3\x9F") != std::string_view::npos || s.find("\xCF\x82") != std::string_view::npos ||
         s.find("\xE2\x80\x8C") != std::string_view::npos ||
         s.find("\xE2\x80\x8D") != std::string_view::npos;
}

// libidn2's nontransitional mode also applies IDNA2008's ban on symbols (U+2603 and the like),
// which UTS #46 allows; its transitional mode does not. Without deviation characters the two
// modes agree, so the transitional result is the nontransitional one.
Idn2Result idn2_lookup(const std::string& input) {
  Idn2Result r = idn2_lookup(input, IDN2_NONTRANSITIONAL);
  if (r.rc == IDN2_DISALLOWED && !has_deviation_character(input)) {
    r = idn2_lookup(input, IDN2_TRANSITIONAL);
  }
  return r;
}

// A label libidn2 rejects only for IDNA2008 rules UTS #46 (with CheckHyphens and VerifyDnsLength
// off) does not have.
bool is_uts46_only_rejection(int rc) {
  return rc == IDN2_2HYPHEN || rc == IDN2_HYPHEN_STARTEND || rc == IDN2_TOO_BIG_LABEL ||
         rc == IDN2_TOO_BIG_DOMAIN || rc == IDN2_PUNYCODE_BIG_OUTPUT;
}

// Runs libidn2 on one Unicode label; returns its A-label (or the lowercased ASCII label).
std::optional<std::string> label_to_ascii(const std::string& label) {
  if (label.empty()) return std::string();
  Idn2Result r = idn2_lookup(label);
  if (r.rc == IDN2_OK) return r.output;
  if (!is_uts46_only_rejection(r.rc)) return std::nullopt;
  // Hide the hyphens and length from libidn2: check a stand-in label made of the non-ASCII
  // code points alone, then encode the real label ourselves.
  std::u32string cps = utf8_to_utf32(label);
  std::u32string probe;
  for (char32_t cp : cps) {
    if (cp >= 0x80) probe += cp;
  }
  if (probe.empty()) return ascii_lowercase(label);
  Idn2Result check = idn2_lookup(utf32_to_utf8(probe));
  if (check.rc != IDN2_OK || !starts_with_ace_prefix(check.output)) return std::nullopt;
  // Each code point is valid and maps to itself only if the stand-in's A-label decodes back to
  // the very same code points. (Labels that need mapping are not handled here.)
  auto decoded = punycode_decode(check.output.substr(4));
  if (!decoded || *decoded != probe) return std::nullopt;
  for (char32_t& cp : cps) {
    if (cp >= 'A' && cp <= 'Z') cp += 32;
  }
  return "xn--" + punycode_encode(cps);
}

// Validates an "xn--" label: it must decode, and be a valid, unmapped U-label.
bool is_valid_ace_label(std::string_view label) {
  if (!is_ascii(label)) return false;
  auto decoded = punycode_decode(label.substr(4));
  if (!decoded || decoded->empty()) return false;
  bool all_ascii = true;
  for (char32_t cp : *decoded) {
    if (cp >= 0x80) all_ascii = false;
  }
  if (all_ascii) return false;
  auto reencoded = label_to_ascii(utf32_to_utf8(*decoded));
  return reencoded && *reencoded == ascii_lowercase(label);
}

std::vector<std::string> split_labels(std::string_view s) {
  std::vector<std::string> labels;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    labels.emplace_back(s.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return labels;
    start = dot + 1;
  }
}

}  // namespace

std::optional<std::string> domain_to_ascii(std::string_view domain) {
  std::string mapped;
  if (is_ascii(domain)) {
    mapped = ascii_lowercase(domain);
  } else {
    // Map and normalize the whole domain first: mapping can introduce label separators.
    Idn2Result r = idn2_lookup(std::string(domain));
    if (r.rc == IDN2_OK) {
      mapped = std::move(r.output);
    } else if (is_uts46_only_rejection(r.rc)) {
      // Retry label by label, splitting on the separators UTS #46 maps to ".".
      std::u32string cps = utf8_to_utf32(domain);
      for (char32_t& cp : cps) {
        if (cp == U'\u3002' || cp == U'\uFF0E' || cp == U'\uFF61') cp = U'.';
      }
      const auto labels = split_labels(utf32_to_utf8(cps));
      for (std::size_t i = 0; i < labels.size(); ++i) {
        auto ascii = label_to_ascii(labels[i]);
        if (!ascii) return std::nullopt;
        if (i > 0) mapped += '.';
        mapped += *ascii;
      }
    } else {
      return std::nullopt;
    }
  }
  for (const auto& label : split_labels(mapped)) {
    if (starts_with_ace_prefix(label) && !is_valid_ace_label(label)) return std::nullopt;
  }
  return mapped;
}

}  // namespace pane
