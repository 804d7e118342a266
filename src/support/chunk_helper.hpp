#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>

namespace vedur {

// One thread for the whole process that makes memory ready before the code serving clients
// reaches it: chunked arrays hand it the next chunk to map and to make present.
//
// Making pages present is work someone has to do; the question is who waits for it, and how
// long. A thread started per chunk cost a thread's start and end on the serving path for each
// chunk, and then made a whole chunk present in one go (milliseconds, more when the kernel must
// compact memory for huge pages): on a node with as many serving threads as cores, it took a
// serving thread's core for that long and every request in flight there waited. This thread is
// started once, and the work it is given is made of short steps with a yield between them, so a
// serving thread sharing its core waits for at most one step at a time. It runs at the serving
// threads' priority all the same where the process may use several CPUs: a lower one would
// starve it on a busy machine, and the chunks would then be faulted in, page by page, on the
// paths it is there to spare. A process held to one CPU is the exception (see loop()).
//
// The thread starts with the first piece of work and is joined when the process ends.
class ChunkHelper {
 public:
  // Work for an owner: `arg` says what, and `stop` is set when the owner goes away. Work should
  // be made of steps of well under a millisecond, calling yieldStep() between them.
  using Work = void (*)(void* owner, size_t arg, const std::atomic<bool>& stop);

  // The helper of this process.
  static ChunkHelper& process();

  ChunkHelper() = default;
  ChunkHelper(const ChunkHelper&) = delete;
  ChunkHelper& operator=(const ChunkHelper&) = delete;
  ~ChunkHelper();

  // Queues `work` for `owner`. False when no thread could be started: the work is then not
  // done, which only means whoever needs the memory makes it then.
  bool post(void* owner, Work work, size_t arg);
  // Drops the owner's queued work and waits until none of its work is running, telling the one
  // running to stop. After this the helper holds nothing of the owner's.
  void forget(void* owner);
  // Waits until every piece of work posted so far has run or been dropped: for tests.
  void drain();
  // Between two steps of a piece of work: lets any thread waiting for this core run first.
  static void yieldStep();

 private:
  struct Job {
    void* owner;
    Work work;
    size_t arg;
  };
  void loop();

  std::mutex mu_;
  std::condition_variable wake_;  // work queued, or the end
  std::condition_variable idle_;  // a piece of work finished
  std::deque<Job> queue_;
  void* running_ = nullptr;  // the owner whose work runs now
  std::atomic<bool> stopRunning_{false};
  bool quit_ = false;
  std::thread thread_;
};

}  // namespace vedur
