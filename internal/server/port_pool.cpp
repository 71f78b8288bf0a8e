// Port pool.
#include "server/port_pool.h"

#include "base/strings.h"

namespace server {

// Ranges wider than the TCP port numbers are clipped to 1..65535: ports outside
// them could never be listened on (0 would pick a random port), and a huge range would only eat
// memory.
PortPool::PortPool(int64_t start, int64_t end) : start_(start), end_(end) {
  int64_t lo = std::max<int64_t>(start, 1);
  int64_t hi = std::min<int64_t>(end, 65535);
  for (int64_t p = lo; p <= hi; ++p) available_[p] = true;
}

base::Expected<int64_t> PortPool::Allocate() {
  std::lock_guard lock(mu_);
  for (auto& [port, free] : available_) {
    if (free) {
      free = false;
      return port;
    }
  }
  return base::Fail(base::Sprintf("no ports available in range %lld-%lld", static_cast<long long>(start_),
                                  static_cast<long long>(end_)));
}

void PortPool::Release(int64_t port) {
  std::lock_guard lock(mu_);
  available_[port] = true;
}

bool PortPool::Reserve(int64_t port) {
  std::lock_guard lock(mu_);
  auto it = available_.find(port);
  if (it == available_.end() || !it->second) return false;
  it->second = false;
  return true;
}

size_t PortPool::FreeCount() {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& [port, free] : available_) n += free ? 1 : 0;
  return n;
}

std::shared_ptr<PortPool> NewPortPool(int64_t start, int64_t end) {
  return std::make_shared<PortPool>(start, end);
}

}  // namespace server
