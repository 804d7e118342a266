#pragma once

#include <array>
#include <cstdint>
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
      first_ = &m.stripes_[first].mu;
      first_->lock();
      if (second != first) {
        second_ = &m.stripes_[second].mu;
        second_->lock();
      }
    }
    void unlock() {
      if (second_ != nullptr) second_->unlock();
      if (first_ != nullptr) first_->unlock();
      first_ = second_ = nullptr;
    }
    // Whether the stripe of `id` is among those held.
    bool covers(const StripedMutex& m, uint32_t id) const {
      const CheckedMutex* mu = &m.stripes_[stripeOf(id)].mu;
      return mu == first_ || mu == second_;
    }

   private:
    CheckedMutex* first_ = nullptr;
    CheckedMutex* second_ = nullptr;
  };

  // Holds every stripe, for the moments that must see the whole state at once.
  class All {
   public:
    explicit All(const StripedMutex& m) : m_(const_cast<StripedMutex&>(m)) {
      for (Stripe& s : m_.stripes_) s.mu.lock();
    }
    All(const All&) = delete;
    All& operator=(const All&) = delete;
    ~All() {
      for (uint32_t s = kStripes; s-- > 0;) m_.stripes_[s].mu.unlock();
    }

   private:
    StripedMutex& m_;
  };

 private:
  std::array<Stripe, kStripes> stripes_;
};

}  // namespace vedur
