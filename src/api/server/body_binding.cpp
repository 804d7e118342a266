#include "api/server/body_binding.hpp"

#include <algorithm>
#include <charconv>

#include "support/ascii.hpp"

namespace vedur::api {

namespace {

// The two non-ASCII characters that fold to ASCII letters under simple case folding.
constexpr std::string_view kLongS = "\xC5\xBF";       // U+017F, folds to s
constexpr std::string_view kKelvin = "\xE2\x84\xAA";  // U+212A, folds to k

// Compares a key with a field name (ASCII) ignoring letter case, where kLongS and kKelvin also
// count.
bool foldEquals(std::string_view key, std::string_view name) {
  size_t i = 0;
  for (char n : name) {
    const char want = asciiLower(n);
    const std::string_view rest = key.substr(i);
    if (want == 's' && rest.starts_with(kLongS)) {
      i += kLongS.size();
    } else if (want == 'k' && rest.starts_with(kKelvin)) {
      i += kKelvin.size();
    } else if (!rest.empty() && asciiLower(rest[0]) == want) {
      ++i;
    } else {
      return false;
    }
  }
  return i == key.size();
}

// The heap storage a string holds: none while its text fits inside the string itself.
size_t heapBytes(const std::string& text) {
  static const size_t kInline = std::string().capacity();
  return text.capacity() > kInline ? text.capacity() + 1 : 0;
}

// Digits in the largest amount, 18446744073709551615. JSON forbids leading zeros, so a longer
// number cannot fit.
constexpr size_t kMaxAmountDigits = 20;

}  // namespace

const FieldBinding* matchField(std::span<const FieldBinding> fields, std::string_view key) {
  for (const auto& f : fields) {
    if (f.key == key) return &f;
  }
  for (const auto& f : fields) {
    if (foldEquals(key, f.key)) return &f;
  }
  return nullptr;
}

bool parseAmount(std::string_view text, uint64_t& out) {
  // Only digits: a sign, fraction or exponent is refused even when the value is whole.
  for (char c : text) {
    if (!isDigit(c)) return false;
  }
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return false;
  out = value;
  return true;
}

// Each letter of a name stands for one byte of the key, except where s or k may be written as
// kLongS or kKelvin.
size_t longestMatchingKey(std::span<const FieldBinding> fields) {
  size_t longest = 0;
  for (const auto& f : fields) {
    size_t n = 0;
    for (char c : f.key) {
      const char lower = asciiLower(c);
      n += lower == 's' ? kLongS.size() : lower == 'k' ? kKelvin.size() : 1;
    }
    longest = std::max(longest, n);
  }
  return longest;
}

void FieldBinder::open() {
  if (atBoundMember()) refused_ = true;
  ++depth_;
}

void FieldBinder::onArrayBegin() {
  if (depth_ == 0) refused_ = true;
  open();
}

// A key is gathered only while it could still name a field; the bound is on decoded bytes, so
// escapes that spell letters count as the letters they stand for.
void FieldBinder::onKeyPart(std::string_view part) {
  if (depth_ != 1) return;
  keyTooLong_ = keyTooLong_ || key_.size() + part.size() > longestKey_;
  if (!keyTooLong_) key_.append(part);
}

void FieldBinder::onKey(std::string_view last) {
  if (depth_ != 1) return;
  if (keyTooLong_ || key_.size() + last.size() > longestKey_) {
    field_ = nullptr;
  } else if (key_.empty()) {
    field_ = matchField(fields_, last);
  } else {
    field_ = matchField(fields_, key_.append(last));
  }
  key_.clear();
  keyTooLong_ = false;
}

void FieldBinder::onStringPart(std::string_view part) {
  takeText(part);
  textOpen_ = true;
}

void FieldBinder::onString(std::string_view last) {
  takeText(last);
  textOpen_ = false;
  if (onBound_.call != nullptr && !refused_ && atBoundMember()) {
    onBound_.call(onBound_.context, *field_, *field_->text);
  }
}

void FieldBinder::takeText(std::string_view part) {
  if (refused_) return;
  if (depth_ == 0) {
    refused_ = true;
  } else if (atBoundMember()) {
    if (!field_->text) {
      refused_ = true;
    } else {
      bindText(*field_->text, part, textOpen_);
    }
  }
}

void FieldBinder::bindText(std::string& text, std::string_view part, bool append) {
  const size_t size = (append ? text.size() : 0) + part.size();
  if (allowance_ != nullptr && size > text.capacity()) {
    // Grown as the string would grow by itself: to twice its capacity, or to fit.
    const size_t to = std::max(size, 2 * text.capacity());
    const size_t from = heapBytes(text);
    if (!allowance_->tryCharge(to + 1)) {
      noRoom_ = refused_ = true;
      return;
    }
    text.reserve(to);
    allowance_->refund(from);
  }
  if (append) {
    text.append(part);
  } else {
    text.assign(part);
  }
}

void FieldBinder::onNumberPart(std::string_view part) {
  if (refused_) return;
  if (depth_ == 0) {
    refused_ = true;
  } else if (atBoundMember()) {
    if (!field_->amount || amount_.size() + part.size() > kMaxAmountDigits) {
      refused_ = true;
    } else {
      amount_.append(part);
    }
  }
}

void FieldBinder::onNumber(std::string_view last) {
  if (!refused_) {
    const std::string_view text = amount_.empty() ? last : std::string_view(amount_.append(last));
    if (depth_ == 0) {
      refused_ = true;
    } else if (atBoundMember()) {
      if (!field_->amount || !parseAmount(text, *field_->amount)) refused_ = true;
    }
  }
  amount_.clear();
}

void FieldBinder::onBool(bool) {
  if (depth_ == 0 || atBoundMember()) refused_ = true;
}

}  // namespace vedur::api
