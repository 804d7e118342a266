#include "support/json_reader.hpp"

#include "support/hex.hpp"
#include "support/utf8.hpp"

namespace vedur {

namespace {

bool isSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool isDigit(unsigned char c) {
  return c >= '0' && c <= '9';
}

// Bytes a string can take as they are, without escaping or UTF-8 checks.
bool isPlainStringByte(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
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
  auto fail = [&] {
    state_ = State::Error;
    return JsonFeedResult{static_cast<size_t>(p - begin), JsonStatus::Error};
  };

  while (p < end) {
    const auto c = static_cast<unsigned char>(*p);
    if (state_ <= State::AfterValue && isSpace(c)) {  // between tokens
      ++p;
      while (p < end && isSpace(static_cast<unsigned char>(*p))) ++p;
      continue;
    }
    switch (state_) {
      case State::Value:
      case State::ArrayFirst:
        if (c == ']' && state_ == State::ArrayFirst) {
          ++p;
          closeContainer();
          break;
        }
        if (!beginValue(c)) return fail();
        ++p;
        break;

      case State::ObjectFirst:
      case State::ObjectKey:
        if (c == '"') {
          ++p;
          token_.clear();
          inKey_ = true;
          state_ = State::String;
        } else if (c == '}' && state_ == State::ObjectFirst) {
          ++p;
          closeContainer();
        } else {
          return fail();
        }
        break;

      case State::Colon:
        if (c == ':') {
          ++p;
          state_ = State::Value;
        } else {
          return fail();
        }
        break;

      case State::AfterValue:
        if (c == ',') {
          ++p;
          state_ = stack_.back() ? State::ObjectKey : State::Value;
        } else if (c == (stack_.back() ? '}' : ']')) {
          ++p;
          closeContainer();
        } else {
          return fail();
        }
        break;

      case State::String:
        if (seqNeed_ > 0) {
          if (c >= seqMin_ && c <= seqMax_) {
            seq_[seqLen_++] = static_cast<char>(c);
            seqMin_ = 0x80;
            seqMax_ = 0xBF;
            if (--seqNeed_ == 0) {
              token_.append(seq_, static_cast<size_t>(seqLen_));
              seqLen_ = 0;
            }
            ++p;
            break;
          }
          // Cut short: the bytes taken so far are a lead and continuations, none of which is
          // well-formed on its own, so each becomes one U+FFFD; `c` is then read afresh.
          for (int i = 0; i < seqLen_; ++i) token_.append(kReplacementChar);
          seqLen_ = 0;
          seqNeed_ = 0;
          break;
        }
        if (c == '"') {
          ++p;
          endString();
          break;
        }
        if (c == '\\') {
          ++p;
          state_ = State::Escape;  // a pending high surrogate waits to see if a low half follows
          break;
        }
        if (c < 0x20) return fail();
        flushHighSurrogate();
        if (c < 0x80) {
          const char* run = p;
          while (run < end && isPlainStringByte(static_cast<unsigned char>(*run))) ++run;
          token_.append(p, run);
          p = run;
          break;
        }
        ++p;
        if (Utf8Lead lead = utf8Lead(c); lead.continuations > 0) {
          seq_[0] = static_cast<char>(c);
          seqLen_ = 1;
          seqNeed_ = lead.continuations;
          seqMin_ = lead.firstMin;
          seqMax_ = lead.firstMax;
        } else {
          token_.append(kReplacementChar);
        }
        break;

      case State::Escape: {
        char decoded;
        switch (c) {
          case '"':
          case '\\':
          case '/':
            decoded = static_cast<char>(c);
            break;
          case 'b':
            decoded = '\b';
            break;
          case 'f':
            decoded = '\f';
            break;
          case 'n':
            decoded = '\n';
            break;
          case 'r':
            decoded = '\r';
            break;
          case 't':
            decoded = '\t';
            break;
          case 'u':
            ++p;
            escapeUnit_ = 0;
            escapeDigits_ = 0;
            state_ = State::Unicode;
            continue;
          default:
            return fail();
        }
        ++p;
        flushHighSurrogate();
        token_ += decoded;
        state_ = State::String;
        break;
      }

      case State::Unicode: {
        const int digit = hexValue(static_cast<char>(c));
        if (digit < 0) return fail();
        ++p;
        escapeUnit_ = escapeUnit_ * 16 + static_cast<uint32_t>(digit);
        if (++escapeDigits_ == 4) {
          addCodeUnit(escapeUnit_);
          state_ = State::String;
        }
        break;
      }

      case State::Literal:
        if (c != static_cast<unsigned char>(literal_[literalPos_])) return fail();
        ++p;
        if (++literalPos_ == literal_.size()) {
          if (literal_[0] == 'n') {
            handler_.onNull();
          } else {
            handler_.onBool(literal_[0] == 't');
          }
          completeValue();
        }
        break;

      // Numbers: a byte that cannot extend the number ends it and is then read by the state
      // the finished value leads to; at the top level it is left unconsumed.
      case State::NumMinus:
        if (!isDigit(c)) return fail();
        token_ += static_cast<char>(c);
        ++p;
        state_ = c == '0' ? State::NumZero : State::NumInt;
        break;

      case State::NumInt:
      case State::NumFrac:
      case State::NumExpDigits:
        if (isDigit(c)) {
          const char* run = p + 1;
          while (run < end && isDigit(static_cast<unsigned char>(*run))) ++run;
          token_.append(p, run);
          p = run;
          break;
        }
        [[fallthrough]];
      case State::NumZero:
        if (c == '.' && (state_ == State::NumZero || state_ == State::NumInt)) {
          state_ = State::NumDot;
        } else if ((c == 'e' || c == 'E') && state_ != State::NumExpDigits) {
          state_ = State::NumExp;
        } else {
          emitNumber();
          completeValue();
          break;
        }
        token_ += static_cast<char>(c);
        ++p;
        break;

      case State::NumDot:
        if (!isDigit(c)) return fail();
        token_ += static_cast<char>(c);
        ++p;
        state_ = State::NumFrac;
        break;

      case State::NumExp:
        if (c == '+' || c == '-') {
          state_ = State::NumExpSign;
        } else if (isDigit(c)) {
          state_ = State::NumExpDigits;
        } else {
          return fail();
        }
        token_ += static_cast<char>(c);
        ++p;
        break;

      case State::NumExpSign:
        if (!isDigit(c)) return fail();
        token_ += static_cast<char>(c);
        ++p;
        state_ = State::NumExpDigits;
        break;

      case State::Done:
      case State::Error:
        break;  // not reached: the loop stops as soon as either is entered
    }
    if (state_ == State::Done) return {static_cast<size_t>(p - begin), JsonStatus::Done};
  }
  return {piece.size(), JsonStatus::NeedMore};
}

JsonStatus JsonReader::finish() {
  const bool numberComplete = state_ == State::NumZero || state_ == State::NumInt ||
                              state_ == State::NumFrac || state_ == State::NumExpDigits;
  if (numberComplete && stack_.empty()) {
    emitNumber();
    state_ = State::Done;
  } else if (state_ != State::Done) {
    state_ = State::Error;
  }
  return status();
}

bool JsonReader::beginValue(unsigned char c) {
  switch (c) {
    case '{':
      return openContainer(true);
    case '[':
      return openContainer(false);
    case '"':
      token_.clear();
      inKey_ = false;
      state_ = State::String;
      return true;
    case 't':
      literal_ = "true";
      break;
    case 'f':
      literal_ = "false";
      break;
    case 'n':
      literal_ = "null";
      break;
    case '-':
      token_.assign(1, '-');
      state_ = State::NumMinus;
      return true;
    default:
      if (!isDigit(c)) return false;
      token_.assign(1, static_cast<char>(c));
      state_ = c == '0' ? State::NumZero : State::NumInt;
      return true;
  }
  literalPos_ = 1;
  state_ = State::Literal;
  return true;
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
  state_ = stack_.empty() ? State::Done : State::AfterValue;
}

void JsonReader::endString() {
  flushHighSurrogate();
  if (inKey_) {
    handler_.onKey(token_);
    state_ = State::Colon;
  } else {
    handler_.onString(token_);
    completeValue();
  }
}

void JsonReader::addCodeUnit(uint32_t unit) {
  const bool high = unit >= 0xD800 && unit <= 0xDBFF;
  const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
  if (highSurrogate_ != 0) {
    if (low) {
      char utf8[4];
      token_.append(
          utf8, encodeUtf8(0x10000 + ((highSurrogate_ - 0xD800) << 10) + (unit - 0xDC00), utf8));
      highSurrogate_ = 0;
      return;
    }
    flushHighSurrogate();  // an unpaired high half; `unit` then stands on its own
  }
  if (high) {
    highSurrogate_ = unit;
  } else if (low) {
    token_.append(kReplacementChar);
  } else {
    char utf8[4];
    token_.append(utf8, encodeUtf8(unit, utf8));
  }
}

void JsonReader::flushHighSurrogate() {
  if (highSurrogate_ == 0) return;
  token_.append(kReplacementChar);
  highSurrogate_ = 0;
}

void JsonReader::emitNumber() {
  handler_.onNumber(token_);
}

}  // namespace vedur
