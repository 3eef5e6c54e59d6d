// Socket addresses, header fields and answers.

#include <boost/asio/ip/address.hpp>

#include "pane/http/ascii.hpp"
#include "pane/http/server.hpp"

namespace pane::http {

namespace {

// Accepts the characters allowed in an HTTP token: digits, ASCII letters and the listed symbols;
// Header::make checks each byte of a header name with it.
bool is_token_char(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

std::string SocketAddress::to_string() const {
  bool v6 = ip.find(':') != std::string::npos;
  return (v6 ? "[" + ip + "]" : ip) + ":" + std::to_string(port);
}

Result<std::vector<SocketAddress>> parse_socket_addresses(std::string_view text) {
  auto fail = [&](const std::string& why) {
    return Error("invalid socket address \"" + std::string(text) + "\": " + why);
  };
  // Splitting at the last colon keeps an IPv6 address's own colons in the host: "[::1]:80" gives
  // host "::1" and port "80".
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail("expected IP:port");
  std::string_view host = text.substr(0, colon), port_text = text.substr(colon + 1);
  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  if (host.empty()) return fail("no IP address");

  // Five digits at most means the accumulated value stays far below overflow before the range
  // check, e.g. "99999" passes here and fails below.
  if (port_text.empty() || port_text.size() > 5) return fail("the port must be 0 to 65535");
  unsigned long port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return fail("the port must be 0 to 65535");
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return fail("the port must be 0 to 65535");

  boost::system::error_code ec;
  std::string ip;
  if (bracketed) {
    auto a = boost::asio::ip::make_address_v6(std::string(host), ec);
    if (ec) return fail("not an IPv6 address");
    ip = a.to_string();
  } else {
    // Without brackets a colon in the host means an IPv6 address whose last group was taken as the
    // port, as in "::1:80".
    if (host.find(':') != std::string_view::npos) return fail("an IPv6 address needs brackets");
    auto a = boost::asio::ip::make_address_v4(std::string(host), ec);
    if (ec) return fail("not an IPv4 address (host names are not resolved)");
    ip = a.to_string();
  }
  // The result is always one address; the IP stored is Boost's text form of the parsed address.
  return std::vector<SocketAddress>{{std::move(ip), static_cast<uint16_t>(port)}};
}

Result<Header> Header::make(std::string_view name, std::string_view value) {
  if (name.empty()) return Error("empty header name");
  for (unsigned char c : name)
    if (!is_token_char(c)) return Error("invalid header name \"" + std::string(name) + "\"");
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f)
      return Error("invalid character in the value of header \"" + std::string(name) + "\"");
  // The comparison ignores case, so "content-length" is refused just like "Content-Length".
  for (std::string_view own : {"Content-Length", "Transfer-Encoding", "Connection", "Server", "Date"})
    if (iequals(name, own)) return Error("header \"" + std::string(name) + "\" is written by the server");
  return Header{std::string(name), std::string(value)};
}

Answer Answer::empty(unsigned status) { return Answer(status, {}); }

Answer Answer::text(std::string body) {
  Answer a(200, std::move(body));
  a.headers_.push_back({"Content-Type", "text/plain; charset=UTF-8"});
  return a;
}

Answer& Answer::set_status(unsigned status) {
  status_ = status;
  return *this;
}

// A Content-Type replaces the first existing one, such as the one Answer::text adds, so only one
// is sent; any other name is appended even if it repeats.
Answer& Answer::add_header(Header header) {
  if (iequals(header.name, "Content-Type")) {
    for (auto& h : headers_) {
      if (iequals(h.name, "Content-Type")) {
        h = std::move(header);
        return *this;
      }
    }
  }
  headers_.push_back(std::move(header));
  return *this;
}

// Returns the first match ignoring case; the view points into headers_ and is only valid while the
// request is alive.
std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& h : headers_)
    if (iequals(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

}  // namespace pane::http
