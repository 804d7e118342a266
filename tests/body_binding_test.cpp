#include "api/server/body_binding.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <optional>
#include <string>
#include <vector>

namespace vedur::api {

void PrintTo(const StakeRequest& r, std::ostream* os) {
  *os << "{Address=" << testing::PrintToString(r.Address)
      << " Target=" << testing::PrintToString(r.Target) << " Amount=" << r.Amount
      << " StakeType=" << testing::PrintToString(r.StakeType) << "}";
}

void PrintTo(const UnstakeRequest& r, std::ostream* os) {
  *os << "{Address=" << testing::PrintToString(r.Address) << " Amount=" << r.Amount << "}";
}

namespace {

using namespace std::string_literals;

// Decodes `body` whole and byte by byte; the two must agree. nullopt means refused.
template <typename T>
std::optional<T> decode(std::string_view body, size_t piece) {
  JsonBodyDecoder<T> decoder;
  DecodeStatus status = DecodeStatus::NeedMore;
  for (size_t at = 0; at < body.size() && status == DecodeStatus::NeedMore; at += piece) {
    status = decoder.feed(body.substr(at, piece)).status;
  }
  if (status == DecodeStatus::NeedMore) status = decoder.finish();
  if (status != DecodeStatus::Done) return std::nullopt;
  return decoder.value();
}

template <typename T>
std::optional<T> decode(std::string_view body) {
  std::optional<T> whole = decode<T>(body, body.size() + 1);
  EXPECT_EQ(decode<T>(body, 1), whole) << "byte by byte: " << body;
  return whole;
}

const std::optional<StakeRequest> kRefused;

struct StakeCase {
  std::string body;
  std::optional<StakeRequest> want;
};

void runStakeCases(const std::vector<StakeCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(decode<StakeRequest>(c.body), c.want) << c.body;
}

TEST(BodyBindingTest, TopLevel) {
  runStakeCases({
      {R"({"address":"A","target":"V","amount":1000,"stakeType":"validator"})",
       StakeRequest{"A", "V", 1000, "validator"}},
      {"null", StakeRequest{}},
      {" \r\n\tnull", StakeRequest{}},
      {"{}", StakeRequest{}},
      {"", kRefused},
      {" \t\r\n", kRefused},
      {"[]", kRefused},
      {R"([{"address":"A"}])", kRefused},
      {R"("address")", kRefused},
      {"1000", kRefused},
      {"true", kRefused},
      {"nul", kRefused},
      {R"({"address":"A")", kRefused},  // ends before the value does
      {R"({"address":"A",})", kRefused},
  });
}

TEST(BodyBindingTest, OnlyTheFirstValueCounts) {
  runStakeCases({
      {R"({"address":"A"} trailing garbage)", StakeRequest{"A", "", 0, ""}},
      {R"({"address":"A"}{"address":"B"})", StakeRequest{"A", "", 0, ""}},
      {"{\"amount\":7}\xFF\x00"s, StakeRequest{"", "", 7, ""}},
      {"null, 1", StakeRequest{}},
  });
}

TEST(BodyBindingTest, AmountTakesOnlyPlainDecimalDigits) {
  const std::vector<std::pair<std::string, std::optional<uint64_t>>> amounts = {
      {"0", 0},
      {"1000", 1000},
      {"18446744073709551615", UINT64_MAX},
      {"null", 0},  // leaves the starting value
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"1e3", std::nullopt},
      {"1E3", std::nullopt},
      {"1.0", std::nullopt},
      {"1.5", std::nullopt},
      {"-0", std::nullopt},
      {"-1", std::nullopt},
      {"\"1000\"", std::nullopt},
      {"true", std::nullopt},
      {"{}", std::nullopt},
      {"[1000]", std::nullopt},
      {"01", std::nullopt},  // not JSON
  };
  for (const auto& [text, want] : amounts) {
    const std::string body = R"({"address":"A","amount":)" + text + "}";
    std::optional<StakeRequest> got = decode<StakeRequest>(body);
    ASSERT_EQ(got.has_value(), want.has_value()) << body;
    if (got) {
      EXPECT_EQ(got->Amount, *want) << body;
      EXPECT_EQ(got->Address, "A") << body;
    }
  }
}

TEST(BodyBindingTest, TextFieldsTakeOnlyStrings) {
  for (const char* field : {"address", "target", "stakeType"}) {
    for (const char* value : {"1", "true", "false", "{}", "[]", R"(["a"])"}) {
      const std::string body = "{\"" + std::string(field) + "\":" + value + "}";
      EXPECT_FALSE(decode<StakeRequest>(body).has_value()) << body;
    }
    const std::string nullBody = "{\"" + std::string(field) + "\":null}";
    EXPECT_EQ(decode<StakeRequest>(nullBody), StakeRequest{}) << nullBody;
  }
}

TEST(BodyBindingTest, RefusedMemberStillNeedsValidJsonAfterIt) {
  // The refusal stands whatever follows, and the reader still reads the body to its end.
  JsonBodyDecoder<StakeRequest> decoder;
  const std::string body = R"({"amount":"1000","address":"A","x":[1,{"y":null}]})";
  DecodeResult r = decoder.feed(body + "tail");
  EXPECT_EQ(r.status, DecodeStatus::Refused);
  EXPECT_EQ(r.consumed, body.size());

  runStakeCases({
      {R"({"amount":"1000","address":)", kRefused},
      {R"({"amount":1.5,"x":[1,]})", kRefused},
  });
}

TEST(BodyBindingTest, KeysMatchExactlyThenIgnoringCase) {
  runStakeCases({
      {R"({"ADDRESS":"A","TARGET":"T","AMOUNT":5,"STAKETYPE":"s"})",
       StakeRequest{"A", "T", 5, "s"}},
      {R"({"Address":"A","StakeType":"v","aMoUnT":1})", StakeRequest{"A", "", 1, "v"}},
      // U+017F (long s) counts as s, U+212A (Kelvin sign) as k: raw and escaped.
      {"{\"\xC5\xBFtakeType\":\"v\"}", StakeRequest{"", "", 0, "v"}},
      {R"({"\u017FTA\u212AETYPE":"v"})", StakeRequest{"", "", 0, "v"}},
      {R"({"addre\u017F\u017F":"A"})", StakeRequest{"A", "", 0, ""}},
      // The longest keys that can name a field, raw and escaped: a key is dropped as it streams
      // once it is longer than these, counted in decoded bytes.
      {"{\"\xC5\xBFta\xE2\x84\xAA"
       "eType\":\"v\"}",
       StakeRequest{"", "", 0, "v"}},
      {R"({"\u017F\u0074\u0061\u212A\u0065\u0054\u0079\u0070\u0065":"v"})",
       StakeRequest{"", "", 0, "v"}},
      {R"({"ADDRE\u017F\u017F":"A","\u017FTA\u212AETYPE":"v"})", StakeRequest{"A", "", 0, "v"}},
      {R"({"\u017FTA\u212AETYPEs":"v","addre\u017F\u017F\u017F":"A"})", StakeRequest{}},
      // Only those two: other look-alikes and near misses bind nothing.
      {R"({"\u017Fddress":"A"})", StakeRequest{}},
      {R"({"\u212Aarget":"A"})", StakeRequest{}},
      {"{\"\xEF\xBD\x81"s + "ddress\":\"A\"}", StakeRequest{}},  // fullwidth a
      {R"({"adress":"A","address ":"B","addresses":"C","addres":"D","":"E"})", StakeRequest{}},
      // Unknown members are skipped whatever they hold.
      {R"({"x":[{"y":[1,2,{"z":null}]},"s",true],"amount":3,"z":{}})", StakeRequest{"", "", 3, ""}},
  });
}

TEST(BodyBindingTest, RepeatedKeysTakeTheLastValue) {
  runStakeCases({
      {R"({"address":"A","ADDRESS":"B"})", StakeRequest{"B", "", 0, ""}},
      {R"({"Address":"A","address":"B"})", StakeRequest{"B", "", 0, ""}},
      {R"({"amount":1,"Amount":2,"amount":3})", StakeRequest{"", "", 3, ""}},
      {R"({"amount":1,"amount":null})", StakeRequest{"", "", 1, ""}},
      {R"({"address":"A","address":null})", StakeRequest{"A", "", 0, ""}},
      {R"({"address":"A","address":""})", StakeRequest{}},
  });
}

TEST(BodyBindingTest, TextIsDecodedAndRepaired) {
  runStakeCases({
      {R"({"address":"\u0041\u00e9\uD83D\uDE00\n"})",
       StakeRequest{"A\xC3\xA9\xF0\x9F\x98\x80\n", "", 0, ""}},
      {R"({"address":"a\u0000b"})", StakeRequest{"a\0b"s, "", 0, ""}},
      {R"({"address":"\uD800x\uDC00"})", StakeRequest{"\xEF\xBF\xBDx\xEF\xBF\xBD", "", 0, ""}},
      {"{\"address\":\"\xFF\xC3\"}", StakeRequest{"\xEF\xBF\xBD\xEF\xBF\xBD", "", 0, ""}},
      {"{\"target\":\"\xE2\x82\xAC\xED\xA0\x80\"}",
       StakeRequest{"", "\xE2\x82\xAC\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", 0, ""}},
      {"{\"address\":\"a\x01\"}", kRefused},
  });
}

TEST(BodyBindingTest, NestingLimitAppliesToIgnoredMembers) {
  auto body = [](size_t depth) {
    // The object itself is one level; the rest nest inside an ignored member.
    return R"({"x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') +
           R"(,"address":"A"})";
  };
  EXPECT_EQ(decode<StakeRequest>(body(10000)), (StakeRequest{"A", "", 0, ""}));
  EXPECT_FALSE(decode<StakeRequest>(body(10001)).has_value());
}

TEST(BodyBindingTest, UnstakeBindsItsOwnFields) {
  using U = std::optional<UnstakeRequest>;
  const std::vector<std::pair<std::string, U>> cases = {
      {R"({"address":"A","amount":5})", UnstakeRequest{"A", 5}},
      {R"({"ADDRESS":"A","Amount":18446744073709551615})", UnstakeRequest{"A", UINT64_MAX}},
      {"null", UnstakeRequest{}},
      {"{}", UnstakeRequest{}},
      // Not fields of an unstake request, so any value is fine.
      {R"({"target":1,"stakeType":{},"address":"A"})", UnstakeRequest{"A", 0}},
      {R"({"amount":-5})", std::nullopt},
      {R"({"amount":"5"})", std::nullopt},
      {R"({"address":5})", std::nullopt},
      {"[]", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(decode<UnstakeRequest>(body), want) << body;
}

// Feeds `body` in pieces of 64 KiB and reports the most memory the decoder held after any piece.
template <typename T>
size_t mostHeld(JsonBodyDecoder<T>& decoder, std::string_view body,
                DecodeStatus want = DecodeStatus::Done) {
  size_t most = 0;
  DecodeStatus status = DecodeStatus::NeedMore;
  for (size_t at = 0; at < body.size() && status == DecodeStatus::NeedMore; at += 65536) {
    status = decoder.feed(body.substr(at, 65536)).status;
    most = std::max(most, decoder.bufferBytes());
  }
  EXPECT_EQ(status, want);
  return most;
}

TEST(BodyBindingTest, OnlyWhatBindsIsKept) {
  const std::string big(4 << 20, 'x');
  const std::string bigNumber(4 << 20, '9');
  // Kept: at most what the reader holds of a text before handing it on, and small change.
  const size_t small = 2 * JsonReader::kPartSize + 1024;

  const std::vector<std::pair<std::string, StakeRequest>> stakeBodies = {
      {R"({"memo":")" + big + R"(","address":"A","amount":5})", StakeRequest{"A", "", 5, ""}},
      {R"({")" + big + R"(":"v","address":"A"})", StakeRequest{"A", "", 0, ""}},
      {R"({"address":"A","x":[")" + big + R"(",)" + bigNumber + R"(]})",
       StakeRequest{"A", "", 0, ""}},
      {R"({"address":"A","n":)" + bigNumber + "}", StakeRequest{"A", "", 0, ""}},
  };
  for (const auto& [body, want] : stakeBodies) {
    JsonBodyDecoder<StakeRequest> decoder;
    EXPECT_LE(mostHeld(decoder, body), small) << body.substr(0, 20);
    EXPECT_EQ(decoder.value(), want) << body.substr(0, 20);
  }

  // Not a field of an unstake request, so not kept either.
  JsonBodyDecoder<UnstakeRequest> unstake;
  EXPECT_LE(mostHeld(unstake, R"({"target":")" + big + R"(","amount":1})"), small);
  EXPECT_EQ(unstake.value(), (UnstakeRequest{"", 1}));

  // A refused member is read to its end but not kept: a string is no amount.
  JsonBodyDecoder<StakeRequest> refused;
  EXPECT_LE(mostHeld(refused, R"({"amount":")" + big + R"("})", DecodeStatus::Refused), small);

  // What binds is kept whole, however long.
  JsonBodyDecoder<StakeRequest> bound;
  EXPECT_GE(mostHeld(bound, R"({"address":")" + big + R"("})"), big.size());
  EXPECT_TRUE(bound.value().Address == big);
}

// Lets bound text grow up to `limit` bytes held in all, and keeps the account.
class Allowance final : public MemoryAllowance {
 public:
  explicit Allowance(size_t limit) : limit_(limit) {}
  bool tryCharge(size_t bytes) override {
    if (bytes > limit_ - held_) return false;
    held_ += bytes;
    most_ = std::max(most_, held_);
    return true;
  }
  void refund(size_t bytes) override {
    ASSERT_LE(bytes, held_);
    held_ -= bytes;
  }
  size_t held() const { return held_; }
  size_t most() const { return most_; }

 private:
  size_t limit_, held_ = 0, most_ = 0;
};

// The heap a string holds, as the binder counts it.
size_t heap(const std::string& s) {
  return s.capacity() > std::string().capacity() ? s.capacity() + 1 : 0;
}

// Every text that binds is asked for before it grows, with its old and new storage while it
// moves; what was freed is given back, so what stays counted is what the strings hold. A text
// that may not grow stops the body at once, for want of room rather than as invalid.
TEST(BodyBindingTest, BoundTextIsCountedAsItGrows) {
  const std::string body = R"({"address":")" + std::string(3000, 'a') + R"(","target":")" +
                           std::string(500, 't') + R"(","stakeType":"validator","memo":")" +
                           std::string(100000, 'm') + R"("})";
  struct Case {
    size_t limit;
    size_t piece;
    DecodeStatus status;
  };
  const std::vector<Case> cases = {
      {1 << 20, 1, DecodeStatus::Done},
      {1 << 20, 64, DecodeStatus::Done},
      {1 << 20, body.size(), DecodeStatus::Done},
      // Byte by byte, the address doubles from 15 bytes to 3840: the last move holds 1920 and
      // 3840 bytes (and their ends) at once, and that is the most.
      {1921 + 3841, 1, DecodeStatus::Done},
      {1921 + 3841 - 1, 1, DecodeStatus::NoRoom},
      {3000, body.size(), DecodeStatus::NoRoom},
      // Short texts live inside the string itself and cost nothing.
      {0, 7, DecodeStatus::NoRoom},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.limit) + " in pieces of " + std::to_string(c.piece));
    Allowance allowance(c.limit);
    JsonBodyDecoder<StakeRequest> decoder(&allowance);
    DecodeStatus status = DecodeStatus::NeedMore;
    size_t read = 0;
    for (; read < body.size() && status == DecodeStatus::NeedMore; read += c.piece)
      status = decoder.feed(std::string_view(body).substr(read, c.piece)).status;
    EXPECT_EQ(status, c.status);
    EXPECT_LE(allowance.most(), c.limit);
    const StakeRequest& v = decoder.value();
    EXPECT_EQ(allowance.held(), heap(v.Address) + heap(v.Target) + heap(v.StakeType));
    if (status == DecodeStatus::Done) {
      EXPECT_EQ(v.Address, std::string(3000, 'a'));
      EXPECT_EQ(v.Target, std::string(500, 't'));
      EXPECT_EQ(v.StakeType, "validator");
    } else if (c.piece < body.size()) {
      EXPECT_LT(read, 3100u) << "reading went on after the text had no room";
    }
  }
  JsonBodyDecoder<UnstakeRequest> small(nullptr);
  EXPECT_EQ(small.feed(R"({"address":"A","amount":1})").status, DecodeStatus::Done);
  Allowance none(0);
  JsonBodyDecoder<UnstakeRequest> inline_(&none);
  EXPECT_EQ(inline_.feed(R"({"address":"fifteen bytes..","amount":1})").status, DecodeStatus::Done);
}

// A request whose body arrives in the given pieces; counts how many were asked for.
class FakeRequest final : public Request {
 public:
  explicit FakeRequest(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}

  std::string_view header(std::string_view) const override { return {}; }
  Awaitable<std::string_view> readBody() override {
    if (reads_ == pieces_.size()) co_return std::string_view{};
    co_return pieces_[reads_++];
  }
  bool clientGone() override { return false; }
  Awaitable<void> waitForPublication() override { co_return; }
  size_t reads() const { return reads_; }

 private:
  std::vector<std::string> pieces_;
  size_t reads_ = 0;
};

// What a decoder told of bound texts, with the amount bound by then: a member after the text
// must not be bound yet when the text is told of.
struct Told {
  std::string key;
  std::string text;
  uint64_t amountThen;
  bool operator==(const Told&) const = default;
};

void PrintTo(const Told& t, std::ostream* os) {
  *os << "{" << t.key << ": " << testing::PrintToString(t.text) << ", amount " << t.amountThen
      << "}";
}

std::vector<Told> toldOf(std::string_view body, size_t split, size_t piece) {
  struct Listener {
    JsonBodyDecoder<StakeRequest>* decoder = nullptr;
    std::vector<Told> told;
  } listener;
  auto call = [](void* context, const FieldBinding& field, std::string_view text) {
    auto& l = *static_cast<Listener*>(context);
    l.told.push_back({std::string(field.key), std::string(text), l.decoder->value().Amount});
  };
  JsonBodyDecoder<StakeRequest> decoder(nullptr, {call, &listener});
  listener.decoder = &decoder;
  std::vector<std::string_view> pieces;
  if (split > 0) pieces.push_back(body.substr(0, split));
  for (size_t at = split; at < body.size(); at += piece) pieces.push_back(body.substr(at, piece));
  DecodeStatus status = DecodeStatus::NeedMore;
  for (std::string_view p : pieces) {
    if (status == DecodeStatus::NeedMore) status = decoder.feed(p).status;
  }
  if (status == DecodeStatus::NeedMore) (void)decoder.finish();
  return listener.told;
}

TEST(BodyBindingTest, BoundTextsAreToldOfBeforeTheRestIsRead) {
  struct Case {
    std::string body;
    std::vector<Told> want;
  };
  const std::vector<Case> cases = {
      {R"({"address":"A","amount":5,"stakeType":"validator"})",
       {{"address", "A", 0}, {"stakeType", "validator", 5}}},
      // The whole decoded text, under the field's own key.
      {R"({"Address":"a\u00e9b\"c"})", {{"address", "a\u00e9b\"c", 0}}},
      {R"({"address":"A","address":"B"})", {{"address", "A", 0}, {"address", "B", 0}}},
      // Only texts that bind: not unknown keys, nested members, the top level or refused bodies.
      {R"({"x":"s","y":{"address":"in"},"address":"top"})", {{"address", "top", 0}}},
      {R"("address")", {}},
      {R"({"address":5})", {}},
      {R"({"amount":"1","address":"A"})", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(toldOf(c.body, c.body.size(), 1), c.want) << "whole: " << c.body;
    EXPECT_EQ(toldOf(c.body, 0, 1), c.want) << "byte by byte: " << c.body;
    for (size_t split = 1; split < c.body.size(); ++split) {
      EXPECT_EQ(toldOf(c.body, split, c.body.size()), c.want)
          << "split at " << split << ": " << c.body;
    }
  }
}

template <typename T>
std::optional<T> readBody(FakeRequest& request) {
  boost::asio::io_context io;
  auto result = boost::asio::co_spawn(io, readJsonBody<T>(request), boost::asio::use_future);
  io.run();
  DecodedBody<T> body = result.get();
  if (body.status != DecodeStatus::Done) return std::nullopt;
  return std::move(body.value);
}

TEST(BodyBindingTest, ReadJsonBodyStopsAfterTheFirstValue) {
  FakeRequest split({R"({"address")", R"(:"A","amount":12)", "}", " garbage", "more"});
  EXPECT_EQ(readBody<UnstakeRequest>(split), (UnstakeRequest{"A", 12}));
  EXPECT_EQ(split.reads(), 3u);

  FakeRequest nullBody({"nu", "ll", "{"});
  EXPECT_EQ(readBody<StakeRequest>(nullBody), StakeRequest{});
  EXPECT_EQ(nullBody.reads(), 2u);

  // A refused member does not stop the reading early: the value is read to its end.
  FakeRequest refused({R"({"amount":"1")", R"(,"x":1})", "rest"});
  EXPECT_FALSE(readBody<StakeRequest>(refused).has_value());
  EXPECT_EQ(refused.reads(), 2u);
}

TEST(BodyBindingTest, ReadJsonBodyNeedsTheEndToJudgeSomeBodies) {
  FakeRequest empty({});
  EXPECT_FALSE(readBody<StakeRequest>(empty).has_value());
  EXPECT_EQ(empty.reads(), 0u);  // the end of the body was the first answer

  FakeRequest unfinished({R"({"address":"A")"});
  EXPECT_FALSE(readBody<StakeRequest>(unfinished).has_value());

  FakeRequest number({"12", "34"});
  EXPECT_FALSE(readBody<StakeRequest>(number).has_value());
  EXPECT_EQ(number.reads(), 2u);
}

}  // namespace
}  // namespace vedur::api
