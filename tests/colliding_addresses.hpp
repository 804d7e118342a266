#pragma once

// Addresses built to collide in the address book's former hash, an unkeyed function whose
// constants anyone could read. It hashed 16-byte blocks as mix(a ^ k1, b ^ h), with h starting
// from the length alone; when the block's second word b equals h, the multiply is by zero and
// everything before it is forgotten. So, for any length above 16, the first eight bytes are free
// and every choice of them gives the same 64-bit hash: one shard, one probe chain. Kept to show
// that such a family now spreads like any other addresses.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace vedur::flooding {

inline uint64_t load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline uint64_t mix(uint64_t a, uint64_t b) {
  __extension__ using U128 = unsigned __int128;
  U128 r = static_cast<U128>(a) * b;
  return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

constexpr uint64_t kK0 = 0xa0761d6478bd642full, kK1 = 0xe7037ed1a0b428dbull,
                   kK2 = 0x8ebc6af09c88c6e3ull;

// The former hash, as it was.
inline uint64_t formerHash(std::string_view bytes) {
  const char* p = bytes.data();
  size_t n = bytes.size();
  uint64_t h = kK0 ^ (n * kK1);
  while (n > 16) {
    h = mix(load64(p) ^ kK1, load64(p + 8) ^ h);
    p += 16;
    n -= 16;
  }
  uint64_t a = 0, b = 0;
  if (n >= 8) {
    a = load64(p);
    b = load64(p + n - 8);
  } else if (n >= 4) {
    uint32_t lo, hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + n - 4, 4);
    a = lo;
    b = hi;
  } else if (n > 0) {
    a = (uint64_t{static_cast<unsigned char>(p[0])} << 16) |
        (uint64_t{static_cast<unsigned char>(p[n >> 1])} << 8) |
        static_cast<unsigned char>(p[n - 1]);
  }
  return mix(mix(a ^ kK1, b ^ h) ^ kK2, h ^ kK0);
}

// The i-th member of the family of `length`-byte addresses (length > 16): i in decimal as the
// free first eight bytes, the zeroing word next, then filler.
inline std::string collidingAddress(size_t length, uint64_t i) {
  std::string a(length, 'x');
  for (int d = 7; d >= 0; --d, i /= 10) a[d] = static_cast<char>('0' + i % 10);
  const uint64_t zeroing = kK0 ^ (length * kK1);
  std::memcpy(a.data() + 8, &zeroing, 8);
  return a;
}

// An ordinary address of the same length and shape: i in the same place, filler after it.
inline std::string ordinaryAddress(size_t length, uint64_t i) {
  std::string a(length, 'x');
  for (int d = 7; d >= 0; --d, i /= 10) a[d] = static_cast<char>('0' + i % 10);
  return a;
}

}  // namespace vedur::flooding
