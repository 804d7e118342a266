#include "api/server/handler.hpp"

#include <utility>

#include "support/ascii.hpp"

namespace vedur::api {

void ResponseWriter::setHeader(std::string_view name, std::string_view value) {
  removeHeader(name);
  headers_.push_back(Header{std::string(name), std::string(value)});
}

void ResponseWriter::removeHeader(std::string_view name) {
  std::erase_if(headers_, [&](const Header& h) { return equalsIgnoreCase(h.name, name); });
}

std::string_view ResponseWriter::header(std::string_view name) const {
  for (const auto& h : headers_) {
    if (equalsIgnoreCase(h.name, name)) return h.value;
  }
  return {};
}

void ResponseWriter::reset() {
  status_ = 200;
  headers_.clear();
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
  w.setHeader("Access-Control-Allow-Origin", "*");
  w.setHeader("Access-Control-Allow-Methods", r.allowedMethods);
  w.setHeader("Access-Control-Allow-Headers", "Content-Type");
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
