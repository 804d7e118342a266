#pragma once

#include <string_view>

namespace vedur {

// The outcome of an operation whose expected failures are values, not exceptions. Every message
// is a fixed string literal, so holding it as a view is safe for the life of the process.
class [[nodiscard]] Result {
 public:
  static constexpr Result success() { return Result{}; }
  static constexpr Result failure(std::string_view message) { return Result{message}; }

  constexpr bool ok() const { return message_.empty(); }
  constexpr explicit operator bool() const { return ok(); }
  // Empty on success.
  constexpr std::string_view message() const { return message_; }

 private:
  constexpr Result() = default;
  constexpr explicit Result(std::string_view message) : message_(message) {}
  std::string_view message_;
};

}  // namespace vedur
