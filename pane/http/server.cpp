// The server's thread, its connections and the caller's side of them.
//
// Everything that touches a socket, a parser or the connection list runs on
// the server's one I/O thread. The caller's operations post work there and
// wait for its result. A post is refused once the server has stopped; a post
// accepted before that runs before the shutdown, because the thread only ends
// when it has run out of work.

#include <algorithm>
#include <array>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <thread>

#if defined(__SANITIZE_ADDRESS__) && defined(__GNUC__) && !defined(__clang__)
// GCC 12 with -fsanitize=address reports a false maybe-uninitialized
// boost::optional inside Beast's parser.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include "pane/http/ascii.hpp"
#include "pane/http/server.hpp"

namespace pane::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// After an answer on a connection that is closing, the peer's further bytes
// are read and dropped for a short while, so that closing with unread data
// does not reset the connection before the peer has read the answer.
constexpr auto linger_time = std::chrono::seconds(1);
constexpr std::size_t linger_bytes = 1 << 20;

constexpr std::size_t body_buffer_bytes = 64 * 1024;

constexpr std::string_view continue_line = "HTTP/1.1 100 Continue\r\n\r\n";

// IMF-fixdate (RFC 9110, 5.6.7), e.g. "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(std::time_t t) {
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

bool bodyless(unsigned status) { return status == 204 || status == 304; }

std::string serialize(const Answer& answer, bool head, bool keep_alive, const std::string& server) {
  auto status = bhttp::int_to_status(answer.status());
  std::string out = "HTTP/1.1 " + std::to_string(answer.status()) + " ";
  if (status != bhttp::status::unknown) out += std::string(bhttp::obsolete_reason(status));
  out += "\r\nServer: " + server + "\r\nDate: " + http_date(std::time(nullptr)) + "\r\n";
  for (const auto& h : answer.headers()) out += h.name + ": " + h.value + "\r\n";
  if (!bodyless(answer.status())) out += "Content-Length: " + std::to_string(answer.body().size()) + "\r\n";
  if (!keep_alive) out += "Connection: close\r\n";
  out += "\r\n";
  if (!head && !bodyless(answer.status())) out += answer.body();
  return out;
}

// Accept errors after which accepting cannot go on.
bool accept_fatal(const error_code& ec) {
  return ec == asio::error::bad_descriptor || ec == asio::error::invalid_argument ||
         ec == asio::error::not_socket || ec == asio::error::operation_not_supported;
}

}  // namespace

namespace detail {

struct Listener {
  explicit Listener(asio::io_context& io) : acceptor(io), retry(io) {}
  tcp::acceptor acceptor;
  asio::steady_timer retry;
  std::string name;
  std::optional<tcp::socket> parked;  // accepted, waiting for a connection slot
  bool accepting = false;             // an accept is in progress
  bool failed = false;
};

class Core : public std::enable_shared_from_this<Core> {
 public:
  explicit Core(Options o) : options(std::move(o)) {}

  // Caller threads: runs `f` on the I/O thread unless the server has stopped.
  template <class F>
  bool post(F&& f) {
    std::lock_guard lock(mutex);
    if (stopped) return false;
    asio::post(io, std::forward<F>(f));
    return true;
  }

  // I/O thread.
  void accept(Listener& l);
  void on_accept(Listener& l, const error_code& ec, tcp::socket socket);
  void admit(Listener& l);
  void resume();
  bool evict_idle();
  void shutdown();
  void enqueue(Request request);

  asio::io_context io;  // first, so that it outlives every socket and timer
  const Options options;
  std::vector<SocketAddress> local;
  std::vector<std::unique_ptr<Listener>> listeners;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread thread;

  // I/O thread only. Open connections, the longest waiting for a request first.
  std::list<std::weak_ptr<Connection>> connections;
  bool closing = false;
  bool admitting = false;

  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Request> queue;
  std::optional<std::string> accept_error;
  bool stopped = false;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using ReadDone = std::function<void(Result<std::size_t>)>;
  using AnswerDone = std::function<void(Result<void>)>;
  enum class State { header, handed, closing, closed };

  Connection(std::shared_ptr<Core> core, tcp::socket socket)
      : core_(std::move(core)), stream_(std::move(socket)) {
    // Bounds what a header, a chunk line or a trailer can make the server hold.
    buffer_.max_size(core_->options.max_header_bytes + body_buffer_bytes);
  }

  // I/O thread.
  void start();
  void close();
  State state() const { return state_; }
  std::list<std::weak_ptr<Connection>>::iterator position;

  // Caller threads.
  Result<std::size_t> read_some(char* data, std::size_t size);
  Result<void> answer(Answer answer, bool wait);

 private:
  void on_header(const error_code& ec);
  void reject(unsigned status);
  void read_body(char* data, std::size_t size, ReadDone done);
  void write_answer(const Answer& answer, AnswerDone done);
  void linger();
  void drain();
  Error io_error(const std::string& what, const error_code& ec) const {
    // Once the server stops, its closing the socket is what failed the operation.
    return Error(what + ": " + (core_->closing ? std::string("the server has stopped") : ec.message()));
  }

  std::shared_ptr<Core> core_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser_;
  State state_ = State::header;
  bool keep_alive_ = false, head_ = false, expects_continue_ = false, continue_sent_ = false;
  std::optional<Error> read_error_;
  std::size_t drained_ = 0;
  std::array<char, 4096> scratch_;
};

// ---- Core -------------------------------------------------------------------

void Core::accept(Listener& l) {
  if (closing || l.accepting || l.failed || l.parked) return;
  l.accepting = true;
  l.acceptor.async_accept([this, &l](const error_code& ec, tcp::socket socket) {
    l.accepting = false;
    on_accept(l, ec, std::move(socket));
  });
}

void Core::on_accept(Listener& l, const error_code& ec, tcp::socket socket) {
  if (closing) return;
  if (ec) {
    if (accept_fatal(ec)) {
      l.failed = true;
      {
        std::lock_guard lock(mutex);
        accept_error = "accepting connections on " + l.name + " failed: " + ec.message();
      }
      ready.notify_all();
    } else if (ec == asio::error::connection_aborted) {
      accept(l);
    } else {
      // Out of descriptors or memory: try again shortly.
      l.retry.expires_after(std::chrono::milliseconds(100));
      l.retry.async_wait([this, &l](const error_code& e) {
        if (!e) accept(l);
      });
    }
    return;
  }
  l.parked = std::move(socket);
  admit(l);
}

// Serves the listener's parked connection if there is room: a free slot, or
// one made by closing the connection that has waited longest for a request
// header. Otherwise it stays parked, and accepting on that listener waits,
// until a connection closes or becomes idle.
void Core::admit(Listener& l) {
  if (closing || !l.parked || admitting) return;
  admitting = true;
  connections.remove_if([](const auto& w) { return w.expired(); });
  bool room = connections.size() < options.max_connections || evict_idle();
  admitting = false;
  if (!room) return;
  auto c = std::make_shared<Connection>(shared_from_this(), std::move(*l.parked));
  l.parked.reset();
  connections.push_back(c);
  c->position = std::prev(connections.end());
  c->start();
  accept(l);
}

void Core::resume() {
  for (auto& l : listeners) admit(*l);
}

bool Core::evict_idle() {
  for (auto& w : connections) {
    auto c = w.lock();
    if (c && c->state() == Connection::State::header) {
      c->close();
      return true;
    }
  }
  return false;
}

void Core::shutdown() {
  closing = true;
  for (auto& l : listeners) {
    error_code ec;
    l->acceptor.close(ec);
    l->retry.cancel();
    l->parked.reset();
  }
  std::vector<std::shared_ptr<Connection>> open;
  for (auto& w : connections)
    if (auto c = w.lock()) open.push_back(std::move(c));
  for (auto& c : open) c->close();
}

void Core::enqueue(Request request) {
  {
    std::lock_guard lock(mutex);
    if (!stopped) {
      queue.push_back(std::move(request));
      ready.notify_all();
      return;
    }
  }
  // Stopped: `request` is dropped here, outside the lock.
}

// ---- Connection, I/O thread ---------------------------------------------------

void Connection::start() {
  if (core_->closing) return close();
  state_ = State::header;
  core_->connections.splice(core_->connections.end(), core_->connections, position);
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(
      std::min<std::size_t>(core_->options.max_header_bytes, std::numeric_limits<std::uint32_t>::max())));
  // No cap: the caller reads the body on demand. (Beast 1.74 mishandles boost::none here.)
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  read_error_.reset();
  continue_sent_ = false;
  stream_.expires_after(core_->options.read_timeout);
  bhttp::async_read_header(stream_, buffer_, *parser_,
                           [self = shared_from_this()](const error_code& ec, std::size_t) { self->on_header(ec); });
  core_->resume();
}

void Connection::close() {
  if (state_ == State::closed) return;
  state_ = State::closed;
  stream_.close();
  core_->connections.erase(position);
  core_->resume();
}

void Connection::on_header(const error_code& ec) {
  if (state_ != State::header) return;
  if (ec) {
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) return reject(431);
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
        ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message)
      return reject(400);
    return close();  // peer gone, idle time-out, eviction
  }
  auto& message = parser_->get();
  Request r;
  r.connection_ = shared_from_this();
  r.method_ = std::string(message.method_string());
  r.target_ = std::string(message.target());
  for (const auto& field : message) r.headers_.push_back({std::string(field.name_string()), std::string(field.value())});
  keep_alive_ = message.version() == 11 && message.keep_alive();
  head_ = r.method_ == "HEAD";
  auto expect = r.header("Expect");
  expects_continue_ = message.version() == 11 && expect && iequals(*expect, "100-continue");
  state_ = State::handed;
  core_->enqueue(std::move(r));
}

void Connection::reject(unsigned status) {
  state_ = State::handed;
  head_ = false;
  keep_alive_ = false;
  write_answer(Answer::empty(status), [](Result<void>) {});
}

void Connection::read_body(char* data, std::size_t size, ReadDone done) {
  if (read_error_) return done(*read_error_);
  if (state_ != State::handed) return done(Error("reading the request body: the connection is closed"));
  if (parser_->is_done()) return done(std::size_t{0});
  if (expects_continue_ && !continue_sent_) {
    continue_sent_ = true;
    stream_.expires_after(core_->options.read_timeout);
    asio::async_write(stream_, asio::buffer(continue_line.data(), continue_line.size()),
                      [self = shared_from_this(), data, size, done](const error_code& ec, std::size_t) {
                        if (ec) {
                          self->read_error_ = self->io_error("sending 100 Continue", ec);
                          return done(*self->read_error_);
                        }
                        self->read_body(data, size, done);
                      });
    return;
  }
  // The parser reads through buffer_, as much as its free space: give it room
  // for large reads once a body is being read.
  if (buffer_.capacity() < body_buffer_bytes) buffer_.reserve(body_buffer_bytes);
  parser_->get().body().data = data;
  parser_->get().body().size = size;
  stream_.expires_after(core_->options.read_timeout);
  bhttp::async_read_some(stream_, buffer_, *parser_,
                         [self = shared_from_this(), data, size, done](error_code ec, std::size_t) {
                           std::size_t got = size - self->parser_->get().body().size;
                           if (ec == bhttp::error::need_buffer) ec = {};
                           if (ec) self->read_error_ = self->io_error("reading the request body", ec);
                           if (got > 0 || self->parser_->is_done()) return done(got);
                           if (ec) return done(*self->read_error_);
                           self->read_body(data, size, done);  // framing only so far
                         });
}

void Connection::write_answer(const Answer& answer, AnswerDone done) {
  if (state_ != State::handed) return done(Error("writing the answer: the connection is closed"));
  bool keep = keep_alive_ && parser_->is_done() && !read_error_ && !core_->closing;
  auto text = std::make_shared<std::string>(serialize(answer, head_, keep, core_->options.server_name));
  state_ = State::closing;  // until the answer is out
  stream_.expires_after(core_->options.read_timeout);
  asio::async_write(stream_, asio::buffer(*text),
                    [self = shared_from_this(), text, keep, done](const error_code& ec, std::size_t) {
                      if (ec) {
                        self->close();
                        return done(self->io_error("writing the answer", ec));
                      }
                      done({});
                      if (keep)
                        self->start();
                      else
                        self->linger();
                    });
}

void Connection::linger() {
  if (state_ == State::closed) return;
  error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return close();
  drained_ = 0;
  stream_.expires_after(linger_time);
  drain();
}

void Connection::drain() {
  stream_.async_read_some(asio::buffer(scratch_), [self = shared_from_this()](const error_code& ec, std::size_t n) {
    self->drained_ += n;
    if (ec || self->drained_ > linger_bytes) return self->close();
    self->drain();
  });
}

// ---- Connection, caller threads -------------------------------------------------

Result<std::size_t> Connection::read_some(char* data, std::size_t size) {
  auto promise = std::make_shared<std::promise<Result<std::size_t>>>();
  auto future = promise->get_future();
  bool posted = core_->post([self = shared_from_this(), data, size, promise] {
    self->read_body(data, size, [promise](Result<std::size_t> r) { promise->set_value(std::move(r)); });
  });
  if (!posted) return Error("reading the request body: the server has stopped");
  try {
    return future.get();
  } catch (const std::future_error&) {
    return Error("reading the request body: the server has stopped");
  }
}

Result<void> Connection::answer(Answer answer, bool wait) {
  auto promise = std::make_shared<std::promise<Result<void>>>();
  auto future = promise->get_future();
  bool posted = core_->post([self = shared_from_this(), answer = std::move(answer), promise] {
    self->write_answer(answer, [promise](Result<void> r) { promise->set_value(std::move(r)); });
  });
  if (!posted) return Error("writing the answer: the server has stopped");
  if (!wait) return {};
  try {
    return future.get();
  } catch (const std::future_error&) {
    return Error("writing the answer: the server has stopped");
  }
}

}  // namespace detail

// ---- Request ---------------------------------------------------------------------

Request::Request(Request&& o) noexcept
    : connection_(std::move(o.connection_)),
      method_(std::move(o.method_)),
      target_(std::move(o.target_)),
      headers_(std::move(o.headers_)),
      peeked_(std::move(o.peeked_)),
      answered_(o.answered_) {}

Request& Request::operator=(Request&& o) noexcept {
  if (this != &o) {
    Request old(std::move(*this));
    connection_ = std::move(o.connection_);
    method_ = std::move(o.method_);
    target_ = std::move(o.target_);
    headers_ = std::move(o.headers_);
    peeked_ = std::move(o.peeked_);
    answered_ = o.answered_;
  }
  return *this;
}

Request::~Request() {
  if (connection_ && !answered_) connection_->answer(Answer::empty(500), false);
}

Result<std::size_t> Request::read_some(char* data, std::size_t size) {
  if (!peeked_.empty()) {
    std::size_t n = std::min(size, peeked_.size());
    peeked_.copy(data, n);
    peeked_.erase(0, n);
    return n;
  }
  if (!connection_ || answered_) return Error("reading the request body: the request has been answered");
  if (size == 0) return std::size_t{0};
  return connection_->read_some(data, size);
}

Result<bool> Request::read_body(std::string& into, std::size_t limit) {
  char chunk[16 * 1024];
  std::size_t taken = 0;
  while (taken < limit) {
    auto n = read_some(chunk, std::min(sizeof chunk, limit - taken));
    if (!n) return n.error();
    if (n.value() == 0) return true;
    into.append(chunk, n.value());
    taken += n.value();
  }
  // At the limit: look one piece ahead to tell a longer body from one that ends here.
  auto n = read_some(chunk, sizeof chunk);
  if (!n) return n.error();
  peeked_.insert(0, chunk, n.value());
  return n.value() == 0;
}

Result<void> respond(Request request, const Answer& answer) {
  if (!request.connection_ || request.answered_) return Error("the request has already been answered");
  if (answer.status() < 200 || answer.status() > 599)
    return Error("invalid answer status " + std::to_string(answer.status()));
  if (bodyless(answer.status()) && !answer.body().empty())
    return Error("an answer with status " + std::to_string(answer.status()) + " has no body");
  request.answered_ = true;
  return request.connection_->answer(answer, true);
}

// ---- Server ----------------------------------------------------------------------

Result<Server> Server::create(const std::vector<SocketAddress>& addresses, Options options) {
  if (addresses.empty()) return Error("no address to listen on");
  if (options.max_connections == 0 || options.max_header_bytes == 0 || options.read_timeout.count() <= 0)
    return Error("server options must be positive");
  if (auto name = Header::make("X-Server", options.server_name); !name)
    return Error("invalid server name: " + std::string(name.error().what()));
  auto core = std::make_shared<detail::Core>(std::move(options));
  for (const auto& address : addresses) {
    auto fail = [&](const char* step, const error_code& ec) {
      return Error("cannot " + std::string(step) + " " + address.to_string() + ": " + ec.message());
    };
    error_code ec;
    auto ip = asio::ip::make_address(address.ip, ec);
    if (ec) return fail("parse", ec);
    tcp::endpoint endpoint(ip, address.port);
    auto l = std::make_unique<detail::Listener>(core->io);
    l->name = address.to_string();
    if (l->acceptor.open(endpoint.protocol(), ec)) return fail("open a socket for", ec);
    if (ip.is_v6() && l->acceptor.set_option(asio::ip::v6_only(true), ec)) return fail("configure", ec);
#ifdef __linux__
    // Linux refuses to bind a port that another socket listens on (on the same
    // or an overlapping address) whether or not SO_REUSEADDR is set; the option
    // only lets the port be bound again while connections of an earlier server
    // wait in TIME_WAIT. SO_REUSEPORT, which would share the port, is not set.
    if (l->acceptor.set_option(tcp::acceptor::reuse_address(true), ec)) return fail("configure", ec);
#else
#error "check the platform's address-reuse semantics before enabling it"
#endif
    if (l->acceptor.bind(endpoint, ec)) return fail("bind", ec);
    if (l->acceptor.listen(asio::socket_base::max_listen_connections, ec)) return fail("listen on", ec);
    auto bound = l->acceptor.local_endpoint(ec);
    if (ec) return fail("read the address of", ec);
    core->local.push_back({bound.address().to_string(), bound.port()});
    core->listeners.push_back(std::move(l));
  }
  core->work.emplace(core->io.get_executor());
  for (auto& l : core->listeners) core->accept(*l);
  try {
    core->thread = std::thread([c = core.get()] {
      for (;;) {
        try {
          c->io.run();
          return;
        } catch (...) {
          // A handler threw; go on serving.
        }
      }
    });
  } catch (const std::system_error& e) {
    core->work.reset();
    return Error(std::string("cannot start the server thread: ") + e.what());
  }
  return Server(std::move(core));
}

Server::Server(Server&&) noexcept = default;

Server& Server::operator=(Server&& o) noexcept {
  if (this != &o) {
    stop();
    core_ = std::move(o.core_);
  }
  return *this;
}

Server::~Server() { stop(); }

void Server::stop() {
  if (!core_) return;
  std::deque<Request> pending;
  {
    std::lock_guard lock(core_->mutex);
    core_->stopped = true;
    pending.swap(core_->queue);
  }
  core_->ready.notify_all();
  asio::post(core_->io, [c = core_.get()] { c->shutdown(); });
  core_->work.reset();
  core_->thread.join();
  pending.clear();
  core_.reset();
}

Result<std::optional<Request>> Server::receive(std::chrono::milliseconds timeout) {
  if (!core_) return Error("the server has stopped");
  std::unique_lock lock(core_->mutex);
  core_->ready.wait_for(lock, timeout, [&] { return !core_->queue.empty() || core_->accept_error; });
  if (!core_->queue.empty()) {
    Request r = std::move(core_->queue.front());
    core_->queue.pop_front();
    return std::optional<Request>(std::move(r));
  }
  if (core_->accept_error) return Error(*core_->accept_error);
  return std::optional<Request>();
}

const std::vector<SocketAddress>& Server::local_addresses() const {
  static const std::vector<SocketAddress> none;
  return core_ ? core_->local : none;
}

}  // namespace pane::http
