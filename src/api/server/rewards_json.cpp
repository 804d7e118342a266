#include "api/server/rewards_json.hpp"

#include "support/integer_text.hpp"
#include "support/json_writer.hpp"

namespace vedur::api {

void appendRewardsJson(std::string& out, const std::vector<pos::Reward>& rewards) {
  out += '[';
  for (size_t i = 0; i < rewards.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"Address\":";
    appendJsonString(out, rewards[i].Address);
    out += ",\"Amount\":";
    appendInteger(out, rewards[i].Amount);
    out += ",\"Epoch\":";
    appendInteger(out, rewards[i].Epoch);
    out += '}';
  }
  out += "]\n";
}

}  // namespace vedur::api
