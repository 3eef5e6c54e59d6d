#pragma once
// A small HTTP/1.1 server: listens on the given addresses, queues complete
// requests, and lets one caller take them one at a time and answer each.
//
// Accepting and connection I/O run on one thread of the server's own. A
// request's body is read from the peer only when the caller reads it. Requests
// on a keep-alive connection are served one at a time; the connection is closed
// after an answer when the request asked for that or is HTTP/1.0, when its
// body was not read to the end, or when the server stops.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pane/result.hpp"

namespace pane::http {

// A numeric IP address and a port.
struct SocketAddress {
  std::string ip;  // "127.0.0.1", "::1" (no brackets)
  uint16_t port = 0;

  std::string to_string() const;  // "127.0.0.1:80", "[::1]:80"
  bool operator==(const SocketAddress&) const = default;
};

// Turns "IPv4:port" or "[IPv6]:port" into socket addresses. Host names are
// not resolved.
Result<std::vector<SocketAddress>> parse_socket_addresses(std::string_view text);

struct Header {
  std::string name;
  std::string value;

  // Fails for a name that is not an HTTP token, a value with control
  // characters other than tab, and the headers that the server writes itself:
  // Content-Length, Transfer-Encoding, Connection, Server and Date.
  static Result<Header> make(std::string_view name, std::string_view value);
};

// The status, headers and body of an answer.
class Answer {
 public:
  // No body.
  static Answer empty(unsigned status);
  // Status 200, `body` as text/plain; charset=UTF-8.
  static Answer text(std::string body);

  Answer& set_status(unsigned status);
  // A Content-Type header replaces the one that is there; any other header is
  // appended.
  Answer& add_header(Header header);

  unsigned status() const { return status_; }
  const std::vector<Header>& headers() const { return headers_; }
  const std::string& body() const { return body_; }

 private:
  Answer(unsigned status, std::string body) : status_(status), body_(std::move(body)) {}
  unsigned status_;
  std::vector<Header> headers_;
  std::string body_;
};

namespace detail {
class Connection;
class Core;
}  // namespace detail

// A request as the peer sent it. Move-only; not for concurrent use. A request
// that is destroyed without having been answered is answered with an empty 500.
class Request {
 public:
  static constexpr std::size_t unlimited = std::numeric_limits<std::size_t>::max();

  Request(Request&&) noexcept;
  Request& operator=(Request&&) noexcept;
  ~Request();

  // The method exactly as sent ("GET", or "get", which is another method).
  const std::string& method() const { return method_; }
  // The request target exactly as sent, undecoded.
  const std::string& target() const { return target_; }
  // The header fields in the order received.
  const std::vector<Header>& headers() const { return headers_; }
  // The value of the first header named `name`, compared without regard to case.
  std::optional<std::string_view> header(std::string_view name) const;

  // Reads up to `size` bytes of the body (as its Content-Length or chunked
  // coding delimits it) into `data`; 0 at the end of the body. Before the
  // first read from the peer it sends "100 Continue" when the request asked
  // for it. An error (peer gone, read time-out, bad chunk) ends the body.
  Result<std::size_t> read_some(char* data, std::size_t size);
  // Appends up to `limit` bytes of the body to `into`. True when the whole
  // body was read, false when the body is longer (the rest can still be
  // read). On an error, `into` keeps what was read before it.
  Result<bool> read_body(std::string& into, std::size_t limit = unlimited);

 private:
  friend class detail::Connection;
  friend Result<void> respond(Request request, const Answer& answer);
  Request() = default;

  std::shared_ptr<detail::Connection> connection_;
  std::string method_;
  std::string target_;
  std::vector<Header> headers_;
  std::string peeked_;  // body bytes read ahead by read_body
  bool answered_ = false;
};

// Writes the status line, the server's own Server and Date headers, the
// answer's headers in order, the framing and the body (no body for HEAD).
// Fails for a status outside 200..599, a body on 204 or 304 (the request is
// then answered with 500), or an I/O error.
Result<void> respond(Request request, const Answer& answer);

struct Options {
  // Largest request line plus header fields; beyond it the peer gets 431.
  std::size_t max_header_bytes = 16 * 1024;
  // Time a connection may take to deliver a request header (from its start or
  // from the previous answer), and for each body read and each write.
  std::chrono::milliseconds read_timeout{10'000};
  // Open connections. At the cap, a new connection closes the connection that
  // has waited longest for a request header; if every connection carries a
  // request, the new one waits until one closes or becomes idle.
  std::size_t max_connections = 64;
  // Value of the Server header.
  std::string server_name = "pane_http";
};

class Server {
 public:
  // Binds and listens on every address, then accepts on its own thread. Fails
  // (with the address and the system's reason) when an address is taken:
  // binding never shares a port with another listening socket.
  static Result<Server> create(const std::vector<SocketAddress>& addresses, Options options = {});

  Server(Server&&) noexcept;
  Server& operator=(Server&&) noexcept;
  // Stops listening (the ports are free when it returns), closes every
  // connection and ends the server's thread. Requests still held fail their
  // reads and answers.
  ~Server();

  // Waits up to `timeout` for the next complete request, in arrival order.
  // Nothing on time-out; an error once accepting has failed for good.
  Result<std::optional<Request>> receive(std::chrono::milliseconds timeout);

  // The addresses listened on (with the ports chosen for port 0).
  const std::vector<SocketAddress>& local_addresses() const;

 private:
  explicit Server(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
  void stop();
  std::shared_ptr<detail::Core> core_;
};

}  // namespace pane::http
