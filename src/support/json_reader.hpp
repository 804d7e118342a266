#pragma once

// A strict, incremental JSON reader for request bodies. It is fed the body piece by piece as it
// arrives, reports what it finds to a handler that knows the target type (the reader knows none),
// and stops at the end of the first complete value without looking at what follows, so the
// caller decides what happens to the rest of the stream.
//
// Scanning is iterative with an explicit stack, so hostile nesting costs one byte per level and
// never the call stack. Strings come out decoded as UTF-8; damaged text is repaired rather than
// refused: every byte that is not part of well-formed UTF-8, and every UTF-16 surrogate escape
// without its partner, becomes U+FFFD.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vedur {

// Receives the parts of a document in order. Keys, strings and numbers arrive as text: keys and
// strings decoded, numbers as written (already checked against the grammar), so the handler picks
// the precision it needs. A text may come in pieces: zero or more parts (onKeyPart, ...) and then
// the last piece (onKey, ...), which may be empty; the text is all of them joined. Parts come
// when a piece of input ends inside the text, or when more than kPartSize bytes of it would
// otherwise be held. So the reader holds at most kPartSize bytes of text, and the handler
// decides what is worth keeping: a long text it has no use for costs no memory.
class JsonHandler {
 public:
  virtual ~JsonHandler() = default;
  virtual void onObjectBegin() = 0;
  virtual void onObjectEnd() = 0;
  virtual void onArrayBegin() = 0;
  virtual void onArrayEnd() = 0;
  virtual void onKeyPart(std::string_view part) = 0;
  virtual void onKey(std::string_view last) = 0;
  virtual void onStringPart(std::string_view part) = 0;
  virtual void onString(std::string_view last) = 0;
  virtual void onNumberPart(std::string_view part) = 0;
  virtual void onNumber(std::string_view last) = 0;
  virtual void onBool(bool value) = 0;
  virtual void onNull() = 0;
};

enum class JsonStatus { NeedMore, Done, Error };

struct JsonFeedResult {
  // Bytes of the piece that belong to the value. Short of the piece's size only on Done (the
  // rest follows the value) or Error (where the offending byte sits).
  size_t consumed = 0;
  JsonStatus status = JsonStatus::NeedMore;
};

class JsonReader {
 public:
  // Objects and arrays may nest this deep; one more level is refused.
  static constexpr size_t kMaxDepth = 10000;
  // The most text the reader holds; beyond it, text is handed on in parts.
  static constexpr size_t kPartSize = 4096;

  explicit JsonReader(JsonHandler& handler) : handler_(handler) {}
  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  // Scans the next piece of input. Once Done or Error, further pieces are not looked at.
  JsonFeedResult feed(std::string_view piece);

  // The input has ended. A top-level number is only known to be complete here, because until
  // the end any further digit could still belong to it.
  JsonStatus finish();

  JsonStatus status() const;

  // The memory the reader keeps for text not yet handed on, whatever the length of that text.
  size_t bufferBytes() const { return token_.capacity(); }

 private:
  // The states up to AfterValue sit between tokens, where whitespace is skipped.
  enum class State : uint8_t {
    Value,        // a value must come next
    ArrayFirst,   // after '[': a value or ']'
    ObjectFirst,  // after '{': a key or '}'
    ObjectKey,    // after ',' in an object: a key
    Colon,        // after a key
    AfterValue,   // inside a container, after one of its values: ',' or the closing bracket
    String,
    Escape,    // after a backslash in a string
    Unicode,   // inside the four hex digits of \u
    Literal,   // inside true, false or null
    NumStart,  // at the first byte of a number
    NumMinus,
    NumZero,
    NumInt,
    NumDot,
    NumFrac,
    NumExp,
    NumExpSign,
    NumExpDigits,
    Done,
    Error,
  };
  enum class Text : uint8_t { Key, String, Number };  // what token_ is gathering

  // Hands the input at `p` to the member for the current state.
  const char* dispatch(const char* p, const char* end);
  // A top-level object in the plainest form, whole within the piece, read in one pass; null,
  // having handed on nothing, for anything else.
  const char* readPlainObject(const char* p, const char* end);
  struct PlainMember {
    std::string_view key, value;
    bool number;
  };
  static const char* readPlainMember(const char* p, const char* end, PlainMember& m);
  // Past the bytes from `p` on that a string takes as they are.
  static const char* skipPlainText(const char* p, const char* end);
  // One member per kind of token. Each reads from `p` as far as its token goes within the piece
  // and returns where it stopped; the state tells it where the last piece left off. On a byte
  // that breaks the grammar it sets Error and returns that byte's position.
  const char* parseValue(const char* p, const char* end);
  const char* parseKey(const char* p, const char* end);
  const char* parseColon(const char* p, const char* end);
  const char* parseAfterValue(const char* p, const char* end);
  const char* parseString(const char* p, const char* end);
  const char* parseEscape(const char* p, const char* end);
  const char* parseLiteral(const char* p, const char* end);
  const char* parseNumber(const char* p, const char* end);
  const char* fail(const char* p);
  static State numberStep(State s, unsigned char c);

  const char* beginLiteral(std::string_view literal, const char* p, const char* end);
  void beginText(Text kind);
  bool openContainer(bool object);
  void closeContainer();
  void completeValue();
  State completedState() const;
  void endText(std::string_view last);
  void beginSequence(unsigned char c);
  bool continueSequence(unsigned char c);
  void addCodeUnit(uint32_t unit);
  void flushHighSurrogate();
  void hold(std::string_view text);
  void handOnPart();
  void handOn(std::string_view part);
  bool inText() const;

  JsonHandler& handler_;
  State state_ = State::Value;
  Text text_ = Text::String;
  // True for an object, false for an array; innermost last. The first 64 levels are bits of a
  // word, so that a body of ordinary depth is read without allocating.
  class Nesting {
   public:
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    bool back() const { return size_ <= 64 ? (low_ >> (size_ - 1)) & 1 : deep_.back(); }
    void push_back(bool object) {
      if (size_ < 64) {
        low_ = object ? low_ | uint64_t{1} << size_ : low_ & ~(uint64_t{1} << size_);
      } else {
        deep_.push_back(object);
      }
      ++size_;
    }
    void pop_back() {
      if (size_ > 64) deep_.pop_back();
      --size_;
    }

   private:
    uint64_t low_ = 0;
    size_t size_ = 0;
    std::vector<bool> deep_;
  };
  Nesting stack_;
  std::string token_;         // the part of a key, string or number not yet handed on
  std::string_view literal_;  // the literal being matched, and how much of it has been seen
  size_t literalPos_ = 0;
  uint32_t escapeUnit_ = 0;  // the \u digits so far
  int escapeDigits_ = 0;
  uint32_t highSurrogate_ = 0;  // a \u high surrogate still waiting for its low half; 0 if none
  // A multi-byte UTF-8 sequence in progress: the bytes taken, how many more are due, and the
  // range the next one must fall in.
  char seq_[4] = {};
  int seqLen_ = 0;
  int seqNeed_ = 0;
  unsigned char seqMin_ = 0x80, seqMax_ = 0xBF;
};

}  // namespace vedur
