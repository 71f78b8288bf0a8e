// Recycled packet-sized buffers. A bulk transfer keeps handing the same few
// blocks around (socket -> packet -> cipher, packet -> channel -> socket)
// instead of allocating fresh ones, which the allocator would return to the
// system and fault in again. Each thread keeps its own small free list, so
// connections pinned to one event loop never contend; a block may be
// returned on any thread, and a shared list evens out threads that only
// take blocks against threads that only return them.
#pragma once

#include <cstddef>

#include "base/bytes.h"

namespace base {

// Capacity of a pooled block: the largest channel data packet we send or
// accept (128 KiB of data) with room for its message header.
inline constexpr size_t kPoolBlockSize = 128 * 1024 + 64;

// A buffer with kPoolBlockSize capacity. Its size and contents are left
// from its last use: callers assign or resize it (growing it only past
// that size clears bytes, so a recycled block is not wiped on every use).
Bytes TakeBuffer();
// Gives a buffer back. Buffers of another capacity are simply freed, as are
// blocks beyond the per-thread cap and a small shared one.
void RecycleBuffer(Bytes&& b);

}  // namespace base
