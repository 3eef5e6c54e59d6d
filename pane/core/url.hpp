#pragma once
// URLs as the WHATWG URL Standard defines them: parsing, serialization and the
// component getters of the URL API. Input is UTF-8; invalid sequences are read as U+FFFD.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pane {

class Url {
 public:
  // The basic URL parser's states; a state override starts the parser in one of them
  // on an existing URL, as the URL API setters do.
  enum class State {
    SchemeStart,
    Scheme,
    NoScheme,
    SpecialRelativeOrAuthority,
    PathOrAuthority,
    Relative,
    RelativeSlash,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    Authority,
    Host,
    Hostname,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
  };

  // Returns nullopt where the standard's parser returns failure.
  static std::optional<Url> parse(std::string_view input, const Url* base = nullptr);

  const std::string& href() const { return href_; }
  std::string protocol() const { return scheme_ + ":"; }
  std::string username() const { return username_; }
  std::string password() const { return password_; }
  std::string host() const;
  std::string hostname() const { return host_.value_or(""); }
  std::string port() const { return port_ ? std::to_string(*port_) : std::string(); }
  std::string pathname() const;
  std::string search() const;
  std::string hash() const;
  std::string origin() const;
  std::string_view scheme() const { return scheme_; }

  bool is_special() const;
  bool has_opaque_path() const { return opaque_path_; }
  bool includes_credentials() const { return !username_.empty() || !password_.empty(); }
  // The record's own fields: null stays distinct from empty.
  const std::optional<std::string>& host_field() const { return host_; }
  std::optional<std::uint16_t> port_field() const { return port_; }
  const std::optional<std::string>& query_field() const { return query_; }
  const std::optional<std::string>& fragment_field() const { return fragment_; }

  // The URL API setters, as `url.host = value` and so on: a value that does not parse changes
  // nothing, or (as in the standard) only the components parsed before the failure.
  void set_protocol(std::string_view value);
  void set_username(std::string_view value);
  void set_password(std::string_view value);
  void set_host(std::string_view value);
  void set_hostname(std::string_view value);
  void set_port(std::string_view value);
  void set_pathname(std::string_view value);
  void set_search(std::string_view value);
  void set_hash(std::string_view value);

  // Lower-level building blocks.
  // Runs the basic URL parser on this URL from `state_override`; false where it returns failure
  // (the URL may then be partly updated, as in the standard).
  bool parse_with_override(std::string_view input, State state_override);
  void set_scheme_field(std::string scheme);
  void set_path_to_empty_list();
  void set_path_to_opaque(std::string path);
  void set_query_field(std::optional<std::string> query);
  void set_fragment_field(std::optional<std::string> fragment);

  bool operator==(const Url& other) const { return href_ == other.href_; }

 private:
  friend class UrlParser;
  void update_href();
  bool cannot_have_username_password_or_port() const {
    return !host_ || host_->empty() || scheme_ == "file";
  }

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;  // serialized host; "" is the empty host
  std::optional<std::uint16_t> port_;
  bool opaque_path_ = false;
  std::vector<std::string> path_;  // the segments, or one element holding the opaque path
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
  std::string href_;
};

// UTS #46 ToASCII as the URL Standard's host parser runs it (UTF-8 in, ASCII out);
// nullopt on failure. Exposed for tests.
std::optional<std::string> domain_to_ascii(std::string_view domain);

}  // namespace pane
