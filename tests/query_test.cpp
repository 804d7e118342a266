#include "support/query.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vedur {
namespace {

using namespace std::string_literals;

struct Case {
  std::string query;
  std::string want;  // the value of "address"
};

TEST(QueryTest, AddressValue) {
  const std::vector<Case> cases = {
      {"", ""},
      {"address=A", "A"},
      {"address=A&address=B", "A"},
      {"address=&address=B", ""},  // the first piece wins even when empty
      {"address&address=B", ""},   // no '=' means an empty value
      {"Address=A", ""},
      {"ADDRESS=A&addresss=B&addres=C& address=D", ""},
      {"address=%41", "A"},
      {"address=%4a%4A", "JJ"},
      {"address=a+b", "a b"},
      {"address=a%2Bb", "a+b"},
      {"address=x=y", "x=y"},
      {"address=%e2%82%AC", "\xE2\x82\xAC"},
      {"address=%00z", "\0z"s},
      {"address=%3B", ";"},
      {"addr%65ss=A", "A"},
      {"%61ddress=A", "A"},
      {"a=1&&address=Q&", "Q"},
      {"=x&address=Q", "Q"},
      // A piece holding ';' is dropped, wherever the ';' is.
      {"x;y=1&address=Q", "Q"},
      {"address=A;B&address=C", "C"},
      {"address;=A", ""},
      // So is a piece with a bad percent escape, in its name or its value.
      {"address=%4&address=B", "B"},
      {"address=%zz&address=B", "B"},
      {"address=%&address=B", "B"},
      {"address=a%4", ""},
      {"addre%s=A&address=B", "B"},
      {"x=%G0&address=B", "B"},
  };
  for (const auto& c : cases) EXPECT_EQ(queryValue(c.query, "address"), c.want) << c.query;
}

TEST(QueryTest, NamesAreDecodedBeforeComparing) {
  EXPECT_EQ(queryValue("a+b=1&a%20b=2", "a b"), "1");
  EXPECT_EQ(queryValue("a%3Db=1", "a=b"), "1");
  EXPECT_EQ(queryValue("%26=amp", "&"), "amp");
  EXPECT_EQ(queryValue("x=1", ""), "");
  EXPECT_EQ(queryValue("=1", ""), "1");
}

}  // namespace
}  // namespace vedur
