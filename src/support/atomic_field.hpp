#pragma once

#include <atomic>
#include <type_traits>

namespace vedur {

// A plain field that is written under a lock, or once, while other threads read it without that
// lock: both sides reach it atomically, so the read is well-defined, and the field stays a plain
// member of a trivially copyable record (which std::atomic would not let it be). On x86 a
// relaxed load or store is the same instruction as a plain one.
template <typename T>
T loadField(const T& field, std::memory_order order = std::memory_order_relaxed) {
  return std::atomic_ref<T>(const_cast<T&>(field)).load(order);
}

template <typename T>
void storeField(T& field, std::type_identity_t<T> value,
                std::memory_order order = std::memory_order_relaxed) {
  std::atomic_ref<T>(field).store(value, order);
}

}  // namespace vedur
