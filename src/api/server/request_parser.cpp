#include "api/server/request_parser.hpp"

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
  std::optional<Grammar> grammar;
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
  impl_->fields.reserve(scan.lines);
  Grammar& grammar = impl_->grammar.emplace(impl_->fields);
  if (scan.folded) return Refusal{400, "folded header line"};

  error_code ec;
  grammar.put(boost::asio::buffer(header.data(), header.size()), ec);
  if (ec == http::error::bad_version && hasVersionForm(header)) return Refusal{505, {}};
  if (ec || !grammar.is_header_done()) return Refusal{400, {}};

  RequestHead head;
  head.method = grammar.method;
  head.target = grammar.target;
  head.http11 = grammar.version == 11;
  FramingFields framing(impl_->fields);
  if (std::optional<Refusal> refusal = framing.refusal(head.http11)) return *refusal;
  // Chunked coding is unknown to HTTP/1.0: a 1.0 sender or intermediary that used it anyway may
  // frame what follows differently, so nothing more is read from this connection.
  head.keepAlive = grammar.keep_alive() && !(framing.encodings > 0 && !head.http11);
  // A 1.0 client knows no interim replies; it sends its body without waiting for one.
  head.expectContinue = !framing.expect.empty() && head.http11 && !grammar.is_done();
  return head;
}

std::string_view RequestParser::field(std::string_view name) const {
  for (const Field& f : impl_->fields) {
    if (equalsIgnoreCase(f.nameText, name)) return f.value;
  }
  return {};
}

RequestParser::BodyStep RequestParser::parseBody(std::string_view bytes) {
  Grammar& grammar = *impl_->grammar;
  grammar.piece = {};
  error_code ec;
  size_t used = grammar.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  return {used, grammar.piece, ec && ec != http::error::need_more};
}

bool RequestParser::bodyDone() const {
  return impl_->grammar->is_done();
}

std::optional<uint64_t> RequestParser::lengthRemaining() const {
  boost::optional<std::uint64_t> remaining = impl_->grammar->content_length_remaining();
  if (!remaining) return std::nullopt;
  return *remaining;
}

void RequestParser::clear(size_t keptBytes) {
  impl_->grammar.reset();
  if (impl_->header.capacity() > keptBytes) std::string().swap(impl_->header);
  if (impl_->fields.capacity() > keptBytes / sizeof(Field))
    std::vector<Field>().swap(impl_->fields);
}

}  // namespace vedur::api
