/*
 * Compiles URL patterns into per-component matchers and runs URLs against them. A constructor
 * string is split by ConstructorStringParser into a UrlPatternInit, and process_init fills in
 * components from a base URL. create then compiles each of the eight components: the Tokenizer and
 * PatternParser turn pattern text into Parts, and fixed text is canonicalized by driving Url's
 * parser on a dummy URL. Regexp parts are rewritten by RegexpTranslator and compiled into a
 * std::regex; components with no regexp part are matched by PartListMatcher instead. Errors are
 * thrown as UrlPatternError through fail.
 */
#include "pane/core/urlpattern.hpp"

#include <locale.h>
#include <wctype.h>

#include <array>
#include <cstring>
#include <functional>
#include <regex>

#include "pane/core/url_detail.hpp"

namespace pane {

using namespace url_detail;

namespace {

// Every syntax or canonicalization error leaves by this throw; exec on a UrlPatternInit catches it
// and reports no match instead.
[[noreturn]] void fail(const std::string& message) { throw UrlPatternError(message); }

// The protocol pattern is run against each of these names to decide whether it describes a special
// scheme.
constexpr std::array<std::string_view, 6> kSpecialSchemes = {"ftp", "file", "http", "https", "ws", "wss"};

bool is_special_scheme(std::string_view s) {
  for (auto scheme : kSpecialSchemes) {
    if (s == scheme) return true;
  }
  return false;
}

// Returned as text because create compares it with the port pattern string: "https" with port
// "443" has its port pattern replaced by "". The file scheme has no entry.
std::optional<std::string_view> default_port_string(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "ftp") return "21";
  return std::nullopt;
}

// ---- Identifier code points -----------------------------------------------------------------

locale_t utf8_ctype() {
  // Created once on first use and kept for the life of the process. If "C.UTF-8" cannot be made,
  // this is null and non-ASCII letters are then recognized only through the explicit lists below.
  static locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

// ECMAScript IdentifierStart / IdentifierPart, approximated with the C library's Unicode
// classification plus the Other_ID_Start / Other_ID_Continue and combining-mark ranges.
bool is_valid_name_code_point(char32_t cp, bool first) {
  // ASCII is decided here without the locale: letters, '$' and '_' may start a name, and digits
  // may only continue one, so ":1a" yields an empty name and a tokenizing error.
  if (cp < 0x80) {
    if ((cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || cp == '$' || cp == '_') return true;
    return !first && cp >= '0' && cp <= '9';
  }
  // These six code points are accepted both as the first code point and later ones.
  if (cp == 0x2118 || cp == 0x212E || cp == 0x309B || cp == 0x309C || cp == 0x1885 || cp == 0x1886) {
    return true;
  }
  const locale_t locale = utf8_ctype();
  const bool alpha = locale ? iswalpha_l(static_cast<wint_t>(cp), locale) != 0 : false;
  if (first) return alpha;
  if (alpha || (locale && iswalnum_l(static_cast<wint_t>(cp), locale))) return true;
  // Accepted only after the first code point: zero-width joiner and non-joiner, the middle dots,
  // combining-mark blocks, Ethiopic digits and variation selectors.
  return cp == 0x200C || cp == 0x200D || cp == 0xB7 || cp == 0x387 || (cp >= 0x300 && cp <= 0x36F) ||
         (cp >= 0x1AB0 && cp <= 0x1AFF) || (cp >= 0x1DC0 && cp <= 0x1DFF) ||
         (cp >= 0x20D0 && cp <= 0x20FF) || (cp >= 0xFE20 && cp <= 0xFE2F) || (cp >= 0x1369 && cp <= 0x1371) ||
         (cp >= 0xFE00 && cp <= 0xFE0F) || (cp >= 0xE0100 && cp <= 0xE01EF);
}

}  // namespace

// ---- Parts ----------------------------------------------------------------------------------

namespace pattern_detail {

enum class PartType { FixedText, Regexp, SegmentWildcard, FullWildcard };
enum class Modifier { None, Optional, ZeroOrMore, OneOrMore };

// For FixedText, value holds the canonicalized text; for Regexp, the regexp source; for wildcards
// it is empty. name is the group's given name or a decimal index, and prefix and suffix are
// canonicalized text.
struct Part {
  PartType type;
  std::string value;
  Modifier modifier;
  std::string name;
  std::string prefix;
  std::string suffix;
};

// The delimiter shapes the segment wildcard and where PartListMatcher stops; the prefix code point
// is the character that may sit before a name or wildcard without braces, which is "/" for
// pathnames.
struct Options {
  std::string delimiter_code_point;
  std::string prefix_code_point;
  bool ignore_case = false;
};

}  // namespace pattern_detail

using namespace pattern_detail;

// parts keeps the untranslated part list, used by PartListMatcher and by exec_component for
// modifiers and affixes. regex holds a value only when some part is a Regexp.
struct UrlPattern::Component::Compiled {
  std::vector<Part> parts;
  Options options;
  std::optional<std::regex> regex;
};

namespace {

// With an empty delimiter the segment wildcard is "[^]+?", which any character matches, and
// PartListMatcher's reach runs to the end of the input.
const Options kDefaultOptions{"", "", false};
const Options kHostnameOptions{".", "", false};
const Options kPathnameOptions{"/", "/", false};

// ---- Tokenizer ------------------------------------------------------------------------------

enum class TokenType { Open, Close, Regexp, Name, Char, EscapedChar, OtherModifier, Asterisk, End, InvalidChar };

// index is the code-point position where the token starts in the input; value is the token's text,
// such as a name without its ':' or a regexp without its parentheses.
struct Token {
  TokenType type = TokenType::InvalidChar;
  std::size_t index = 0;
  std::u32string value;
};

// Strict throws on the first tokenizing error and is used for component patterns; Lenient turns
// the error into an InvalidChar token and is used by the constructor string parser.
enum class TokenizePolicy { Strict, Lenient };

class Tokenizer {
 public:
  Tokenizer(std::u32string_view input, TokenizePolicy policy) : input_(input), policy_(policy) {}

  // Each pass reads the code point at index_, and every add_token moves index_ past what it
  // consumed. An End token with empty text is always appended last, so parsers can look at the
  // current token without a bounds check.
  std::vector<Token> run() {
    while (index_ < input_.size()) {
      seek_and_get_next_code_point(index_);
      if (code_point_ == '*') {
        add_token_with_default_position_and_length(TokenType::Asterisk);
        continue;
      }
      if (code_point_ == '+' || code_point_ == '?') {
        add_token_with_default_position_and_length(TokenType::OtherModifier);
        continue;
      }
      if (code_point_ == '\\') {
        // A trailing backslash becomes an error whose token, in lenient mode, holds just the
        // backslash.
        if (index_ == input_.size() - 1) {
          process_tokenizing_error(next_index_, index_);
          continue;
        }
        // The token keeps the backslash's position as its index but holds only the escaped code
        // point.
        const std::size_t escaped_index = next_index_;
        get_next_code_point();
        add_token_with_default_length(TokenType::EscapedChar, next_index_, escaped_index);
        continue;
      }
      if (code_point_ == '{') {
        add_token_with_default_position_and_length(TokenType::Open);
        continue;
      }
      if (code_point_ == '}') {
        add_token_with_default_position_and_length(TokenType::Close);
        continue;
      }
      // Scans code points while they are valid for a name, using the start rules for the first.
      // For ":id/" this yields a Name token "id" and then a Char "/".
      if (code_point_ == ':') {
        std::size_t name_position = next_index_;
        const std::size_t name_start = name_position;
        while (name_position < input_.size()) {
          seek_and_get_next_code_point(name_position);
          if (!is_valid_name_code_point(code_point_, name_position == name_start)) break;
          name_position = next_index_;
        }
        // An empty name, as in ":/" or a ':' at the end, becomes an error token holding just the
        // ':'.
        if (name_position <= name_start) {
          process_tokenizing_error(name_start, index_);
          continue;
        }
        add_token_with_default_length(TokenType::Name, name_position, name_start);
        continue;
      }
      if (code_point_ == '(') {
        tokenize_regexp();
        continue;
      }
      // Every other code point, including '/', '.', ']' and an unmatched ')', is a plain Char.
      add_token_with_default_position_and_length(TokenType::Char);
    }
    add_token_with_default_length(TokenType::End, index_, index_);
    return std::move(tokens_);
  }

 private:
  // Adds a regexp token, or processes a tokenizing error.
  void tokenize_regexp() {
    // depth counts open parentheses until the one matching the opening '(' closes. Non-ASCII code
    // points, a '?' right after the opening '(', and a nested '(' not followed by '?' are errors,
    // so nested groups must begin "(?". On any error the token holds only the '(', and lenient
    // tokenizing resumes right after it.
    int depth = 1;
    std::size_t regexp_position = next_index_;
    const std::size_t regexp_start = regexp_position;
    bool error = false;
    while (regexp_position < input_.size()) {
      seek_and_get_next_code_point(regexp_position);
      if (code_point_ >= 0x80) {
        process_tokenizing_error(regexp_start, index_);
        error = true;
        break;
      }
      if (regexp_position == regexp_start && code_point_ == '?') {
        process_tokenizing_error(regexp_start, index_);
        error = true;
        break;
      }
      // A backslash consumes the next code point too, so an escaped ')' or '(' does not change
      // depth.
      if (code_point_ == '\\') {
        if (regexp_position == input_.size() - 1) {
          process_tokenizing_error(regexp_start, index_);
          error = true;
          break;
        }
        get_next_code_point();
        if (code_point_ >= 0x80) {
          process_tokenizing_error(regexp_start, index_);
          error = true;
          break;
        }
        regexp_position = next_index_;
        continue;
      }
      if (code_point_ == ')') {
        --depth;
        if (depth == 0) {
          regexp_position = next_index_;
          break;
        }
      } else if (code_point_ == '(') {
        ++depth;
        if (regexp_position == input_.size() - 1) {
          process_tokenizing_error(regexp_start, index_);
          error = true;
          break;
        }
        const std::size_t temporary_position = next_index_;
        get_next_code_point();
        if (code_point_ != '?') {
          process_tokenizing_error(regexp_start, index_);
          error = true;
          break;
        }
        // Moves back so that the '?' after a nested '(' is read again as ordinary content on the
        // next pass.
        next_index_ = temporary_position;
      }
      regexp_position = next_index_;
    }
    if (error) return;
    if (depth != 0) {
      process_tokenizing_error(regexp_start, index_);
      return;
    }
    // Excludes the closing ')'. For "(\d+)", regexp_start is 1 and the loop ends with
    // regexp_position 5, giving length 3 and the value "\d+"; "()" gives 0 and an error.
    const std::size_t regexp_length = regexp_position - regexp_start - 1;
    if (regexp_length == 0) {
      process_tokenizing_error(regexp_start, index_);
      return;
    }
    add_token(TokenType::Regexp, regexp_position, regexp_start, regexp_length);
  }

  // No bounds check here: every caller has already checked that next_index_ is inside the input.
  void get_next_code_point() {
    code_point_ = input_[next_index_];
    ++next_index_;
  }
  void seek_and_get_next_code_point(std::size_t index) {
    next_index_ = index;
    get_next_code_point();
  }
  // The token's index is where it started (index_ before the move), and index_ then jumps to
  // next_position.
  void add_token(TokenType type, std::size_t next_position, std::size_t value_position,
                 std::size_t value_length) {
    tokens_.push_back(Token{type, index_, std::u32string(input_.substr(value_position, value_length))});
    index_ = next_position;
  }
  void add_token_with_default_length(TokenType type, std::size_t next_position, std::size_t value_position) {
    add_token(type, next_position, value_position, next_position - value_position);
  }
  void add_token_with_default_position_and_length(TokenType type) {
    add_token_with_default_length(type, next_index_, index_);
  }
  // Strict aborts the whole pattern; lenient records the text from value_position to next_position
  // as InvalidChar and continues from next_position.
  void process_tokenizing_error(std::size_t next_position, std::size_t value_position) {
    if (policy_ == TokenizePolicy::Strict) fail("invalid pattern syntax");
    add_token_with_default_length(TokenType::InvalidChar, next_position, value_position);
  }

  std::u32string_view input_;
  TokenizePolicy policy_;
  std::vector<Token> tokens_;
  std::size_t index_ = 0;
  std::size_t next_index_ = 0;
  char32_t code_point_ = 0;
};

std::vector<Token> tokenize(std::u32string_view input, TokenizePolicy policy) {
  return Tokenizer(input, policy).run();
}

using EncodingCallback = std::function<std::string(const std::string&)>;

// Both generating the regexp and recognizing a full wildcard compare against this exact text.
const std::string kFullWildcardRegexpValue = ".*";

// `input` with a backslash before each of `special`.
std::string backslash_escape(std::string_view input, std::string_view special) {
  std::string result;
  for (char c : input) {
    if (special.find(c) != std::string_view::npos) result += '\\';
    result += c;
  }
  return result;
}

std::string escape_regexp_string(std::string_view input) {
  return backslash_escape(input, ".+*?^${}()[]|/\\");
}

// Escapes the characters that pattern syntax gives meaning to, so the result parses back to the
// same fixed text.
std::string escape_pattern_string(std::string_view input) {
  return backslash_escape(input, "+*?:{}()\\");
}

// The pathname delimiter gives "[^\/]+?", the hostname delimiter "[^\.]+?", and the default empty
// delimiter "[^]+?".
std::string generate_segment_wildcard_regexp(const Options& options) {
  return "[^" + escape_regexp_string(options.delimiter_code_point) + "]+?";
}

std::string modifier_to_string(Modifier modifier) {
  switch (modifier) {
    case Modifier::ZeroOrMore:
      return "*";
    case Modifier::Optional:
      return "?";
    case Modifier::OneOrMore:
      return "+";
    case Modifier::None:
      break;
  }
  return "";
}

class PatternParser {
 public:
  // options_ is kept by reference, so the Options passed in must outlive the parser.
  PatternParser(EncodingCallback encoding_callback, const Options& options)
      : encoding_callback_(std::move(encoding_callback)),
        segment_wildcard_regexp_(generate_segment_wildcard_regexp(options)),
        options_(options) {}

  // Each pass reads an optional Char, then a Name, then a regexp or wildcard. A preceding Char
  // becomes the part's prefix only if it equals the prefix code point; otherwise it joins the
  // pending fixed text. For the pathname "/books/:id", "/books" accumulates, then "/" before the
  // name becomes the prefix, giving a FixedText "/books" and a SegmentWildcard "id" with prefix
  // "/".
  std::vector<Part> parse(std::u32string_view input) {
    token_list_ = tokenize(input, TokenizePolicy::Strict);
    while (index_ < token_list_.size()) {
      const Token* char_token = try_consume_token(TokenType::Char);
      const Token* name_token = try_consume_token(TokenType::Name);
      const Token* regexp_or_wildcard_token = try_consume_regexp_or_wildcard_token(name_token);
      if (name_token || regexp_or_wildcard_token) {
        std::string prefix;
        if (char_token) prefix = utf32_to_utf8(char_token->value);
        if (!prefix.empty() && prefix != options_.prefix_code_point) {
          pending_fixed_value_ += prefix;
          prefix.clear();
        }
        maybe_add_part_from_pending_fixed_value();
        const Token* modifier_token = try_consume_modifier_token();
        add_part(prefix, name_token, regexp_or_wildcard_token, "", modifier_token);
        continue;
      }
      // A Char consumed above with no name or regexp after it is plain fixed text.
      const Token* fixed_token = char_token;
      if (!fixed_token) fixed_token = try_consume_token(TokenType::EscapedChar);
      if (fixed_token) {
        pending_fixed_value_ += utf32_to_utf8(fixed_token->value);
        continue;
      }
      // A group "{prefix :name(regexp) suffix}" followed by an optional modifier.
      const Token* open_token = try_consume_token(TokenType::Open);
      if (open_token) {
        const std::string prefix = consume_text();
        name_token = try_consume_token(TokenType::Name);
        regexp_or_wildcard_token = try_consume_regexp_or_wildcard_token(name_token);
        const std::string suffix = consume_text();
        consume_required_token(TokenType::Close);
        const Token* modifier_token = try_consume_modifier_token();
        add_part(prefix, name_token, regexp_or_wildcard_token, suffix, modifier_token);
        continue;
      }
      // Anything else must be End, so a stray '}', or a modifier after plain text as in "a?",
      // throws.
      maybe_add_part_from_pending_fixed_value();
      consume_required_token(TokenType::End);
    }
    return std::move(part_list_);
  }

 private:
  // End is last and is consumed only as the final step, so index_ stays in range while the loop
  // runs. The returned pointer stays valid because token_list_ is not changed after tokenizing.
  const Token* try_consume_token(TokenType type) {
    const Token& next = token_list_[index_];
    if (next.type != type) return nullptr;
    ++index_;
    return &next;
  }
  const Token* try_consume_modifier_token() {
    if (const Token* token = try_consume_token(TokenType::OtherModifier)) return token;
    return try_consume_token(TokenType::Asterisk);
  }
  // An asterisk is a full wildcard only when no name came before it; after a name it is left to be
  // the modifier, so ":p*" is a segment wildcard repeated zero or more times.
  const Token* try_consume_regexp_or_wildcard_token(const Token* name_token) {
    const Token* token = try_consume_token(TokenType::Regexp);
    if (!name_token && !token) token = try_consume_token(TokenType::Asterisk);
    return token;
  }
  const Token* consume_required_token(TokenType type) {
    const Token* result = try_consume_token(type);
    if (!result) fail("unexpected token in pattern");
    return result;
  }
  // Joins plain and escaped characters for a group's prefix or suffix; an escaped character counts
  // as its literal self.
  std::string consume_text() {
    std::string result;
    while (true) {
      const Token* token = try_consume_token(TokenType::Char);
      if (!token) token = try_consume_token(TokenType::EscapedChar);
      if (!token) break;
      result += utf32_to_utf8(token->value);
    }
    return result;
  }
  // Pending text is canonicalized as a single string by the encoding callback, which may throw on
  // text it rejects.
  void maybe_add_part_from_pending_fixed_value() {
    if (pending_fixed_value_.empty()) return;
    std::string encoded_value = encoding_callback_(pending_fixed_value_);
    pending_fixed_value_.clear();
    part_list_.push_back(Part{PartType::FixedText, std::move(encoded_value), Modifier::None, "", "", ""});
  }
  bool is_duplicate_name(const std::string& name) const {
    for (const auto& part : part_list_) {
      if (part.name == name) return true;
    }
    return false;
  }
  void add_part(const std::string& prefix, const Token* name_token, const Token* regexp_or_wildcard_token,
                const std::string& suffix, const Token* modifier_token) {
    Modifier modifier = Modifier::None;
    if (modifier_token) {
      if (modifier_token->value == U"?") {
        modifier = Modifier::Optional;
      } else if (modifier_token->value == U"*") {
        modifier = Modifier::ZeroOrMore;
      } else if (modifier_token->value == U"+") {
        modifier = Modifier::OneOrMore;
      }
    }
    // "{abc}" with no modifier folds into the surrounding fixed text.
    if (!name_token && !regexp_or_wildcard_token && modifier == Modifier::None) {
      pending_fixed_value_ += prefix;
      return;
    }
    maybe_add_part_from_pending_fixed_value();
    // "{abc}?" becomes a FixedText part with a modifier; "{}?" adds nothing.
    if (!name_token && !regexp_or_wildcard_token) {
      if (prefix.empty()) return;
      part_list_.push_back(Part{PartType::FixedText, encoding_callback_(prefix), modifier, "", "", ""});
      return;
    }
    std::string regexp_value;
    if (!regexp_or_wildcard_token) {
      regexp_value = segment_wildcard_regexp_;
    } else if (regexp_or_wildcard_token->type == TokenType::Asterisk) {
      regexp_value = kFullWildcardRegexpValue;
    } else {
      regexp_value = utf32_to_utf8(regexp_or_wildcard_token->value);
    }
    PartType type = PartType::Regexp;
    // A regexp written out as the wildcard's own regexp is stored as that wildcard: in a pathname,
    // ":id([^\/]+?)" becomes a SegmentWildcard and "(.*)" a FullWildcard.
    if (regexp_value == segment_wildcard_regexp_) {
      type = PartType::SegmentWildcard;
      regexp_value.clear();
    } else if (regexp_value == kFullWildcardRegexpValue) {
      type = PartType::FullWildcard;
      regexp_value.clear();
    }
    // Unnamed groups are numbered from 0 within each parse, so "(\d+)/(\w+)" has groups "0" and
    // "1".
    std::string name;
    if (name_token) {
      name = utf32_to_utf8(name_token->value);
    } else if (regexp_or_wildcard_token) {
      name = std::to_string(next_numeric_name_++);
    }
    // Fixed parts have an empty name, which never equals a group name, since names are either
    // non-empty tokens or decimal numbers.
    if (is_duplicate_name(name)) fail("duplicate group name in pattern");
    // Prefix and suffix are canonicalized separately, each as its own string.
    std::string encoded_prefix = encoding_callback_(prefix);
    std::string encoded_suffix = encoding_callback_(suffix);
    part_list_.push_back(Part{type, std::move(regexp_value), modifier, std::move(name), std::move(encoded_prefix),
                              std::move(encoded_suffix)});
  }

  EncodingCallback encoding_callback_;
  std::string segment_wildcard_regexp_;
  const Options& options_;
  std::vector<Token> token_list_;
  std::vector<Part> part_list_;
  std::string pending_fixed_value_;
  std::size_t index_ = 0;
  int next_numeric_name_ = 0;
};

std::vector<Part> parse_pattern_string(std::string_view input, const Options& options,
                                       const EncodingCallback& encoding_callback) {
  // Checked first because utf8_to_utf32 requires valid input.
  if (!is_valid_utf8(input)) fail("pattern is not valid UTF-8");
  return PatternParser(encoding_callback, options).parse(utf8_to_utf32(input));
}

// ---- Regular expressions and pattern strings ------------------------------------------------

std::pair<std::string, std::vector<std::string>> generate_regular_expression_and_name_list(
    const std::vector<Part>& part_list, const Options& options) {
  // The result is anchored with "^" and "$", so a search succeeds only on a match of the whole
  // input. Each non-fixed part adds one capturing group, in part order, and its name is pushed in
  // the same order.
  std::string result = "^";
  std::vector<std::string> name_list;
  for (const auto& part : part_list) {
    if (part.type == PartType::FixedText) {
      if (part.modifier == Modifier::None) {
        result += escape_regexp_string(part.value);
      } else {
        result += "(?:" + escape_regexp_string(part.value) + ")" + modifier_to_string(part.modifier);
      }
      continue;
    }
    name_list.push_back(part.name);
    std::string regexp_value = part.value;
    if (part.type == PartType::SegmentWildcard) {
      regexp_value = generate_segment_wildcard_regexp(options);
    } else if (part.type == PartType::FullWildcard) {
      regexp_value = kFullWildcardRegexpValue;
    }
    // Without affixes the body is captured directly: "(body)" or "(body)?", and for repetition
    // "((?:body)*)" so the whole run is one group.
    if (part.prefix.empty() && part.suffix.empty()) {
      if (part.modifier == Modifier::None || part.modifier == Modifier::Optional) {
        result += "(" + regexp_value + ")" + modifier_to_string(part.modifier);
      } else {
        result += "((?:" + regexp_value + ")" + modifier_to_string(part.modifier) + ")";
      }
      continue;
    }
    // With affixes, one optional occurrence: "(?:prefix(body)suffix)?".
    if (part.modifier == Modifier::None || part.modifier == Modifier::Optional) {
      result += "(?:" + escape_regexp_string(part.prefix) + "(" + regexp_value + ")" +
                escape_regexp_string(part.suffix) + ")" + modifier_to_string(part.modifier);
      continue;
    }
    // Repeated with affixes. For the pathname ":p+" (prefix "/") this gives
    // "(?:\/((?:[^\/]+?)(?:\/(?:[^\/]+?))*))", which captures "a/b" from "/a/b"; ZeroOrMore adds a
    // trailing "?".
    result += "(?:" + escape_regexp_string(part.prefix) + "((?:" + regexp_value + ")(?:" +
              escape_regexp_string(part.suffix) + escape_regexp_string(part.prefix) + "(?:" + regexp_value +
              "))*)" + escape_regexp_string(part.suffix) + ")";
    if (part.modifier == Modifier::ZeroOrMore) result += "?";
  }
  result += "$";
  return {result, name_list};
}

// Uses the rules for a later name code point, because the text would follow an existing name.
bool first_is_valid_name_code_point(std::string_view s) {
  if (s.empty()) return false;
  const std::u32string cps = utf8_to_utf32(s);
  return is_valid_name_code_point(cps[0], false);
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Rebuilds a normalized pattern string from the canonicalized parts; it becomes the component's
// pattern_string.
std::string generate_pattern_string(const std::vector<Part>& part_list, const Options& options) {
  std::string result;
  for (std::size_t index = 0; index < part_list.size(); ++index) {
    const Part& part = part_list[index];
    const Part* previous_part = index > 0 ? &part_list[index - 1] : nullptr;
    const Part* next_part = index + 1 < part_list.size() ? &part_list[index + 1] : nullptr;
    if (part.type == PartType::FixedText) {
      if (part.modifier == Modifier::None) {
        result += escape_pattern_string(part.value);
        continue;
      }
      result += "{" + escape_pattern_string(part.value) + "}" + modifier_to_string(part.modifier);
      continue;
    }
    // A name starting with a digit was assigned automatically and is not written out.
    const bool custom_name = !is_ascii_digit(part.name[0]);
    // Braces are needed when there is a suffix, or a prefix other than the prefix code point,
    // since only that one character is taken as a prefix without braces.
    bool needs_grouping =
        !part.suffix.empty() || (!part.prefix.empty() && part.prefix != options.prefix_code_point);
    // ":a" followed by fixed "b" must be written "{:a}b", or "b" would extend the name; followed
    // by an unnamed regexp or wildcard it must be grouped too, or that regexp would attach to
    // ":a".
    if (!needs_grouping && custom_name && part.type == PartType::SegmentWildcard &&
        part.modifier == Modifier::None && next_part && next_part->prefix.empty() && next_part->suffix.empty()) {
      if (next_part->type == PartType::FixedText) {
        needs_grouping = first_is_valid_name_code_point(next_part->value);
      } else {
        needs_grouping = is_ascii_digit(next_part->name[0]);
      }
    }
    // Fixed text ending in the prefix code point, such as "/foo/", followed by an unprefixed
    // ":bar", needs "{:bar}", or reparsing would take that "/" as the prefix.
    if (!needs_grouping && part.prefix.empty() && previous_part && previous_part->type == PartType::FixedText &&
        !previous_part->value.empty() && !options.prefix_code_point.empty() &&
        previous_part->value.back() == options.prefix_code_point[0]) {
      needs_grouping = true;
    }
    if (needs_grouping) result += "{";
    result += escape_pattern_string(part.prefix);
    if (custom_name) result += ":" + part.name;
    // Regexp sources are written as the user gave them, since these are the untranslated parts.
    if (part.type == PartType::Regexp) {
      result += "(" + part.value + ")";
    } else if (part.type == PartType::SegmentWildcard && !custom_name) {
      result += "(" + generate_segment_wildcard_regexp(options) + ")";
    } else if (part.type == PartType::FullWildcard) {
      // "*" is used where it cannot be misread as a modifier of what came before; otherwise the
      // wildcard is spelled "(.*)".
      if (!custom_name && (!previous_part || previous_part->type == PartType::FixedText ||
                           previous_part->modifier != Modifier::None || needs_grouping || !part.prefix.empty())) {
        result += "*";
      } else {
        result += "(" + kFullWildcardRegexpValue + ")";
      }
    }
    // A suffix starting with a name character gets a backslash so it is not read as more of the
    // name.
    if (part.type == PartType::SegmentWildcard && custom_name && !part.suffix.empty() &&
        first_is_valid_name_code_point(part.suffix)) {
      result += "\\";
    }
    result += escape_pattern_string(part.suffix);
    if (needs_grouping) result += "}";
    result += modifier_to_string(part.modifier);
  }
  return result;
}

// ---- Regular expression dialect ---------------------------------------------------------------

// The standard compiles with the "v" (UnicodeSets) flag; std::regex speaks plain ECMAScript.
// This rewrites a regexp group's source for std::regex: escapes are checked as "v" does, and
// character classes (with their nesting, "--" and "&&") are evaluated into explicit classes.
// Matched component strings are always ASCII (the URL parser percent-encodes or punycodes the
// rest), so classes are evaluated over ASCII.
class RegexpTranslator {
 public:
  // s_ is a view, so the source must outlive the translator.
  explicit RegexpTranslator(std::string_view source) : s_(source) {}

  // Ordinary characters, groups and quantifiers pass through unchanged; only escapes and classes
  // are rewritten.
  std::string run() {
    std::string out;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '\\') {
        out += translate_escape_outside_class();
      } else if (c == '[') {
        out += emit(parse_class());
      } else {
        out += c;
        ++i_;
      }
    }
    return out;
  }

 private:
  using Set = std::array<bool, 128>;

  [[noreturn]] void error() const { fail("invalid regular expression: " + std::string(s_)); }
  bool at_end() const { return i_ >= s_.size(); }
  // Returns '\0' past the end, which none of the callers accepts as valid syntax, so truncated
  // input reaches error().
  char peek(std::size_t ahead = 0) const { return i_ + ahead < s_.size() ? s_[i_ + ahead] : '\0'; }

  static bool is_syntax_character(char c) { return std::string_view("^$\\.*+?()[]{}|/").find(c) != std::string_view::npos; }
  static bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
  // (c | 0x20) lowercases a letter, so 'B' and 'b' both give 11. Callers check is_hex first.
  static int hex(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

  // Writes each member as "\xNN", so no member needs escaping: {'a'} becomes "[\x61]". An empty
  // set becomes "[^\s\S]", which matches nothing.
  static std::string emit(const Set& set) {
    std::string out = "[";
    static const char* kHex = "0123456789abcdef";
    bool any = false;
    for (int c = 0; c < 128; ++c) {
      if (!set[c]) continue;
      any = true;
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
    return any ? out + "]" : std::string("[^\\s\\S]");
  }

  // \w is [0-9A-Za-z_] and \s is space plus '\t' through '\r'; the upper-case forms are their
  // complements within ASCII.
  static Set class_escape_set(char e) {
    Set set{};
    for (int c = 0; c < 128; ++c) {
      const bool digit = c >= '0' && c <= '9';
      const bool word = digit || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
      const bool space = c == ' ' || (c >= '\t' && c <= '\r');
      switch (e) {
        case 'd': set[c] = digit; break;
        case 'D': set[c] = !digit; break;
        case 'w': set[c] = word; break;
        case 'W': set[c] = !word; break;
        case 's': set[c] = space; break;
        case 'S': set[c] = !space; break;
        default: break;
      }
    }
    return set;
  }

  // \p{...} and \P{...} over ASCII, for the common properties.
  Set property_set(bool negated) {
    if (peek() != '{') error();
    const std::size_t close = s_.find('}', i_);
    if (close == std::string_view::npos) error();
    std::string name(s_.substr(i_ + 1, close - i_ - 1));
    i_ = close + 1;
    for (const char* prefix : {"General_Category=", "gc=", "Script=", "sc=", "Script_Extensions=", "scx="}) {
      if (name.rfind(prefix, 0) == 0) name = name.substr(std::strlen(prefix));
    }
    Set set{};
    for (int c = 0; c < 128; ++c) {
      const bool upper = c >= 'A' && c <= 'Z', lower = c >= 'a' && c <= 'z', digit = c >= '0' && c <= '9';
      const bool punct = std::string_view("!\"#%&'()*,-./:;?@[\\]_{}").find(static_cast<char>(c)) != std::string_view::npos;
      const bool symbol = std::string_view("$+<=>^`|~").find(static_cast<char>(c)) != std::string_view::npos;
      bool member;
      if (name == "L" || name == "Letter" || name == "Alphabetic" || name == "Alpha" || name == "Latin" ||
          name == "Latn") {
        member = upper || lower;
      } else if (name == "Lu" || name == "Uppercase_Letter" || name == "Uppercase" || name == "Upper") {
        member = upper;
      } else if (name == "Ll" || name == "Lowercase_Letter" || name == "Lowercase" || name == "Lower") {
        member = lower;
      } else if (name == "N" || name == "Number" || name == "Nd" || name == "Decimal_Number" || name == "digit") {
        member = digit;
      } else if (name == "P" || name == "Punctuation" || name == "punct") {
        member = punct;
      } else if (name == "S" || name == "Symbol") {
        member = symbol;
      } else if (name == "ASCII" || name == "Any") {
        member = true;
      } else if (name == "ASCII_Hex_Digit" || name == "AHex" || name == "Hex_Digit") {
        member = is_hex(static_cast<char>(c));
      } else if (name == "White_Space" || name == "space") {
        member = c == ' ' || (c >= '\t' && c <= '\r');
      } else {
        error();
      }
      set[c] = member != negated;
    }
    return set;
  }

  // A CharacterEscape's code point after the backslash; returns -1 for non-ASCII values.
  int character_escape(bool in_class) {
    const char e = peek();
    ++i_;
    switch (e) {
      case 'f': return '\f';
      case 'n': return '\n';
      case 'r': return '\r';
      case 't': return '\t';
      case 'v': return '\v';
      case 'b':
        if (in_class) return '\b';
        error();
      case '0':
        if (peek() >= '0' && peek() <= '9') error();
        return 0;
      case 'c': {
        const char l = peek();
        if (!((l >= 'a' && l <= 'z') || (l >= 'A' && l <= 'Z'))) error();
        ++i_;
        return l % 32;
      }
      case 'x':
        if (!is_hex(peek()) || !is_hex(peek(1))) error();
        i_ += 2;
        return hex(s_[i_ - 2]) * 16 + hex(s_[i_ - 1]);
      case 'u': {
        long value = 0;
        if (peek() == '{') {
          const std::size_t close = s_.find('}', i_);
          if (close == std::string_view::npos || close == i_ + 1) error();
          for (std::size_t k = i_ + 1; k < close; ++k) {
            if (!is_hex(s_[k])) error();
            value = value * 16 + hex(s_[k]);
            if (value > 0x10FFFF) error();
          }
          i_ = close + 1;
        } else {
          for (int k = 0; k < 4; ++k) {
            if (!is_hex(peek())) error();
            value = value * 16 + hex(peek());
            ++i_;
          }
        }
        return value < 128 ? static_cast<int>(value) : -1;
      }
      default:
        if (is_syntax_character(e)) return e;
        if (in_class && std::string_view("&-!#%,:;<=>@`~").find(e) != std::string_view::npos) return e;
        error();
    }
  }

  // Class escapes and properties become explicit classes. \b, \B and backreferences such as \12
  // pass through with all their digits. Any other escape becomes a one-character class, or one
  // that matches nothing when it is not ASCII.
  std::string translate_escape_outside_class() {
    ++i_;  // the backslash
    if (at_end()) error();
    const char e = peek();
    if (std::string_view("dDwWsS").find(e) != std::string_view::npos) {
      ++i_;
      return emit(class_escape_set(e));
    }
    if (e == 'p' || e == 'P') {
      ++i_;
      return emit(property_set(e == 'P'));
    }
    if (e == 'b' || e == 'B' || (e >= '1' && e <= '9')) {
      ++i_;
      std::string out = std::string("\\") + e;
      while (e != 'b' && e != 'B' && peek() >= '0' && peek() <= '9') out += s_[i_++];
      return out;
    }
    const int cp = character_escape(false);
    if (cp < 0) return "[^\\s\\S]";
    Set set{};
    set[cp] = true;
    return emit(set);
  }

  // One ClassSetOperand or ClassSetCharacter; `single` receives the character for ranges.
  Set parse_class_operand(int* single) {
    *single = -1;
    Set set{};
    const char c = peek();
    if (c == '[') return parse_class();
    if (c == '\\') {
      ++i_;
      const char e = peek();
      if (std::string_view("dDwWsS").find(e) != std::string_view::npos) {
        ++i_;
        return class_escape_set(e);
      }
      if (e == 'p' || e == 'P') {
        ++i_;
        return property_set(e == 'P');
      }
      // \q is rejected, so a class always stands for single characters.
      if (e == 'q') error();  // string disjunctions are not supported
      const int cp = character_escape(true);
      if (cp >= 0) set[cp] = true;
      *single = cp;
      return set;
    }
    // These characters must be escaped when used as literals inside a class.
    if (std::string_view("()[]{}/-|").find(c) != std::string_view::npos) error();
    // A doubled reserved punctuator such as "!!" is rejected, as the "v" flag does.
    if (std::string_view("&!#$%*+,.:;<=>?@^`~").find(c) != std::string_view::npos && peek(1) == c) error();
    if (static_cast<unsigned char>(c) >= 128) error();
    ++i_;
    set[static_cast<unsigned char>(c)] = true;
    *single = static_cast<unsigned char>(c);
    return set;
  }

  // The first operand is a plain union. Later operands are joined by "&&" (intersection) or "--"
  // (subtraction), and mixing them throws. For "[\w--\d]", the \w set minus the \d set leaves the
  // ASCII letters and '_'. Negation by '^' is applied after the whole class is evaluated.
  Set parse_class() {
    ++i_;  // "["
    bool negated = false;
    if (peek() == '^') {
      negated = true;
      ++i_;
    }
    Set result{};
    bool first = true;
    char op = 0;  // '|' union, '&' intersection, '-' subtraction
    while (true) {
      if (at_end()) error();
      if (peek() == ']') {
        ++i_;
        break;
      }
      char this_op = '|';
      if (!first && peek() == '&' && peek(1) == '&') {
        this_op = '&';
        i_ += 2;
      } else if (!first && peek() == '-' && peek(1) == '-') {
        this_op = '-';
        i_ += 2;
      }
      if (!first) {
        if (op == 0) op = this_op;
        if (op != this_op) error();  // operators cannot be mixed without nesting
      }
      int low;
      Set operand = parse_class_operand(&low);
      // Ranges such as "a-z" are formed only in union classes; the peek(1) check keeps "a--b" read
      // as a subtraction.
      if (op != '&' && op != '-' && low >= 0 && peek() == '-' && peek(1) != '-') {
        ++i_;
        int high;
        parse_class_operand(&high);
        if (high < 0 || high < low) error();
        for (int c = low; c <= high; ++c) operand[c] = true;
      }
      for (int c = 0; c < 128; ++c) {
        if (first || this_op == '|') {
          result[c] = result[c] || operand[c];
        } else if (this_op == '&') {
          result[c] = result[c] && operand[c];
        } else {
          result[c] = result[c] && !operand[c];
        }
      }
      first = false;
    }
    if (negated) {
      for (auto& member : result) member = !member;
    }
    return result;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// Canonicalizes and parses the pattern, then translates regexp sources only in a copy:
// pattern_string is built from the untranslated parts, so user regexps keep their written form. A
// std::regex is built only when some part is a Regexp; otherwise matching is left to
// PartListMatcher.
UrlPattern::Component compile_component(std::string_view input, const EncodingCallback& encoding_callback,
                                        const Options& options) {
  auto part_list = parse_pattern_string(input, options, encoding_callback);
  std::vector<Part> regex_parts = part_list;
  for (auto& part : regex_parts) {
    if (part.type == PartType::Regexp) part.value = RegexpTranslator(part.value).run();
  }
  auto [regular_expression_string, name_list] = generate_regular_expression_and_name_list(regex_parts, options);
  UrlPattern::Component component;
  component.pattern_string = generate_pattern_string(part_list, options);
  component.group_names = std::move(name_list);
  UrlPattern::Component::Compiled compiled{std::move(part_list), options, std::nullopt};
  for (const auto& part : compiled.parts) {
    if (part.type == PartType::Regexp) component.has_regexp_groups = true;
  }
  if (component.has_regexp_groups) {
    auto flags = std::regex::ECMAScript;
    if (options.ignore_case) flags |= std::regex::icase;
    try {
      compiled.regex.emplace(regular_expression_string, flags);
    } catch (const std::regex_error&) {
      // Regex compile errors are reported as UrlPatternError like every other pattern error.
      fail("invalid regular expression in pattern: " + regular_expression_string);
    }
  }
  component.compiled = std::make_shared<const UrlPattern::Component::Compiled>(std::move(compiled));
  return component;
}

// ---- Matching -------------------------------------------------------------------------------

// Matches a part list without regexp groups directly, with the same results (and the same
// preference among alternatives) as the regular expression the standard generates from it.
// Iterative where inputs can be long, so long URLs cannot exhaust the stack.
class PartListMatcher {
 public:
  // Gives each non-fixed part the next group number, matching the order of the component's
  // group_names.
  PartListMatcher(const std::vector<Part>& parts, const Options& options, std::string_view input)
      : parts_(parts), options_(options), input_(input) {
    for (const auto& part : parts_) {
      group_of_part_.push_back(part.type == PartType::FixedText ? -1 : group_count_++);
    }
    groups_.assign(group_count_, std::nullopt);
  }

  std::optional<std::vector<std::optional<std::string>>> run() {
    if (!match_from(0, 0)) return std::nullopt;
    std::vector<std::optional<std::string>> values;
    for (const auto& g : groups_) {
      values.push_back(g ? std::optional<std::string>(std::string(input_.substr(g->first, g->second - g->first)))
                         : std::nullopt);
    }
    return values;
  }

 private:
  using Span = std::pair<std::size_t, std::size_t>;
  // Both recursion depth and step count are capped; hitting either makes the match fail rather
  // than go on.
  static constexpr int kMaxDepth = 2000;

  // Folds ASCII letters only, which is enough for the ASCII inputs this matcher sees.
  static char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

  // Empty text matches at any position up to the end of the input.
  bool text_at(std::string_view text, std::size_t pos) const {
    if (pos > input_.size() || input_.size() - pos < text.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char a = input_[pos + i], b = text[i];
      if (a != b && !(options_.ignore_case && fold(a) == fold(b))) return false;
    }
    return true;
  }

  // How far the body of a wildcard part can reach from `pos`.
  std::size_t reach(const Part& part, std::size_t pos) const {
    std::size_t end = pos;
    if (part.type == PartType::FullWildcard) {
      while (end < input_.size() && input_[end] != '\n' && input_[end] != '\r') ++end;  // "."
    } else {
      const char delimiter = options_.delimiter_code_point.empty() ? '\0' : options_.delimiter_code_point[0];
      while (end < input_.size() && (options_.delimiter_code_point.empty() || input_[end] != delimiter)) ++end;
    }
    return end;
  }

  // Calls `next(end)` for each end of one body match starting at `pos`, in the regular
  // expression's order: ".*" is greedy, "[^delimiter]+?" lazy. Stops at the first success.
  template <typename Next>
  bool each_body_end(const Part& part, std::size_t pos, bool allow_empty, Next&& next) {
    const std::size_t limit = reach(part, pos);
    if (part.type == PartType::FullWildcard) {
      for (std::size_t end = limit + 1; end-- > pos;) {
        if (end == pos && !allow_empty) break;
        if (step() && next(end)) return true;
      }
    } else {
      for (std::size_t end = pos + 1; end <= limit; ++end) {
        if (step() && next(end)) return true;
      }
    }
    return false;
  }

  // A work budget: linear in the input for ordinary patterns; pathological ones give up.
  bool step() { return ++steps_ <= max_steps_; }

  // Success needs every part consumed and the whole input used, the same as the "^" and "$"
  // anchors.
  bool match_from(std::size_t index, std::size_t pos) {
    if (index == parts_.size()) return pos == input_.size();
    if (!step() || depth_ > kMaxDepth) return false;
    ++depth_;
    const bool matched = match_part(index, pos);
    --depth_;
    return matched;
  }

  // Groups are recorded on the way down; finish clears a group whenever its branch fails, so
  // backtracked values never reach the result.
  bool match_part(std::size_t index, std::size_t pos) {
    const Part& part = parts_[index];
    if (part.type == PartType::FixedText) return match_fixed_text(index, pos);
    auto& group = groups_[group_of_part_[index]];
    const bool repeating = part.modifier == Modifier::ZeroOrMore || part.modifier == Modifier::OneOrMore;
    auto finish = [&](std::size_t start, std::size_t end, std::size_t after) {
      group = Span{start, end};
      if (match_from(index + 1, after)) return true;
      group.reset();
      return false;
    };
    if (part.prefix.empty() && part.suffix.empty()) {
      if (!repeating) {
        // "(body)" or "(body)?"; an optional iteration that matches nothing does not count.
        const bool optional = part.modifier == Modifier::Optional;
        if (each_body_end(part, pos, !optional, [&](std::size_t end) { return finish(pos, end, end); })) return true;
        // The skipping branch leaves the group unset, so its value comes out as nullopt.
        return optional && match_from(index + 1, pos);
      }
      // "((?:body)*)" or "((?:body)+)": any end within reach, longest first.
      const std::size_t limit = reach(part, pos);
      const bool may_be_empty = part.modifier == Modifier::ZeroOrMore || part.type == PartType::FullWildcard;
      for (std::size_t end = limit + 1; end-- > pos;) {
        if (end == pos && !may_be_empty) break;
        if (!step()) return false;
        if (finish(pos, end, end)) return true;
      }
      return false;
    }
    // True for '?' and '*', which may skip the whole affixed group.
    const bool optional = part.modifier != Modifier::None && part.modifier != Modifier::OneOrMore;
    // The prefix must match where the part begins; the body starts right after it.
    if (text_at(part.prefix, pos)) {
      const std::size_t body_start = pos + part.prefix.size();
      if (!repeating) {
        // "(?:prefix(body)suffix)" with an optional modifier.
        if (each_body_end(part, body_start, true, [&](std::size_t end) {
              return text_at(part.suffix, end) && finish(body_start, end, end + part.suffix.size());
            })) {
          return true;
        }
      } else if (each_body_end(part, body_start, true, [&](std::size_t end) {
                   return match_repetitions(index, body_start, end, 0);
                 })) {
        // "(?:prefix((?:body)(?:suffix prefix(?:body))*)suffix)".
        return true;
      }
    }
    return optional && match_from(index + 1, pos);
  }

  // After a repeated part's body ended at `end`: greedily try one more "suffix prefix body",
  // then close the group with the suffix.
  bool match_repetitions(std::size_t index, std::size_t group_start, std::size_t end, int depth) {
    const Part& part = parts_[index];
    if (depth > kMaxDepth || !step()) return false;
    if (text_at(part.suffix, end) && text_at(part.prefix, end + part.suffix.size())) {
      const std::size_t next_start = end + part.suffix.size() + part.prefix.size();
      if (each_body_end(part, next_start, true, [&](std::size_t next_end) {
            return match_repetitions(index, group_start, next_end, depth + 1);
          })) {
        return true;
      }
    }
    if (!text_at(part.suffix, end)) return false;
    auto& group = groups_[group_of_part_[index]];
    group = Span{group_start, end};
    if (match_from(index + 1, end + part.suffix.size())) return true;
    group.reset();
    return false;
  }

  // Repeated fixed text counts how many copies follow and tries the longest run first, as greedy
  // "(?:text)*" does. For "ab" over "ababx", count is 2 and runs of 2, 1 and then 0 (for '*') are
  // tried.
  bool match_fixed_text(std::size_t index, std::size_t pos) {
    const Part& part = parts_[index];
    const std::string& text = part.value;
    switch (part.modifier) {
      case Modifier::None:
        return text_at(text, pos) && match_from(index + 1, pos + text.size());
      case Modifier::Optional:
        return (text_at(text, pos) && match_from(index + 1, pos + text.size())) || match_from(index + 1, pos);
      case Modifier::ZeroOrMore:
      case Modifier::OneOrMore: {
        // Without this, the counting loop below would never end on empty text.
        if (text.empty()) return match_from(index + 1, pos);  // canonicalization can empty it
        std::size_t count = 0;
        while (text_at(text, pos + count * text.size())) ++count;
        const std::size_t min = part.modifier == Modifier::OneOrMore ? 1 : 0;
        for (std::size_t n = count + 1; n-- > min;) {
          if (match_from(index + 1, pos + n * text.size())) return true;
        }
        return false;
      }
    }
    return false;
  }

  // Held by reference, so a matcher must not outlive the compiled component or the input.
  const std::vector<Part>& parts_;
  const Options& options_;
  std::string_view input_;
  std::vector<int> group_of_part_;
  int group_count_ = 0;
  std::vector<std::optional<Span>> groups_;
  std::size_t steps_ = 0;
  // Valid because input_ is declared, and so initialized, before this member.
  std::size_t max_steps_ = 1'000'000 + 16 * input_.size();
  int depth_ = 0;
};

// std::regex recurses once per input character, so inputs for patterns with regexp groups
// are bounded to keep the stack safe; longer inputs do not match.
constexpr std::size_t kMaxRegexInput = 4096;

// Runs a component against its input: the group values in order, or nullopt for no match.
std::optional<std::vector<std::optional<std::string>>> exec_component(const UrlPattern::Component& component,
                                                                       const std::string& input) {
  const auto& compiled = *component.compiled;
  if (!compiled.regex) return PartListMatcher(compiled.parts, compiled.options, input).run();
  // Inputs longer than this never match a component that has regexp groups.
  if (input.size() > kMaxRegexInput) return std::nullopt;
  std::smatch match;
  // The regexp is anchored at both ends, so a search succeeds only when the whole input matches.
  if (!std::regex_search(input, match, *compiled.regex)) return std::nullopt;
  std::vector<std::optional<std::string>> values;
  // Capture group k + 1 is read for the k-th non-fixed part, relying on each such part adding one
  // capturing group in order.
  std::size_t group = 1;
  for (const auto& part : compiled.parts) {
    if (part.type == PartType::FixedText) continue;
    std::optional<std::string> value;
    if (group < match.size() && match[group].matched) value = match[group].str();
    // ECMAScript skips an optional group whose only match is empty; std::regex keeps it.
    if (value && value->empty() && part.modifier == Modifier::Optional && part.prefix.empty() &&
        part.suffix.empty()) {
      value.reset();
    }
    values.push_back(std::move(value));
    ++group;
  }
  return values;
}

// "http{s}?" matches "http", so it counts as special, and so does "*".
bool protocol_component_matches_a_special_scheme(const UrlPattern::Component& protocol_component) {
  for (auto scheme : kSpecialSchemes) {
    if (exec_component(protocol_component, std::string(scheme))) return true;
  }
  return false;
}

// A lone "[" is too short to count. An escaped or grouped "[" at the start also marks an IPv6
// pattern.
bool hostname_pattern_is_an_ipv6_address(std::string_view input) {
  if (input.size() < 2) return false;
  if (input[0] == '[') return true;
  if (input[0] == '{' && input[1] == '[') return true;
  if (input[0] == '\\' && input[1] == '[') return true;
  return false;
}

// ---- Canonicalization -----------------------------------------------------------------------

Url create_dummy_url() { return *Url::parse("https://dummy.invalid/"); }

// Borrows the URL parser's scheme handling: "HTTP" comes back as "http", while a value the parser
// rejects as a scheme throws. Empty text stays empty.
std::string canonicalize_protocol(const std::string& value) {
  if (value.empty()) return value;
  auto parse_result = Url::parse(value + "://dummy.invalid/");
  if (!parse_result) fail("invalid protocol: " + value);
  return std::string(parse_result->scheme());
}

// The https dummy has a non-empty host, so the setter takes effect; "a b" comes back as "a%20b".
std::string canonicalize_username(const std::string& value) {
  if (value.empty()) return value;
  Url dummy_url = create_dummy_url();
  dummy_url.set_username(value);
  return dummy_url.username();
}

std::string canonicalize_password(const std::string& value) {
  if (value.empty()) return value;
  Url dummy_url = create_dummy_url();
  dummy_url.set_password(value);
  return dummy_url.password();
}

// Runs the host parser through a state override; a value it rejects, such as one with a space,
// throws.
std::string canonicalize_hostname(const std::string& value) {
  if (value.empty()) return value;
  Url dummy_url = create_dummy_url();
  if (!dummy_url.parse_with_override(value, Url::State::Hostname)) fail("invalid hostname: " + value);
  return dummy_url.hostname();
}

// Accepts only hex digits, brackets and colons, lowercasing letters; the address itself is not
// validated here.
std::string canonicalize_ipv6_hostname(const std::string& value) {
  std::string result;
  for (char c : value) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex && c != '[' && c != ']' && c != ':') fail("invalid IPv6 hostname: " + value);
    result += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  }
  return result;
}

// The scheme is set first because the parser drops a port equal to the scheme's default: "443"
// with "https" becomes "". With no protocol the scheme is empty and the port is kept.
std::string canonicalize_port(const std::string& port_value, std::optional<std::string> protocol_value = std::nullopt) {
  if (port_value.empty()) return port_value;
  Url dummy_url = create_dummy_url();
  dummy_url.set_scheme_field(protocol_value.value_or(""));
  if (!dummy_url.parse_with_override(port_value, Url::State::Port)) fail("invalid port: " + port_value);
  return dummy_url.port();
}

// A value without a leading slash is prefixed with "/-" so the path parser treats it as a path,
// and those two characters are cut afterwards: "a b" becomes "/-a%20b" and then "a%20b".
std::string canonicalize_pathname(const std::string& value) {
  if (value.empty()) return value;
  const bool leading_slash = value[0] == '/';
  const std::string modified_value = (leading_slash ? "" : "/-") + value;
  Url dummy_url = create_dummy_url();
  dummy_url.set_path_to_empty_list();
  dummy_url.parse_with_override(modified_value, Url::State::PathStart);
  std::string result = dummy_url.pathname();
  if (!leading_slash) result = result.substr(2);
  return result;
}

// Used for protocols that are not special, where the pathname is a single opaque string.
std::string canonicalize_opaque_pathname(const std::string& value) {
  if (value.empty()) return value;
  Url dummy_url = create_dummy_url();
  dummy_url.set_path_to_opaque("");
  if (!dummy_url.parse_with_override(value, Url::State::OpaquePath)) fail("invalid pathname: " + value);
  return dummy_url.pathname();
}

// The query is set to "" so the override starts from an empty query. The result has no leading
// '?'; "a b" becomes "a%20b".
std::string canonicalize_search(const std::string& value) {
  if (value.empty()) return value;
  Url dummy_url = create_dummy_url();
  dummy_url.set_query_field(std::string());
  dummy_url.parse_with_override(value, Url::State::Query);
  return dummy_url.query_field().value_or("");
}

// As for search, starting from an empty fragment; the result has no leading '#'.
std::string canonicalize_hash(const std::string& value) {
  if (value.empty()) return value;
  Url dummy_url = create_dummy_url();
  dummy_url.set_fragment_field(std::string());
  dummy_url.parse_with_override(value, Url::State::Fragment);
  return dummy_url.fragment_field().value_or("");
}

// ---- URLPatternInit processing --------------------------------------------------------------

enum class InitType { Pattern, Url };

// In pattern mode, text taken from the base URL is escaped so it matches literally: "a+b" becomes
// "a\+b".
std::string process_base_url_string(const std::string& input, InitType type) {
  if (type != InitType::Pattern) return input;
  return escape_pattern_string(input);
}

// URL inputs count only a leading '/'; patterns also count an escaped "\/" or a group opening
// "{/".
bool is_an_absolute_pathname(std::string_view input, InitType type) {
  if (input.empty()) return false;
  if (input[0] == '/') return true;
  if (type == InitType::Url) return false;
  if (input.size() < 2) return false;
  if (input[0] == '\\' && input[1] == '/') return true;
  if (input[0] == '{' && input[1] == '/') return true;
  return false;
}

// A trailing ':' is dropped, so "https:" and "https" mean the same.
std::string process_protocol_for_init(const std::string& value, InitType type) {
  std::string stripped_value = value;
  if (!stripped_value.empty() && stripped_value.back() == ':') stripped_value.pop_back();
  if (type == InitType::Pattern) return stripped_value;
  return canonicalize_protocol(stripped_value);
}

// An empty protocol is canonicalized like a special one, as a hierarchical path.
std::string process_pathname_for_init(const std::string& pathname_value, const std::string& protocol_value,
                                      InitType type) {
  if (type == InitType::Pattern) return pathname_value;
  if (is_special_scheme(protocol_value) || protocol_value.empty()) return canonicalize_pathname(pathname_value);
  return canonicalize_opaque_pathname(pathname_value);
}

std::string process_search_for_init(const std::string& value, InitType type) {
  std::string stripped_value = value;
  if (!stripped_value.empty() && stripped_value[0] == '?') stripped_value.erase(0, 1);
  if (type == InitType::Pattern) return stripped_value;
  return canonicalize_search(stripped_value);
}

std::string process_hash_for_init(const std::string& value, InitType type) {
  std::string stripped_value = value;
  if (!stripped_value.empty() && stripped_value[0] == '#') stripped_value.erase(0, 1);
  if (type == InitType::Pattern) return stripped_value;
  return canonicalize_hash(stripped_value);
}

UrlPatternInit process_init(const UrlPatternInit& init, InitType type, const UrlPatternInit& defaults) {
  UrlPatternInit result = defaults;
  if (init.base_url) {
    auto base_url = Url::parse(*init.base_url);
    if (!base_url) fail("invalid base URL: " + *init.base_url);
    const bool p = init.protocol.has_value(), h = init.hostname.has_value(), o = init.port.has_value(),
               u = init.username.has_value(), w = init.password.has_value(), a = init.pathname.has_value(),
               s = init.search.has_value();
    if (!p) result.protocol = process_base_url_string(std::string(base_url->scheme()), type);
    if (type != InitType::Pattern && !p && !h && !o && !u) {
      result.username = process_base_url_string(base_url->username(), type);
    }
    if (type != InitType::Pattern && !p && !h && !o && !u && !w) {
      result.password = process_base_url_string(base_url->password(), type);
    }
    if (!p && !h) result.hostname = process_base_url_string(base_url->host_field().value_or(""), type);
    // The base's port is already canonical text and is not escaped.
    if (!p && !h && !o) result.port = base_url->port();
    if (!p && !h && !o && !a) result.pathname = process_base_url_string(base_url->pathname(), type);
    if (!p && !h && !o && !a && !s) {
      result.search = process_base_url_string(base_url->query_field().value_or(""), type);
    }
    if (!p && !h && !o && !a && !s && !init.hash) {
      result.hash = process_base_url_string(base_url->fragment_field().value_or(""), type);
    }
  }
  if (init.protocol) result.protocol = process_protocol_for_init(*init.protocol, type);
  if (init.username) {
    result.username = type == InitType::Pattern ? *init.username : canonicalize_username(*init.username);
  }
  if (init.password) {
    result.password = type == InitType::Pattern ? *init.password : canonicalize_password(*init.password);
  }
  if (init.hostname) {
    result.hostname = type == InitType::Pattern ? *init.hostname : canonicalize_hostname(*init.hostname);
  }
  // Read after the protocol is processed, so port and pathname canonicalization use the resulting
  // protocol.
  const std::string result_protocol_string = result.protocol.value_or("");
  if (init.port) {
    result.port = type == InitType::Pattern ? *init.port : canonicalize_port(*init.port, result_protocol_string);
  }
  if (init.pathname) {
    result.pathname = *init.pathname;
    if (init.base_url) {
      // This parse succeeded above, since a failure there would have thrown.
      auto base_url = Url::parse(*init.base_url);
      if (!base_url->has_opaque_path() && !is_an_absolute_pathname(*result.pathname, type)) {
        const std::string base_url_path = process_base_url_string(base_url->pathname(), type);
        // A relative pathname is resolved against the base's directory: base "/a/b" with "c" gives
        // "/a/c".
        const std::size_t slash_index = base_url_path.rfind('/');
        if (slash_index != std::string::npos) {
          result.pathname = base_url_path.substr(0, slash_index + 1) + *result.pathname;
        }
      }
    }
    result.pathname = process_pathname_for_init(*result.pathname, result_protocol_string, type);
  }
  if (init.search) result.search = process_search_for_init(*init.search, type);
  if (init.hash) result.hash = process_hash_for_init(*init.hash, type);
  return result;
}

// ---- Constructor string parsing -------------------------------------------------------------

class ConstructorStringParser {
 public:
  // Tokenized leniently, so malformed text such as a ':' before '/' becomes InvalidChar tokens
  // instead of throwing. input_ is declared before token_list_, so it is set before tokenize reads
  // it.
  explicit ConstructorStringParser(std::u32string input)
      : input_(std::move(input)), token_list_(tokenize(input_, TokenizePolicy::Lenient)) {}

  // A state machine over the tokens: each component's text runs from the token at component_start_
  // to the token where the state changes. token_increment_ is reset to 1 each pass, and
  // change_state and rewind set it to 0 so that only their own skip moves token_index_.
  UrlPatternInit parse() {
    while (token_index_ < token_list_.size()) {
      token_increment_ = 1;
      if (token_list_[token_index_].type == TokenType::End) {
        // No "protocol:" was found, so the string is relative: scanning restarts from the
        // beginning as a hash, a search or a pathname.
        if (state_ == State::Init) {
          rewind();
          if (is_hash_prefix()) {
            change_state(State::Hash, 1);
          } else if (is_search_prefix()) {
            change_state(State::Search, 1);
          } else {
            change_state(State::Pathname, 0);
          }
          token_index_ += token_increment_;
          continue;
        }
        // No '@' was found in the authority, so it is reread from its start as a hostname.
        if (state_ == State::Authority) {
          rewind_and_set_state(State::Hostname);
          token_index_ += token_increment_;
          continue;
        }
        change_state(State::Done, 0);
        break;
      }
      // Tokens inside "{...}" are passed over, so separators in a group never switch components.
      if (is_group_open()) {
        ++group_depth_;
        token_index_ += token_increment_;
        continue;
      }
      if (group_depth_ > 0) {
        if (is_group_close()) {
          --group_depth_;
        } else {
          token_index_ += token_increment_;
          continue;
        }
      }
      switch (state_) {
        case State::Init:
          // The first ':' outside a group means a protocol: scanning restarts at the beginning in
          // the Protocol state, which ends at that same ':'.
          if (is_protocol_suffix()) rewind_and_set_state(State::Protocol);
          break;
        case State::Protocol:
          // "//" after the ':' leads to the authority, skipping the ':' and both slashes; a
          // special-scheme protocol goes to the authority even without slashes. Any other protocol
          // goes straight to the pathname, as in "data:text".
          if (is_protocol_suffix()) {
            compute_protocol_matches_a_special_scheme_flag();
            State next_state = State::Pathname;
            std::size_t skip = 1;
            if (next_is_authority_slashes()) {
              next_state = State::Authority;
              skip = 3;
            } else if (protocol_matches_a_special_scheme_flag_) {
              next_state = State::Authority;
            }
            change_state(next_state, skip);
          }
          break;
        case State::Authority:
          // The authority is first scanned ahead for '@': if it comes first, the text is reread as
          // username; reaching '/', '?' or '#' first means there is no userinfo.
          if (is_identity_terminator()) {
            rewind_and_set_state(State::Username);
          } else if (is_pathname_start() || is_search_prefix() || is_hash_prefix()) {
            rewind_and_set_state(State::Hostname);
          }
          break;
        case State::Username:
          if (is_password_prefix()) {
            change_state(State::Password, 1);
          } else if (is_identity_terminator()) {
            change_state(State::Hostname, 1);
          }
          break;
        case State::Password:
          if (is_identity_terminator()) change_state(State::Hostname, 1);
          break;
        case State::Hostname:
          // Bracket depth keeps the colons in "[::1]" from being taken as the port prefix.
          if (is_ipv6_open()) {
            ++hostname_ipv6_bracket_depth_;
          } else if (is_ipv6_close()) {
            --hostname_ipv6_bracket_depth_;
          } else if (is_port_prefix() && hostname_ipv6_bracket_depth_ == 0) {
            change_state(State::Port, 1);
          } else {
            leave_host_part();
          }
          break;
        case State::Port:
          leave_host_part();
          break;
        case State::Pathname:
          leave_pathname();
          break;
        case State::Search:
          if (is_hash_prefix()) change_state(State::Hash, 1);
          break;
        case State::Hash:
        case State::Done:
          break;
      }
      token_index_ += token_increment_;
    }
    // A hostname with no port means the empty port, not a wildcard.
    if (result_.hostname && !result_.port) result_.port = "";
    return result_;
  }

 private:
  enum class State { Init, Protocol, Authority, Username, Password, Hostname, Port, Pathname, Search, Hash, Done };

  std::optional<std::string>* field_for(State state) {
    switch (state) {
      case State::Protocol: return &result_.protocol;
      case State::Username: return &result_.username;
      case State::Password: return &result_.password;
      case State::Hostname: return &result_.hostname;
      case State::Port: return &result_.port;
      case State::Pathname: return &result_.pathname;
      case State::Search: return &result_.search;
      case State::Hash: return &result_.hash;
      default: return nullptr;
    }
  }

  // From the hostname or port: on to the pathname, search or hash at their start.
  void leave_host_part() {
    if (is_pathname_start()) {
      change_state(State::Pathname, 0);
    } else {
      leave_pathname();
    }
  }

  // From the pathname: on to the search or hash at their prefix.
  void leave_pathname() {
    if (is_search_prefix()) {
      change_state(State::Search, 1);
    } else if (is_hash_prefix()) {
      change_state(State::Hash, 1);
    }
  }

  void change_state(State new_state, std::size_t skip) {
    if (state_ != State::Init && state_ != State::Authority && state_ != State::Done) {
      *field_for(state_) = make_component_string();
    }
    if (state_ != State::Init && new_state != State::Done) {
      const bool before_hostname = state_ == State::Protocol || state_ == State::Authority ||
                                   state_ == State::Username || state_ == State::Password;
      const bool before_pathname = before_hostname || state_ == State::Hostname || state_ == State::Port;
      if (before_hostname &&
          (new_state == State::Port || new_state == State::Pathname || new_state == State::Search ||
           new_state == State::Hash) &&
          !result_.hostname) {
        result_.hostname = "";
      }
      if (before_pathname && (new_state == State::Search || new_state == State::Hash) && !result_.pathname) {
        result_.pathname = protocol_matches_a_special_scheme_flag_ ? "/" : "";
      }
      if ((before_pathname || state_ == State::Pathname) && new_state == State::Hash && !result_.search) {
        result_.search = "";
      }
    }
    state_ = new_state;
    // The skipped separator tokens are not part of the next component, which starts after them.
    token_index_ += skip;
    component_start_ = token_index_;
    token_increment_ = 0;
  }

  void rewind() {
    token_index_ = component_start_;
    token_increment_ = 0;
  }
  void rewind_and_set_state(State state) {
    rewind();
    state_ = state;
  }
  // Look-ahead past the end sees the End token.
  const Token& get_safe_token(std::size_t index) const {
    if (index < token_list_.size()) return token_list_[index];
    return token_list_.back();
  }
  bool is_non_special_pattern_char(std::size_t index, char32_t value) const {
    const Token& token = get_safe_token(index);
    if (token.value.size() != 1 || token.value[0] != value) return false;
    return token.type == TokenType::Char || token.type == TokenType::EscapedChar ||
           token.type == TokenType::InvalidChar;
  }
  bool is_protocol_suffix() const { return is_non_special_pattern_char(token_index_, ':'); }
  bool next_is_authority_slashes() const {
    return is_non_special_pattern_char(token_index_ + 1, '/') && is_non_special_pattern_char(token_index_ + 2, '/');
  }
  bool is_identity_terminator() const { return is_non_special_pattern_char(token_index_, '@'); }
  bool is_password_prefix() const { return is_non_special_pattern_char(token_index_, ':'); }
  bool is_port_prefix() const { return is_non_special_pattern_char(token_index_, ':'); }
  bool is_pathname_start() const { return is_non_special_pattern_char(token_index_, '/'); }
  // '?' is tokenized as a modifier, so it counts as the search prefix unless it follows a name,
  // regexp, group close or asterisk. "/foo?bar" starts a search, but in "/:id?" the '?' makes the
  // group optional.
  bool is_search_prefix() const {
    if (is_non_special_pattern_char(token_index_, '?')) return true;
    if (token_list_[token_index_].value != U"?") return false;
    if (token_index_ == 0) return true;
    const Token& previous_token = get_safe_token(token_index_ - 1);
    return previous_token.type != TokenType::Name && previous_token.type != TokenType::Regexp &&
           previous_token.type != TokenType::Close && previous_token.type != TokenType::Asterisk;
  }
  bool is_hash_prefix() const { return is_non_special_pattern_char(token_index_, '#'); }
  bool is_group_open() const { return token_list_[token_index_].type == TokenType::Open; }
  bool is_group_close() const { return token_list_[token_index_].type == TokenType::Close; }
  bool is_ipv6_open() const { return is_non_special_pattern_char(token_index_, '['); }
  bool is_ipv6_close() const { return is_non_special_pattern_char(token_index_, ']'); }

  // Token indexes are code-point positions, so the slice is taken in UTF-32 and then converted
  // back to UTF-8.
  std::string make_component_string() const {
    const Token& token = token_list_[token_index_];
    const std::size_t component_start_input_index = get_safe_token(component_start_).index;
    const std::size_t end_index = token.index;
    return utf32_to_utf8(
        std::u32string_view(input_).substr(component_start_input_index, end_index - component_start_input_index));
  }

  // Compiling here may throw if the protocol text is not a valid pattern.
  void compute_protocol_matches_a_special_scheme_flag() {
    const std::string protocol_string = make_component_string();
    const auto protocol_component = compile_component(protocol_string, canonicalize_protocol, kDefaultOptions);
    if (protocol_component_matches_a_special_scheme(protocol_component)) {
      protocol_matches_a_special_scheme_flag_ = true;
    }
  }

  std::u32string input_;
  std::vector<Token> token_list_;
  UrlPatternInit result_;
  std::size_t component_start_ = 0;
  std::size_t token_index_ = 0;
  std::size_t token_increment_ = 1;
  int group_depth_ = 0;
  int hostname_ipv6_bracket_depth_ = 0;
  bool protocol_matches_a_special_scheme_flag_ = false;
  State state_ = State::Init;
};

UrlPatternInit parse_constructor_string(std::string_view input) {
  if (!is_valid_utf8(input)) fail("pattern is not valid UTF-8");
  return ConstructorStringParser(utf8_to_utf32(input)).parse();
}

// Pairs group names with values in order; a name without a value gets nullopt.
UrlPatternComponentResult create_component_match_result(const UrlPattern::Component& component,
                                                        const std::string& input,
                                                        std::vector<std::optional<std::string>> values) {
  UrlPatternComponentResult result;
  result.input = input;
  for (std::size_t index = 0; index < component.group_names.size(); ++index) {
    result.groups.emplace_back(component.group_names[index],
                               index < values.size() ? std::move(values[index]) : std::nullopt);
  }
  return result;
}

}  // namespace

// ---- UrlPattern -----------------------------------------------------------------------------

UrlPattern UrlPattern::create(const UrlPatternInit& init, bool ignore_case) {
  // Components still missing after processing become "*", so they match anything.
  UrlPatternInit processed_init = process_init(init, InitType::Pattern, UrlPatternInit{});
  for (auto* field : {&processed_init.protocol, &processed_init.username, &processed_init.password,
                      &processed_init.hostname, &processed_init.port, &processed_init.pathname,
                      &processed_init.search, &processed_init.hash}) {
    if (!*field) *field = "*";
  }
  // Compared with the literal pattern text: "https" with port pattern "443" becomes "", matching
  // the empty port URLs carry for their default.
  if (is_special_scheme(*processed_init.protocol) &&
      default_port_string(*processed_init.protocol) == std::string_view(*processed_init.port)) {
    processed_init.port = "";
  }
  UrlPattern url_pattern;
  url_pattern.protocol_ = compile_component(*processed_init.protocol, canonicalize_protocol, kDefaultOptions);
  url_pattern.username_ = compile_component(*processed_init.username, canonicalize_username, kDefaultOptions);
  url_pattern.password_ = compile_component(*processed_init.password, canonicalize_password, kDefaultOptions);
  if (hostname_pattern_is_an_ipv6_address(*processed_init.hostname)) {
    url_pattern.hostname_ = compile_component(*processed_init.hostname, canonicalize_ipv6_hostname, kHostnameOptions);
  } else {
    url_pattern.hostname_ = compile_component(*processed_init.hostname, canonicalize_hostname, kHostnameOptions);
  }
  // The port is canonicalized without a protocol, so no default port is dropped at this point.
  url_pattern.port_ = compile_component(
      *processed_init.port, [](const std::string& value) { return canonicalize_port(value); }, kDefaultOptions);
  // ignore_case reaches only pathname, search and hash; protocol, username, password, hostname and
  // port stay case-sensitive.
  Options compile_options = kDefaultOptions;
  compile_options.ignore_case = ignore_case;
  // Pathnames use '/' as delimiter and prefix only when the protocol pattern can match a special
  // scheme.
  if (protocol_component_matches_a_special_scheme(url_pattern.protocol_)) {
    Options path_compile_options = kPathnameOptions;
    path_compile_options.ignore_case = ignore_case;
    url_pattern.pathname_ = compile_component(*processed_init.pathname, canonicalize_pathname, path_compile_options);
  } else {
    url_pattern.pathname_ = compile_component(*processed_init.pathname, canonicalize_opaque_pathname, compile_options);
  }
  url_pattern.search_ = compile_component(*processed_init.search, canonicalize_search, compile_options);
  url_pattern.hash_ = compile_component(*processed_init.hash, canonicalize_hash, compile_options);
  return url_pattern;
}

UrlPattern UrlPattern::parse(std::string_view input, std::optional<std::string_view> base_url, bool ignore_case) {
  UrlPatternInit init = parse_constructor_string(input);
  // A relative pattern string with no base URL throws.
  if (!base_url && !init.protocol) fail("a relative pattern needs a base URL");
  if (base_url) init.base_url = std::string(*base_url);
  return create(init, ignore_case);
}

UrlPattern UrlPattern::from_init(const UrlPatternInit& init, bool ignore_case) { return create(init, ignore_case); }

UrlPattern UrlPattern::parse_remote(std::string_view input) {
  UrlPatternInit init = parse_constructor_string(input);
  if (!init.protocol) fail("a remote page pattern needs a protocol");
  // Missing or empty search and hash become wildcards, and so does a pathname that is missing,
  // empty or "/", so such patterns match any page at the site. Matching is case-sensitive.
  if (!init.search || init.search->empty()) init.search = "*";
  if (!init.hash || init.hash->empty()) init.hash = "*";
  if (!init.pathname || init.pathname->empty() || *init.pathname == "/") init.pathname = "*";
  return create(init, false);
}

bool UrlPattern::has_regexp_groups() const {
  for (const Component* c : {&protocol_, &username_, &password_, &hostname_, &port_, &pathname_, &search_, &hash_}) {
    if (c->has_regexp_groups) return true;
  }
  return false;
}

// Components are run in order and the first that fails returns nullopt before any result is built.
// The result's inputs are the caller's inputs, not the split components.
std::optional<UrlPatternResult> UrlPattern::match(std::string protocol, std::string username, std::string password,
                                                  std::string hostname, std::string port, std::string pathname,
                                                  std::string search, std::string hash,
                                                  std::vector<std::variant<std::string, UrlPatternInit>> inputs) const {
  std::array<std::vector<std::optional<std::string>>, 8> results;
  const std::array<std::pair<const Component*, const std::string*>, 8> components = {{{&protocol_, &protocol},
                                                                                      {&username_, &username},
                                                                                      {&password_, &password},
                                                                                      {&hostname_, &hostname},
                                                                                      {&port_, &port},
                                                                                      {&pathname_, &pathname},
                                                                                      {&search_, &search},
                                                                                      {&hash_, &hash}}};
  for (std::size_t i = 0; i < components.size(); ++i) {
    auto values = exec_component(*components[i].first, *components[i].second);
    if (!values) return std::nullopt;
    results[i] = std::move(*values);
  }
  UrlPatternResult result;
  result.inputs = std::move(inputs);
  UrlPatternComponentResult* outputs[] = {&result.protocol, &result.username, &result.password, &result.hostname,
                                          &result.port,     &result.pathname, &result.search,   &result.hash};
  for (std::size_t i = 0; i < components.size(); ++i) {
    *outputs[i] = create_component_match_result(*components[i].first, *components[i].second,
                                                  std::move(results[i]));
  }
  return result;
}

std::optional<UrlPatternResult> UrlPattern::exec(const UrlPatternInit& input,
                                                 std::optional<std::string_view> base_url) const {
  // A base URL with a dictionary input throws rather than reporting no match.
  if (base_url) fail("a base URL cannot be given with a dictionary input");
  UrlPatternInit apply_result;
  // Canonicalization errors in the input mean no match instead of a throw.
  try {
    apply_result = process_init(input, InitType::Url, UrlPatternInit{"", "", "", "", "", "", "", "", std::nullopt});
  } catch (const UrlPatternError&) {
    return std::nullopt;
  }
  return match(*apply_result.protocol, *apply_result.username, *apply_result.password, *apply_result.hostname,
               *apply_result.port, *apply_result.pathname, *apply_result.search, *apply_result.hash, {input});
}

std::optional<UrlPatternResult> UrlPattern::exec(std::string_view url_string,
                                                 std::optional<std::string_view> base_url_string) const {
  std::vector<std::variant<std::string, UrlPatternInit>> inputs{std::string(url_string)};
  std::optional<Url> base_url;
  if (base_url_string) {
    base_url = Url::parse(*base_url_string);
    // A base URL that fails to parse means no match; the inputs record the URL string and then the
    // base string.
    if (!base_url) return std::nullopt;
    inputs.emplace_back(std::string(*base_url_string));
  }
  auto url = Url::parse(url_string, base_url ? &*base_url : nullptr);
  if (!url) return std::nullopt;
  auto result = exec(*url);
  // Replaces the href that exec(Url) records with the strings the caller passed.
  if (result) result->inputs = std::move(inputs);
  return result;
}

// Search and hash are passed without their '?' or '#', and a null query or fragment becomes "".
std::optional<UrlPatternResult> UrlPattern::exec(const Url& url) const {
  return match(std::string(url.scheme()), url.username(), url.password(), url.hostname(), url.port(),
               url.pathname(), url.query_field().value_or(""), url.fragment_field().value_or(""), {url.href()});
}

bool UrlPattern::test(std::string_view url, std::optional<std::string_view> base_url) const {
  return exec(url, base_url).has_value();
}

bool UrlPattern::test(const Url& url) const { return exec(url).has_value(); }

bool UrlPattern::test(const UrlPatternInit& input, std::optional<std::string_view> base_url) const {
  return exec(input, base_url).has_value();
}

}  // namespace pane
