#include "support/chunk_helper.hpp"

#include <sched.h>

#include <system_error>

namespace vedur {

ChunkHelper& ChunkHelper::process() {
  // Made at the first chunk an array prepares ahead; every array that posts work is made after
  // it and gone before it, so the work it holds never outlives its owner.
  static ChunkHelper helper;
  return helper;
}

ChunkHelper::~ChunkHelper() {
  {
    std::lock_guard lock(mu_);
    quit_ = true;
    queue_.clear();
    stopRunning_.store(true, std::memory_order_relaxed);
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

bool ChunkHelper::post(void* owner, Work work, size_t arg) {
  std::lock_guard lock(mu_);
  if (quit_) return false;
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread([this] { loop(); });
    } catch (const std::system_error&) {
      return false;
    }
  }
  queue_.push_back(Job{owner, work, arg});
  wake_.notify_one();
  return true;
}

void ChunkHelper::forget(void* owner) {
  std::unique_lock lock(mu_);
  std::erase_if(queue_, [owner](const Job& job) { return job.owner == owner; });
  if (running_ == owner) stopRunning_.store(true, std::memory_order_relaxed);
  idle_.wait(lock, [&] { return running_ != owner; });
}

void ChunkHelper::drain() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return queue_.empty() && running_ == nullptr; });
}

void ChunkHelper::yieldStep() {
  (void)::sched_yield();
}

void ChunkHelper::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return quit_ || !queue_.empty(); });
    if (quit_) return;
    const Job job = queue_.front();
    queue_.pop_front();
    running_ = job.owner;
    stopRunning_.store(false, std::memory_order_relaxed);
    lock.unlock();
    job.work(job.owner, job.arg, stopRunning_);
    lock.lock();
    running_ = nullptr;
    idle_.notify_all();
  }
}

}  // namespace vedur
