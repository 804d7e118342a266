#include "consensus/pos/registry.hpp"

#include <gtest/gtest.h>

#include <string>

#include "ledgers.hpp"

namespace vedur::pos {
namespace {

class RegistryTest : public testing::Test {
 protected:
  uint64_t total(std::string_view v) { return registry.validator(v).value().TotalStake; }
  bool active(std::string_view v) { return registry.validator(v).value().Active; }

  Ledgers ledgers;
  Registry& registry = ledgers.registry;
};

TEST_F(RegistryTest, StakeChecksComeBeforeAnyChange) {
  for (const char* type : {"validator", "delegator", "pool", ""}) {
    EXPECT_EQ(registry.StakeTokens("a", "t", 0, type).message(), kErrStakeNotPositive) << type;
  }
  EXPECT_EQ(registry.StakeTokens("a", "", 999, "validator").message(), kErrBelowMinimum);
  EXPECT_EQ(registry.stakeCount(), 0u);
  EXPECT_EQ(registry.validatorCount(), 0u);

  ASSERT_TRUE(registry.StakeTokens("a", "", 1000, "validator").ok());
  Validator v = registry.validator("a").value();
  EXPECT_EQ(v.Address, "a");
  EXPECT_EQ(v.TotalStake, 1000u);
  EXPECT_TRUE(v.Delegators.empty());
  EXPECT_EQ(v.Commission, 0.1);
  EXPECT_TRUE(v.Active);
  EXPECT_EQ(v.LastActive, 0);
  EXPECT_EQ(registry.stake("a").value(), (Stake{"a", 1000, "validator", ""}));
}

TEST_F(RegistryTest, TypeTextsAreExactBytes) {
  // A capitalised type is not a validator stake: it is a delegation and needs a target.
  EXPECT_EQ(registry.StakeTokens("a", "nobody", 5, "Validator").message(), kErrValidatorNotFound);
  EXPECT_EQ(registry.validatorCount(), 0u);
}

TEST_F(RegistryTest, UnknownTargetKeepsTheNewStakeRecord) {
  EXPECT_EQ(registry.StakeTokens("d", "ghost", 50, "delegator").message(), kErrValidatorNotFound);
  EXPECT_EQ(registry.stake("d").value(), (Stake{"d", 50, "delegator", "ghost"}));
  // And that stake can be withdrawn: it names no validator, so only the stake changes.
  EXPECT_TRUE(registry.UnstakeTokens("d", 20).ok());
  EXPECT_EQ(registry.stake("d").value().Amount, 30u);
  EXPECT_TRUE(registry.UnstakeTokens("d", 30).ok());
  EXPECT_FALSE(registry.stake("d").has_value());
}

TEST_F(RegistryTest, RepeatedDelegationsReplaceTheStakeButAddCopies) {
  ASSERT_TRUE(registry.StakeTokens("v", "", 1000, "validator").ok());
  ASSERT_TRUE(registry.StakeTokens("d", "v", 100, "delegator").ok());
  ASSERT_TRUE(registry.StakeTokens("d", "v", 250, "delegator").ok());
  EXPECT_EQ(registry.stake("d").value().Amount, 250u);
  Validator v = registry.validator("v").value();
  EXPECT_EQ(v.TotalStake, 1350u);
  ASSERT_EQ(v.Delegators.size(), 2u);
  EXPECT_EQ(v.Delegators[0], (Stake{"d", 100, "delegator", "v"}));
  EXPECT_EQ(v.Delegators[1], (Stake{"d", 250, "delegator", "v"}));

  // The copies are values: a later unstake changes the stake record and the total only.
  ASSERT_TRUE(registry.UnstakeTokens("d", 50).ok());
  EXPECT_EQ(registry.validator("v").value().Delegators[1].Amount, 250u);
  EXPECT_EQ(total("v"), 1300u);
}

TEST_F(RegistryTest, RestakingAsValidatorReplacesTheRecord) {
  ASSERT_TRUE(registry.StakeTokens("v", "", 1000, "validator").ok());
  ASSERT_TRUE(registry.StakeTokens("d", "v", 500, "delegator").ok());
  ASSERT_TRUE(registry.UnstakeTokens("v", 1000).ok());
  ASSERT_TRUE(registry.StakeTokens("v", "", 2000, "validator").ok());
  Validator v = registry.validator("v").value();
  EXPECT_EQ(v.TotalStake, 2000u);
  EXPECT_TRUE(v.Delegators.empty());
  EXPECT_TRUE(v.Active);
}

TEST_F(RegistryTest, UnstakeAmounts) {
  EXPECT_EQ(registry.UnstakeTokens("nobody", 0).message(), kErrInsufficientStake);
  ASSERT_TRUE(registry.StakeTokens("v", "", 1000, "validator").ok());
  EXPECT_EQ(registry.UnstakeTokens("v", 1001).message(), kErrInsufficientStake);
  EXPECT_EQ(total("v"), 1000u);
  EXPECT_TRUE(registry.UnstakeTokens("v", 0).ok());
  EXPECT_TRUE(registry.UnstakeTokens("v", 1000).ok());
  EXPECT_FALSE(registry.stake("v").has_value());
  EXPECT_EQ(total("v"), 0u);
  EXPECT_FALSE(active("v"));
}

TEST_F(RegistryTest, DelegationBranchNeverClearsActive) {
  ASSERT_TRUE(registry.StakeTokens("v", "", 1000, "validator").ok());
  ASSERT_TRUE(registry.StakeTokens("d", "v", 500, "delegator").ok());
  EXPECT_EQ(total("v"), 1500u);
  ASSERT_TRUE(registry.UnstakeTokens("v", 1000).ok());
  EXPECT_EQ(total("v"), 500u);
  EXPECT_TRUE(active("v"));
  ASSERT_TRUE(registry.UnstakeTokens("d", 500).ok());
  EXPECT_EQ(total("v"), 0u);
  EXPECT_TRUE(active("v"));
}

TEST_F(RegistryTest, OtherTypeTextUnstakesFromOwnValidator) {
  ASSERT_TRUE(registry.StakeTokens("x", "", 1000, "validator").ok());
  ASSERT_TRUE(registry.StakeTokens("y", "", 1000, "validator").ok());
  ASSERT_TRUE(registry.StakeTokens("x", "y", 400, "pool").ok());
  EXPECT_EQ(total("y"), 1400u);
  ASSERT_TRUE(registry.UnstakeTokens("x", 400).ok());
  EXPECT_EQ(total("x"), 600u);
  EXPECT_EQ(total("y"), 1400u);
}

TEST_F(RegistryTest, ValidatorDelegatingLosesItsOwnStakeRecord) {
  ASSERT_TRUE(registry.StakeTokens("x", "", 1000, "validator").ok());
  ASSERT_TRUE(registry.StakeTokens("y", "", 1000, "validator").ok());
  ASSERT_TRUE(registry.StakeTokens("x", "y", 500, "delegator").ok());
  ASSERT_TRUE(registry.UnstakeTokens("x", 500).ok());
  EXPECT_EQ(total("y"), 1000u);
  EXPECT_FALSE(registry.stake("x").has_value());
  EXPECT_EQ(total("x"), 1000u);
  EXPECT_EQ(registry.UnstakeTokens("x", 1).message(), kErrInsufficientStake);
}

TEST_F(RegistryTest, DelegationThatWouldOverflowTheTotalChangesNothing) {
  ASSERT_TRUE(registry.StakeTokens("v", "", UINT64_MAX - 10, "validator").ok());
  ASSERT_TRUE(registry.StakeTokens("d", "v", 10, "delegator").ok());
  EXPECT_EQ(total("v"), UINT64_MAX);
  ASSERT_TRUE(registry.StakeTokens("e", "", 5, "delegator").message() == kErrValidatorNotFound);

  EXPECT_EQ(registry.StakeTokens("d", "v", 1, "delegator").message(), kErrTotalStakeOverflow);
  EXPECT_EQ(total("v"), UINT64_MAX);
  EXPECT_EQ(registry.validator("v").value().Delegators.size(), 1u);
  EXPECT_EQ(registry.stake("d").value().Amount, 10u);
}

TEST_F(RegistryTest, WithdrawalsLargerThanTheTotalStopAtZero) {
  // Delegation branch: the validator re-staked and so reset its total below the delegation.
  ASSERT_TRUE(registry.StakeTokens("v", "", 1000, "validator").ok());
  ASSERT_TRUE(registry.StakeTokens("d", "v", 5000, "delegator").ok());
  ASSERT_TRUE(registry.StakeTokens("v", "", 1000, "validator").ok());
  ASSERT_TRUE(registry.UnstakeTokens("d", 5000).ok());
  EXPECT_EQ(total("v"), 0u);
  EXPECT_TRUE(active("v"));

  // Own branch: a delegation under another type text withdrawn from the delegator's own total.
  ASSERT_TRUE(registry.StakeTokens("x", "", 1000, "validator").ok());
  ASSERT_TRUE(registry.StakeTokens("x", "v", 4000, "pool").ok());
  ASSERT_TRUE(registry.UnstakeTokens("x", 4000).ok());
  EXPECT_EQ(total("x"), 0u);
  EXPECT_FALSE(active("x"));
}

TEST_F(RegistryTest, OtherTypeWithoutOwnValidatorOnlyReducesTheStake) {
  ASSERT_TRUE(registry.StakeTokens("y", "", 1000, "validator").ok());
  ASSERT_TRUE(registry.StakeTokens("p", "y", 300, "pool").ok());
  ASSERT_TRUE(registry.UnstakeTokens("p", 100).ok());
  EXPECT_EQ(registry.stake("p").value().Amount, 200u);
  EXPECT_EQ(total("y"), 1300u);
  EXPECT_FALSE(registry.validator("p").has_value());
}

TEST_F(RegistryTest, EmptyAddressesAreOrdinaryKeys) {
  ASSERT_TRUE(registry.StakeTokens("", "", 1000, "validator").ok());
  ASSERT_TRUE(registry.StakeTokens("d", "", 10, "delegator").ok());
  EXPECT_EQ(total(""), 1010u);
}

}  // namespace
}  // namespace vedur::pos
