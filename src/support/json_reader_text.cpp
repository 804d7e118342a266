// The reader's strings: scanning them, their escapes and UTF-8, and the text handed to the
// handler, in parts when it is long. The structure, numbers and literals are in json_reader.cpp.
#include <bit>
#include <cstdint>
#include <cstring>

#include "support/ascii.hpp"
#include "support/json_reader.hpp"
#include "support/utf8.hpp"

namespace vedur {

namespace {

// Bytes a string can take as they are, without escaping or UTF-8 checks.
bool isPlainStringByte(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

// The high bit of each of the eight bytes of `v` (in memory order from the lowest) that is not
// plain, and perhaps of some after the first such byte: a borrow only runs upwards from a byte
// its test marks rightly, so the lowest bit set is always exact, and a word with none set holds
// plain bytes only.
uint64_t notPlainBits(uint64_t v) {
  constexpr uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080;
  auto zeros = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  const uint64_t control = (v - kOnes * 0x20) & ~v & kHigh;
  return (v & kHigh) | control | zeros(v ^ (kOnes * '"')) | zeros(v ^ (kOnes * '\\'));
}

// The first byte from `p` on that is not plain, or `end`: a string's bytes are nearly all plain,
// and eight are tested at once, the word that ends them included.
const char* skipPlain(const char* p, const char* end) {
  static_assert(std::endian::native == std::endian::little, "bytes are read low to high");
  for (uint64_t v; end - p >= 8; p += 8) {
    std::memcpy(&v, p, sizeof v);
    if (const uint64_t bits = notPlainBits(v)) return p + std::countr_zero(bits) / 8;
  }
  while (p < end && isPlainStringByte(static_cast<unsigned char>(*p))) ++p;
  return p;
}

// What the two-character escape "\c" stands for; 0 when there is none (\u is read apart).
char unescaped(unsigned char c) {
  switch (c) {
    case '"':
    case '\\':
    case '/':
      return static_cast<char>(c);
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return 0;
  }
}

}  // namespace

const char* JsonReader::skipPlainText(const char* p, const char* end) {
  return skipPlain(p, end);
}

// Bytes that stand for themselves (plain ASCII and well-formed UTF-8) are not copied as they are
// scanned: they go to the handler straight from the piece when the string ends or the piece
// does, and are held only when something decoded has to follow them.
const char* JsonReader::parseString(const char* p, const char* end) {
  // A high surrogate escape followed by anything but another escape stands alone. Only an
  // escape leaves one pending, and the string goes on here after every escape, so this is the
  // one place that has to look.
  if (p < end && *p != '\\') flushHighSurrogate();
  const char* run = p;  // where the bytes not yet held or handed on begin
  while (p < end) {
    if (seqNeed_ == 0 && (p = skipPlain(p, end)) == end) break;
    const auto c = static_cast<unsigned char>(*p);
    if (seqNeed_ > 0) {  // a sequence the last piece cut, taken byte by byte
      if (continueSequence(c)) ++p;
      run = p;
    } else if (c == '"') {
      endText({run, static_cast<size_t>(p - run)});
      state_ = text_ == Text::Key ? State::Colon : completedState();
      return p + 1;
    } else if (c == '\\') {
      hold({run, static_cast<size_t>(p - run)});
      state_ = State::Escape;  // a pending high surrogate waits to see if a low half follows
      return p + 1;
    } else if (c < 0x20) {
      return fail(p);
    } else if (size_t n = wellFormedLength({p, static_cast<size_t>(end - p)})) {
      p += n;
    } else {  // broken, or cut by the end of the piece
      hold({run, static_cast<size_t>(p - run)});
      beginSequence(c);
      run = ++p;
    }
  }
  hold({run, static_cast<size_t>(p - run)});
  return p;
}

const char* JsonReader::parseEscape(const char* p, const char* end) {
  if (state_ == State::Escape) {
    const auto c = static_cast<unsigned char>(*p);
    if (c != 'u') {
      const char decoded = unescaped(c);
      if (decoded == 0) return fail(p);
      flushHighSurrogate();
      hold({&decoded, 1});
      state_ = State::String;
      return p + 1;
    }
    escapeUnit_ = 0;
    escapeDigits_ = 0;
    state_ = State::Unicode;
    ++p;
  }
  for (; p < end; ++p) {
    const int digit = hexValue(*p);
    if (digit < 0) return fail(p);
    escapeUnit_ = escapeUnit_ * 16 + static_cast<uint32_t>(digit);
    if (++escapeDigits_ == 4) {
      addCodeUnit(escapeUnit_);
      state_ = State::String;
      return p + 1;
    }
  }
  return p;
}

// The last bytes of a key, string or number, handed on with whatever is held before them; when
// nothing is, they go straight from the piece.
void JsonReader::endText(std::string_view last) {
  if (!token_.empty()) {
    hold(last);
    last = token_;
  }
  switch (text_) {
    case Text::Key:
      handler_.onKey(last);
      break;
    case Text::String:
      handler_.onString(last);
      break;
    case Text::Number:
      handler_.onNumber(last);
      break;
  }
}

// A byte of 0x80 or more that does not start a well-formed sequence within the piece: either a
// lead whose continuations are still to come, or a byte that becomes U+FFFD on its own.
void JsonReader::beginSequence(unsigned char c) {
  const Utf8Lead lead = utf8Lead(c);
  if (lead.continuations <= 0) {
    hold(kReplacementChar);
    return;
  }
  seq_[0] = static_cast<char>(c);
  seqLen_ = 1;
  seqNeed_ = lead.continuations;
  seqMin_ = lead.firstMin;
  seqMax_ = lead.firstMax;
}

// Takes the next byte of a sequence begun in an earlier piece. A byte out of range cuts the
// sequence short: the bytes taken so far are a lead and continuations, none of which is
// well-formed on its own, so each becomes one U+FFFD, and the byte is left to be read afresh.
bool JsonReader::continueSequence(unsigned char c) {
  if (c < seqMin_ || c > seqMax_) {
    for (int i = 0; i < seqLen_; ++i) hold(kReplacementChar);
    seqLen_ = 0;
    seqNeed_ = 0;
    return false;
  }
  seq_[seqLen_++] = static_cast<char>(c);
  seqMin_ = 0x80;
  seqMax_ = 0xBF;
  if (--seqNeed_ == 0) {
    hold({seq_, static_cast<size_t>(seqLen_)});
    seqLen_ = 0;
  }
  return true;
}

void JsonReader::addCodeUnit(uint32_t unit) {
  const bool high = unit >= 0xD800 && unit <= 0xDBFF;
  const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
  char utf8[4];
  if (highSurrogate_ != 0) {
    if (low) {
      const uint32_t cp = 0x10000 + ((highSurrogate_ - 0xD800) << 10) + (unit - 0xDC00);
      hold({utf8, encodeUtf8(cp, utf8)});
      highSurrogate_ = 0;
      return;
    }
    flushHighSurrogate();  // an unpaired high half; `unit` then stands on its own
  }
  if (high) {
    highSurrogate_ = unit;
  } else if (low) {
    hold(kReplacementChar);
  } else {
    hold({utf8, encodeUtf8(unit, utf8)});
  }
}

void JsonReader::flushHighSurrogate() {
  if (highSurrogate_ == 0) return;
  hold(kReplacementChar);
  highSurrogate_ = 0;
}

// Holds text until more of it is known. Never more than one part's worth is held: past that,
// what is held and then `text` itself are handed on as parts.
void JsonReader::hold(std::string_view text) {
  if (token_.size() + text.size() <= kPartSize) {
    token_.append(text);
    return;
  }
  if (!token_.empty()) handOnPart();
  handOn(text);
}

void JsonReader::handOnPart() {
  handOn(token_);
  token_.clear();
}

void JsonReader::handOn(std::string_view part) {
  switch (text_) {
    case Text::Key:
      handler_.onKeyPart(part);
      break;
    case Text::String:
      handler_.onStringPart(part);
      break;
    case Text::Number:
      handler_.onNumberPart(part);
      break;
  }
}

bool JsonReader::inText() const {
  return state_ >= State::String && state_ <= State::NumExpDigits && state_ != State::Literal;
}

}  // namespace vedur
