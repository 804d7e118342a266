#include "api/server/request_parser.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/server/beast_parser.hpp"
#include "api/server/handler.hpp"
#include "support/ascii.hpp"

namespace vedur::api {

namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

namespace {

struct Field {
  http::field name;  // http::field::unknown for names the parser has no constant for
  std::string_view nameText;
  std::string_view value;
};

// Drives Beast's HTTP/1 grammar over a header block already copied into stable storage, so every
// text it reports (method, target, field names and values) is kept as a view: no per-field
// allocation and no limit on the size of one field. Body bytes come through as views into the
// caller's input, one piece per call to put().
class Grammar final : public http::basic_parser<true> {
 public:
  explicit Grammar(std::vector<Field>& fields) : fields_(fields) {
    fields_.clear();
    header_limit(static_cast<std::uint32_t>(kHeaderBlockLimit));
    body_limit(boost::none);
  }

  std::string_view method;
  std::string_view target;
  int version = 0;
  std::string_view piece;  // the body bytes framed by the last put()

 private:
  void on_request_impl(http::verb, beast::string_view methodText, beast::string_view targetText,
                       int httpVersion, error_code&) override {
    method = methodText;
    target = targetText;
    version = httpVersion;
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}
  void on_field_impl(http::field name, beast::string_view nameText, beast::string_view value,
                     error_code&) override {
    // Trailer fields are not header fields, and their texts live in the caller's input, not in
    // the header's storage: they are left out.
    if (is_header_done()) return;
    fields_.push_back(Field{name, nameText, value});
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(beast::string_view body, error_code&) override {
    piece = body;
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override {
    piece = body;
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  std::vector<Field>& fields_;
};

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// A header line that starts with a space or tab continues the one before (obsolete line
// folding). Unfolded differently by different parsers, it is a way to smuggle fields past one.
bool hasFoldedLine(std::string_view header) {
  for (size_t lf = header.find('\n'); lf != std::string_view::npos && lf + 1 < header.size();
       lf = header.find('\n', lf + 1)) {
    if (header[lf + 1] == ' ' || header[lf + 1] == '\t') return true;
  }
  return false;
}

// The request line ends in "HTTP/" digit "." digit: a version the server could name, but not one
// it speaks. (A line naming 1.0 or 1.1 that the parser refused is malformed somewhere else.)
bool hasVersionForm(std::string_view header) {
  std::string_view line = header.substr(0, header.find("\r\n"));
  if (line.size() < 9) return false;
  std::string_view v = line.substr(line.size() - 8);
  if (v == "HTTP/1.1" || v == "HTTP/1.0") return false;
  return v.substr(0, 5) == "HTTP/" && isDigit(v[5]) && v[6] == '.' && isDigit(v[7]) &&
         line[line.size() - 9] == ' ';
}

// The fields that decide how the body is framed, and whether one is waited for.
struct FramingFields {
  int hosts = 0, lengths = 0, encodings = 0;
  std::string_view length, encoding, expect;

  explicit FramingFields(const std::vector<Field>& fields) {
    for (const Field& field : fields) {
      if (field.name == http::field::host) {
        ++hosts;
      } else if (field.name == http::field::content_length) {
        ++lengths;
        length = field.value;
      } else if (field.name == http::field::transfer_encoding) {
        ++encodings;
        encoding = field.value;
      } else if (field.name == http::field::expect) {
        expect = field.value;
      }
    }
  }

  // Framing that two parsers could read two ways is refused rather than guessed at.
  std::optional<Refusal> refusal(bool http11) const {
    if (lengths > 1) return Refusal{400, "repeated Content-Length"};
    if (lengths == 1 && !allDigits(length)) return Refusal{400, "bad Content-Length"};
    if (lengths > 0 && encodings > 0) {
      return Refusal{400, "both Content-Length and Transfer-Encoding"};
    }
    if (encodings > 1 || (encodings == 1 && !equalsIgnoreCase(encoding, "chunked"))) {
      return Refusal{501, "unsupported transfer encoding"};
    }
    if (hosts > 1) return Refusal{400, "repeated Host"};
    if (hosts == 0 && http11) return Refusal{400, "missing Host"};
    if (!expect.empty() && !equalsIgnoreCase(expect, "100-continue")) return Refusal{417, {}};
    return std::nullopt;
  }
};

// tchar: the bytes of a method, a field name or a token.
constexpr std::array<bool, 256> kTokenBytes = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = t[c - 'a' + 'A'] = true;
  return t;
}();

bool isTokenByte(char c) {
  return kTokenBytes[static_cast<unsigned char>(c)];
}

// What the grammar takes in a target: anything but controls, space and DEL.
bool isTargetByte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u != 0x7f;
}

// What the grammar takes in a field value: a tab, and anything but controls and DEL.
bool isValueByte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 0x20 && u != 0x7f) || u == '\t';
}

// A field name, of token bytes, against a name written in lower-case letters and '-': among
// token bytes only a letter, in either case, gives a lower-case letter with its 0x20 bit set,
// and only '-' itself gives '-'.
bool nameIs(std::string_view name, std::string_view lower) {
  if (name.size() != lower.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if ((static_cast<unsigned char>(name[i]) | 0x20) != static_cast<unsigned char>(lower[i]))
      return false;
  }
  return true;
}

// A head read the plain way, with what the grammar would have said of it.
struct PlainHead {
  std::string_view method, target;
  bool http11 = true;
  bool close = false, keepAlive = false;  // a Connection field named the token
  std::optional<uint64_t> length;         // its Content-Length
};

// What a plain head's field means to the grammar, if anything: the framing field's name, and the
// length or the connection's tokens it names. False for a field the plain reading leaves to the
// grammar.
bool notePlainField(std::string_view nameText, std::string_view valueText, PlainHead& head,
                    http::field& known) {
  switch (nameText.size()) {
    case 4:
      if (nameIs(nameText, "host")) known = http::field::host;
      break;
    case 6:
      if (nameIs(nameText, "expect")) known = http::field::expect;
      break;
    case 10:
    case 16:
      if (nameIs(nameText, "connection") || nameIs(nameText, "proxy-connection")) {
        if (equalsIgnoreCase(valueText, "close")) {
          head.close = true;
        } else if (equalsIgnoreCase(valueText, "keep-alive")) {
          head.keepAlive = true;
        } else {
          return false;
        }
      }
      break;
    case 14:
      if (nameIs(nameText, "content-length")) {
        if (head.length || valueText.empty() || valueText.size() > 19 || !allDigits(valueText))
          return false;
        uint64_t length = 0;
        for (char c : valueText) length = length * 10 + static_cast<uint64_t>(c - '0');
        head.length = length;
        known = http::field::content_length;
      }
      break;
    case 17:
      if (nameIs(nameText, "transfer-encoding")) return false;
      break;
    default:
      break;
  }
  return true;
}

// Reads a head that keeps to the plainest form of the grammar, in one pass over it: a token for
// the method, a target of printable bytes, HTTP/1.1 or 1.0, and fields that are each a token
// name, a colon and a value on one line, none with a meaning to the grammar beyond one
// Content-Length of digits and Connection fields of one token each. For such a head it gives
// what the full grammar does, field for field. False for anything else, before any judgement:
// the full grammar reads that head instead, and refuses it, where it must, as it always has.
bool readPlainHead(std::string_view header, PlainHead& head, std::vector<Field>& fields) {
  const char* p = header.data();
  const char* const end = p + header.size();
  const char* const method = p;
  while (p < end && isTokenByte(*p)) ++p;
  if (p == method || p == end || *p != ' ') return false;
  head.method = std::string_view(method, static_cast<size_t>(p - method));
  const char* const target = ++p;
  while (p < end && isTargetByte(*p)) ++p;
  if (p == target || end - p < 11 || *p != ' ') return false;
  head.target = std::string_view(target, static_cast<size_t>(p - target));
  const std::string_view version(p + 1, 10);
  if (version == "HTTP/1.0\r\n") {
    head.http11 = false;
  } else if (version != "HTTP/1.1\r\n") {
    return false;
  }
  p += 11;
  for (;;) {
    if (end - p < 2) return false;
    if (p[0] == '\r') return p[1] == '\n' && p + 2 == end;
    const char* const name = p;
    while (p < end && isTokenByte(*p)) ++p;
    if (p == name || p == end || *p != ':') return false;
    const std::string_view nameText(name, static_cast<size_t>(p - name));
    ++p;
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    const char* const value = p;
    while (p < end && isValueByte(*p)) ++p;
    if (end - p < 3 || p[0] != '\r' || p[1] != '\n' || p[2] == ' ' || p[2] == '\t') return false;
    const char* last = p;
    while (last > value && (last[-1] == ' ' || last[-1] == '\t')) --last;
    const std::string_view valueText(value, static_cast<size_t>(last - value));
    p += 2;
    http::field known = http::field::unknown;
    if (!notePlainField(nameText, valueText, head, known)) return false;
    fields.push_back(Field{known, nameText, valueText});
  }
}

}  // namespace

HeaderBlockScan::Result HeaderBlockScan::scan(std::string_view data) {
  if (lastAtEnd_ && scanned_ < data.size()) {
    folded_ = folded_ || data[scanned_] == ' ' || data[scanned_] == '\t';
    lastAtEnd_ = false;
  }
  // The block ends just past its empty line. A bare line feed ends the search early too: the
  // parser then refuses the block at once instead of the connection waiting for an end that
  // never comes.
  for (size_t lf = data.find('\n', scanned_); lf != std::string_view::npos;
       lf = data.find('\n', lf + 1)) {
    ++lines_;
    scanned_ = lf + 1;
    bool bare = lf == 0 || data[lf - 1] != '\r';
    if (bare || (lf >= 3 && data[lf - 2] == '\n' && data[lf - 3] == '\r')) {
      if (lf + 1 > kHeaderBlockLimit) return {Status::kTooLarge};
      return {Status::kComplete, lf + 1, lines_, folded_};
    }
    if (lf + 1 == data.size()) {
      lastAtEnd_ = true;
    } else {
      folded_ = folded_ || data[lf + 1] == ' ' || data[lf + 1] == '\t';
    }
  }
  if (data.size() >= kHeaderBlockLimit) return {Status::kTooLarge};
  // No line feed after the last one counted: the next look starts with the bytes yet to come.
  scanned_ = data.size();
  return {};
}

struct RequestParser::Impl {
  std::string header;  // the current request's header block, which the head's views point into
  std::vector<Field> fields;
  std::optional<Grammar> grammar;  // for a head the plain reading declined
  // A head read plainly frames its body by its Content-Length alone: what is left of it.
  bool plain = false;
  std::optional<uint64_t> remaining;
  bool grammarOnly = false;
};

RequestParser::RequestParser() : impl_(std::make_unique<Impl>()) {}

RequestParser::~RequestParser() = default;

namespace {

size_t lineCount(std::string_view block) {
  size_t lines = 0;
  for (size_t lf = block.find('\n'); lf != std::string_view::npos; lf = block.find('\n', lf + 1))
    ++lines;
  return lines;
}

}  // namespace

size_t RequestParser::headBytes(size_t size, size_t lines, bool inPlace) {
  return (inPlace ? 0 : size) + lines * sizeof(Field);
}

size_t RequestParser::bufferBytes() const {
  return impl_->header.capacity() + impl_->fields.capacity() * sizeof(Field);
}

HeadResult RequestParser::parseHead(std::string_view block, bool inPlace) {
  HeaderBlockScan::Result scan{HeaderBlockScan::Status::kComplete, block.size(), lineCount(block),
                               hasFoldedLine(block)};
  return parseHead(block, inPlace, scan);
}

HeadResult RequestParser::parseHead(std::string_view block, bool inPlace,
                                    const HeaderBlockScan::Result& scan) {
  std::string_view header = block;
  if (!inPlace) {
    impl_->header.assign(block);
    header = impl_->header;
  }
  // Room for every field at once: a block of many short fields would otherwise have the list
  // double its way past what was counted for it.
  impl_->fields.clear();
  impl_->fields.reserve(scan.lines);
  impl_->remaining.reset();
  PlainHead plain;
  impl_->plain = !scan.folded && !impl_->grammarOnly && readPlainHead(header, plain, impl_->fields);
  if (impl_->plain) {
    impl_->grammar.reset();
    impl_->remaining = plain.length;
    const bool keepAlive = plain.http11 ? !plain.close : plain.keepAlive;
    return judge(RequestHead{plain.method, plain.target, plain.http11}, keepAlive, bodyDone());
  }
  Grammar& grammar = impl_->grammar.emplace(impl_->fields);
  if (scan.folded) return Refusal{400, "folded header line"};

  error_code ec;
  grammar.put(boost::asio::buffer(header.data(), header.size()), ec);
  if (ec == http::error::bad_version && hasVersionForm(header)) return Refusal{505, {}};
  if (ec || !grammar.is_header_done()) return Refusal{400, {}};
  return judge(RequestHead{grammar.method, grammar.target, grammar.version == 11},
               grammar.keep_alive(), grammar.is_done());
}

// The framing rules, and what the fields say of the connection and the body, for a head parsed
// either way.
HeadResult RequestParser::judge(RequestHead head, bool keepAlive, bool bodyDone) const {
  FramingFields framing(impl_->fields);
  if (std::optional<Refusal> refusal = framing.refusal(head.http11)) return *refusal;
  // Chunked coding is unknown to HTTP/1.0: a 1.0 sender or intermediary that used it anyway may
  // frame what follows differently, so nothing more is read from this connection.
  head.keepAlive = keepAlive && !(framing.encodings > 0 && !head.http11);
  // A 1.0 client knows no interim replies; it sends its body without waiting for one.
  head.expectContinue = !framing.expect.empty() && head.http11 && !bodyDone;
  return head;
}

void RequestParser::readEveryHeadByGrammar(bool on) {
  impl_->grammarOnly = on;
}

std::string_view RequestParser::field(std::string_view name) const {
  for (const Field& f : impl_->fields) {
    if (equalsIgnoreCase(f.nameText, name)) return f.value;
  }
  return {};
}

RequestParser::BodyStep RequestParser::parseBody(std::string_view bytes) {
  if (impl_->plain) {
    // As the grammar answers: a body that has ended takes nothing more, and says so.
    if (bodyDone()) return {0, {}, true};
    const size_t used = static_cast<size_t>(std::min<uint64_t>(*impl_->remaining, bytes.size()));
    *impl_->remaining -= used;
    return {used, bytes.substr(0, used), false};
  }
  Grammar& grammar = *impl_->grammar;
  grammar.piece = {};
  error_code ec;
  size_t used = grammar.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  return {used, grammar.piece, ec && ec != http::error::need_more};
}

bool RequestParser::bodyDone() const {
  if (impl_->plain) return !impl_->remaining || *impl_->remaining == 0;
  return impl_->grammar->is_done();
}

std::optional<uint64_t> RequestParser::lengthRemaining() const {
  if (impl_->plain) return impl_->remaining;
  boost::optional<std::uint64_t> remaining = impl_->grammar->content_length_remaining();
  if (!remaining) return std::nullopt;
  return *remaining;
}

void RequestParser::clear(size_t keptBytes) {
  impl_->grammar.reset();
  impl_->plain = false;
  impl_->remaining.reset();
  if (impl_->header.capacity() > keptBytes) std::string().swap(impl_->header);
  if (impl_->fields.capacity() > keptBytes / sizeof(Field))
    std::vector<Field>().swap(impl_->fields);
}

}  // namespace vedur::api
