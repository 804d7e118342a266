#include "support/json_writer.hpp"

#include "support/ascii.hpp"
#include "support/utf8.hpp"

namespace vedur {

namespace {

void appendUnicodeEscape(std::string& out, unsigned code) {
  const char esc[] = {'\\',
                      'u',
                      hexDigit(code >> 12, HexCase::kLower),
                      hexDigit(code >> 8, HexCase::kLower),
                      hexDigit(code >> 4, HexCase::kLower),
                      hexDigit(code, HexCase::kLower)};
  out.append(esc, sizeof esc);
}

// One ASCII byte that needs escaping.
void appendEscaped(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\b':
      out += "\\b";
      break;
    case '\f':
      out += "\\f";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default:  // other control characters, and the three that could start markup
      appendUnicodeEscape(out, c);
  }
}

// The character starting at a non-ASCII byte of `s`; returns the bytes it took. A byte that
// starts no well-formed character becomes U+FFFD, and the two line separators that end a line
// in some readers of JSON are escaped.
size_t appendNonAscii(std::string& out, std::string_view s) {
  const size_t n = wellFormedLength(s);
  if (n == 0) {
    out += "\\ufffd";
    return 1;
  }
  if (n == 3 && s[0] == '\xE2' && s[1] == '\x80' && (s[2] == '\xA8' || s[2] == '\xA9')) {
    out += s[2] == '\xA8' ? "\\u2028" : "\\u2029";
  } else {
    out.append(s.substr(0, n));
  }
  return n;
}

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // Copy the run of bytes that need no attention in one go.
    size_t run = i;
    while (run < s.size()) {
      const auto c = static_cast<unsigned char>(s[run]);
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
        break;
      }
      ++run;
    }
    out.append(s, i, run - i);
    i = run;
    if (i == s.size()) break;

    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      i += appendNonAscii(out, s.substr(i));
    } else {
      appendEscaped(out, c);
      ++i;
    }
  }
  out += '"';
}

}  // namespace vedur
