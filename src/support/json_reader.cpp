#include "support/json_reader.hpp"

#include <cstdint>
#include <cstring>

#include "support/ascii.hpp"
#include "support/utf8.hpp"

namespace vedur {

namespace {

bool isSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Bytes a string can take as they are, without escaping or UTF-8 checks.
bool isPlainStringByte(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

// Whether any of the eight bytes of `v` is not plain. Each test is exact about whether some byte
// matches (a borrow can only mark a byte that another test marks too), so a word that passes
// holds plain bytes only.
bool anyNotPlain(uint64_t v) {
  constexpr uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080;
  auto anyZero = [](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  const uint64_t control = (v - kOnes * 0x20) & ~v & kHigh;
  return ((v & kHigh) | control | anyZero(v ^ (kOnes * '"')) | anyZero(v ^ (kOnes * '\\'))) != 0;
}

// The first byte from `p` on that is not plain, or `end`: a string's bytes are nearly all plain,
// and eight are tested at once.
const char* skipPlain(const char* p, const char* end) {
  for (uint64_t v; end - p >= 8; p += 8) {
    std::memcpy(&v, p, sizeof v);
    if (anyNotPlain(v)) break;
  }
  while (p < end && isPlainStringByte(static_cast<unsigned char>(*p))) ++p;
  return p;
}

const char* skipSpace(const char* p, const char* end) {
  while (p < end && isSpace(static_cast<unsigned char>(*p))) ++p;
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

JsonStatus JsonReader::status() const {
  switch (state_) {
    case State::Done:
      return JsonStatus::Done;
    case State::Error:
      return JsonStatus::Error;
    default:
      return JsonStatus::NeedMore;
  }
}

JsonFeedResult JsonReader::feed(std::string_view piece) {
  if (state_ == State::Done || state_ == State::Error) return {0, status()};
  const char* const begin = piece.data();
  const char* const end = begin + piece.size();
  const char* p = begin;
  while (p < end && state_ != State::Done && state_ != State::Error) p = dispatch(p, end);
  // Text that runs on past the piece is handed on now, so none is held between pieces.
  if (inText() && !token_.empty()) handOnPart();
  return {static_cast<size_t>(p - begin), status()};
}

JsonStatus JsonReader::finish() {
  const bool numberComplete = state_ == State::NumZero || state_ == State::NumInt ||
                              state_ == State::NumFrac || state_ == State::NumExpDigits;
  if (numberComplete && stack_.empty()) {
    endText({});
    state_ = State::Done;
  } else if (state_ != State::Done) {
    state_ = State::Error;
  }
  return status();
}

const char* JsonReader::dispatch(const char* p, const char* end) {
  switch (state_) {
    case State::Value:
    case State::ArrayFirst:
      return parseValue(p, end);
    case State::ObjectFirst:
    case State::ObjectKey:
      return parseKey(p, end);
    case State::Colon:
      return parseColon(p, end);
    case State::AfterValue:
      return parseAfterValue(p, end);
    case State::String:
      return parseString(p, end);
    case State::Escape:
    case State::Unicode:
      return parseEscape(p, end);
    case State::Literal:
      return parseLiteral(p, end);
    case State::NumStart:
    case State::NumMinus:
    case State::NumZero:
    case State::NumInt:
    case State::NumDot:
    case State::NumFrac:
    case State::NumExp:
    case State::NumExpSign:
    case State::NumExpDigits:
      return parseNumber(p, end);
    case State::Done:
    case State::Error:
      break;  // not reached: feed stops as soon as either is entered
  }
  return p;
}

const char* JsonReader::fail(const char* p) {
  state_ = State::Error;
  return p;
}

// The four members between tokens skip whitespace, then read one byte of punctuation or the
// first byte of a token.

// Reads on while the state stays its own, so a run of opening brackets costs no dispatch each.
const char* JsonReader::parseValue(const char* p, const char* end) {
  while ((p = skipSpace(p, end)) < end) {
    const auto c = static_cast<unsigned char>(*p);
    switch (c) {
      case '[':
        if (!openContainer(false)) return fail(p);
        ++p;
        continue;
      case '{':
        return openContainer(true) ? p + 1 : fail(p);
      case ']':
        if (state_ != State::ArrayFirst) return fail(p);
        closeContainer();
        return p + 1;
      case '"':
        beginText(Text::String);
        state_ = State::String;
        return parseString(p + 1, end);
      case 't':
        return beginLiteral("true", p, end);
      case 'f':
        return beginLiteral("false", p, end);
      case 'n':
        return beginLiteral("null", p, end);
      default:
        if (c != '-' && !isDigit(c)) return fail(p);
        beginText(Text::Number);
        state_ = State::NumStart;
        return parseNumber(p, end);
    }
  }
  return p;
}

const char* JsonReader::parseKey(const char* p, const char* end) {
  p = skipSpace(p, end);
  if (p == end) return p;
  if (*p == '"') {
    beginText(Text::Key);
    state_ = State::String;
    return parseString(p + 1, end);
  }
  if (*p != '}' || state_ != State::ObjectFirst) return fail(p);
  closeContainer();
  return p + 1;
}

const char* JsonReader::parseColon(const char* p, const char* end) {
  p = skipSpace(p, end);
  if (p == end) return p;
  if (*p != ':') return fail(p);
  state_ = State::Value;
  return p + 1;
}

// Reads on while the state stays its own, so a run of closing brackets costs no dispatch each.
const char* JsonReader::parseAfterValue(const char* p, const char* end) {
  while ((p = skipSpace(p, end)) < end) {
    const bool object = stack_.back();
    if (*p == ',') {
      state_ = object ? State::ObjectKey : State::Value;
      return p + 1;
    }
    if (*p != (object ? '}' : ']')) return fail(p);
    closeContainer();
    ++p;
    if (state_ != State::AfterValue) break;
  }
  return p;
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

const char* JsonReader::parseLiteral(const char* p, const char* end) {
  for (; p < end; ++p) {
    if (*p != literal_[literalPos_]) return fail(p);
    if (++literalPos_ == literal_.size()) {
      if (literal_[0] == 'n') {
        handler_.onNull();
      } else {
        handler_.onBool(literal_[0] == 't');
      }
      completeValue();
      return p + 1;
    }
  }
  return p;
}

// A byte that cannot extend a number ends it and is then read by the state the finished value
// leads to; at the top level it is left unconsumed.
const char* JsonReader::parseNumber(const char* p, const char* end) {
  const char* const start = p;
  State s = state_;
  for (; p < end; ++p) {
    const State next = numberStep(s, static_cast<unsigned char>(*p));
    if (next == State::Error) return fail(p);
    if (next == State::Done) {
      endText({start, static_cast<size_t>(p - start)});
      state_ = completedState();
      return p;
    }
    s = next;
  }
  state_ = s;
  hold({start, static_cast<size_t>(p - start)});
  return p;
}

// Where a number goes from `s` on byte `c`: its next state; Done when `c` is not part of it but
// what came before is a whole number; Error when neither.
JsonReader::State JsonReader::numberStep(State s, unsigned char c) {
  const bool digit = isDigit(c);
  switch (s) {
    case State::NumStart:
      if (c == '-') return State::NumMinus;
      [[fallthrough]];
    case State::NumMinus:
      return !digit ? State::Error : c == '0' ? State::NumZero : State::NumInt;
    case State::NumDot:
      return digit ? State::NumFrac : State::Error;
    case State::NumExp:
      if (c == '+' || c == '-') return State::NumExpSign;
      return digit ? State::NumExpDigits : State::Error;
    case State::NumExpSign:
      return digit ? State::NumExpDigits : State::Error;
    case State::NumExpDigits:
      return digit ? s : State::Done;
    case State::NumZero:
    case State::NumInt:
    case State::NumFrac:
      if (digit && s != State::NumZero) return s;
      if (c == '.' && s != State::NumFrac) return State::NumDot;
      if (c == 'e' || c == 'E') return State::NumExp;
      return State::Done;
    default:
      return State::Error;
  }
}

const char* JsonReader::beginLiteral(std::string_view literal, const char* p, const char* end) {
  literal_ = literal;
  literalPos_ = 1;
  state_ = State::Literal;
  return parseLiteral(p + 1, end);
}

void JsonReader::beginText(Text kind) {
  token_.clear();
  text_ = kind;
}

bool JsonReader::openContainer(bool object) {
  if (stack_.size() == kMaxDepth) return false;
  stack_.push_back(object);
  if (object) {
    handler_.onObjectBegin();
    state_ = State::ObjectFirst;
  } else {
    handler_.onArrayBegin();
    state_ = State::ArrayFirst;
  }
  return true;
}

void JsonReader::closeContainer() {
  const bool object = stack_.back();
  stack_.pop_back();
  if (object) {
    handler_.onObjectEnd();
  } else {
    handler_.onArrayEnd();
  }
  completeValue();
}

void JsonReader::completeValue() {
  state_ = completedState();
}

JsonReader::State JsonReader::completedState() const {
  return stack_.empty() ? State::Done : State::AfterValue;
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
