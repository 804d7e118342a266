#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace vedur {

// The secret half of a keyed hash. Whoever does not know it cannot predict where any text lands
// in a table, so no client can send a family of texts that all meet in one probe chain.
struct HashKey {
  uint64_t k0 = 0;
  uint64_t k1 = 0;
};

// This process's key, drawn from the kernel the first time it is asked for and the same from
// then on. Every table keyed by bytes a client sent hashes with it.
HashKey processHashKey();

// For tests only: tables made after this call take `key` instead, so that a test can run the
// same history under several keys. Tables made before keep the key they were made with. Call it
// while no other thread is making tables.
void setProcessHashKeyForTesting(HashKey key);

namespace siphash_detail {

inline uint64_t load64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

inline uint64_t load32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

// The last 0..7 bytes as a little-endian word, read without a loop or a byte-wise copy: two
// overlapping 4-byte loads cover 4..7 bytes, three single bytes cover 1..3.
inline uint64_t loadTail(const unsigned char* p, size_t n) {
  if (n >= 4) return load32(p) | (load32(p + n - 4) << (8 * (n - 4)));
  if (n == 0) return 0;
  return uint64_t{p[0]} | (uint64_t{p[n >> 1]} << (8 * (n >> 1))) |
         (uint64_t{p[n - 1]} << (8 * (n - 1)));
}

struct State {
  uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  template <int kRounds>
  void absorb(uint64_t m) {
    v3 ^= m;
    for (int i = 0; i < kRounds; ++i) round();
    v0 ^= m;
  }
};

}  // namespace siphash_detail

// SipHash with `kCompression` rounds per 8-byte word and `kFinal` rounds at the end, as its
// authors define it: SipHash-2-4 is <2, 4>, SipHash-1-3 is <1, 3>.
template <int kCompression, int kFinal>
inline uint64_t sipHash(HashKey key, std::string_view bytes) {
  using namespace siphash_detail;
  State s{key.k0 ^ 0x736f6d6570736575ull, key.k1 ^ 0x646f72616e646f6dull,
          key.k0 ^ 0x6c7967656e657261ull, key.k1 ^ 0x7465646279746573ull};
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  const unsigned char* const end = p + (n & ~size_t{7});
  for (; p != end; p += 8) s.absorb<kCompression>(load64(p));
  s.absorb<kCompression>((uint64_t{n} << 56) | loadTail(p, n & 7));
  s.v2 ^= 0xff;
  for (int i = 0; i < kFinal; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// The hash of every table keyed by client bytes. SipHash-1-3 rather than -2-4: the fewer rounds
// are what the hash-flooding defences of most language runtimes settled on for tables, and they
// keep hashing a short address cheaper than the table work that follows it.
inline uint64_t keyedHash(HashKey key, std::string_view bytes) {
  return sipHash<1, 3>(key, bytes);
}

// The hash of every string-keyed table whose keys a client chooses: keyed with the process's
// key as it was when the table was made, so no client can aim its keys at one bucket. Searches
// take a string_view, without building a std::string per lookup.
struct StringHash {
  using is_transparent = void;
  // Boost's open-addressing tables then use the hash as it is, without mixing it once more.
  using is_avalanching = void;
  HashKey key = processHashKey();
  // Deliberately not noexcept: libstdc++ then keeps each entry's hash beside it, so a lookup
  // compares strings only on a full hash match and growing the table never rehashes a key.
  // With a noexcept hasher it does neither, and large tables pay for it in cache misses.
  size_t operator()(std::string_view s) const { return keyedHash(key, s); }
};

}  // namespace vedur
