#include "api/server/rewards_json.hpp"

#include <charconv>

#include "support/json_writer.hpp"

namespace vedur::api {

namespace {

template <typename Int>
void appendInteger(std::string& out, Int value) {
  char buf[24];  // room for any 64-bit value with its sign
  out.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
}

}  // namespace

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
