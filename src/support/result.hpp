#pragma once

#include <string_view>

namespace vedur {

// The outcome of an operation whose expected failures are values, not exceptions. Every message
// is a fixed string literal, so holding it as a view is safe for the life of the process.
class [[nodiscard]] Result {
 public:
  static constexpr Result success() { return Result{}; }
  static constexpr Result failure(std::string_view message) { return Result{message}; }
  // A failure for want of memory: the state would grow past its budget. Nothing changed, and a
  // client may try again once room is made, which is why callers tell it apart.
  static constexpr Result noRoom(std::string_view message) { return Result{message, true}; }

  constexpr bool ok() const { return message_.empty(); }
  constexpr explicit operator bool() const { return ok(); }
  // Empty on success.
  constexpr std::string_view message() const { return message_; }
  constexpr bool isNoRoom() const { return noRoom_; }

 private:
  constexpr Result() = default;
  constexpr explicit Result(std::string_view message, bool noRoom = false)
      : message_(message), noRoom_(noRoom) {}
  std::string_view message_;
  bool noRoom_ = false;
};

}  // namespace vedur
