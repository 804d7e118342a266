// The reader's structure, numbers and literals; its strings and the text it hands on are in
// json_reader_text.cpp.
#include "support/json_reader.hpp"

#include <array>

#include "support/ascii.hpp"

namespace vedur {

namespace {

bool isSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

const char* skipSpace(const char* p, const char* end) {
  while (p < end && isSpace(static_cast<unsigned char>(*p))) ++p;
  return p;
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
  if (state_ == State::Value && stack_.empty()) {
    if (const char* after = readPlainObject(p, end)) {
      state_ = State::Done;
      return {static_cast<size_t>(after - begin), JsonStatus::Done};
    }
  }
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

// One member of a plain object from `p` on, its key's opening quote first: a plain key, a colon,
// and a plain string or digits with no leading zero (whatever follows the digits is judged by
// the caller). Where the member ends, or null for anything else.
const char* JsonReader::readPlainMember(const char* p, const char* end, PlainMember& m) {
  auto text = [end](const char* from, std::string_view& out) -> const char* {
    const char* close = skipPlainText(from, end);
    if (close == end || *close != '"') return nullptr;
    out = std::string_view(from, static_cast<size_t>(close - from));
    return close + 1;
  };
  if ((p = text(p + 1, m.key)) == nullptr) return nullptr;
  p = skipSpace(p, end);
  if (p == end || *p != ':') return nullptr;
  p = skipSpace(p + 1, end);
  if (p == end) return nullptr;
  m.number = *p != '"';
  if (!m.number) return text(p + 1, m.value);
  const char* const digits = p;
  if (*p == '0') {
    ++p;
  } else {
    while (p < end && isDigit(*p)) ++p;
  }
  if (p == digits) return nullptr;
  m.value = std::string_view(digits, static_cast<size_t>(p - digits));
  return p;
}

// Most bodies are one small object of keys, plain strings and whole numbers, arriving in one
// piece. Such an object is checked whole first and only then handed on, member by member, as
// the reader would hand it on; anything else (an escape, a byte beyond ASCII, a fraction, a
// literal, a nested value, more members than are kept here, an object not closed within the
// piece) is left to the reader, which has seen nothing of it yet.
const char* JsonReader::readPlainObject(const char* p, const char* const end) {
  std::array<PlainMember, 8> members;
  size_t count = 0;
  p = skipSpace(p, end);
  if (p == end || *p != '{') return nullptr;
  p = skipSpace(p + 1, end);
  if (p == end) return nullptr;
  while (*p != '}') {
    if (count == members.size() || *p != '"') return nullptr;
    if ((p = readPlainMember(p, end, members[count++])) == nullptr) return nullptr;
    p = skipSpace(p, end);
    if (p == end) return nullptr;
    if (*p == ',') {
      p = skipSpace(p + 1, end);
      if (p == end || *p == '}') return nullptr;
    } else if (*p != '}') {
      return nullptr;
    }
  }
  handler_.onObjectBegin();
  for (size_t i = 0; i < count; ++i) {
    handler_.onKey(members[i].key);
    if (members[i].number) {
      handler_.onNumber(members[i].value);
    } else {
      handler_.onString(members[i].value);
    }
  }
  handler_.onObjectEnd();
  return p + 1;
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

}  // namespace vedur
