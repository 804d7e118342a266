#include "support/chunk_helper.hpp"

#include <pthread.h>
#include <sched.h>

#include <system_error>

namespace vedur {

ChunkHelper& ChunkHelper::process() {
  // Made at the first chunk an array prepares ahead, so after that array: an array whose life
  // ended only with the process's static objects would tell a helper already gone. None does:
  // the node's state lives in a function that never returns (the process ends without running
  // destructors), and every other holder is a local or a member of one.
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
  // A process that may run on one CPU only has as many serving threads as that: every step
  // this thread takes there is a serving thread's time, and a yield does not hand the core back
  // to a thread the scheduler counts as having had its share (measured: holds of up to 3 ms
  // while the serving thread waited). There it takes only time no other thread wants, and a
  // serving thread that wakes preempts it at once. With more CPUs it keeps the normal priority,
  // so that a busy machine does not starve it.
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (::sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) == 1) {
    sched_param param{};
    (void)::pthread_setschedparam(::pthread_self(), SCHED_IDLE, &param);
  }
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return quit_ || !queue_.empty(); });
    if (quit_) return;
    const Job job = queue_.front();
    queue_.pop_front();
    running_ = job.owner;
    stopRunning_.store(false, std::memory_order_relaxed);
    lock.unlock();
    try {
      job.work(job.owner, job.arg, stopRunning_);
    } catch (...) {
      // No memory for the chunk now: whoever first needs it makes it then, as without a helper,
      // and meets the failure where it can be answered.
    }
    lock.lock();
    running_ = nullptr;
    idle_.notify_all();
  }
}

}  // namespace vedur
