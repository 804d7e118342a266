#include "support/path_clean.hpp"

#include "support/ascii.hpp"

namespace vedur {

namespace {

bool keptInLocation(char c) {
  if (isLetter(c) || isDigit(c)) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
    // "*" stays as it is so that the server-wide target "*" reached by another method than
    // OPTIONS is sent to "/*", which reads as the request it came from.
    case '*':
      return true;
    default:
      return false;
  }
}

bool isDotSegment(std::string_view s) {
  return s == "." || s == "..";
}

}  // namespace

bool isCleanPath(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    // An empty segment is only allowed as the very end: "/" itself or a kept trailing slash.
    if (segment.empty() && end != path.size()) return false;
    if (isDotSegment(segment)) return false;
    start = end + 1;
  }
  return true;
}

std::string cleanPath(std::string_view path) {
  // Built with a '/' after every kept segment; the last one is settled at the end.
  std::string out;
  out.reserve(path.size() + 1);
  out.push_back('/');
  size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(i, end - i);
    i = end;
    if (segment == ".") continue;
    if (segment == "..") {
      if (out.size() > 1) {
        out.pop_back();
        out.resize(out.rfind('/') + 1);
      }
      continue;
    }
    out.append(segment);
    out.push_back('/');
  }
  bool trailingSlash = !path.empty() && path.back() == '/';
  if (out.size() > 1 && !trailingSlash) out.pop_back();
  return out;
}

void appendEscapedPath(std::string& out, std::string_view path) {
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    if (keptInLocation(ch)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(hexDigit(c >> 4, HexCase::kUpper));
      out.push_back(hexDigit(c, HexCase::kUpper));
    }
  }
}

}  // namespace vedur
