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

  // Takes port when it is in the range and free (a port that labels of an
  // earlier run still name); false otherwise.
  bool Reserve(int64_t port);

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

// One taken port, shared by everything that may still name it: the tunnel
// listening on it and the published labels that point at it. The port goes
// back to the pool when the last holder lets go, so it is never handed to
// another tunnel while a route may still send visitors to it.
class PortLease {
 public:
  PortLease(std::shared_ptr<PortPool> pool, int64_t port) : pool_(std::move(pool)), port_(port) {}
  ~PortLease() { pool_->Release(port_); }
  PortLease(const PortLease&) = delete;
  PortLease& operator=(const PortLease&) = delete;
  int64_t Port() const { return port_; }

 private:
  std::shared_ptr<PortPool> pool_;
  int64_t port_;
};

}  // namespace server
