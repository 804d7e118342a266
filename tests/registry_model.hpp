/*
 * Keeps stakes, validators and rewards in plain containers that each call reads and rewrites in
 * full view. Staking and unstaking change the stake records and the validators' totals; a
 * distribution turns those totals into mints on the token passed in and appends one reward per
 * successful mint, which a later claim takes out again. Branches worth covering add their name to
 * a shared set as they run. The text functions at the end turn replies and records into strings,
 * so a mismatch can be printed as well as detected.
 */
#pragma once

// The registry and the token in their most direct form (ordered maps, one vector for the reward
// ledger, one for the validator order), for the oracle test to check the real ones against; and
// the texts both sides' records are compared by.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "consensus/pos/registry.hpp"
#include "support/result.hpp"
#include "token/token.hpp"

namespace vedur::pos::model {

inline constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Paths of the rules that the histories are expected to reach; checked once all have run, so a
// generator that drifts away from the interesting cases fails loudly instead of proving little.
inline std::set<std::string> reached;

// The token ledger's minting rules.
class ModelToken {
 public:
  // The initial supply belongs to no balance and leaves no event, so supply can overflow while
  // balances are still small.
  explicit ModelToken(uint64_t initialSupply) : supply_(initialSupply) {}

  Result Mint(const std::string& to, uint64_t amount) {
    if (to.empty() || to.size() > 255) return Result::failure("invalid address");
    if (amount == 0) return Result::failure("amount must be > 0");
    uint64_t balance, supply;
    // Both sums go into locals first, so a refused mint changes nothing. The balance is tested
    // before the supply, which decides the message when both would overflow.
    if (__builtin_add_overflow(BalanceOf(to), amount, &balance)) {
      reached.insert("mint: balance overflow");
      return Result::failure("mint amount causes balance overflow");
    }
    if (__builtin_add_overflow(supply_, amount, &supply)) {
      reached.insert("mint: supply overflow");
      return Result::failure("mint amount causes total supply overflow");
    }
    balances_[to] = balance;
    supply_ = supply;
    events_.push_back({"Mint", "", to, amount});
    return Result::success();
  }

  uint64_t TotalSupply() const { return supply_; }
  uint64_t BalanceOf(const std::string& a) const {
    auto it = balances_.find(a);
    return it == balances_.end() ? 0 : it->second;
  }
  std::vector<token::Event> Events() const { return events_; }

 private:
  uint64_t supply_;
  std::map<std::string, uint64_t> balances_;
  std::vector<token::Event> events_;
};

// The stake registry and reward ledger, as written, with the faults the node mends.
class ModelRegistry {
 public:
  Result StakeTokens(const std::string& address, const std::string& target, uint64_t amount,
                     const std::string& type) {
    if (amount == 0) return Result::failure("stake amount must be positive");
    if (type == "validator" && amount < 1000) {
      return Result::failure("minimum validator stake is 1000 DevizI");
    }
    // A validator stake ignores its target; using end() here also makes it skip the overflow check
    // below.
    auto targetRecord = type == "validator" ? validators_.end() : validators_.find(target);
    uint64_t raised = 0;
    if (targetRecord != validators_.end() &&
        __builtin_add_overflow(targetRecord->second.TotalStake, amount, &raised)) {
      reached.insert("stake: total would overflow");
      return Result::failure("stake amount would overflow the validator's total stake");
    }
    Stake record{address, amount, type, target};
    // Replaces any earlier stake of this address rather than adding to it. It is written before
    // the target is known to exist, so a "validator not found" reply still leaves the record.
    stakes_[address] = record;
    if (type == "validator") {
      // Tested before the assignment below creates the key. An address therefore enters order_
      // once, and staking again keeps its place in the payment order.
      if (validators_.count(address) == 0) {
        order_.push_back(address);
      } else {
        reached.insert("stake: validator replaced");
      }
      // The whole record is replaced: earlier delegations are dropped and the total restarts at
      // this amount.
      validators_[address] = Validator{address, amount, {}, 0.1, true, 0};
      return Result::success();
    }
    if (targetRecord == validators_.end()) {
      reached.insert("stake: target not found");
      return Result::failure("validator not found");
    }
    if (type != "delegator") reached.insert("stake: delegation under another type");
    // Stores a copy that later unstakes leave alone. Delegating 100 and then 250 gives two copies
    // and adds 350 to the total, while the stake record says 250.
    targetRecord->second.Delegators.push_back(record);
    targetRecord->second.TotalStake = raised;
    return Result::success();
  }

  Result UnstakeTokens(const std::string& address, uint64_t amount) {
    auto found = stakes_.find(address);
    if (found == stakes_.end() || found->second.Amount < amount) {
      return Result::failure("insufficient stake");
    }
    Stake& stake = found->second;
    stake.Amount -= amount;
    // Only the exact text "delegator" withdraws from the target. If x, a validator with 1000,
    // stakes 400 on y as "pool", unstaking 400 takes x's total to 600 and leaves y's as it was.
    const bool delegated = stake.Type == "delegator";
    auto v = validators_.find(delegated ? stake.Target : address);
    if (v == validators_.end()) {
      reached.insert("unstake: names no validator");
    } else {
      Validator& record = v->second;
      if (amount > record.TotalStake) reached.insert("unstake: clamped at zero");
      // The total can be smaller than the stake: a validator that stakes 1000 again after
      // receiving a 5000 delegation has a total of 1000, and withdrawing the 5000 must give 0, not
      // wrap.
      record.TotalStake = amount > record.TotalStake ? 0 : record.TotalStake - amount;
      if (!delegated && record.TotalStake == 0) {
        if (record.Active) reached.insert("unstake: validator made inactive");
        record.Active = false;
      }
    }
    // Comes last because stake refers into the element being erased.
    if (stake.Amount == 0) stakes_.erase(found);
    return Result::success();
  }

  std::vector<Reward> DistributeRewards(int64_t epoch, ModelToken& token) {
    // Totals can add up past 64 bits: two of 2^63 would wrap to 0 and look like nothing staked.
    __extension__ using Sum = unsigned __int128;
    Sum sum = 0;
    for (const auto& address : order_) sum += validators_.at(address).TotalStake;
    if (sum > kMax) reached.insert("distribute: total above 64 bits");
    if (sum == 0) {
      if (!order_.empty()) reached.insert("distribute: validators with nothing staked");
      return {};
    }
    const double totalStake = static_cast<double>(sum);
    // A day's part of 5% a year, in whole units: 7,300,000 staked gives 1000. A total too small
    // for one unit gives 0, and then each mint below is refused for its zero amount.
    const double newTokens = std::trunc((totalStake * 0.05) / 365.0);

    std::vector<Reward> made;
    for (const auto& address : order_) {
      const Validator& v = validators_.at(address);
      // With 1000 new units and 7,300,000 staked, a validator totalling 3,650,000 gets 0.9 * 500 =
      // 450, and a 730,000 delegation to it gets 100 * 0.1 = 10. Keep the order of the
      // floating-point operations: regrouping them can change the rounding and so the truncated
      // amount.
      const double share =
          (1.0 - v.Commission) * ((static_cast<double>(v.TotalStake) * newTokens) / totalStake);
      // The range check must come first, since converting an out-of-range double to an integer is
      // undefined. A refusal skips this validator's delegators too, whereas a refused delegator is
      // skipped alone.
      if (!fits(share) || !token.Mint(v.Address, static_cast<uint64_t>(share))) {
        if (!v.Delegators.empty()) reached.insert("distribute: validator refused, delegators too");
        continue;
      }
      made.push_back({v.Address, static_cast<uint64_t>(share), epoch});
      for (const Stake& d : v.Delegators) {
        const double cut =
            ((static_cast<double>(d.Amount) * newTokens) / totalStake) * v.Commission;
        if (!fits(cut) || !token.Mint(d.Address, static_cast<uint64_t>(cut))) continue;
        reached.insert("distribute: delegator paid");
        made.push_back({d.Address, static_cast<uint64_t>(cut), epoch});
      }
    }
    rewards_.insert(rewards_.end(), made.begin(), made.end());
    return made;
  }

  // Never held back: the model distributes in one step.
  std::optional<ClaimResult> ClaimRewards(std::string_view address) {
    std::vector<Reward> mine, others;
    // The split keeps both lists in payment order, so the remaining rewards stay comparable by
    // position. Nothing is minted here; that happened during the distribution.
    for (const Reward& r : rewards_) (r.Address == address ? mine : others).push_back(r);
    if (mine.empty()) return ClaimResult{Result::failure("no rewards available"), {}};
    reached.insert(mine.size() > 1 ? "claim: several records" : "claim: one record");
    rewards_ = others;
    return ClaimResult{Result::success(), mine};
  }

  std::optional<Validator> validator(const std::string& a) const {
    auto it = validators_.find(a);
    return it == validators_.end() ? std::nullopt : std::optional(it->second);
  }
  std::optional<Stake> stake(const std::string& a) const {
    auto it = stakes_.find(a);
    return it == stakes_.end() ? std::nullopt : std::optional(it->second);
  }
  std::vector<Reward> rewards() const { return rewards_; }
  size_t validatorCount() const { return validators_.size(); }
  size_t stakeCount() const { return stakes_.size(); }

 private:
  // A share that no 64-bit amount can hold (or NaN) is skipped like a refused mint.
  static bool fits(double x) { return x >= 0.0 && x < 18446744073709551616.0; }

  // Entries are not erased, even when drained to zero, so each address in order_ can be looked up
  // with at().
  std::map<std::string, Validator> validators_;
  std::vector<std::string> order_;  // addresses in the order they first staked as "validator"
  // One record per address, with an amount above zero: zero stakes are refused and emptied ones
  // erased.
  std::map<std::string, Stake> stakes_;
  std::vector<Reward> rewards_;
};

// Texts that are equal exactly when the values are: quoted, with quotes, braces, backslashes and
// unprintable bytes escaped, and runs of eight or more equal bytes written as {c*N}.
inline std::string show(std::string_view s) {
  auto byte = [](char c) -> std::string {
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '{' && c != '}') return {c};
    static constexpr char kHex[] = "0123456789abcdef";
    // Where char is signed, a high byte would be negative and index outside kHex.
    auto u = static_cast<unsigned char>(c);
    return {'\\', 'x', kHex[u >> 4], kHex[u & 15]};
  };
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t run = 1;
    while (i + run < s.size() && s[i + run] == s[i]) ++run;
    // A string of 255 v's becomes {v*255}. Literal braces are escaped, so no input can imitate
    // this form.
    if (run >= 8) {
      out += "{" + byte(s[i]) + "*" + std::to_string(run) + "}";
      i += run;
    } else {
      out += byte(s[i++]);
    }
  }
  return out + "\"";
}
inline std::string show(uint64_t n) {
  return std::to_string(n);
}
inline std::string show(double d) {
  char buf[32];
  // to_chars writes no terminating NUL, so the string is built from the returned end pointer.
  return std::string(buf, std::to_chars(buf, buf + sizeof buf, d).ptr);  // shortest exact form
}
inline std::string show(const Stake& s) {
  return "{" + show(s.Address) + " " + show(s.Amount) + " " + show(s.Type) + " " + show(s.Target) +
         "}";
}
inline std::string show(const Reward& r) {
  return "{" + show(r.Address) + " " + show(r.Amount) + " " + std::to_string(r.Epoch) + "}";
}
inline std::string show(const token::Event& e) {
  return "{" + show(e.Type) + " " + show(e.From) + " " + show(e.To) + " " + show(e.Amount) + "}";
}
template <typename T>
inline std::string show(const std::vector<T>& list) {
  // Items need no separator, because the records shown this way carry their own braces.
  std::string out = "[";
  for (const T& item : list) out += show(item);
  return out + "]";
}
inline std::string show(const std::optional<Stake>& s) {
  return s ? show(*s) : "none";
}
inline std::string show(const std::optional<Validator>& v) {
  if (!v) return "none";
  return "{" + show(v->Address) + " total " + show(v->TotalStake) + " delegators " +
         show(v->Delegators) + " commission " + show(v->Commission) +
         (v->Active ? " active" : " inactive") + " lastActive " + std::to_string(v->LastActive) +
         "}";
}

}  // namespace vedur::pos::model
