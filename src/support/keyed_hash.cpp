#include "support/keyed_hash.hpp"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace vedur {

namespace {

// From the kernel's random source; it blocks only in the first moments after boot, before the
// kernel has gathered enough to seed it. A node that cannot get a secret key does not start:
// a fixed fallback would be the public function this key exists to replace.
HashKey drawKey() {
  uint64_t words[2];
  auto* at = reinterpret_cast<unsigned char*>(words);
  size_t got = 0;
  while (got < sizeof words) {
    const ssize_t n = getrandom(at + got, sizeof words - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "getrandom");
    }
    got += static_cast<size_t>(n);
  }
  return {words[0], words[1]};
}

HashKey& keySlot() {
  static HashKey key = drawKey();
  return key;
}

}  // namespace

HashKey processHashKey() {
  return keySlot();
}

void setProcessHashKeyForTesting(HashKey key) {
  keySlot() = key;
}

}  // namespace vedur
