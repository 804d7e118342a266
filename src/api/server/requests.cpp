#include "api/server/requests.hpp"

#include <charconv>

namespace vedur::api {

namespace {

unsigned char asciiLower(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

// Compares a key with a field name (ASCII) ignoring letter case, where the two non-ASCII
// characters that fold to ASCII letters under simple case folding also count.
bool foldEquals(std::string_view key, std::string_view name) {
  constexpr std::string_view kLongS = "\xC5\xBF";       // U+017F, folds to s
  constexpr std::string_view kKelvin = "\xE2\x84\xAA";  // U+212A, folds to k
  size_t i = 0;
  for (char n : name) {
    const unsigned char want = asciiLower(static_cast<unsigned char>(n));
    const std::string_view rest = key.substr(i);
    if (want == 's' && rest.starts_with(kLongS)) {
      i += kLongS.size();
    } else if (want == 'k' && rest.starts_with(kKelvin)) {
      i += kKelvin.size();
    } else if (!rest.empty() && asciiLower(static_cast<unsigned char>(rest[0])) == want) {
      ++i;
    } else {
      return false;
    }
  }
  return i == key.size();
}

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
    if (c < '0' || c > '9') return false;
  }
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return false;
  out = value;
  return true;
}

void FieldBinder::open() {
  if (atBoundMember()) refused_ = true;
  ++depth_;
}

void FieldBinder::onArrayBegin() {
  if (depth_ == 0) refused_ = true;
  open();
}

void FieldBinder::onKey(std::string_view key) {
  if (depth_ == 1) field_ = matchField(fields_, key);
}

void FieldBinder::onString(std::string_view value) {
  if (depth_ == 0) {
    refused_ = true;
  } else if (atBoundMember()) {
    if (field_->text) {
      field_->text->assign(value);
    } else {
      refused_ = true;
    }
  }
}

void FieldBinder::onNumber(std::string_view text) {
  if (depth_ == 0) {
    refused_ = true;
  } else if (atBoundMember()) {
    if (!field_->amount || !parseAmount(text, *field_->amount)) refused_ = true;
  }
}

void FieldBinder::onBool(bool) {
  if (depth_ == 0 || atBoundMember()) refused_ = true;
}

}  // namespace vedur::api
