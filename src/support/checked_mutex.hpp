#pragma once

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace vedur {

// A std::mutex that knows which thread holds it, so that code which must only run under it can
// say so. A section that forgot the lock then fails at once, in every build and every test that
// reaches it, instead of racing in silence: on x86 such a race usually shows under a thread
// sanitizer and nowhere else.
class CheckedMutex {
 public:
  void lock() {
    mu_.lock();
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  bool try_lock() {
    if (!mu_.try_lock()) return false;
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return true;
  }
  void unlock() {
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    mu_.unlock();
  }

  // Throws std::logic_error unless the calling thread holds the lock. Only the holder ever
  // writes its own id here, and clears it before letting go, so a relaxed read is exact for
  // the one question asked: is it me?
  void assertHeld() const {
    if (owner_.load(std::memory_order_relaxed) != std::this_thread::get_id()) {
      throw std::logic_error("state that needs its lock was used without it");
    }
  }

 private:
  std::mutex mu_;
  std::atomic<std::thread::id> owner_{};
};

}  // namespace vedur
