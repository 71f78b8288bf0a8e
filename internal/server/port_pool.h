// The pool of tunnel ports: every port of the configured range, each free
// or taken. Any task may call it; each call holds the pool's lock briefly
// and calls nothing else while holding it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "base/error.h"

namespace server {

class PortPool {
 public:
  // Every port p with start <= p <= end is free; empty when end < start.
  PortPool(int64_t start, int64_t end);

  // Takes one free port (which one is unspecified), or fails with
  // "no ports available in range %d-%d".
  base::Expected<int64_t> Allocate();
  // Marks port free; never fails.
  void Release(int64_t port);

  int64_t Start() const { return start_; }
  int64_t End() const { return end_; }
  // Free ports now (for tests and checks).
  size_t FreeCount();

 private:
  std::mutex mu_;
  std::map<int64_t, bool> available_;
  int64_t start_;
  int64_t end_;
};

std::shared_ptr<PortPool> NewPortPool(int64_t start, int64_t end);

}  // namespace server
