#pragma once

#include <string>
#include <vector>

#include "consensus/pos/values.hpp"

namespace vedur::api {

// Appends the claim reply body: one compact array of {"Address","Amount","Epoch"} objects in the
// given order, then a single line feed.
void appendRewardsJson(std::string& out, const std::vector<pos::Reward>& rewards);

}  // namespace vedur::api
