/*
 * Tests pane::http::Server over real loopback sockets. A raw Client writes exact bytes and reads
 * exact replies, and parse_answer splits a reply into its status line, its headers in order, and
 * its body. Most tests follow the same path: bind to port 0, connect, send request bytes, take the
 * Request with receive, read its body, respond with an Answer, then inspect what came back on the
 * wire. The helpers listen, next and read_body turn error results into exceptions, so a failing
 * step aborts the test.
 */
#include "pane/http/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <fstream>
#include <stdexcept>
#include <thread>

using namespace std::chrono_literals;
using pane::http::Answer;
using pane::http::Header;
using pane::http::Options;
using pane::http::Request;
using pane::http::Server;

namespace {

// ---- a raw loopback client ------------------------------------------------------

class Client {
 public:
  // Builds both an IPv4 and an IPv6 loopback address but connects with only the one that v6
  // selects. A refused connection throws, so the test stops at once.
  explicit Client(uint16_t port, bool v6 = false) : fd_(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0)) {
    timeval tv{10, 0};  // a broken server fails the test instead of hanging it
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(port);
    a6.sin6_addr = in6addr_loopback;
    int rc = v6 ? ::connect(fd_, reinterpret_cast<sockaddr*>(&a6), sizeof a6)
                : ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (rc != 0) throw std::runtime_error("connect failed");
  }
  // The destructor closes fd_, so a copy would close the same descriptor twice.
  Client(const Client&) = delete;
  ~Client() { ::close(fd_); }

  bool send(std::string_view data) {
    while (!data.empty()) {
      // MSG_NOSIGNAL makes a write to a connection the server has closed return an error instead
      // of raising SIGPIPE and killing the test process.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      // Stops at the first failed write, so loops that keep sending end once the server hangs up.
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Reads exactly `size` bytes (fewer at EOF).
  std::string read(std::size_t size) {
    std::string out(size, '\0');
    std::size_t got = 0;
    while (got < size) {
      ssize_t n = ::recv(fd_, out.data() + got, size - got, 0);
      // A receive timeout from SO_RCVTIMEO also returns -1, so the result can be shorter than size
      // even when the connection stays open.
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
  }
  // Reads until the server closes the connection.
  std::string read_all() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd_, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
  // True at EOF or reset, false when data arrives or the wait times out.
  bool closed_by_peer() {
    char c;
    ssize_t n = ::recv(fd_, &c, 1, 0);
    // A timeout returns -1 with an errno other than ECONNRESET, so it counts as still open.
    return n == 0 || (n < 0 && errno == ECONNRESET);
  }

 private:
  int fd_;
};

struct Wire {
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string header(const std::string& name) const {
    for (const auto& [n, v] : headers)
      if (n == name) return v;
    return "<none>";
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& h : headers) out.push_back(h.first);
    return out;
  }
};

Wire parse_answer(const std::string& text) {
  Wire w;
  std::size_t end = text.find("\r\n\r\n");
  // Without the blank line that ends the headers, the result is an empty Wire, and the status-line
  // checks then fail.
  if (end == std::string::npos) return w;
  std::size_t line_end = text.find("\r\n");
  w.status_line = text.substr(0, line_end);
  // Walks the header lines between the status line and the blank line, splitting each one at its
  // first ": ". Example: for "HTTP/1.1 204 No Content\r\nA: 1\r\n\r\n", line_end is 23 and end is
  // 29. The single pass reads name "A" and value "1", then pos becomes 31 and the loop stops. With
  // no headers, pos starts at end+2 and the loop never runs.
  for (std::size_t pos = line_end + 2; pos < end + 2;) {
    std::size_t eol = text.find("\r\n", pos), colon = text.find(": ", pos);
    w.headers.emplace_back(text.substr(pos, colon - pos), text.substr(colon + 2, eol - colon - 2));
    pos = eol + 2;
  }
  w.body = text.substr(end + 4);
  return w;
}

// Port 0 lets the kernel choose a free port, which port_of reads back from the bound addresses.
Server listen(Options options = {}, const std::string& address = "127.0.0.1:0") {
  auto addresses = pane::http::parse_socket_addresses(address);
  if (!addresses) throw std::runtime_error(addresses.error().what());
  auto server = Server::create(addresses.value(), std::move(options));
  if (!server) throw std::runtime_error(server.error().what());
  return std::move(server.value());
}

uint16_t port_of(const Server& s) { return s.local_addresses().at(0).port; }

// The next request, or an exception naming why there is none.
Request next(Server& s) {
  // receive distinguishes two outcomes: an error, and a wait that ended with no request, which is
  // an empty optional.
  auto r = s.receive(5s);
  if (!r) throw std::runtime_error(r.error().what());
  if (!r.value()) throw std::runtime_error("no request arrived");
  return std::move(*r.value());
}

// value() throws for a header that Header::make refuses, which keeps such a mistake inside the
// test data visible.
Header header(std::string_view name, std::string_view value) { return Header::make(name, value).value(); }

std::string read_body(Request& r, std::size_t limit = Request::unlimited) {
  std::string text;
  // Whether the body was complete is ignored here; only a read error throws.
  auto complete = r.read_body(text, limit);
  if (!complete) throw std::runtime_error(complete.error().what());
  return text;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
bool is_imf_fixdate(const std::string& text) {
  const std::string shape = "Aaa, 00 Aaa 0000 00:00:00 GMT";
  if (text.size() != shape.size()) return false;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    // In the shape, '0' requires a digit and 'A' or 'a' requires a letter; every other character
    // must match literally.
    bool ok = shape[i] == '0' ? std::isdigit(static_cast<unsigned char>(text[i])) != 0
              : shape[i] == 'A' || shape[i] == 'a' ? std::isalpha(static_cast<unsigned char>(text[i])) != 0
                                                   : text[i] == shape[i];
    if (!ok) return false;
  }
  auto listed = [](std::string_view names, std::string_view name) {
    std::size_t at = names.find(name);
    // A day or month name counts only if it starts at a multiple of 3 in the joined list. So
    // "onT", found at index 1 of "SunMonTue...", is rejected.
    return at != std::string_view::npos && at % 3 == 0;
  };
  return listed("SunMonTueWedThuFriSat", text.substr(0, 3)) &&
         listed("JanFebMarAprMayJunJulAugSepOctNovDec", text.substr(8, 3));
}

long resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  // The second field of statm is the resident set in pages, so it is multiplied by the page size.
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

}  // namespace

// ---- addresses ------------------------------------------------------------------

TEST(HttpAddresses, Parse) {
  // Each address that parses must convert back to exactly the same text, with IPv6 addresses in
  // brackets.
  const struct {
    const char* text;
    const char* ip;
    uint16_t port;
  } good[] = {{"127.0.0.1:17654", "127.0.0.1", 17654}, {"[::1]:80", "::1", 80}, {"127.0.0.1:0", "127.0.0.1", 0}};
  for (const auto& c : good) {
    auto a = pane::http::parse_socket_addresses(c.text);
    ASSERT_TRUE(a) << c.text << ": " << a.error().what();
    ASSERT_EQ(a.value().size(), 1u);
    EXPECT_EQ(a.value()[0], (pane::http::SocketAddress{c.ip, c.port}));
    EXPECT_EQ(a.value()[0].to_string(), c.text);
  }
  // The rejected forms are: a missing or empty port, a missing host, a port above 65535 or below
  // zero, non-digits in the port, short IPv4 addresses, host names, unbracketed IPv6, IPv4 inside
  // brackets, and a space before the colon.
  for (const char* text : {"", "127.0.0.1", "127.0.0.1:", ":80", "127.0.0.1:65536", "127.0.0.1:8x", "127.0.0.1:-1",
                           "1.2.3:80", "localhost:80", "::1:80", "[::1]80", "[127.0.0.1]:80", "127.0.0.1 :80"}) {
    auto a = pane::http::parse_socket_addresses(text);
    ASSERT_FALSE(a) << text;
    EXPECT_NE(std::string(a.error().what()).find("invalid socket address"), std::string::npos) << text;
  }
}

// ---- binding --------------------------------------------------------------------

TEST(HttpServer, SecondListenerOnThePortFails) {
  // A second Server on the first one's port cannot bind, so listen throws.
  Server first = listen();
  std::string taken = "127.0.0.1:" + std::to_string(port_of(first));
  EXPECT_THROW(listen({}, taken), std::runtime_error);

  // A foreign listener that asked for address reuse blocks the port just as well.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The foreign socket binds port 0 on loopback with SO_REUSEADDR and reads its chosen port back
  // through getsockname.
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  auto r = Server::create({{"127.0.0.1", ntohs(a.sin_port)}});
  ::close(fd);
  ASSERT_FALSE(r);
  // The error message names the address that could not be bound.
  EXPECT_NE(std::string(r.error().what()).find("cannot bind 127.0.0.1:"), std::string::npos) << r.error().what();

  // One taken address fails the whole list.
  auto both = Server::create({{"127.0.0.2", 0}, {"127.0.0.1", port_of(first)}});
  EXPECT_FALSE(both);
}

TEST(HttpServer, ListensOnEveryAddress) {
  // Each address asks for port 0, so each gets its own port. local_addresses keeps the order in
  // which the addresses were requested.
  auto s = Server::create({{"127.0.0.1", 0}, {"::1", 0}});
  ASSERT_TRUE(s) << s.error().what();
  const auto& local = s.value().local_addresses();
  ASSERT_EQ(local.size(), 2u);
  EXPECT_EQ(local[0].ip, "127.0.0.1");
  EXPECT_EQ(local[1].ip, "::1");
  // Requests from the two families both arrive through the same receive queue.
  Client v4(local[0].port), v6(local[1].port, true);
  v4.send("GET /v4 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(next(s.value()).target(), "/v4");
  v6.send("GET /v6 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(next(s.value()).target(), "/v6");
}

TEST(HttpServer, InvalidOptionsAreRefused) {
  // Each Options value breaks one rule: zero connections, zero header bytes, a zero read timeout,
  // or a server name containing CR LF. Each must be refused with a non-empty message.
  Options no_connections, no_header, no_timeout, bad_name;
  no_connections.max_connections = 0;
  no_header.max_header_bytes = 0;
  no_timeout.read_timeout = 0ms;
  bad_name.server_name = "pane\r\nX-Injected: 1";
  for (const Options& o : {no_connections, no_header, no_timeout, bad_name}) {
    auto s = Server::create({{"127.0.0.1", 0}}, o);
    ASSERT_FALSE(s);
    EXPECT_NE(std::string(s.error().what()), "");
  }
  // An empty address list is refused as well.
  EXPECT_FALSE(Server::create({}));
}

TEST(HttpServer, ReleaseFreesThePortAtOnceWithoutWaitingForPeers) {
  // These objects are declared outside the block so that they outlive the Server, which is
  // destroyed at the closing brace. Each one holds the connection in a different state at that
  // moment.
  uint16_t port;
  std::optional<Request> held;
  std::optional<Client> idle, slow, queued, holder, reader_peer;
  std::thread reader;
  std::string read_text;
  bool read_failed = false;
  {
    Server s = listen();
    port = port_of(s);
    {  // a served connection that the server closed, so that it lingers in TIME_WAIT
      Client c(port);
      c.send("GET / HTTP/1.1\r\nConnection: close\r\n\r\n");
      ASSERT_TRUE(respond(next(s), Answer::empty(204)));
      // read_all returns once the server closes after the 204. That close leaves the connection in
      // TIME_WAIT on the server side.
      c.read_all();
    }
    idle.emplace(port);
    slow.emplace(port);
    // slow sends only part of a request line, and holder sends three of its ten body bytes, so
    // neither request can finish.
    slow->send("GET / HT");
    holder.emplace(port);
    holder->send("POST /held HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
    held.emplace(next(s));
    reader_peer.emplace(port);  // released while another thread waits for its body
    reader_peer->send("POST /reading HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
    std::promise<void> started;
    // next(s) runs in this thread before the thread starts, and the Request is moved into the
    // lambda. The loop takes exactly the three bytes that were sent.
    reader = std::thread([&, r = next(s)]() mutable {
      char abc[3];
      for (std::size_t got = 0; got < 3;) got += r.read_some(abc + got, 3 - got).value();
      read_text.assign(abc, 3);
      started.set_value();
      read_failed = !r.read_body(read_text);  // waits for bytes that never come
    });
    // Waiting here makes sure the three bytes were taken before the server goes away, so read_body
    // can only end because of the release.
    started.get_future().wait();
    queued.emplace(port);  // released while its request is queued or in flight
    queued->send("GET /queued HTTP/1.1\r\n\r\n");
  }
  // Binding the same port right after destruction succeeds even though one connection is in
  // TIME_WAIT and several peers are still open.
  Server again = listen({}, "127.0.0.1:" + std::to_string(port));
  // The join comes after the rebind, so the reader's blocked read must have ended because the
  // server went away, not because data arrived.
  reader.join();
  EXPECT_TRUE(read_failed);
  EXPECT_EQ(read_text, "abc");
  EXPECT_TRUE(idle->closed_by_peer());
  EXPECT_TRUE(slow->closed_by_peer());
  EXPECT_TRUE(queued->closed_by_peer());
  // A request that outlives its server fails cleanly.
  char buf[16];
  // After the server is gone, both reading and answering the held Request report failure.
  EXPECT_FALSE(held->read_some(buf, sizeof buf));
  EXPECT_FALSE(respond(std::move(*held), Answer::empty(200)));
}

// ---- requests -------------------------------------------------------------------

TEST(HttpServer, RequestLineAndHeadersAsSent) {
  // Method and target are kept exactly as sent. Case and percent escapes are untouched, and the
  // absolute form, the asterisk form and HTTP/1.0 are all accepted.
  const struct {
    const char* wire;
    const char* method;
    const char* target;
  } cases[] = {
      {"GET /callback?x=%41&y HTTP/1.1\r\n", "GET", "/callback?x=%41&y"},
      {"get /CALLBACK HTTP/1.1\r\n", "get", "/CALLBACK"},
      {"POST http://127.0.0.1:17654/callback HTTP/1.1\r\n", "POST", "http://127.0.0.1:17654/callback"},
      {"OPTIONS * HTTP/1.1\r\n", "OPTIONS", "*"},
      {"BREW /pot%2Fcoffee HTTP/1.0\r\n", "BREW", "/pot%2Fcoffee"},
  };
  Server s = listen();
  for (const auto& c : cases) {
    Client client(port_of(s));
    // Four headers are sent: a duplicate Origin whose name differs only in case, and an X-Empty
    // with no value.
    client.send(std::string(c.wire) + "Host: x\r\nOrigin: https://a.example\r\norigin: https://b.example\r\nX-Empty:\r\n\r\n");
    Request r = next(s);
    EXPECT_EQ(r.method(), c.method);
    EXPECT_EQ(r.target(), c.target);
    // Headers keep their order and original spelling. header() matches names without regard to
    // case and returns the first duplicate. An empty value is "" rather than nullopt.
    ASSERT_EQ(r.headers().size(), 4u);
    EXPECT_EQ(r.headers()[2].name, "origin");
    EXPECT_EQ(r.header("ORIGIN"), "https://a.example");
    EXPECT_EQ(r.header("x-empty"), "");
    EXPECT_EQ(r.header("Missing"), std::nullopt);
    EXPECT_TRUE(respond(std::move(r), Answer::empty(204)));
  }
}

// read_body(text, limit) stops after limit bytes and reports whether the body ended. With limit 5
// on the 11-byte body, the first read gives "hello" and false, and the following read gives "
// world". For chunked bodies the limit counts decoded bytes, so 7 covers "hello" plus " w". Chunk
// extensions and trailers are dropped. A request with no framing header has an empty, complete
// body.
TEST(HttpServer, BodiesAsTheRequestDelimitsThem) {
  const struct {
    const char* framing;
    const char* body;
    std::size_t limit;
    const char* first;  // what read_body(limit) yields
    bool complete;
    const char* rest;  // what reading on yields
  } cases[] = {
      {"Content-Length: 11\r\n\r\n", "hello world", Request::unlimited, "hello world", true, ""},
      {"Content-Length: 11\r\n\r\n", "hello world", 5, "hello", false, " world"},
      {"Content-Length: 5\r\n\r\n", "hello", 5, "hello", true, ""},
      {"Transfer-Encoding: chunked\r\n\r\n", "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nTrailer: t\r\n\r\n",
       Request::unlimited, "hello world", true, ""},
      {"Transfer-Encoding: chunked\r\n\r\n", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n", 7, "hello w", false, "orld"},
      {"Transfer-Encoding: chunked\r\n\r\n", "0\r\n\r\n", Request::unlimited, "", true, ""},
      {"\r\n", "", Request::unlimited, "", true, ""},
  };
  Server s = listen();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.framing) + c.body);
    Client client(port_of(s));
    client.send(std::string("POST /b HTTP/1.1\r\n") + c.framing + c.body);
    Request r = next(s);
    std::string text;
    auto complete = r.read_body(text, c.limit);
    ASSERT_TRUE(complete) << complete.error().what();
    EXPECT_EQ(text, c.first);
    EXPECT_EQ(complete.value(), c.complete);
    EXPECT_EQ(read_body(r), c.rest);
    char buf[4];
    // Once the body has ended, read_some returns 0 instead of an error.
    EXPECT_EQ(r.read_some(buf, sizeof buf).value(), 0u);
    EXPECT_TRUE(respond(std::move(r), Answer::empty(204)));
  }
}

// The first case sends a chunk-size line with no end, over 200 KiB long. The second sends a chunk
// size that is not hexadecimal. In both cases, text keeps the chunk decoded before the fault.
TEST(HttpServer, BrokenBodyFailsTheReadAndKeepsWhatCameBefore) {
  const struct {
    std::string body;
    const char* before;
  } cases[] = {
      {"3\r\nabc\r\n5;" + std::string(200 * 1024, 'e'), "abc"},  // a chunk line without end
      {"3\r\nabc\r\nzz\r\n", "abc"},
  };
  Server s = listen();
  for (const auto& c : cases) {
    Client client(port_of(s));
    client.send("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" + c.body);
    Request r = next(s);
    std::string text;
    EXPECT_FALSE(r.read_body(text));
    EXPECT_EQ(text, c.before);
    EXPECT_FALSE(r.read_body(text));  // the error stays
  }
}

TEST(HttpServer, ContinueIsSentBeforeTheFirstRead) {
  Server s = listen();
  Client client(port_of(s));
  std::string interim, answer;
  std::thread peer([&] {
    client.send("POST /c HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\nConnection: close\r\n\r\n");
    // The peer waits for the 25-byte interim reply, "HTTP/1.1 100 Continue" plus an empty line,
    // before it sends the body. So the read_body below is what releases it.
    interim = client.read(25);
    client.send("ping");
    answer = client.read_all();
  });
  Request r = next(s);
  EXPECT_EQ(read_body(r), "ping");
  EXPECT_TRUE(respond(std::move(r), Answer::text("pong")));
  peer.join();
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  EXPECT_EQ(parse_answer(answer).body, "pong");
}

TEST(HttpServer, NoContinueWhenTheBodyIsNotRead) {
  Server s = listen();
  Client client(port_of(s));
  client.send("POST /c HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  // The server answers without ever reading the body, so it sends no 100 Continue and marks the
  // answer Connection: close.
  EXPECT_TRUE(respond(next(s), Answer::empty(404)));
  Wire w = parse_answer(client.read_all());  // closed: the body was never read
  EXPECT_EQ(w.status_line, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(w.header("Connection"), "close");
}

// ---- answers --------------------------------------------------------------------

TEST(HttpServer, AnswersOnTheWire) {
  const struct {
    const char* method;
    Answer answer;
    const char* status_line;
    // In every case the answer starts with Server and Date, then the Answer's own headers, then
    // Content-Length unless the status is 204, then Connection.
    std::vector<std::string> names;  // after Server and Date
    const char* content_type;
    const char* content_length;
    const char* body;
  } cases[] = {
      {"OPTIONS",
       Answer::empty(204).add_header(header("Access-Control-Allow-Origin", "https://k.example"))
           .add_header(header("Access-Control-Allow-Methods", "POST, OPTIONS")),
       "HTTP/1.1 204 No Content",
       {"Access-Control-Allow-Origin", "Access-Control-Allow-Methods", "Connection"},
       "<none>",
       "<none>",
       ""},
      {"POST", Answer::text("Missing credential").set_status(400).add_header(header("X-B", "1")),
       "HTTP/1.1 400 Bad Request",
       {"Content-Type", "X-B", "Content-Length", "Connection"},
       "text/plain; charset=UTF-8",
       "18",
       "Missing credential"},
      {"POST",
       Answer::text("<p>ok</p>").add_header(header("X-A", "1")).add_header(header("content-type", "text/html"))
           .add_header(header("X-A", "2")),
       "HTTP/1.1 200 OK",
       {"content-type", "X-A", "X-A", "Content-Length", "Connection"},
       "<none>",
       "9",
       "<p>ok</p>"},
      {"GET", Answer::empty(404), "HTTP/1.1 404 Not Found", {"Content-Length", "Connection"}, "<none>", "0", ""},
      {"HEAD", Answer::text("hello"), "HTTP/1.1 200 OK", {"Content-Type", "Content-Length", "Connection"},
       "text/plain; charset=UTF-8", "5", ""},
      {"GET", Answer::empty(299), "HTTP/1.1 299 ", {"Content-Length", "Connection"}, "<none>", "0", ""},
  };
  Server s = listen();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status_line);
    Client client(port_of(s));
    client.send(std::string(c.method) + " / HTTP/1.1\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(respond(next(s), c.answer));
    Wire w = parse_answer(client.read_all());
    EXPECT_EQ(w.status_line, c.status_line);
    auto names = w.names();
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names[0], "Server");
    EXPECT_EQ(w.header("Server"), "pane_http");
    EXPECT_EQ(names[1], "Date");
    EXPECT_TRUE(is_imf_fixdate(w.header("Date"))) << w.header("Date");
    EXPECT_EQ(std::vector<std::string>(names.begin() + 2, names.end()), c.names);
    EXPECT_EQ(w.header("Content-Type"), c.content_type);
    EXPECT_EQ(w.header("Content-Length"), c.content_length);
    EXPECT_EQ(w.body, c.body);
  }
}

TEST(HttpServer, InvalidHeadersAreRefused) {
  // Refused: an empty name, a name with a space or a colon, a value with CR LF or NUL, and names
  // the server writes itself (Content-Length, Transfer-Encoding, Connection, Date, Server),
  // matched in any case.
  for (auto [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"", "x"}, {"Bad Name", "x"}, {"X:", "x"}, {"X-Split", "a\r\nInjected: 1"}, {"X-Nul", std::string("a\0b", 3)},
           {"Content-Length", "5"}, {"transfer-encoding", "chunked"}, {"Connection", "close"}, {"date", "x"}, {"Server", "x"}}) {
    auto h = Header::make(name, value);
    EXPECT_FALSE(h) << name;
    if (!h) {
      EXPECT_NE(std::string(h.error().what()), "");
    }
  }
  EXPECT_TRUE(Header::make("Access-Control-Allow-Origin", "https://kelvara.app"));
  // A tab is allowed inside a value.
  EXPECT_TRUE(Header::make("X-Tab", "a\tb"));
}

TEST(HttpServer, UnansweredOrWronglyAnsweredRequestGets500) {
  // Each case leaves the request without a valid answer: no respond at all, a status of 99 or 600,
  // or a body with status 204. In every case the client must receive a 500 with an empty body.
  const std::vector<std::optional<Answer>> cases = {std::nullopt, Answer::empty(99), Answer::empty(600),
                                                    Answer::text("body").set_status(204)};
  Server s = listen();
  for (const auto& answer : cases) {
    Client client(port_of(s));
    client.send("GET / HTTP/1.1\r\nConnection: close\r\n\r\n");
    Request r = next(s);
    if (answer) EXPECT_FALSE(respond(std::move(r), *answer));
    else { Request dropped = std::move(r); }
    Wire w = parse_answer(client.read_all());
    EXPECT_EQ(w.status_line, "HTTP/1.1 500 Internal Server Error");
    EXPECT_EQ(w.header("Content-Length"), "0");
    EXPECT_EQ(w.body, "");
  }
}

// ---- queueing and connections --------------------------------------------------

TEST(HttpServer, ReceiveTimesOutWithNothing) {
  Server s = listen();
  auto r = s.receive(20ms);
  ASSERT_TRUE(r);
  // A wait that ends with nothing is a success holding an empty optional, not an error.
  EXPECT_FALSE(r.value());
}

TEST(HttpServer, KeepAliveServesOneRequestAtATime) {
  Server s = listen();
  Client client(port_of(s));
  // Three requests arrive back to back on one connection, and /2 carries a 3-byte body.
  client.send("GET /1 HTTP/1.1\r\n\r\nPOST /2 HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcGET /3 HTTP/1.1\r\n\r\n");
  Request first = next(s);
  EXPECT_EQ(first.target(), "/1");
  // A connection yields its next request only after the current one has been answered.
  EXPECT_FALSE(s.receive(100ms).value());  // "/2" waits for the answer to "/1"
  ASSERT_TRUE(respond(std::move(first), Answer::text("one")));
  Request second = next(s);
  EXPECT_EQ(second.target(), "/2");
  // Its body is left unread: the connection closes after the answer and "/3" is dropped.
  ASSERT_TRUE(respond(std::move(second), Answer::text("two")));
  std::string wire = client.read_all();
  EXPECT_NE(wire.find("one"), std::string::npos);
  // Searching for "HTTP/1.1" from offset 1 skips the first answer and finds the second, which must
  // carry Connection: close.
  EXPECT_EQ(parse_answer(wire.substr(wire.find("HTTP/1.1", 1))).header("Connection"), "close");
  // /3 never comes out, because the connection was closed after /2 was answered.
  EXPECT_FALSE(s.receive(100ms).value());
}

TEST(HttpServer, BadRequestHeadersAreRefused) {
  const struct {
    std::string wire;
    const char* status_line;
  } cases[] = {
      {"GET / HTTP/1.1\r\nX-Big: " + std::string(17 * 1024, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"GET /" + std::string(17 * 1024, 'a') + " HTTP/1.1\r\n\r\n", "HTTP/1.1 431 Request Header Fields Too Large"},
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\r\nBad Header\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"POST / HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n", "HTTP/1.1 400 Bad Request"},
  };
  Server s = listen();
  for (const auto& c : cases) {
    Client client(port_of(s));
    client.send(c.wire);
    EXPECT_EQ(parse_answer(client.read_all()).status_line, c.status_line);
  }
  // Refused requests never reach receive, and a fresh connection is still served normally
  // afterwards.
  EXPECT_FALSE(s.receive(0ms).value());
  Client good(port_of(s));
  good.send("GET /fine HTTP/1.1\r\n\r\n");
  EXPECT_EQ(next(s).target(), "/fine");
}

TEST(HttpServer, SilentConnectionIsClosedAfterTheReadTimeout) {
  Options o;
  o.read_timeout = 100ms;
  Server s = listen(o);
  // One client never sends anything, and the other stops partway through a header. The 100 ms read
  // timeout closes both.
  Client silent(port_of(s)), partial(port_of(s));
  partial.send("GET / HTTP/1.1\r\nHost:");
  EXPECT_TRUE(silent.closed_by_peer());
  EXPECT_TRUE(partial.closed_by_peer());
}

TEST(HttpServer, IdleConnectionsDoNotBlockAValidRequest) {
  Server s = listen();
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 500; ++i) {
    idle.push_back(std::make_unique<Client>(port_of(s)));
    // Every odd-numbered client sends unfinished headers, so the held connections include both
    // idle ones and half-sent ones.
    if (i % 2) idle.back()->send("POST /slow HTTP/1.1\r\nHost: x\r\n");
  }
  Client valid(port_of(s));
  valid.send("POST /valid HTTP/1.1\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  Request r = next(s);
  EXPECT_EQ(r.target(), "/valid");
  EXPECT_EQ(read_body(r), "ok");
  ASSERT_TRUE(respond(std::move(r), Answer::text("served")));
  EXPECT_EQ(parse_answer(valid.read_all()).body, "served");
  EXPECT_TRUE(idle.front()->closed_by_peer());  // the longest idle made room
}

TEST(HttpServer, AcceptingWaitsWhileEveryConnectionCarriesARequest) {
  Options o;
  o.max_connections = 2;
  Server s = listen(o);
  Client a(port_of(s)), b(port_of(s));
  a.send("GET /a HTTP/1.1\r\n\r\n");
  b.send("GET /b HTTP/1.1\r\n\r\n");
  Request first = next(s), second = next(s);
  // max_connections is 2, so a third connection is not served until an answer frees a slot.
  Client c(port_of(s));  // waits in the backlog; no request is dropped to make room
  c.send("GET /c HTTP/1.1\r\n\r\n");
  // Both slots carry unanswered requests, so /c stays unseen for the whole wait.
  EXPECT_FALSE(s.receive(200ms).value());
  ASSERT_TRUE(respond(std::move(first), Answer::empty(204)));
  ASSERT_TRUE(respond(std::move(second), Answer::empty(204)));
  EXPECT_EQ(next(s).target(), "/c");
}

TEST(HttpServer, HugeBodyIsStreamedOnDemand) {
  Server s = listen();
  Client client(port_of(s));
  std::atomic<bool> sending = true;
  std::thread peer([&] {
    // The declared length is 1 GiB (1073741824 bytes), sent as 1024 blocks of 1 MiB. The loop ends
    // early as soon as a send fails.
    client.send("POST /huge HTTP/1.1\r\nContent-Length: 1073741824\r\n\r\n");
    std::string block(1 << 20, 'x');
    for (int i = 0; i < 1024 && client.send(block); ++i) {
    }
    sending = false;
  });
  Request r = next(s);
  long before = resident_bytes();
  std::vector<char> buf(64 * 1024);
  std::size_t total = 0;
  // 64u << 20 is 67,108,864 bytes, or 64 MiB read in 64 KiB steps. Resident memory must grow by
  // less than 16 MiB across the read, so the body is read as it arrives rather than buffered
  // whole.
  while (total < (64u << 20)) {
    auto n = r.read_some(buf.data(), buf.size());
    ASSERT_TRUE(n) << n.error().what();
    ASSERT_GT(n.value(), 0u);
    total += n.value();
  }
  std::string more;
  auto complete = r.read_body(more, 1 << 20);
  ASSERT_TRUE(complete);
  // A 1 MiB limit on a body that still has about 959 MiB left returns an incomplete result, not an
  // error.
  EXPECT_FALSE(complete.value());
  EXPECT_LT(resident_bytes() - before, 16l << 20);
  // Answering while most of the body is unread makes the server close the connection. The peer's
  // send then fails, so sending is false after the join.
  EXPECT_TRUE(respond(std::move(r), Answer::empty(413)));
  peer.join();  // the server closes the connection rather than read the rest
  EXPECT_FALSE(sending);
}
