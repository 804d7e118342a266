#pragma once

// What a handler sees of HTTP: the request it was routed, a writer for its reply, and the small
// reply forms every endpoint shares. Nothing here knows about sockets.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/memory_budget.hpp"

namespace vedur::api {

// What every request's coroutines run on: one serving thread's io_context. A type of its own
// rather than the type-erased any_io_executor, so that starting, resuming and finishing a
// coroutine costs no call through a table, nor a copy of an erased executor; and one that keeps
// no count of outstanding work. The coroutine machinery copies its executor as work a dozen times
// a request, and each copy of a counting one is an atomic add and later a subtract, full barriers
// that cost more than the rest of the copy. The count never decides anything here: a suspended
// coroutine always waits on an operation or a queued handler, which the context counts anyway,
// and each serving context is held running by a guard of its own for the server's whole life.
class ServingExecutor {
 public:
  using Inner = boost::asio::io_context::executor_type;

  // Converts implicitly, as the context's own executor would: co_spawn onto a context or a
  // socket's executor makes one.
  ServingExecutor(const Inner& inner) noexcept
      : inner_(inner) {}  // NOLINT(google-explicit-constructor)

  boost::asio::io_context& query(boost::asio::execution::context_t) const noexcept {
    return inner_.context();
  }
  static constexpr boost::asio::execution::blocking_t query(
      boost::asio::execution::blocking_t) noexcept {
    return boost::asio::execution::blocking.possibly;
  }
  // A post, which must not run its handler at once, goes through the context's own executor.
  auto require(boost::asio::execution::blocking_t::never_t never) const noexcept {
    return boost::asio::require(inner_, never);
  }
  ServingExecutor require(boost::asio::execution::blocking_t::possibly_t) const noexcept {
    return *this;
  }

  // At once when called on the context's own thread, queued otherwise.
  template <typename Function>
  void execute(Function&& f) const {
    inner_.execute(std::forward<Function>(f));
  }

  bool running_in_this_thread() const noexcept { return inner_.running_in_this_thread(); }

  friend bool operator==(const ServingExecutor& a, const ServingExecutor& b) noexcept {
    return a.inner_ == b.inner_;
  }
  friend bool operator!=(const ServingExecutor& a, const ServingExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  Inner inner_;
};

template <typename T>
using Awaitable = boost::asio::awaitable<T, ServingExecutor>;
inline constexpr boost::asio::use_awaitable_t<ServingExecutor> kUseAwaitable{};

struct Header {
  std::string name;
  std::string value;
};

class Request {
 public:
  virtual ~Request() = default;

  std::string_view method;          // byte for byte as sent
  std::string_view path;            // percent-decoded
  std::string_view rawQuery;        // the text after '?', still encoded; empty when there is none
  std::string_view allowedMethods;  // the route's methods as the cross-origin frame names them
  // The cross-origin frame's three fields as a reply's head carries them, made once for the
  // route (see Route); empty where the request comes with none, and the frame sets them one by
  // one.
  std::string_view frameFields;

  // The first header field called `name` (compared case-insensitively); empty when absent.
  virtual std::string_view header(std::string_view name) const = 0;

  // The next piece of the request body, read from the client on demand; empty once the body has
  // ended. The first call answers "Expect: 100-continue". A view stays valid until the next call.
  virtual Awaitable<std::string_view> readBody() = 0;

  // True once the client has closed its connection, whether it reset it or only finished
  // sending: a request still waiting to be served is then not served, since one who closed
  // while waiting has most likely given up, and work done for no one (a claim, above all) would
  // be lost. The connection is asked without reading from it, so a pipelined request stays for
  // its turn; once the answer is true, no reply is sent.
  virtual bool clientGone() = 0;

  // Returns once a running distribution has published its records (or the connection is being
  // closed, which clientGone() then says). Costs no thread while it waits.
  virtual Awaitable<void> waitForPublication() = 0;

  // What text bound from the body is counted against, so that a value of any length costs only
  // what the node can spare; null when nothing counts it.
  virtual MemoryAllowance* bodyAllowance() { return nullptr; }
};

// A body too long to hold whole, made piece by piece as the socket takes it. Its length is known
// before its first byte, so the reply is framed as if it had been written whole.
class BodySource {
 public:
  virtual ~BodySource() = default;
  virtual uint64_t size() const = 0;
  // The next bytes of the body, valid until the next call; empty once size() bytes were given.
  virtual std::string_view next() = 0;
  // The reply is out of the node's hands: all of it went to the socket, or the socket refused
  // it. Not called when the node itself failed on the way (the source is then dropped).
  virtual void sent() {}
};

// A reply under construction. The server adds Date, Content-Length or chunked framing,
// Connection, and a default Content-Type for non-empty bodies that have none.
class ResponseWriter {
 public:
  void setStatus(int status) { status_ = status; }
  // Replaces every earlier value of the field (names compared case-insensitively).
  void setHeader(std::string_view name, std::string_view value);
  // Adds a field the reply does not have yet, without looking for an earlier value.
  void addHeader(std::string_view name, std::string_view value);
  void removeHeader(std::string_view name);
  std::string_view header(std::string_view name) const;
  void write(std::string_view bytes) { body_.append(bytes); }
  // The body comes from `source` instead, in place of anything written.
  void stream(std::unique_ptr<BodySource> source) { source_ = std::move(source); }

  // The cross-origin frame's fields as one text (Request::frameFields), which stands for them,
  // first in the reply, until one of them is set again or removed; they are then fields like
  // the others, in their place. For a reply with no fields yet.
  void setFrame(std::string_view allowedMethods, std::string_view frameFields);

  int status() const { return status_; }
  // The frame's text, while it stands for its fields, and the fields after it.
  std::string_view frameFields() const { return frameFields_; }
  std::span<const Header> headers() const { return {headers_.data(), count_}; }
  const std::string& body() const { return body_; }
  BodySource* source() const { return source_.get(); }

  // Clears the reply for the next request while keeping the buffers' capacity.
  void reset();

 private:
  int status_ = 200;
  // The first count_ are the reply's; the rest are last requests' slots, whose strings keep
  // their room, so that the same fields set again cost no allocation.
  std::vector<Header> headers_;
  size_t count_ = 0;
  std::string_view frameFields_, frameMethods_;  // the route's, while the frame stands whole
  std::string body_;
  std::unique_ptr<BodySource> source_;
};

using Handler = std::function<Awaitable<void>(ResponseWriter&, Request&)>;

// One row of the route table. The value of "Access-Control-Allow-Methods" is derived from the
// methods once, when the row is made.
struct Route {
  Route(std::string path, std::vector<std::string> methods, Handler handler);

  std::string path;
  std::vector<std::string> methods;  // compared byte for byte
  Handler handler;
  std::string allowedMethods;  // the methods joined by ", "
  std::string frameFields;     // the cross-origin frame's fields with these methods, as sent
};

inline constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

// The frame every handler applies first: the three cross-origin headers, and for an OPTIONS
// request the whole 200 reply. Returns true when the request has been answered.
bool applyResponseFrame(ResponseWriter& w, const Request& r);

// A plain-text error: the message and one line feed, with the headers already set kept.
void replyError(ResponseWriter& w, int status, std::string_view message);

// The error frame's 503 for a request the node has no memory for. What is left of its body is
// dropped as for any reply, or the connection ends when that is too long. For replies made
// outside a handler (whose request could not even be read whole, so the connection ends), the
// cross-origin headers are set here, with the route's methods when they are known.
void replyNoRoom(ResponseWriter& w);
void replyNoRoomOutsideHandler(ResponseWriter& w, std::string_view allowedMethods);

// A 200 reply carrying `text` as it is.
void replyText(ResponseWriter& w, std::string_view text);

}  // namespace vedur::api
