#pragma once

#include <cstdint>
#include <string>

namespace vedur::token {

using EventType = std::string;

inline const EventType kMintEvent = "Mint";

struct Event {
  EventType Type;
  std::string From;  // empty for a mint
  std::string To;
  uint64_t Amount = 0;

  bool operator==(const Event&) const = default;
};

}  // namespace vedur::token
