// Reaching the local service: name lookups on a small pool of threads of
// their own, so one slow lookup does not hold the others, and connects with
// a deadline per address, so an address that never answers gives way to the
// next one.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/asio.h"

namespace client {

// How long one address of the local service has to accept a connect. A
// service on the same host or network answers in milliseconds; this leaves
// room for two lost SYNs (resent after 1 s and 3 s) and is short enough that
// a visitor still gets the next address, or an answer, without giving up.
inline constexpr std::chrono::seconds kConnectTimeout{5};

// Name lookups under way at once; more wait for a free thread.
inline constexpr unsigned kLookupThreads = 8;

struct LookupResult {
  asio::error_code error;
  std::vector<asio::ip::tcp::endpoint> endpoints;
};

// A blocking lookup of host for port, run on a pool thread.
using LookupFn = std::function<LookupResult(const std::string& host, uint16_t port)>;

// getaddrinfo through asio's synchronous resolve, on the calling thread.
LookupResult SystemLookup(const std::string& host, uint16_t port);

class HostLookups {
 public:
  // threads (at least one) run lookup; they start with the first name
  // looked up, so a program that dials IP addresses only has none.
  explicit HostLookups(unsigned threads, LookupFn lookup = SystemLookup);
  // Waits for the lookups under way and hands their results back.
  ~HostLookups();
  HostLookups(const HostLookups&) = delete;
  HostLookups& operator=(const HostLookups&) = delete;

  // The addresses of host: an IP address at once, without a pool thread;
  // a name by lookup on a pool thread, the caller resuming on its own
  // executor afterwards.
  asio::awaitable<LookupResult> Resolve(std::string host, uint16_t port);

 private:
  asio::thread_pool& pool();

  unsigned threads_;
  LookupFn lookup_;
  std::once_flag started_;
  std::unique_ptr<asio::thread_pool> pool_;
};

// The program's lookups (kLookupThreads of SystemLookup), started on first
// use and never stopped: a thread may be inside getaddrinfo at exit.
HostLookups& ProcessHostLookups();

struct ConnectResult {
  asio::error_code error;  // of the last address tried; empty once connected
  bool timed_out = false;  // the last address did not answer within the deadline
  asio::ip::tcp::endpoint tried;  // the last address tried
};

// Connects socket to the first of endpoints that accepts within timeout,
// trying them in order. socket must be served by the caller's executor: the
// deadline closes it from there.
asio::awaitable<ConnectResult> ConnectFirst(std::shared_ptr<asio::ip::tcp::socket> socket,
                                            std::vector<asio::ip::tcp::endpoint> endpoints,
                                            std::chrono::milliseconds timeout);

}  // namespace client
