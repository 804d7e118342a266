#pragma once

#include <array>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include "support/checked_mutex.hpp"

namespace vedur {

// A lock for state kept by address id, split into stripes so that threads working on different
// addresses take different locks and write different lines. Each stripe carries a count on its
// own line, for a figure that every locked section would otherwise write in one place: it is
// written under its stripe and summed under all of them.
//
// A stripe covers 64 consecutive ids: the address book hands each thread its ids in blocks of 64,
// so the addresses one thread adds share a stripe with each other and with no other thread's.
// Sections that need two stripes take them in ascending order and sections that need the whole
// state take every stripe in that order, so no two sections wait for each other in a circle.
// The order is checked in every build, as CheckedMutex checks its holder: a thread that takes a
// stripe at or below one it holds of the same set gets std::logic_error before it waits, so a
// section that breaks the order fails in every test that reaches it, not only when two threads
// happen to meet there.
class StripedMutex {
 public:
  // Enough that a few dozen threads rarely meet; few enough that one thread may hold them all,
  // which the thread sanitizer's checker allows only below 64 locks at once.
  static constexpr uint32_t kStripes = 32;

  struct alignas(64) Stripe {
    CheckedMutex mu;
    uint64_t count = 0;
    // Reward records its addresses have claimed: counted where a claim already holds the
    // stripe, so operators see claims without a lock of their own on the request path.
    uint64_t claimed = 0;
  };

  static uint32_t stripeOf(uint32_t id) { return (id >> 6) % kStripes; }

  Stripe& of(uint32_t id) { return stripes_[stripeOf(id)]; }
  const Stripe& of(uint32_t id) const { return stripes_[stripeOf(id)]; }
  Stripe& at(uint32_t stripe) { return stripes_[stripe]; }
  const Stripe& at(uint32_t stripe) const { return stripes_[stripe]; }

  // Throws std::logic_error unless the caller holds the stripe of `id`.
  void assertHeld(uint32_t id) const { of(id).mu.assertHeld(); }
  // Throws std::logic_error unless the caller holds every stripe.
  void assertAllHeld() const {
    for (const Stripe& s : stripes_) s.mu.assertHeld();
  }

  // Holds the stripes of one or two ids, taken in order.
  class Pair {
   public:
    Pair() = default;
    Pair(const Pair&) = delete;
    Pair& operator=(const Pair&) = delete;
    ~Pair() { unlock(); }

    void lock(StripedMutex& m, uint32_t a, uint32_t b) {
      uint32_t first = stripeOf(a);
      uint32_t second = stripeOf(b);
      if (second < first) std::swap(first, second);
      m.lockStripe(first);
      m_ = &m;
      first_ = first;
      if (second != first) {
        m.lockStripe(second);
        second_ = second;
      }
    }
    void unlock() {
      if (m_ == nullptr) return;
      if (second_ != kNoStripe) m_->unlockStripe(second_);
      m_->unlockStripe(first_);
      m_ = nullptr;
      first_ = second_ = kNoStripe;
    }
    // Whether the stripe of `id` is among those held.
    bool covers(const StripedMutex& m, uint32_t id) const {
      const uint32_t s = stripeOf(id);
      return &m == m_ && (s == first_ || s == second_);
    }

   private:
    static constexpr uint32_t kNoStripe = kStripes;
    StripedMutex* m_ = nullptr;
    uint32_t first_ = kNoStripe;
    uint32_t second_ = kNoStripe;
  };

  // Holds every stripe, for the moments that must see the whole state at once.
  class All {
   public:
    explicit All(const StripedMutex& m) : m_(const_cast<StripedMutex&>(m)) {
      // Refused before any is taken, so that nothing is left held.
      m_.checkOrder(0);
      for (uint32_t s = 0; s < kStripes; ++s) m_.lockStripe(s);
    }
    All(const All&) = delete;
    All& operator=(const All&) = delete;
    ~All() {
      for (uint32_t s = kStripes; s-- > 0;) m_.unlockStripe(s);
    }

   private:
    StripedMutex& m_;
  };

 private:
  // The stripes of one set that the calling thread holds, one bit each. A thread holding stripes
  // of a second set at once (no section does) is checked only against the first.
  struct Holding {
    const StripedMutex* of = nullptr;
    uint32_t mask = 0;
  };
  static_assert(kStripes <= 32);
  static Holding& holding() {
    thread_local Holding h;
    return h;
  }

  void checkOrder(uint32_t stripe) const {
    const Holding& h = holding();
    if (h.of == this && (h.mask >> stripe) != 0)
      throw std::logic_error("a stripe was taken at or below one already held");
  }
  void lockStripe(uint32_t stripe) {
    checkOrder(stripe);
    stripes_[stripe].mu.lock();
    Holding& h = holding();
    if (h.mask == 0) h.of = this;
    if (h.of == this) h.mask |= 1u << stripe;
  }
  void unlockStripe(uint32_t stripe) {
    Holding& h = holding();
    if (h.of == this) h.mask &= ~(1u << stripe);
    stripes_[stripe].mu.unlock();
  }

  std::array<Stripe, kStripes> stripes_;
};

}  // namespace vedur
