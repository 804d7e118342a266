// Framing that two parsers could read two ways, against the node's own server, routes and
// registry over a real socket: length beside chunked, repeated or malformed lengths and codings,
// chunk sizes and extensions a front end may read differently. Each case is judged as
// hostile_wire.hpp says.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hostile_wire.hpp"

namespace vedur::api {
namespace {

using namespace hostile;

TEST(HostileWireTest, FramingAttacks) {
  ASSERT_EQ(kStake.size(), 53u);
  const std::string chunkedStake = chunk(kStake) + kLastChunk;
  const std::vector<Hostile> cases = {
      // Content-Length beside Transfer-Encoding: whichever one a front end trusts, the other
      // would leave the smuggled request behind.
      {"length then chunked",
       head("Content-Length: 4\r\nTransfer-Encoding: chunked\r\n") + chunkedStake + kSmuggled,
       {refused(400)},
       {}},
      {"chunked then length",
       head("Transfer-Encoding: chunked\r\nContent-Length: " +
            std::to_string(chunkedStake.size() + kSmuggled.size()) + "\r\n") +
           chunkedStake + kSmuggled,
       {refused(400)},
       {}},
      {"length with another coding",
       head("Transfer-Encoding: gzip\r\n" + lengthField(kStake)) + kStake,
       {refused(400)},
       {}},
      {"length with identity coding",
       head(lengthField(kStake) + "Transfer-Encoding: identity\r\n") + kStake,
       {refused(400)},
       {}},
      // Codings the server does not decode. Its body would otherwise be taken for the next
      // request.
      {"identity coding", head("Transfer-Encoding: identity\r\n") + kSmuggled, {refused(501)}, {}},
      {"gzip coding", head("Transfer-Encoding: gzip\r\n") + kSmuggled, {refused(501)}, {}},
      {"chunked is not last",
       head("Transfer-Encoding: chunked, gzip\r\n") + chunkedStake,
       {refused(501)},
       {}},
      {"coding before chunked",
       head("Transfer-Encoding: gzip, chunked\r\n") + chunkedStake,
       {refused(501)},
       {}},
      {"chunked twice in one field",
       head("Transfer-Encoding: chunked, chunked\r\n") + chunkedStake,
       {refused(501)},
       {}},
      {"chunked in two fields",
       head("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n") + chunkedStake,
       {refused(400)},
       {}},
      {"other coding in an earlier field",
       head("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n") + chunkedStake,
       {refused(501)},
       {}},
      {"chunked with a trailing comma",
       head("Transfer-Encoding: chunked,\r\n") + chunkedStake,
       {refused(501)},
       {}},
      {"empty coding", head("Transfer-Encoding: \r\n") + kSmuggled, {refused(501)}, {}},
      {"coding name with a prefix",
       head("Transfer-Encoding: xchunked\r\n") + chunkedStake,
       {refused(501)},
       {}},
      {"chunked in any letter case with white space",
       head("Transfer-Encoding: \t cHuNkEd  \r\n") + chunkedStake,
       {kStaked, kStaked},
       {"A", "F"}},
      // A 1.0 front end knows no chunked coding: the body is a request of its own to it.
      {"chunked in a 1.0 request that keeps the connection",
       head("Connection: keep-alive\r\nTransfer-Encoding: chunked\r\n", "/stake", "HTTP/1.0") +
           chunkedStake,
       {kStaked},
       {"A"}},

      // Content-Length values.
      {"two equal lengths",
       head(lengthField(kStake) + lengthField(kStake)) + kStake,
       {refused(400)},
       {}},
      {"two different lengths",
       head("Content-Length: 0\r\n" + lengthField(kStake)) + kStake,
       {refused(400)},
       {}},
      {"two lengths with names in different case",
       head("content-length: 0\r\n" + lengthField(kStake)) + kStake,
       {refused(400)},
       {}},
      {"length list", head("Content-Length: 53, 53\r\n") + kStake, {refused(400)}, {}},
      {"signed length", head("Content-Length: +53\r\n") + kStake, {refused(400)}, {}},
      {"negative length", head("Content-Length: -53\r\n") + kStake, {refused(400)}, {}},
      {"hex length", head("Content-Length: 0x35\r\n") + kStake, {refused(400)}, {}},
      {"exponent length", head("Content-Length: 53e0\r\n") + kStake, {refused(400)}, {}},
      {"spaced length", head("Content-Length: 5 2\r\n") + kStake, {refused(400)}, {}},
      {"length with a trailing comma",
       head("Content-Length: 53,\r\n") + kStake,
       {refused(400)},
       {}},
      {"empty length", head("Content-Length: \r\n") + kSmuggled, {refused(400)}, {}},
      {"length past 64 bits",
       head("Content-Length: 18446744073709551668\r\n") + kStake,
       {refused(400)},
       {}},
      {"length with leading zeros",
       head("Content-Length: 00000000000000000000053\r\n") + kStake,
       {kStaked, kStaked},
       {"A", "F"}},
      {"length with white space around it",
       head("Content-Length: \t 53 \t\r\n") + kStake,
       {kStaked, kStaked},
       {"A", "F"}},
      // The stake's JSON value ends long before the declared body does; what is left is too long
      // to read and drop, so the connection ends after the reply.
      {"largest length",
       head("Content-Length: 18446744073709551615\r\n") + kStake,
       {kStaked},
       {"A"}},
      // A length shorter than the body: the rest is read as the next request, and refused.
      {"length shorter than the body",
       head("Content-Length: 10\r\n") + kStake,
       {kBadBody, refused(400)},
       {}},

      // Chunk sizes.
      {"chunk size of 2^64",
       head("Transfer-Encoding: chunked\r\n") + "10000000000000000\r\n" + kStake + "\r\n" +
           kLastChunk,
       {kBadBody},
       {}},
      {"chunk size far past 64 bits",
       head("Transfer-Encoding: chunked\r\n") + "fffffffffffffffffffff\r\n" + kStake + "\r\n" +
           kLastChunk,
       {kBadBody},
       {}},
      {"chunk size with leading zeros",
       head("Transfer-Encoding: chunked\r\n") + "00000000000000000000000035\r\n" + kStake + "\r\n" +
           kLastChunk,
       {kStaked, kStaked},
       {"A", "F"}},
      {"negative chunk size",
       head("Transfer-Encoding: chunked\r\n") + "-35\r\n" + kStake + "\r\n" + kLastChunk,
       {kBadBody},
       {}},
      {"chunk size in C notation",
       head("Transfer-Encoding: chunked\r\n") + "0x35\r\n" + kStake + "\r\n" + kLastChunk,
       {kBadBody},
       {}},
      {"chunk shorter than its data",
       head("Transfer-Encoding: chunked\r\n") + "10\r\n" + kStake + "\r\n" + kLastChunk,
       {kBadBody},
       {}},
      {"chunk size line ended by a bare LF",
       head("Transfer-Encoding: chunked\r\n") + "35\n" + kStake + "\r\n" + kLastChunk,
       {kBadBody},
       {}},
      // Chunk extensions are part of the chunk grammar: accepted and ignored.
      {"chunk extension",
       head("Transfer-Encoding: chunked\r\n") + chunk(kStake, ";name=value") + kLastChunk,
       {kStaked, kStaked},
       {"A", "F"}},
      {"quoted chunk extension",
       head("Transfer-Encoding: chunked\r\n") + chunk(kStake, ";a=\"x;y=\\\"z\\\"\";b") +
           kLastChunk,
       {kStaked, kStaked},
       {"A", "F"}},
      {"chunk extension with white space",
       head("Transfer-Encoding: chunked\r\n") + chunk(kStake, " ; a = b") + kLastChunk,
       {kStaked, kStaked},
       {"A", "F"}},
      {"extension on the last chunk",
       head("Transfer-Encoding: chunked\r\n") + chunk(kStake) + "0;end\r\n\r\n",
       {kStaked, kStaked},
       {"A", "F"}},
      {"chunk extension without a name",
       head("Transfer-Encoding: chunked\r\n") + chunk(kStake, ";") + kLastChunk,
       {kBadBody},
       {}},
      // The stake is whole before the trailer is read; the framing field in the trailer then
      // breaks the body, and the connection with it.
      {"length in the trailer",
       head("Transfer-Encoding: chunked\r\n") + chunk(kStake) + "0\r\nContent-Length: 5\r\n\r\n",
       {kStaked},
       {"A"}},
  };
  for (const Hostile& c : cases) runHostile(c);
}

}  // namespace
}  // namespace vedur::api
