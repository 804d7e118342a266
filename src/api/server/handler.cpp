#include "api/server/handler.hpp"

#include <utility>

#include "support/ascii.hpp"

namespace vedur::api {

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

// The fields kept move up in their order; the removed ones' strings go behind them as slots.
void ResponseWriter::removeHeader(std::string_view name) {
  size_t kept = 0;
  for (size_t i = 0; i < count_; ++i) {
    if (equalsIgnoreCase(headers_[i].name, name)) continue;
    if (kept != i) std::swap(headers_[kept], headers_[i]);
    ++kept;
  }
  count_ = kept;
}

std::string_view ResponseWriter::header(std::string_view name) const {
  for (const Header& h : headers()) {
    if (equalsIgnoreCase(h.name, name)) return h.value;
  }
  return {};
}

void ResponseWriter::reset() {
  status_ = 200;
  count_ = 0;
  body_.clear();
  source_.reset();
}

Route::Route(std::string path, std::vector<std::string> methods, Handler handler)
    : path(std::move(path)), methods(std::move(methods)), handler(std::move(handler)) {
  for (const std::string& m : this->methods) {
    if (!allowedMethods.empty()) allowedMethods.append(", ");
    allowedMethods.append(m);
  }
}

bool applyResponseFrame(ResponseWriter& w, const Request& r) {
  // Applied first, to a reply with no fields yet, the frame has nothing to replace.
  const bool fresh = w.headers().empty();
  const auto put = [&](std::string_view name, std::string_view value) {
    fresh ? w.addHeader(name, value) : w.setHeader(name, value);
  };
  put("Access-Control-Allow-Origin", "*");
  put("Access-Control-Allow-Methods", r.allowedMethods);
  put("Access-Control-Allow-Headers", "Content-Type");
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
