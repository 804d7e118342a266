#include "api/server/buffer_pool.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace vedur::api {

namespace {

// Buffers that grew past this for one request are freed instead of kept for the next.
constexpr size_t kKeptCapacity = 64 * 1024;
constexpr size_t kPooledScratchPerThread = 64;

std::vector<std::unique_ptr<Scratch>>& freeList() {
  thread_local std::vector<std::unique_ptr<Scratch>> free;
  return free;
}

}  // namespace

std::span<char> ReadBuffer::prepare(size_t n) {
  const size_t size = this->size();
  if (capacity_ - end_ < n) {
    if (capacity_ - size >= n) {
      std::memmove(storage_.get(), storage_.get() + begin_, size);
    } else {
      // Doubling keeps a block that arrives in many reads from being copied many times.
      capacity_ = std::min(limit_, std::max(2 * size, size + n));
      auto grown = std::make_unique_for_overwrite<char[]>(capacity_);
      if (size > 0) std::memcpy(grown.get(), storage_.get() + begin_, size);
      storage_ = std::move(grown);
    }
    begin_ = 0;
    end_ = size;
  }
  return {storage_.get() + end_, n};
}

void ReadBuffer::consume(size_t n) {
  begin_ += std::min(n, size());
  if (begin_ == end_) begin_ = end_ = 0;
}

void ReadBuffer::clear(size_t keptBytes) {
  begin_ = end_ = 0;
  if (capacity_ > keptBytes) {
    storage_.reset();
    capacity_ = 0;
  }
}

std::unique_ptr<Scratch> ScratchPool::take() {
  auto& free = freeList();
  if (free.empty()) return std::make_unique<Scratch>();
  std::unique_ptr<Scratch> s = std::move(free.back());
  free.pop_back();
  return s;
}

void ScratchPool::give(std::unique_ptr<Scratch> s) {
  s->in.clear(kKeptCapacity);
  s->parser.clear(kKeptCapacity);
  if (s->out.capacity() > kKeptCapacity) std::string().swap(s->out);
  if (s->decodedPath.capacity() > kKeptCapacity) std::string().swap(s->decodedPath);
  if (s->w.body().capacity() > kKeptCapacity) s->w = ResponseWriter{};
  auto& free = freeList();
  if (free.size() < kPooledScratchPerThread) free.push_back(std::move(s));
}

}  // namespace vedur::api
