// Per-thread free lists of packet blocks.
#include "base/buffer_pool.h"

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

}  // namespace

Bytes TakeBuffer() {
  auto& list = freeList().blocks;
  if (!list.empty()) {
    Bytes b = std::move(list.back());
    list.pop_back();
    return b;
  }
  Bytes b;
  b.reserve(kPoolBlockSize);
  return b;
}

void RecycleBuffer(Bytes&& b) {
  auto& list = freeList().blocks;
  if (b.capacity() != kPoolBlockSize || list.size() >= kMaxIdleBlocks) {
    Bytes().swap(b);
    return;
  }
  list.push_back(std::move(b));
}

}  // namespace base
