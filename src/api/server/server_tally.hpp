#pragma once

// What the server counts for operators: replies by route and status, and the refusals memory
// forces on it. Each thread counts in a block of its own, written by it alone, so counting costs
// a request no lock and no contended cache line; a scrape sums the blocks.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vedur::api {

struct Route;

// The routes of the node's table, and everything else: routing replies, malformed requests.
enum class RouteSlot : uint8_t { kStake, kUnstake, kClaimRewards, kOther };
inline constexpr size_t kRouteSlots = 4;
std::string_view routeLabel(RouteSlot slot);
RouteSlot routeSlotOf(const Route* route);

// Statuses from 100 to 599 are counted; there are no others.
inline constexpr int kFirstStatus = 100;
inline constexpr size_t kStatusSlots = 500;

// Refusals for want of memory, each counted where it is decided.
enum class ServerEvent : uint8_t {
  kConnectionEvicted,           // a connection closed to free what it held
  kConnectionRefusedForMemory,  // a connection closed at accept for want of room
  kRequestRefusedHead,          // 503: a head or body growing past the room left
  kRequestRefusedValue,         // 503: a text value longer than the room left
  kRequestRefusedState,         // 503: a stake that needs new state
};
inline constexpr size_t kServerEvents = 5;

// Counted on the calling thread. Never throws: a count that cannot be made (a thread's first,
// with no memory for its block) is dropped.
void countReply(const Route* route, int status) noexcept;
void countEvent(ServerEvent event) noexcept;

struct TallySums {
  std::array<std::array<uint64_t, kStatusSlots>, kRouteSlots> replies{};
  std::array<uint64_t, kServerEvents> events{};

  uint64_t reply(RouteSlot slot, int status) const {
    return replies[static_cast<size_t>(slot)][static_cast<size_t>(status - kFirstStatus)];
  }
  uint64_t event(ServerEvent e) const { return events[static_cast<size_t>(e)]; }
};

// Every thread's counts since the process started, those of threads that have ended included.
TallySums sumTallies();

}  // namespace vedur::api
