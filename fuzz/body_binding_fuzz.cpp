// Fuzzes the stake and unstake body decoders: the outcome must not depend on how the body is cut
// into pieces, and on bodies free of text repairs it must match an independent model of the
// binding rules applied to what Boost.JSON's parser (built header-only in this file, for the
// fuzzers alone) finds at the top level of the body.

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/src.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/server/body_binding.hpp"
#include "utf8_check.hpp"

namespace {

using vedur::api::DecodeResult;
using vedur::api::DecodeStatus;
using vedur::api::JsonBodyDecoder;
using vedur::api::StakeRequest;
using vedur::api::UnstakeRequest;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

template <typename T>
struct Decoded {
  DecodeStatus status = DecodeStatus::NeedMore;
  size_t consumed = 0;
  std::optional<T> value;
  std::vector<std::pair<std::string, std::string>> told;  // each bound text, as it was told of
  bool operator==(const Decoded&) const = default;
};

template <typename T>
Decoded<T> decode(std::string_view in, bool pieces) {
  std::minstd_rand rng(static_cast<uint32_t>(std::hash<std::string_view>{}(in)));
  Decoded<T> d;
  auto tell = [](void* context, const vedur::api::FieldBinding& field, std::string_view text) {
    static_cast<Decoded<T>*>(context)->told.emplace_back(field.key, text);
  };
  JsonBodyDecoder<T> decoder(nullptr, {tell, &d});
  for (size_t at = 0; at < in.size() && d.status == DecodeStatus::NeedMore;) {
    const size_t n = pieces ? std::min<size_t>(in.size() - at, 1 + rng() % 16) : in.size();
    DecodeResult r = decoder.feed(in.substr(at, n));
    d.consumed += r.consumed;
    d.status = r.status;
    at += n;
  }
  if (d.status == DecodeStatus::NeedMore) d.status = decoder.finish();
  if (d.status == DecodeStatus::Done) d.value = decoder.value();
  return d;
}

// The top level of a body as Boost.JSON sees it: its kind and, for an object, every member in
// order with what the binding rules need to know about its value.
struct Member {
  enum Kind { String, Number, Bool, Null, Container } kind = Null;
  std::string key;
  std::string text;                // a string's value
  std::optional<uint64_t> amount;  // a number's value when it is a plain unsigned integer
};

struct TopLevel {
  static constexpr std::size_t max_array_size = -1;
  static constexpr std::size_t max_object_size = -1;
  static constexpr std::size_t max_string_size = -1;
  static constexpr std::size_t max_key_size = -1;

  enum Kind { None, Object, Null, Other } kind = None;
  std::vector<Member> members;
  size_t depth = 0;
  std::string part;  // a string, key or number arriving in pieces

  using ec_t = boost::json::error_code;
  using sv = boost::json::string_view;

  // A scalar value at the top level, or as a member's value.
  Member* value(Kind topKind) {
    if (depth == 0) {
      kind = topKind;
      return nullptr;
    }
    return depth == 1 && kind == Object ? &members.back() : nullptr;
  }
  bool open(bool object) {
    if (depth == 0) kind = object ? Object : Other;
    if (depth == 1 && kind == Object) members.back().kind = Member::Container;
    ++depth;
    return true;
  }
  // A number is complete; `last` is its final piece. Only plain unsigned integers can bind to an
  // amount: a minus sign rules one out even when the value is zero.
  bool number(sv last, std::optional<uint64_t> amount) {
    part.append(last.data(), last.size());
    const bool minus = part.starts_with('-');
    part.clear();
    if (Member* m = value(Other)) {
      m->kind = Member::Number;
      if (!minus) m->amount = amount;
    }
    return true;
  }

  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }
  bool on_array_begin(ec_t&) { return open(false); }
  bool on_array_end(std::size_t, ec_t&) { return --depth, true; }
  bool on_object_begin(ec_t&) { return open(true); }
  bool on_object_end(std::size_t, ec_t&) { return --depth, true; }
  bool on_string_part(sv s, std::size_t, ec_t&) { return part.append(s.data(), s.size()), true; }
  bool on_string(sv s, std::size_t, ec_t&) {
    part.append(s.data(), s.size());
    if (Member* m = value(Other)) {
      m->kind = Member::String;
      m->text = part;
    }
    part.clear();
    return true;
  }
  bool on_key_part(sv s, std::size_t, ec_t&) { return part.append(s.data(), s.size()), true; }
  bool on_key(sv s, std::size_t, ec_t&) {
    part.append(s.data(), s.size());
    if (depth == 1 && kind == Object) members.push_back(Member{Member::Null, part, {}, {}});
    part.clear();
    return true;
  }
  bool on_number_part(sv s, ec_t&) { return part.append(s.data(), s.size()), true; }
  bool on_int64(std::int64_t i, sv s, ec_t&) {
    return number(s, i >= 0 ? std::optional<uint64_t>(static_cast<uint64_t>(i)) : std::nullopt);
  }
  bool on_uint64(std::uint64_t u, sv s, ec_t&) { return number(s, u); }
  bool on_double(double, sv s, ec_t&) { return number(s, std::nullopt); }
  bool on_bool(bool, ec_t&) {
    if (Member* m = value(Other)) m->kind = Member::Bool;
    return true;
  }
  bool on_null(ec_t&) {
    value(Null);  // a member stays Null
    return true;
  }
  bool on_comment_part(sv, ec_t&) { return true; }
  bool on_comment(sv, ec_t&) { return true; }
};

// Key matching as the rules state it: exact, or equal once ASCII case is ignored and the long s
// and Kelvin sign are read as s and k.
std::string folded(std::string_view key) {
  std::string out;
  for (size_t i = 0; i < key.size(); ++i) {
    if (key.substr(i).starts_with("\xC5\xBF")) {
      out += 's';
      i += 1;
    } else if (key.substr(i).starts_with("\xE2\x84\xAA")) {
      out += 'k';
      i += 2;
    } else {
      char c = key[i];
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  return out;
}

struct Field {
  const char* key;
  std::string* text;
  uint64_t* amount;
};

std::vector<Field> fieldsOf(StakeRequest& r) {
  return {{"address", &r.Address, nullptr},
          {"target", &r.Target, nullptr},
          {"amount", nullptr, &r.Amount},
          {"stakeType", &r.StakeType, nullptr}};
}
std::vector<Field> fieldsOf(UnstakeRequest& r) {
  return {{"address", &r.Address, nullptr}, {"amount", nullptr, &r.Amount}};
}

template <typename T>
std::optional<T> model(const TopLevel& top) {
  if (top.kind == TopLevel::Null) return T{};
  if (top.kind != TopLevel::Object) return std::nullopt;
  T r;
  const std::vector<Field> fields = fieldsOf(r);
  for (const Member& m : top.members) {
    const Field* f = nullptr;
    for (const Field& c : fields) {
      if (!f && m.key == c.key) f = &c;
    }
    for (const Field& c : fields) {
      if (!f && folded(m.key) == folded(c.key)) f = &c;
    }
    if (!f || m.kind == Member::Null) continue;
    if (m.kind == Member::String && f->text) {
      *f->text = m.text;
    } else if (m.kind == Member::Number && f->amount && m.amount) {
      *f->amount = *m.amount;
    } else {
      return std::nullopt;
    }
  }
  return r;
}

// Conservative: any \u escape naming a surrogate, paired or not, puts the body out of scope.
bool mentionsSurrogateEscape(std::string_view s) {
  for (size_t i = s.find("\\u"); i != std::string_view::npos; i = s.find("\\u", i + 1)) {
    if (i + 3 < s.size() && (s[i + 2] == 'd' || s[i + 2] == 'D') &&
        std::string_view("89abcdefABCDEF").find(s[i + 3]) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// A decoded body's texts are what it was last told of for their fields, or empty when it was
// told of none.
template <typename T>
void checkTold(const Decoded<T>& d) {
  if (!d.value) return;
  T copy = *d.value;
  for (const Field& f : fieldsOf(copy)) {
    if (!f.text) continue;
    const std::string* last = nullptr;
    for (const auto& [key, text] : d.told) {
      if (key == f.key) last = &text;
    }
    check(last ? *last == *f.text : f.text->empty(), "a text differs from what was told of it");
  }
}

template <typename T>
void run(std::string_view in, bool compareWithModel) {
  const Decoded<T> whole = decode<T>(in, false);
  check(decode<T>(in, true) == whole, "pieces and whole body differ");
  checkTold(whole);
  if (!compareWithModel) return;

  boost::json::parse_options opt;
  opt.max_depth = vedur::JsonReader::kMaxDepth;
  boost::json::basic_parser<TopLevel> p(opt);
  boost::json::error_code ec;
  p.write_some(false, in.data(), in.size(), ec);
  if (ec == boost::json::error::exponent_overflow) return;  // a number we take as text
  const std::optional<T> want = ec ? std::nullopt : model<T>(p.handler());
  check(whole.value == want, "decoded body differs from the model");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const bool inScope = wellFormedUtf8(in) && !mentionsSurrogateEscape(in);
  run<StakeRequest>(in, inScope);
  run<UnstakeRequest>(in, inScope);
  return 0;
}
