#pragma once

#include <cstdint>
#include <string>
#include <vector>

// What the registry hands to its callers: plain values copied out under its lock, which later
// operations never change. The registry's own storage is laid out otherwise.

namespace vedur::pos {

// The commission every validator record is created with.
inline constexpr double kCommission = 0.1;

struct Stake {
  std::string Address;
  uint64_t Amount = 0;
  std::string Type;    // as the client gave it
  std::string Target;  // the validator named; unused for a validator's own stake

  bool operator==(const Stake&) const = default;
};

struct Validator {
  std::string Address;
  uint64_t TotalStake = 0;
  std::vector<Stake> Delegators;  // copies taken at delegation time
  double Commission = kCommission;
  bool Active = true;
  int64_t LastActive = 0;

  bool operator==(const Validator&) const = default;
};

struct Reward {
  std::string Address;
  uint64_t Amount = 0;
  int64_t Epoch = 0;

  bool operator==(const Reward&) const = default;
};

}  // namespace vedur::pos
