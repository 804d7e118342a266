#include "api/server/handler.hpp"

#include <algorithm>
#include <utility>

#include "api/server/reply.hpp"
#include "support/ascii.hpp"

namespace vedur::api {

namespace {

// The cross-origin frame's fields, in the order they go out.
constexpr std::string_view kAllowOrigin = "Access-Control-Allow-Origin";
constexpr std::string_view kAllowMethods = "Access-Control-Allow-Methods";
constexpr std::string_view kAllowHeaders = "Access-Control-Allow-Headers";
constexpr std::string_view kAnyOrigin = "*";
constexpr std::string_view kAllowedHeaders = "Content-Type";

bool isFrameField(std::string_view name) {
  return equalsIgnoreCase(name, kAllowOrigin) || equalsIgnoreCase(name, kAllowMethods) ||
         equalsIgnoreCase(name, kAllowHeaders);
}

}  // namespace

void ResponseWriter::setHeader(std::string_view name, std::string_view value) {
  removeHeader(name);
  addHeader(name, value);
}

void ResponseWriter::addHeader(std::string_view name, std::string_view value) {
  if (count_ == headers_.size()) headers_.emplace_back();
  Header& h = headers_[count_++];
  h.name.assign(name);
  h.value.assign(value);
}

void ResponseWriter::setFrame(std::string_view allowedMethods, std::string_view frameFields) {
  frameMethods_ = allowedMethods;
  frameFields_ = frameFields;
}

// The fields kept move up in their order; the removed ones' strings go behind them as slots. A
// frame field asked for makes the frame's text fields of their own first, ahead of the rest.
void ResponseWriter::removeHeader(std::string_view name) {
  if (!frameFields_.empty() && isFrameField(name)) {
    const std::string_view methods = frameMethods_;
    frameFields_ = {};
    const size_t later = count_;
    addHeader(kAllowOrigin, kAnyOrigin);
    addHeader(kAllowMethods, methods);
    addHeader(kAllowHeaders, kAllowedHeaders);
    std::rotate(headers_.begin(), headers_.begin() + later, headers_.begin() + count_);
  }
  size_t kept = 0;
  for (size_t i = 0; i < count_; ++i) {
    if (equalsIgnoreCase(headers_[i].name, name)) continue;
    if (kept != i) std::swap(headers_[kept], headers_[i]);
    ++kept;
  }
  count_ = kept;
}

std::string_view ResponseWriter::header(std::string_view name) const {
  if (!frameFields_.empty()) {
    if (equalsIgnoreCase(name, kAllowOrigin)) return kAnyOrigin;
    if (equalsIgnoreCase(name, kAllowMethods)) return frameMethods_;
    if (equalsIgnoreCase(name, kAllowHeaders)) return kAllowedHeaders;
  }
  for (const Header& h : headers()) {
    if (equalsIgnoreCase(h.name, name)) return h.value;
  }
  return {};
}

void ResponseWriter::reset() {
  status_ = 200;
  count_ = 0;
  frameFields_ = {};
  body_.clear();
  source_.reset();
}

Route::Route(std::string path, std::vector<std::string> methods, Handler handler)
    : path(std::move(path)), methods(std::move(methods)), handler(std::move(handler)) {
  for (const std::string& m : this->methods) {
    if (!allowedMethods.empty()) allowedMethods.append(", ");
    allowedMethods.append(m);
  }
  ResponseWriter frame;
  for (auto [name, value] : {std::pair{kAllowOrigin, kAnyOrigin},
                             std::pair{kAllowMethods, std::string_view(allowedMethods)},
                             std::pair{kAllowHeaders, kAllowedHeaders}}) {
    frame.addHeader(name, value);
  }
  frameFields = fieldLines(frame);
}

bool applyResponseFrame(ResponseWriter& w, const Request& r) {
  // Applied first, to a reply with no fields yet, the frame has nothing to replace, and the
  // route's text of it stands for its fields.
  const bool fresh = w.headers().empty() && w.frameFields().empty();
  if (fresh && !r.frameFields.empty()) {
    w.setFrame(r.allowedMethods, r.frameFields);
  } else {
    const auto put = [&](std::string_view name, std::string_view value) {
      fresh ? w.addHeader(name, value) : w.setHeader(name, value);
    };
    put(kAllowOrigin, kAnyOrigin);
    put(kAllowMethods, r.allowedMethods);
    put(kAllowHeaders, kAllowedHeaders);
  }
  if (r.method == "OPTIONS") {
    w.setStatus(200);
    return true;
  }
  return false;
}

void replyError(ResponseWriter& w, int status, std::string_view message) {
  w.removeHeader("Content-Length");
  w.setHeader("Content-Type", kPlainText);
  w.setHeader("X-Content-Type-Options", "nosniff");
  w.setStatus(status);
  w.write(message);
  w.write("\n");
}

void replyNoRoom(ResponseWriter& w) {
  replyError(w, 503, kErrNoRoom);
}

void replyNoRoomOutsideHandler(ResponseWriter& w, std::string_view allowedMethods) {
  w.reset();
  w.setHeader("Access-Control-Allow-Origin", "*");
  if (!allowedMethods.empty()) w.setHeader("Access-Control-Allow-Methods", allowedMethods);
  w.setHeader("Access-Control-Allow-Headers", "Content-Type");
  replyNoRoom(w);
}

void replyText(ResponseWriter& w, std::string_view text) {
  w.setStatus(200);
  w.write(text);
}

}  // namespace vedur::api
