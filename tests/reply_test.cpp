// Reply framing as bytes out, for what a handler can put in a reply that the node's own handlers
// never do (the wire tests cover those): line breaks in values, its own framing fields, statuses
// without a body or outside the range. Every case sets its own Date so the bytes are exact.

#include "api/server/reply.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/server/handler.hpp"

namespace vedur::api {
namespace {

constexpr std::string_view kDate = "Thu, 01 Jan 1970 00:00:00 GMT";

// The expected head: the status line, the Date every case sets, then `rest`.
std::string head(std::string_view statusLine, std::string_view rest) {
  return std::string(statusLine) + "\r\nDate: " + std::string(kDate) + "\r\n" + std::string(rest);
}

TEST(ReplyTest, HandlerFieldsAndFraming) {
  struct Case {
    std::string name;
    int status;
    std::vector<std::pair<std::string, std::string>> fields;  // set after the Date
    std::string body;
    ReplyShape shape;
    std::string head;
    std::string rest = {};  // the body bytes that follow the head
    bool chunked = false;
    bool close = false;
  };
  const std::string longBody(3000, 'b');
  const std::vector<Case> cases = {
      {"line breaks in a value cannot start a field",
       200,
       {{"X-Echo", "a\r\nSet-Cookie: x=1\nb"}},
       "",
       {},
       head("HTTP/1.1 200 OK", "X-Echo: a  Set-Cookie: x=1 b\r\nContent-Length: 0\r\n\r\n")},
      {"the handler's framing fields give way to the server's",
       200,
       {{"Transfer-Encoding", "gzip"}, {"connection", "keep-alive"}},
       "hi",
       {},
       head("HTTP/1.1 200 OK",
            "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 2\r\n\r\nhi")},
      {"a close among the handler's Connection tokens closes",
       200,
       {{"Connection", "keep-alive, Close"}},
       "",
       {},
       head("HTTP/1.1 200 OK", "Content-Length: 0\r\nConnection: close\r\n\r\n"),
       {},
       false,
       true},
      {"a length of the handler's own is kept, and a long body then goes out as it is",
       200,
       {{"Content-Length", "3000"}},
       longBody,
       {},
       head("HTTP/1.1 200 OK",
            "Content-Length: 3000\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"),
       longBody},
      {"a long body is one chunk",
       200,
       {{"Content-Type", "x/y"}},
       longBody,
       {},
       head("HTTP/1.1 200 OK", "Content-Type: x/y\r\nTransfer-Encoding: chunked\r\n\r\nbb8\r\n"),
       longBody,
       true},
      {"204 carries no body and no length",
       204,
       {},
       "ignored",
       {},
       head("HTTP/1.1 204 No Content", "\r\n")},
      {"304 likewise, here to a 1.0 client that keeps the connection",
       304,
       {},
       "ignored",
       {false, false, false},
       head("HTTP/1.0 304 Not Modified", "Connection: keep-alive\r\n\r\n")},
      {"a status without a phrase keeps the space before its empty phrase",
       299,
       {},
       "",
       {},
       head("HTTP/1.1 299 ", "Content-Length: 0\r\n\r\n")},
      {"a status out of range is a server error",
       1000,
       {},
       "",
       {},
       head("HTTP/1.1 500 Internal Server Error", "Content-Length: 0\r\n\r\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseWriter w;
    w.setStatus(c.status);
    w.setHeader("Date", kDate);
    for (const auto& [name, value] : c.fields) w.setHeader(name, value);
    w.write(c.body);
    std::string buffer;
    FramedReply reply = frameReply(w, c.shape, buffer);
    EXPECT_EQ(reply.head, c.head);
    EXPECT_EQ(reply.body, c.rest);
    EXPECT_EQ(reply.tail, c.chunked ? "\r\n0\r\n\r\n" : "");
    EXPECT_EQ(reply.close, c.close);
  }
}

// A body made piece by piece is framed exactly as the same body written whole, on each side of
// the length limit and for clients with and without chunks: the wire cannot tell them apart.
TEST(ReplyTest, AStreamedBodyIsFramedAsTheSameBodyWrittenWhole) {
  // Hands out its text in pieces of three bytes.
  class Pieces final : public BodySource {
   public:
    explicit Pieces(std::string text) : text_(std::move(text)) {}
    uint64_t size() const override { return text_.size(); }
    std::string_view next() override {
      std::string_view piece = std::string_view(text_).substr(at_, 3);
      at_ += piece.size();
      return piece;
    }

   private:
    std::string text_;
    size_t at_ = 0;
  };
  // Everything the client reads: the head, then the body and tail as the connection writes them.
  auto wire = [](const FramedReply& reply) {
    std::string out(reply.head);
    out += reply.body;
    if (reply.source != nullptr) {
      for (std::string_view piece; !(piece = reply.source->next()).empty();) out += piece;
    }
    out += reply.tail;
    return out;
  };
  for (size_t size : {size_t{1}, size_t{2047}, size_t{2048}, size_t{2049}, size_t{40000}}) {
    for (bool http11 : {true, false}) {
      SCOPED_TRACE(std::to_string(size) + (http11 ? " HTTP/1.1" : " HTTP/1.0"));
      std::string text(size, 'x');
      for (size_t i = 0; i < size; i += 7) text[i] = static_cast<char>('a' + i % 26);
      ResponseWriter whole, streamed;
      for (ResponseWriter* w : {&whole, &streamed}) {
        w->setHeader("Date", kDate);
        w->setHeader("Content-Type", "application/json");
      }
      whole.write(text);
      streamed.stream(std::make_unique<Pieces>(text));
      std::string a, b;
      const FramedReply wholeReply = frameReply(whole, {http11, false, false}, a);
      const FramedReply streamedReply = frameReply(streamed, {http11, false, false}, b);
      EXPECT_EQ(wire(streamedReply), wire(wholeReply));
      EXPECT_EQ(streamedReply.close, wholeReply.close);
      EXPECT_EQ(streamedReply.source != nullptr, size > 2048) << "only a long body is streamed";
    }
  }
}

// The writer is reused from one request to the next and keeps its fields' storage: nothing of an
// earlier reply's fields may show in the next, and replacing or removing a field keeps the order
// of the rest.
TEST(ReplyTest, AReusedWriterFramesOnlyItsLastReplysFields) {
  const std::string longName = "X-A-Name-Longer-Than-A-Short-String";
  ResponseWriter w;
  w.setHeader("Date", kDate);
  w.setHeader(longName, "first");
  w.setHeader("X-B", "2");
  w.setHeader("X-C", "3");
  w.setHeader("x-a-name-longer-than-a-short-string", "replaced");  // moves to the end
  w.removeHeader("x-b");
  std::string buffer;
  EXPECT_EQ(frameReply(w, {true, false, false}, buffer).head,
            head("HTTP/1.1 200 OK",
                 "X-C: 3\r\nx-a-name-longer-than-a-short-string: replaced\r\n"
                 "Content-Length: 0\r\n\r\n"));

  w.reset();
  EXPECT_TRUE(w.headers().empty());
  EXPECT_EQ(w.header("X-C"), "");
  w.setHeader("Date", kDate);
  w.setHeader("X-D", "4");
  w.setHeader(longName, "again");
  EXPECT_EQ(w.header(longName), "again");
  EXPECT_EQ(
      frameReply(w, {true, false, false}, buffer).head,
      head("HTTP/1.1 200 OK", "X-D: 4\r\n" + longName + ": again\r\nContent-Length: 0\r\n\r\n"));
}

// A request for the tests of the cross-origin frame, with or without its route's text of it.
struct FramedRequest final : Request {
  FramedRequest(const Route& route, bool withText, std::string_view requestMethod) {
    method = requestMethod;
    allowedMethods = route.allowedMethods;
    if (withText) frameFields = route.frameFields;
  }
  std::string_view header(std::string_view) const override { return {}; }
  Awaitable<std::string_view> readBody() override { co_return std::string_view{}; }
  bool clientGone() override { return false; }
  Awaitable<void> waitForPublication() override { co_return; }
};

const Route kFramedRoute{"/framed", {"POST", "OPTIONS"}, nullptr};

// The cross-origin frame on a reply that has some of its fields already: each once, with the
// frame's value, after the others.
TEST(ReplyTest, TheResponseFrameReplacesItsFieldsSetBefore) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  for (bool withText : {false, true}) {
    SCOPED_TRACE(withText ? "with the route's text" : "field by field");
    FramedRequest request(kFramedRoute, withText, "OPTIONS");
    ResponseWriter w;
    w.setHeader("X-Kept", "1");
    w.setHeader("access-control-allow-methods", "GET");
    w.setHeader("ACCESS-CONTROL-ALLOW-ORIGIN", "x");
    EXPECT_TRUE(applyResponseFrame(w, request));
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.frameFields(), "");
    Fields got;
    for (const Header& h : w.headers()) got.emplace_back(h.name, h.value);
    EXPECT_EQ(got, (Fields{{"X-Kept", "1"},
                           {"Access-Control-Allow-Origin", "*"},
                           {"Access-Control-Allow-Methods", "POST, OPTIONS"},
                           {"Access-Control-Allow-Headers", "Content-Type"}}));
  }
}

// The route's text of the frame stands for its three fields: whatever a handler does after the
// frame, the reply's bytes and the fields it reads back are those of the frame set field by
// field.
TEST(ReplyTest, TheRoutesFrameTextFramesAsItsFieldsWould) {
  struct Case {
    std::string name;
    std::function<void(ResponseWriter&)> then;
  };
  const std::vector<Case> cases = {
      {"nothing more", [](ResponseWriter&) {}},
      {"a frame field set again",
       [](ResponseWriter& w) { w.setHeader("access-control-allow-methods", "GET"); }},
      {"a frame field removed",
       [](ResponseWriter& w) { w.removeHeader("Access-Control-Allow-Origin"); }},
      {"another field, then a frame field removed",
       [](ResponseWriter& w) {
         w.setHeader("X-Other", "1");
         w.removeHeader("ACCESS-CONTROL-ALLOW-HEADERS");
         w.setHeader("X-Last", "2");
       }},
      {"an error reply", [](ResponseWriter& w) { replyError(w, 400, "bad"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string heads[2];
    std::string seen[2];
    for (bool withText : {false, true}) {
      FramedRequest request(kFramedRoute, withText, "POST");
      ResponseWriter w;
      EXPECT_FALSE(applyResponseFrame(w, request));
      w.setHeader("Date", kDate);
      c.then(w);
      heads[withText] = std::string(frameReply(w, {true, false, false}, heads[withText]).head);
      for (std::string_view name : {"access-control-allow-origin", "Access-Control-Allow-Methods",
                                    "ACCESS-CONTROL-ALLOW-HEADERS", "X-Other"}) {
        seen[withText] += std::string(name) + "=" + std::string(w.header(name)) + ";";
      }
    }
    EXPECT_EQ(heads[true], heads[false]);
    EXPECT_EQ(seen[true], seen[false]);
  }
  // The frame alone, as the client reads it.
  FramedRequest request(kFramedRoute, true, "POST");
  ResponseWriter w;
  applyResponseFrame(w, request);
  w.setHeader("Date", kDate);
  std::string buffer;
  EXPECT_EQ(frameReply(w, {true, false, false}, buffer).head,
            "HTTP/1.1 200 OK\r\nAccess-Control-Allow-Origin: *\r\n"
            "Access-Control-Allow-Methods: POST, OPTIONS\r\n"
            "Access-Control-Allow-Headers: Content-Type\r\nDate: " +
                std::string(kDate) + "\r\nContent-Length: 0\r\n\r\n");
}

}  // namespace
}  // namespace vedur::api
