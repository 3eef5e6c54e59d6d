/*
 * Parses URL text into Url objects with a character-by-character state machine, serializes them
 * back into href_, and implements setters that rerun the machine from a chosen state. Url::parse
 * preprocesses the input, runs UrlParser over a fresh Url with an optional base, and then builds
 * href_. Each setter calls parse_with_override, which starts UrlParser at the given state against
 * *this; with an override set, many states return early instead of continuing. UrlParser writes
 * the Url's private fields directly, and the helpers above it parse and serialize IPv4, IPv6,
 * opaque and domain hosts. Setters that change fields refresh href_ afterward, so it stays in step
 * with the fields.
 */
#include "pane/core/url.hpp"

#include <array>

#include "pane/core/url_detail.hpp"

namespace pane {

using namespace url_detail;

namespace {

// Character readers return this once the pointer is outside the input; bytes are read as unsigned
// char, so it can never equal a real byte.
constexpr int kEof = -1;

// is_special and origin also use this table; "file" is absent, so file URLs count as special
// through a separate check yet have no default port and an origin of "null".
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_ascii_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }
bool is_ascii_alphanumeric(int c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
// Only 'A'..'Z' change, so the bytes of multi-byte UTF-8 characters pass through untouched.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// A Windows drive letter: an ASCII alpha followed by ":" or "|" (normalized: only ":").
bool is_windows_drive_letter(std::string_view s, bool normalized = false) {
  return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || (!normalized && s[1] == '|'));
}

// "c:" alone or followed by '/', '\\', '?' or '#' qualifies: "c:/x" and "c|" do, "c:x" and "cd" do
// not.
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  if (s.size() == 2) return true;
  const char c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool is_single_dot_segment(std::string_view s) {
  return s == "." || s == "%2e" || s == "%2E";
}

// The three lengths cover "..", ".%2e", "%2e." and "%2e%2e"; lowercasing first lets ".%2E" and
// "%2E%2E" match as well.
bool is_double_dot_segment(std::string_view s) {
  if (s.size() != 2 && s.size() != 4 && s.size() != 6) return false;
  std::string lower;
  for (char c : s) lower += ascii_lower(c);
  return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// Replaces invalid UTF-8 sequences with U+FFFD, making the input a scalar value string.
std::string to_scalar_value_string(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    // A length of zero marks an invalid byte at i; that one byte is replaced and skipped, so the
    // scan resumes at the very next byte.
    const std::size_t len = utf8_sequence_length(in, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(in.substr(i, len));
      i += len;
    }
  }
  return out;
}

// ---- IPv4 -----------------------------------------------------------------------------------

// Returns the value (saturated above 2^32) and whether the part was not plain decimal.
std::optional<std::pair<std::uint64_t, bool>> parse_ipv4_number(std::string_view input) {
  // A "0x"/"0X" prefix selects hex and any other leading zero with more digits selects octal, both
  // flagged as not plain decimal. "0x7f" gives 127, "017" gives 15, "08" fails because 8 is not an
  // octal digit, and a bare "0x" gives (0, true).
  if (input.empty()) return std::nullopt;
  bool validation_error = false;
  int radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    validation_error = true;
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    validation_error = true;
    input.remove_prefix(1);
    radix = 8;
  }
  if (input.empty()) return std::make_pair(std::uint64_t{0}, true);
  std::uint64_t value = 0;
  for (char c : input) {
    int digit;
    if (is_ascii_digit(c)) {
      digit = c - '0';
    } else if (radix == 16 && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (radix == 16 && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    if (digit >= radix) return std::nullopt;
    value = value * radix + digit;
    // The cap keeps value * radix from overflowing 64 bits on long inputs while leaving it above
    // every limit parse_ipv4 accepts, so such parts are still rejected.
    if (value > (std::uint64_t{1} << 33)) value = std::uint64_t{1} << 33;  // saturate
  }
  return std::make_pair(value, validation_error);
}

// Every dot splits, empty pieces included: "a..b." gives "a", "", "b", "". The result always has
// at least one element, so callers may use back().
std::vector<std::string_view> split_on_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// Decides whether a domain must be read as IPv4: one trailing empty label is dropped, then the
// last label must be all digits or parse as a hex or octal number. "example.com" gives false,
// "1.2.3.4." and "foo.0x1" give true, and "" or "." give false.
bool ends_in_a_number(std::string_view input) {
  auto parts = split_on_dots(input);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
  auto parts = split_on_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto result = parse_ipv4_number(part);
    if (!result) return std::nullopt;
    numbers.push_back(result->first);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

// Writes the four bytes most significant first, each in decimal.
std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((address >> (8 * i)) & 0xFF);
    if (i != 0) out += '.';
  }
  return out;
}

// ---- IPv6 -----------------------------------------------------------------------------------

int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parses the text between brackets into eight 16-bit pieces. compress holds the piece index where
// "::" appeared, and the pieces written after it are moved to the end once the input is consumed.
// A leading ':' is accepted only as "::".
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  int piece_index = 0;
  int compress = -1;
  std::size_t pointer = 0;
  auto c = [&]() -> int {
    return pointer < input.size() ? static_cast<unsigned char>(input[pointer]) : kEof;
  };
  auto remaining_starts_with = [&](char ch) {
    return pointer + 1 < input.size() && input[pointer + 1] == ch;
  };

  if (c() == ':') {
    if (!remaining_starts_with(':')) return std::nullopt;
    pointer += 2;
    ++piece_index;
    compress = piece_index;
  }
  while (c() != kEof) {
    if (piece_index == 8) return std::nullopt;
    if (c() == ':') {
      // A second "::" is rejected, since the zero run it stands for would be ambiguous.
      if (compress != -1) return std::nullopt;
      ++pointer;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    int value = 0;
    int length = 0;
    // At most four hex digits are read per piece; a fifth leaves a hex digit under the pointer,
    // which the final else branch rejects.
    while (length < 4 && hex_value(c()) >= 0) {
      value = value * 0x10 + hex_value(c());
      ++pointer;
      ++length;
    }
    // A '.' after hex digits means they began a dotted IPv4 tail: the pointer rewinds to reread
    // them as decimal, and the tail needs two free pieces, so piece_index must be at most 6.
    if (c() == '.') {
      if (length == 0) return std::nullopt;
      pointer -= length;
      if (piece_index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (c() != kEof) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (c() == '.' && numbers_seen < 4) {
            ++pointer;
          } else {
            return std::nullopt;
          }
        }
        if (!is_ascii_digit(c())) return std::nullopt;
        while (is_ascii_digit(c())) {
          const int number = c() - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++pointer;
        }
        address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (c() == ':') {
      ++pointer;
      // A single ':' must be followed by more input, so a trailing ":" such as "1:2:" fails.
      if (c() == kEof) return std::nullopt;
    } else if (c() != kEof) {
      return std::nullopt;
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  // Moves the pieces after the "::" to the tail. For "1::2" the pieces are [1, 2, 0, ...] with
  // piece_index 2 and compress 1, so one swap of address[7] with address[1] gives [1, 0, 0, 0, 0,
  // 0, 0, 2]. Without "::", exactly eight pieces are required.
  if (compress != -1) {
    int swaps = piece_index - compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is compressed.
  int compress = -1;
  // Starting at 1 keeps a lone zero piece uncompressed, and the strict > keeps the first of two
  // equally long runs.
  int longest = 1;
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > longest) {
      longest = j - i;
      compress = i;
    }
    i = j;
  }
  std::string out;
  bool ignore0 = false;
  static const char* kHex = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      // For i > 0 the previous piece already appended ':', so one more makes "::"; at i == 0 both
      // colons are needed. [1, 0, 0, 0, 0, 0, 0, 0] becomes "1::", and [1, 0, 0, 0, 0, 0, 0, 2]
      // becomes "1::2".
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string piece;
    std::uint16_t v = address[i];
    do {
      // Lowercase hex without leading zeros; the do-while writes "0" for a zero piece that is not
      // compressed.
      piece.insert(piece.begin(), kHex[v & 0xF]);
      v >>= 4;
    } while (v != 0);
    out += piece;
    if (i != 7) out += ':';
  }
  return out;
}

// ---- Hosts ----------------------------------------------------------------------------------

bool is_forbidden_host_code_point(unsigned char c) {
  // Characters refused in any host; domains also refuse controls, '%' and DEL.
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_code_point(unsigned char c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// Used for hosts of non-special schemes: the text is kept as it is apart from percent-encoding
// with the C0 control set, with no domain or IP parsing.
std::optional<std::string> parse_opaque_host(std::string_view input) {
  for (unsigned char c : input) {
    if (is_forbidden_host_code_point(c)) return std::nullopt;
  }
  std::string out;
  percent_encode(out, input, EncodeSet::C0Control);
  return out;
}

// The host parser; returns the serialized host.
std::optional<std::string> parse_host(std::string_view input, bool is_opaque) {
  // Bracketed input is parsed as IPv6 whether or not the host is opaque; a lone "[" fails because
  // its last character is not ']'.
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return std::nullopt;
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return "[" + serialize_ipv6(*address) + "]";
  }
  if (is_opaque) return parse_opaque_host(input);
  const std::string domain = percent_decode(input);
  if (!is_valid_utf8(domain)) return std::nullopt;  // would decode to U+FFFD, which fails below
  auto ascii_domain = domain_to_ascii(domain);
  if (!ascii_domain || ascii_domain->empty()) return std::nullopt;
  for (unsigned char c : *ascii_domain) {
    if (is_forbidden_domain_code_point(c)) return std::nullopt;
  }
  if (ends_in_a_number(*ascii_domain)) {
    auto ipv4 = parse_ipv4(*ascii_domain);
    if (!ipv4) return std::nullopt;
    return serialize_ipv4(*ipv4);
  }
  return ascii_domain;
}

}  // namespace

// ---- The basic URL parser -------------------------------------------------------------------

class UrlParser {
 public:
  // The parser writes into url in place. A set state_override means setter mode: parsing starts at
  // that state, and several states return early instead of moving on.
  UrlParser(std::string input, const Url* base, Url& url, std::optional<Url::State> state_override)
      : input_(std::move(input)), base_(base), url_(url), state_override_(state_override) {}

  // Returns false on failure.
  bool run();

 private:
  using State = Url::State;

  // Also yields kEof for pointer_ == -1, the value the Scheme state uses to restart from the
  // beginning.
  int c() const {
    return pointer_ >= 0 && static_cast<std::size_t>(pointer_) < input_.size()
               ? static_cast<unsigned char>(input_[pointer_])
               : kEof;
  }
  std::string_view remaining() const {
    const std::size_t next = static_cast<std::size_t>(pointer_ + 1);
    return next < input_.size() ? std::string_view(input_).substr(next) : std::string_view();
  }
  bool remaining_starts_with(std::string_view prefix) const {
    return remaining().substr(0, prefix.size()) == prefix;
  }
  bool special() const { return url_.is_special(); }
  bool has_override() const { return state_override_.has_value(); }

  // Removes the last segment, except when a file URL's only segment is a normalized drive letter
  // such as "c:", so ".." cannot climb above the drive.
  void shorten_path() {
    auto& path = url_.path_;
    if (url_.scheme_ == "file" && path.size() == 1 && is_windows_drive_letter(path[0], true)) {
      return;
    }
    if (!path.empty()) path.pop_back();
  }

  // Gives url an empty query (fragment); the state that fills it.
  State start_query() {
    url_.query_ = std::string();
    return State::Query;
  }
  State start_fragment() {
    url_.fragment_ = std::string();
    return State::Fragment;
  }

  // Whether `ch` ends an authority, a host or a port.
  bool ends_authority(int ch) const {
    return ch == kEof || ch == '/' || ch == '?' || ch == '#' || (special() && ch == '\\');
  }

  // A relative reference inherits the whole authority of its base: userinfo, host and port.
  void copy_authority(const Url& from) {
    url_.username_ = from.username_;
    url_.password_ = from.password_;
    url_.host_ = from.host_;
    url_.port_ = from.port_;
  }

  // Host-parses the buffer into url's host and clears it; false when it is no host.
  bool take_host() {
    // Special schemes get domain or IP parsing, others an opaque host. On failure the buffer is
    // left as it is, but every caller then fails the run.
    auto host = parse_host(buffer_, !special());
    if (!host) return false;
    url_.host_ = std::move(*host);
    buffer_.clear();
    return true;
  }

  // Encodes one byte, so multi-byte UTF-8 characters arrive one byte per call and the encode set
  // decides byte by byte.
  static void encode_code_point(std::string& out, int ch, EncodeSet set) {
    const char byte = static_cast<char>(ch);
    percent_encode(out, std::string_view(&byte, 1), set);
  }

  std::string input_;
  const Url* base_;
  Url& url_;
  std::optional<State> state_override_;
  // Signed because states step back with --pointer_ before the loop's increment, and the Scheme
  // state resets it to -1 to restart at 0.
  std::ptrdiff_t pointer_ = 0;
  std::string buffer_;
  // A later '@' in the authority means the earlier one belonged to the userinfo.
  bool at_sign_seen_ = false;
  // While inside "[...]", a ':' is part of the IPv6 address and not a port separator.
  bool inside_brackets_ = false;
  // The first ':' of the userinfo splits username from password, and it carries across several '@'
  // chunks.
  bool password_token_seen_ = false;
};

bool UrlParser::run() {
  State state = state_override_.value_or(State::SchemeStart);
  Url& url = url_;
  const Url* base = base_;

  // Each pass reads one character, or kEof at the end; a state may step the pointer back so the
  // next state sees the same character. A state that steps back at kEof lets its successor see
  // kEof too.
  for (;; ++pointer_) {
    const int ch = c();
    switch (state) {
      case State::SchemeStart:
        if (is_ascii_alpha(ch)) {
          buffer_ += ascii_lower(static_cast<char>(ch));
          state = State::Scheme;
        } else if (!has_override()) {
          state = State::NoScheme;
          --pointer_;
        } else {
          return false;
        }
        break;

      case State::Scheme:
        if (is_ascii_alphanumeric(ch) || ch == '+' || ch == '-' || ch == '.') {
          buffer_ += ascii_lower(static_cast<char>(ch));
        } else if (ch == ':') {
          if (has_override()) {
            const bool buffer_special = default_port(buffer_).has_value() || buffer_ == "file";
            // A refused scheme change returns true with nothing changed: special to non-special or
            // the reverse, to "file" while credentials or a port exist, or away from a file URL
            // with an empty host.
            if (special() && !buffer_special) return true;
            if (!special() && buffer_special) return true;
            if ((url.includes_credentials() || url.port_) && buffer_ == "file") return true;
            if (url.scheme_ == "file" && url.host_ && url.host_->empty()) return true;
          }
          url.scheme_ = buffer_;
          if (has_override()) {
            if (url.port_ && url.port_ == default_port(url.scheme_)) url.port_.reset();
            return true;
          }
          buffer_.clear();
          if (url.scheme_ == "file") {
            state = State::File;
          } else if (special() && base && base->scheme_ == url.scheme_) {
            state = State::SpecialRelativeOrAuthority;
          } else if (special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (remaining_starts_with("/")) {
            state = State::PathOrAuthority;
            ++pointer_;
          } else {
            // Anything else, like "mailto:x", gets a single opaque path string.
            url.opaque_path_ = true;
            url.path_ = {std::string()};
            state = State::OpaquePath;
          }
        } else if (!has_override()) {
          buffer_.clear();
          state = State::NoScheme;
          // No ':' ended the letters, so they were not a scheme; -1 makes the loop's increment
          // restart at the first character.
          pointer_ = -1;
        } else {
          return false;
        }
        break;

      case State::NoScheme:
        // Relative input needs a base, and an opaque-path base accepts only a fragment, such as
        // "#x" against "mailto:a".
        if (!base || (base->opaque_path_ && ch != '#')) return false;
        if (base->opaque_path_ && ch == '#') {
          url.scheme_ = base->scheme_;
          url.path_ = base->path_;
          url.opaque_path_ = true;
          url.query_ = base->query_;
          state = start_fragment();
        } else if (base->scheme_ != "file") {
          state = State::Relative;
          --pointer_;
        } else {
          state = State::File;
          --pointer_;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        // "//" starts a new authority; anything else resolves against the same-scheme base.
        if (ch == '/' && remaining_starts_with("/")) {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++pointer_;
        } else {
          state = State::Relative;
          --pointer_;
        }
        break;

      case State::PathOrAuthority:
        if (ch == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --pointer_;
        }
        break;

      case State::Relative:
        url.scheme_ = base->scheme_;
        if (ch == '/') {
          state = State::RelativeSlash;
        } else if (special() && ch == '\\') {
          state = State::RelativeSlash;
        } else {
          copy_authority(*base);
          url.path_ = base->path_;
          url.query_ = base->query_;
          if (ch == '?') {
            state = start_query();
          } else if (ch == '#') {
            state = start_fragment();
          } else if (ch != kEof) {
            url.query_.reset();
            shorten_path();
            state = State::Path;
            --pointer_;
          }
        }
        break;

      case State::RelativeSlash:
        if (special() && (ch == '/' || ch == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (ch == '/') {
          state = State::Authority;
        } else {
          copy_authority(*base);
          state = State::Path;
          --pointer_;
        }
        break;

      // Zero or one slash is tolerated after a special scheme: "http:example.com" still reaches
      // Authority.
      case State::SpecialAuthoritySlashes:
        if (ch == '/' && remaining_starts_with("/")) {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++pointer_;
        } else {
          state = State::SpecialAuthorityIgnoreSlashes;
          --pointer_;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        // Any number of '/' and '\\' is skipped before the authority.
        if (ch != '/' && ch != '\\') {
          state = State::Authority;
          --pointer_;
        }
        break;

      case State::Authority:
        // Each '@' flushes the buffer into the userinfo; when an '@' was seen before, "%40" is
        // prepended because the earlier one was literal. "a:b@c@host" gives username "a", password
        // "b%40c" and host "host".
        if (ch == '@') {
          if (at_sign_seen_) buffer_.insert(0, "%40");
          at_sign_seen_ = true;
          for (char cp : buffer_) {
            if (cp == ':' && !password_token_seen_) {
              password_token_seen_ = true;
              continue;
            }
            percent_encode(password_token_seen_ ? url.password_ : url.username_,
                           std::string_view(&cp, 1), EncodeSet::Userinfo);
          }
          buffer_.clear();
        } else if (ends_authority(ch)) {
          if (at_sign_seen_ && buffer_.empty()) return false;
          // The pointer rewinds over the buffer plus one for the loop's increment, so Host
          // reparses the text after the last '@', or the whole authority when there was none.
          pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
          buffer_.clear();
          state = State::Host;
        } else {
          buffer_ += static_cast<char>(ch);
        }
        break;

      case State::Host:
      case State::Hostname:
        // File URLs in setter mode go to FileHost, where "localhost" and empty hosts are handled.
        if (has_override() && url.scheme_ == "file") {
          --pointer_;
          state = State::FileHost;
        } else if (ch == ':' && !inside_brackets_) {
          if (buffer_.empty()) return false;
          // The hostname setter refuses text that carries a port.
          if (state_override_ == State::Hostname) return false;
          if (!take_host()) return false;
          state = State::Port;
        } else if (ends_authority(ch)) {
          --pointer_;
          // Special schemes need a non-empty host, and a setter may not empty the host while
          // credentials or a port remain.
          if (special() && buffer_.empty()) return false;
          if (has_override() && buffer_.empty() && (url.includes_credentials() || url.port_)) {
            return false;
          }
          if (!take_host()) return false;
          state = State::PathStart;
          // The host setter stops here, leaving the path as it is.
          if (has_override()) return true;
        } else {
          if (ch == '[') inside_brackets_ = true;
          if (ch == ']') inside_brackets_ = false;
          buffer_ += static_cast<char>(ch);
        }
        break;

      case State::Port:
        if (is_ascii_digit(ch)) {
          buffer_ += static_cast<char>(ch);
        } else if (ends_authority(ch) || has_override()) {
          if (!buffer_.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer_) {
              port = port * 10 + (d - '0');
              if (port > 65535) return false;
            }
            if (default_port(url.scheme_) == port) {
              url.port_.reset();
            } else {
              url.port_ = static_cast<std::uint16_t>(port);
            }
            buffer_.clear();
            if (has_override()) return true;
          }
          // In setter mode the first non-digit ends the port: "8080abc" sets 8080, while "abc"
          // fails and leaves the port unchanged.
          if (has_override()) return false;
          state = State::PathStart;
          --pointer_;
        } else {
          return false;
        }
        break;

      case State::File:
        // The host starts empty; "file:x" without a file base falls through to a plain path.
        url.scheme_ = "file";
        url.host_ = std::string();
        if (ch == '/' || ch == '\\') {
          state = State::FileSlash;
        } else if (base && base->scheme_ == "file") {
          url.host_ = base->host_;
          url.path_ = base->path_;
          url.query_ = base->query_;
          if (ch == '?') {
            state = start_query();
          } else if (ch == '#') {
            state = start_fragment();
          } else if (ch != kEof) {
            url.query_.reset();
            // A relative file path drops the base's last segment, unless it begins with its own
            // drive letter, which replaces the whole base path.
            if (!starts_with_windows_drive_letter(std::string_view(input_).substr(pointer_))) {
              shorten_path();
            } else {
              url.path_.clear();
            }
            state = State::Path;
            --pointer_;
          }
        } else {
          state = State::Path;
          --pointer_;
        }
        break;

      case State::FileSlash:
        if (ch == '/' || ch == '\\') {
          state = State::FileHost;
        } else {
          // "/x" against a file base keeps the base's host and, when the input has no drive of its
          // own, the base's drive letter as the first segment.
          if (base && base->scheme_ == "file") {
            url.host_ = base->host_;
            if (!starts_with_windows_drive_letter(std::string_view(input_).substr(pointer_)) &&
                !base->path_.empty() && is_windows_drive_letter(base->path_[0], true)) {
              url.path_.push_back(base->path_[0]);
            }
          }
          state = State::Path;
          --pointer_;
        }
        break;

      case State::FileHost:
        if (ch == kEof || ch == '/' || ch == '\\' || ch == '?' || ch == '#') {
          --pointer_;
          if (!has_override() && is_windows_drive_letter(buffer_)) {
            state = State::Path;  // the buffer is kept and becomes the first segment
          } else if (buffer_.empty()) {
            url.host_ = std::string();
            if (has_override()) return true;
            state = State::PathStart;
          } else {
            auto host = parse_host(buffer_, !special());
            if (!host) return false;
            // "localhost" is stored as an empty host.
            if (*host == "localhost") host->clear();
            url.host_ = std::move(*host);
            if (has_override()) return true;
            buffer_.clear();
            state = State::PathStart;
          }
        } else {
          buffer_ += static_cast<char>(ch);
        }
        break;

      case State::PathStart:
        // Special schemes consume one leading slash. Non-special ones start a query or fragment
        // here when not in setter mode; at the end in setter mode with no host, the path gets one
        // empty segment.
        if (special()) {
          state = State::Path;
          if (ch != '/' && ch != '\\') --pointer_;
        } else if (!has_override() && ch == '?') {
          state = start_query();
        } else if (!has_override() && ch == '#') {
          state = start_fragment();
        } else if (ch != kEof) {
          state = State::Path;
          if (ch != '/') --pointer_;
        } else if (has_override() && !url.host_) {
          url.path_.emplace_back();
        }
        break;

      case State::Path: {
        const bool slash = ch == '/' || (special() && ch == '\\');
        if (ch == kEof || slash || (!has_override() && (ch == '?' || ch == '#'))) {
          // ".." pops a segment, and at the end of input it also leaves an empty one, so "/a/b/.."
          // gives "/a/". A "." followed by a slash vanishes, while a trailing "." adds an empty
          // segment. "/a/./b/../c" gives [a, c].
          if (is_double_dot_segment(buffer_)) {
            shorten_path();
            if (!slash) url.path_.emplace_back();
          } else if (is_single_dot_segment(buffer_) && !slash) {
            url.path_.emplace_back();
          } else if (!is_single_dot_segment(buffer_)) {
            if (url.scheme_ == "file" && url.path_.empty() && is_windows_drive_letter(buffer_)) {
              // A first segment "c|" in a file URL is normalized to "c:".
              buffer_[1] = ':';
            }
            url.path_.push_back(buffer_);
          }
          buffer_.clear();
          if (ch == '?') state = start_query();
          if (ch == '#') state = start_fragment();
        } else {
          encode_code_point(buffer_, ch, EncodeSet::Path);
        }
        break;
      }

      case State::OpaquePath: {
        if (url.path_.empty()) url.path_.emplace_back();
        url.opaque_path_ = true;
        std::string& path = url.path_[0];
        if (ch == '?') {
          state = start_query();
        } else if (ch == '#') {
          state = start_fragment();
        } else if (ch == ' ') {
          // A space right before '?' or '#' is written as "%20"; other spaces stay literal.
          if (remaining_starts_with("?") || remaining_starts_with("#")) {
            path += "%20";
          } else {
            path += ' ';
          }
        } else if (ch != kEof) {
          encode_code_point(path, ch, EncodeSet::C0Control);
        }
        break;
      }

      case State::Query:
        if (!url.query_) url.query_ = std::string();
        // Query bytes are collected raw and encoded all at once when the query ends; special
        // schemes use the SpecialQuery set. In setter mode a '#' belongs to the query.
        if ((!has_override() && ch == '#') || ch == kEof) {
          percent_encode(*url.query_, buffer_,
                         special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
          buffer_.clear();
          if (ch == '#') state = start_fragment();
        } else if (ch != kEof) {
          buffer_ += static_cast<char>(ch);
        }
        break;

      case State::Fragment:
        if (!url.fragment_) url.fragment_ = std::string();
        if (ch != kEof) encode_code_point(*url.fragment_, ch, EncodeSet::Fragment);
        break;
    }
    // Ends the run once a state has left the pointer at or past the end.
    if (pointer_ >= static_cast<std::ptrdiff_t>(input_.size())) break;
  }
  return true;
}

// ---- Url ------------------------------------------------------------------------------------

namespace {

// Repairs UTF-8, trims leading and trailing bytes up to 0x20 when asked, then removes every tab,
// LF and CR. " a\tb \n" trims to "a\tb" and ends as "ab"; setters skip the trim but still lose
// tabs and newlines.
std::string preprocess(std::string_view input, bool trim) {
  std::string s = to_scalar_value_string(input);
  if (trim) {
    std::size_t begin = 0;
    std::size_t end = s.size();
    while (begin < end && static_cast<unsigned char>(s[begin]) <= 0x20) ++begin;
    while (end > begin && static_cast<unsigned char>(s[end - 1]) <= 0x20) --end;
    s = s.substr(begin, end - begin);
  }
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    if (ch != '\t' && ch != '\n' && ch != '\r') out += ch;
  }
  return out;
}

}  // namespace

std::optional<Url> Url::parse(std::string_view input, const Url* base) {
  Url url;
  UrlParser parser(preprocess(input, true), base, url, std::nullopt);
  if (!parser.run()) return std::nullopt;
  url.update_href();
  return url;
}

// Runs against *this with no base; fields may be changed even when the run fails partway, and
// href_ is rebuilt either way.
bool Url::parse_with_override(std::string_view input, State state_override) {
  UrlParser parser(preprocess(input, false), nullptr, *this, state_override);
  const bool ok = parser.run();
  update_href();
  return ok;
}

bool Url::is_special() const { return default_port(scheme_).has_value() || scheme_ == "file"; }

std::string Url::host() const {
  if (!host_) return {};
  if (!port_) return *host_;
  return *host_ + ":" + std::to_string(*port_);
}

std::string Url::pathname() const {
  // An empty path list yields "", not "/".
  if (opaque_path_) return path_.empty() ? std::string() : path_[0];
  std::string out;
  for (const auto& segment : path_) {
    out += '/';
    out += segment;
  }
  return out;
}

std::string Url::search() const {
  // An empty query yields "" here, although href_ still shows a bare "?".
  if (!query_ || query_->empty()) return {};
  return "?" + *query_;
}

std::string Url::hash() const {
  if (!fragment_ || fragment_->empty()) return {};
  return "#" + *fragment_;
}

std::string Url::origin() const {
  if (scheme_ == "blob") {
    auto path_url = Url::parse(pathname());
    if (path_url && (path_url->scheme_ == "http" || path_url->scheme_ == "https")) {
      return path_url->origin();
    }
    return "null";
  }
  if (default_port(scheme_)) return scheme_ + "://" + host();
  return "null";
}

void Url::set_protocol(std::string_view value) {
  // The ':' is appended so that the Scheme state reaches its terminator.
  parse_with_override(std::string(value) + ":", State::SchemeStart);
}

void Url::set_username(std::string_view value) {
  if (cannot_have_username_password_or_port()) return;
  // The old value is replaced wholesale by the percent-encoded new one.
  username_.clear();
  percent_encode(username_, value, EncodeSet::Userinfo);
  update_href();
}

void Url::set_password(std::string_view value) {
  if (cannot_have_username_password_or_port()) return;
  password_.clear();
  percent_encode(password_, value, EncodeSet::Userinfo);
  update_href();
}

void Url::set_host(std::string_view value) {
  if (opaque_path_) return;
  parse_with_override(value, State::Host);
}

void Url::set_hostname(std::string_view value) {
  if (opaque_path_) return;
  parse_with_override(value, State::Hostname);
}

void Url::set_port(std::string_view value) {
  if (cannot_have_username_password_or_port()) return;
  if (value.empty()) {
    port_.reset();
    update_href();
    return;
  }
  parse_with_override(value, State::Port);
}

void Url::set_pathname(std::string_view value) {
  if (opaque_path_) return;
  // The path is cleared first so that the run rebuilds it from scratch.
  path_.clear();
  parse_with_override(value, State::PathStart);
}

void Url::set_search(std::string_view value) {
  // Empty input removes the query entirely, '?' included; otherwise one leading '?' is dropped and
  // the query restarts empty so that the Query state fills it.
  if (value.empty()) {
    query_.reset();
    update_href();
    return;
  }
  if (value.front() == '?') value.remove_prefix(1);
  query_ = std::string();
  parse_with_override(value, State::Query);
}

void Url::set_hash(std::string_view value) {
  if (value.empty()) {
    fragment_.reset();
    update_href();
    return;
  }
  if (value.front() == '#') value.remove_prefix(1);
  fragment_ = std::string();
  parse_with_override(value, State::Fragment);
}

// These field setters store their value as given, with no parsing or encoding, then rebuild href_.
void Url::set_scheme_field(std::string scheme) {
  scheme_ = std::move(scheme);
  update_href();
}

void Url::set_path_to_empty_list() {
  opaque_path_ = false;
  path_.clear();
  update_href();
}

void Url::set_path_to_opaque(std::string path) {
  opaque_path_ = true;
  path_ = {std::move(path)};
  update_href();
}

void Url::set_query_field(std::optional<std::string> query) {
  query_ = std::move(query);
  update_href();
}

void Url::set_fragment_field(std::optional<std::string> fragment) {
  fragment_ = std::move(fragment);
  update_href();
}

void Url::update_href() {
  std::string out = scheme_ + ":";
  if (host_) {
    out += "//";
    if (includes_credentials()) {
      out += username_;
      if (!password_.empty()) out += ":" + password_;
      out += '@';
    }
    out += *host_;
    if (port_) out += ":" + std::to_string(*port_);
  }
  // A hostless URL whose path starts with an empty segment gets "/." so the output is not read
  // back as an authority: path ["", "x"] gives "scheme:/.//x".
  if (!host_ && !opaque_path_ && path_.size() > 1 && path_[0].empty()) out += "/.";
  out += pathname();
  // Query and fragment are written even when empty, unlike search() and hash().
  if (query_) out += "?" + *query_;
  if (fragment_) out += "#" + *fragment_;
  href_ = std::move(out);
}

}  // namespace pane
