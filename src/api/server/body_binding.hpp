#pragma once

// The JSON bodies of the staking endpoints and their decoders. A decoder is fed the body as it
// arrives and binds members to fields while the reader scans, so no document tree is built and
// a body is read only up to the end of its first value.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "api/server/handler.hpp"
#include "support/json_reader.hpp"

namespace vedur::api {

struct StakeRequest {
  std::string Address;
  std::string Target;
  uint64_t Amount = 0;
  std::string StakeType;

  bool operator==(const StakeRequest&) const = default;
};

struct UnstakeRequest {
  std::string Address;
  uint64_t Amount = 0;

  bool operator==(const UnstakeRequest&) const = default;
};

// One field a body member can bind to: a text field or an amount, named by its JSON key.
struct FieldBinding {
  std::string_view key;
  std::string* text = nullptr;
  uint64_t* amount = nullptr;
};

inline std::array<FieldBinding, 4> fieldBindings(StakeRequest& r) {
  return {{{"address", &r.Address},
           {"target", &r.Target},
           {"amount", nullptr, &r.Amount},
           {"stakeType", &r.StakeType}}};
}

inline std::array<FieldBinding, 2> fieldBindings(UnstakeRequest& r) {
  return {{{"address", &r.Address}, {"amount", nullptr, &r.Amount}}};
}

// Told of each text member of the top-level object once its whole value is bound, while the
// rest of the body is still to be read: a handler can start fetching what that value will need,
// so that the fetch overlaps the reading. Not told of text that does not bind.
struct TextBound {
  void (*call)(void* context, const FieldBinding& field, std::string_view text) = nullptr;
  void* context = nullptr;
};

// The member of `fields` a body key names: an exact match first, then one that ignores ASCII
// letter case, with U+017F (long s) standing for s and U+212A (Kelvin sign) for k. Null if none.
const FieldBinding* matchField(std::span<const FieldBinding> fields, std::string_view key);

// Whether `text` (a number as written in JSON) is a plain decimal 0..2^64-1; stores it if so.
bool parseAmount(std::string_view text, uint64_t& out);

// The length of the longest key that can name one of `fields`, in decoded bytes.
size_t longestMatchingKey(std::span<const FieldBinding> fields);

// Applies reader events to fields: the top level must be an object or null; members bind in
// order; a member whose value does not fit its field marks the body refused, but scanning goes
// on to the end of the value, so how much of a body is read never depends on which member was
// wrong. Only what binds is kept: a top-level key while it is short enough to name a field, the
// digits of an amount and the text of a text field. Everything else, however long, is checked
// by the reader as it streams past and dropped, and so is everything after a refusal.
//
// With an allowance, bound text is asked for before it grows (old and new storage both, as the
// string moves), and a text that may not grow refuses the body for want of room.
class FieldBinder final : public JsonHandler {
 public:
  explicit FieldBinder(std::span<const FieldBinding> fields, MemoryAllowance* allowance = nullptr)
      : FieldBinder(fields, longestMatchingKey(fields), allowance) {}
  // With `longestKey` as longestMatchingKey(fields) says, known beforehand.
  FieldBinder(std::span<const FieldBinding> fields, size_t longestKey, MemoryAllowance* allowance)
      : fields_(fields), longestKey_(longestKey), allowance_(allowance) {}

  bool refused() const { return refused_; }
  bool noRoom() const { return noRoom_; }
  void tellBound(TextBound onBound) { onBound_ = onBound; }

  // The memory kept for a key or an amount still arriving; bound text lives in the fields.
  size_t bufferBytes() const { return key_.capacity() + amount_.capacity(); }

  void onObjectBegin() override { open(); }
  void onObjectEnd() override { --depth_; }
  void onArrayBegin() override;
  void onArrayEnd() override { --depth_; }
  void onKeyPart(std::string_view part) override;
  void onKey(std::string_view last) override;
  void onStringPart(std::string_view part) override;
  void onString(std::string_view last) override;
  void onNumberPart(std::string_view part) override;
  void onNumber(std::string_view last) override;
  void onBool(bool) override;
  void onNull() override {}  // leaves the field as it was; a null body binds nothing

 private:
  void open();
  void takeText(std::string_view part);
  void bindText(std::string& text, std::string_view part, bool append);
  // True when the value being read is a member of the top-level object bound to a field.
  bool atBoundMember() const { return depth_ == 1 && field_ != nullptr; }

  std::span<const FieldBinding> fields_;
  size_t longestKey_;                    // no key longer than this (in bytes) can name a field
  const FieldBinding* field_ = nullptr;  // the field the current top-level member binds to
  std::string key_;                      // the parts of a top-level key so far
  bool keyTooLong_ = false;              // ... which grew too long to name a field
  std::string amount_;                   // the parts of a bound amount so far
  bool textOpen_ = false;                // a string's first part has been bound
  size_t depth_ = 0;
  bool refused_ = false;
  MemoryAllowance* allowance_;
  bool noRoom_ = false;
  TextBound onBound_;
};

// NoRoom: a text would have grown past what the allowance lets it hold; nothing more is read.
enum class DecodeStatus { NeedMore, Done, Refused, NoRoom };

struct DecodeResult {
  size_t consumed = 0;  // as for JsonReader::feed
  DecodeStatus status = DecodeStatus::NeedMore;
};

// Decodes one body into a `T` that has `fieldBindings(T&)`. Not movable: the reader and binder
// point into the decoder itself.
template <typename T>
class JsonBodyDecoder {
 public:
  explicit JsonBodyDecoder(MemoryAllowance* allowance = nullptr, TextBound onBound = {})
      : fields_(fieldBindings(value_)),
        binder_(fields_, longestKey(), allowance),
        reader_(binder_) {
    binder_.tellBound(onBound);
  }
  JsonBodyDecoder(const JsonBodyDecoder&) = delete;
  JsonBodyDecoder& operator=(const JsonBodyDecoder&) = delete;

  DecodeResult feed(std::string_view piece) {
    JsonFeedResult r = reader_.feed(piece);
    return {r.consumed, outcome(r.status)};
  }
  DecodeStatus finish() { return outcome(reader_.finish()); }

  // The memory the decoder keeps for the body so far, the text bound to fields included.
  size_t bufferBytes() const {
    size_t n = reader_.bufferBytes() + binder_.bufferBytes();
    for (const FieldBinding& f : fields_) n += f.text ? f.text->capacity() : 0;
    return n;
  }

  // The decoded request; meaningful once Done.
  T& value() { return value_; }

 private:
  DecodeStatus outcome(JsonStatus s) const {
    if (binder_.noRoom()) return DecodeStatus::NoRoom;
    if (s == JsonStatus::NeedMore) return DecodeStatus::NeedMore;
    return s == JsonStatus::Done && !binder_.refused() ? DecodeStatus::Done : DecodeStatus::Refused;
  }

  // The same for every value of T: counted once, not for every body.
  static size_t longestKey() {
    static const size_t longest = [] {
      T probe;
      return longestMatchingKey(fieldBindings(probe));
    }();
    return longest;
  }

  T value_;
  decltype(fieldBindings(std::declval<T&>())) fields_;
  FieldBinder binder_;
  JsonReader reader_;
};

template <typename T>
struct DecodedBody {
  DecodeStatus status = DecodeStatus::Refused;  // Done, Refused or NoRoom
  T value{};                                    // meaningful when Done
};

// Reads the request body up to the end of its first JSON value and decodes it as a `T`, its
// texts counted against the request's body allowance. Stops asking for body pieces once the
// value is complete, or once a text has no room, so whatever follows is left for the server to
// deal with. `onBound` hears of each text as it binds.
template <typename T>
Awaitable<DecodedBody<T>> readJsonBody(Request& request, TextBound onBound = {}) {
  JsonBodyDecoder<T> decoder(request.bodyAllowance(), onBound);
  DecodeStatus status = DecodeStatus::NeedMore;
  while (status == DecodeStatus::NeedMore) {
    std::string_view piece = co_await request.readBody();
    status = piece.empty() ? decoder.finish() : decoder.feed(piece).status;
  }
  if (status != DecodeStatus::Done) co_return DecodedBody<T>{status, {}};
  co_return DecodedBody<T>{status, std::move(decoder.value())};
}

}  // namespace vedur::api
