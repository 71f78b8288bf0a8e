// Per-thread free lists of packet blocks.
#include "base/buffer_pool.h"

#include <mutex>
#include <vector>

namespace base {

namespace {

// At most this many idle blocks per thread (2 MiB): enough for a few
// connections' transfers in flight, and small next to what they move.
constexpr size_t kMaxIdleBlocks = 16;

struct FreeList {
  std::vector<Bytes> blocks;
};

FreeList& freeList() {
  thread_local FreeList list;
  return list;
}

// Where blocks go when a thread's own list is full, and come from when it
// is empty. A relay whose socket runs on another loop than its connection
// takes blocks on one thread and returns them on the other; this hands
// them back instead of freeing on one side and allocating on the other.
// Touched only on those two edges, so its lock is rarely taken.
constexpr size_t kMaxSharedBlocks = 64;

struct SharedList {
  std::mutex mu;
  std::vector<Bytes> blocks;
};

SharedList& sharedList() {
  static SharedList* list = new SharedList;
  return *list;
}

}  // namespace

Bytes TakeBuffer() {
  auto& list = freeList().blocks;
  if (!list.empty()) {
    Bytes b = std::move(list.back());
    list.pop_back();
    return b;
  }
  {
    auto& shared = sharedList();
    std::lock_guard lock(shared.mu);
    if (!shared.blocks.empty()) {
      Bytes b = std::move(shared.blocks.back());
      shared.blocks.pop_back();
      return b;
    }
  }
  Bytes b;
  b.reserve(kPoolBlockSize);
  return b;
}

void RecycleBuffer(Bytes&& b) {
  auto& list = freeList().blocks;
  if (b.capacity() != kPoolBlockSize) {
    Bytes().swap(b);
    return;
  }
  if (list.size() < kMaxIdleBlocks) {
    list.push_back(std::move(b));
    return;
  }
  auto& shared = sharedList();
  {
    std::lock_guard lock(shared.mu);
    if (shared.blocks.size() < kMaxSharedBlocks) {
      shared.blocks.push_back(std::move(b));
      return;
    }
  }
  Bytes().swap(b);
}

}  // namespace base
