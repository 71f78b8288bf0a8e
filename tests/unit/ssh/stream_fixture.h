// Test streams for a transport: a connected in-memory pair (each end on
// its own executor, which may be a strand of a multi-threaded context),
// and a stream that fails after a given number of bytes read or written.
#pragma once

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>

#include "base/async_event.h"
#include "base/bytes.h"
#include "ssh/transport/stream.h"

namespace ssh::test {

namespace internal {

// The shared state of a pair: one byte queue per direction, bounded like a
// socket's buffers so that a peer that does not read holds its writer
// back. The mutex guards the queues and flags; wake-ups are posted to the
// end's executor, where its event lives, and every waiter re-checks.
struct PipeState {
  size_t capacity = 0;
  struct Direction {
    base::Bytes data;
    size_t start = 0;
    bool eof = false;  // the writing end sent its end of the stream or closed
  };
  std::mutex mu;
  Direction dir[2];  // dir[i]: read by end i
  bool closed[2] = {false, false};
  asio::any_io_executor executor[2];
  std::unique_ptr<base::AsyncEvent> wake[2];

  void Wake(int end) {
    asio::post(executor[end], [self = this, end, keep = keep_alive.lock()] {
      (void)keep;
      self->wake[end]->Notify();
    });
  }
  std::weak_ptr<PipeState> keep_alive;
};

class MemoryStream final : public Stream {
 public:
  MemoryStream(std::shared_ptr<PipeState> state, int end) : state_(std::move(state)), end_(end) {}
  ~MemoryStream() override { Close(); }

  Executor GetExecutor() override { return state_->executor[end_]; }

  asio::awaitable<std::tuple<asio::error_code, size_t>> ReadSome(asio::mutable_buffer buffer) override {
    for (;;) {
      {
        std::lock_guard lock(state_->mu);
        if (state_->closed[end_]) co_return std::tuple{asio::error::make_error_code(asio::error::operation_aborted), 0};
        auto& d = state_->dir[end_];
        size_t have = d.data.size() - d.start;
        if (have > 0) {
          size_t n = std::min(have, buffer.size());
          std::memcpy(buffer.data(), d.data.data() + d.start, n);
          d.start += n;
          if (d.start == d.data.size()) {
            d.data.clear();
            d.start = 0;
          }
          state_->Wake(1 - end_);  // room for the writer
          co_return std::tuple{asio::error_code{}, n};
        }
        if (d.eof) co_return std::tuple{asio::error::make_error_code(asio::error::eof), 0};
      }
      co_await state_->wake[end_]->Wait();
    }
  }

  asio::awaitable<std::tuple<asio::error_code, size_t>> WriteAll(asio::const_buffer buffer) override {
    int peer = 1 - end_;
    auto* p = static_cast<const uint8_t*>(buffer.data());
    size_t done = 0;
    while (done < buffer.size()) {
      {
        std::lock_guard lock(state_->mu);
        if (state_->closed[end_])
          co_return std::tuple{asio::error::make_error_code(asio::error::operation_aborted), done};
        auto& d = state_->dir[peer];
        if (state_->closed[peer] || d.eof) co_return std::tuple{asio::error::make_error_code(asio::error::broken_pipe), done};
        size_t held = d.data.size() - d.start;
        size_t n = std::min(buffer.size() - done, state_->capacity > held ? state_->capacity - held : 0);
        d.data.insert(d.data.end(), p + done, p + done + n);
        done += n;
      }
      state_->Wake(peer);
      if (done < buffer.size()) co_await state_->wake[end_]->Wait();
    }
    co_return std::tuple{asio::error_code{}, done};
  }

  asio::awaitable<asio::error_code> WaitReadable() override {
    for (;;) {
      {
        std::lock_guard lock(state_->mu);
        if (state_->closed[end_]) co_return asio::error::make_error_code(asio::error::operation_aborted);
        auto& d = state_->dir[end_];
        if (d.data.size() > d.start || d.eof) co_return asio::error_code{};
      }
      co_await state_->wake[end_]->Wait();
    }
  }

  size_t Available() override {
    std::lock_guard lock(state_->mu);
    return state_->dir[end_].data.size() - state_->dir[end_].start;
  }

  void ShutdownSend() override {
    {
      std::lock_guard lock(state_->mu);
      state_->dir[1 - end_].eof = true;
    }
    state_->Wake(1 - end_);
  }

  void Close() override {
    {
      std::lock_guard lock(state_->mu);
      if (state_->closed[end_]) return;
      state_->closed[end_] = true;
      state_->dir[1 - end_].eof = true;
    }
    state_->Wake(end_);
    state_->Wake(1 - end_);
  }

  asio::ip::tcp::endpoint RemoteEndpoint() const override {
    return asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(40000 + end_));
  }

 private:
  std::shared_ptr<PipeState> state_;
  int end_;
};

}  // namespace internal

// A connected pair of in-memory streams; first runs on a, second on b (the
// same executor or two). Each direction holds up to capacity bytes unread.
inline std::pair<std::unique_ptr<Stream>, std::unique_ptr<Stream>> MemoryStreamPair(
    asio::any_io_executor a, asio::any_io_executor b, size_t capacity = 256 * 1024) {
  auto state = std::make_shared<internal::PipeState>();
  state->capacity = capacity;
  state->keep_alive = state;
  state->executor[0] = a;
  state->executor[1] = b;
  state->wake[0] = std::make_unique<base::AsyncEvent>(a);
  state->wake[1] = std::make_unique<base::AsyncEvent>(b);
  return {std::make_unique<internal::MemoryStream>(state, 0), std::make_unique<internal::MemoryStream>(state, 1)};
}

inline constexpr size_t kNoLimit = std::numeric_limits<size_t>::max();

// Wraps inner: reading fails (connection reset) once read_limit bytes have
// been read, writing fails (broken pipe) once write_limit bytes have been
// written; the write that crosses the limit writes what fits, then fails.
// *tripped, when given, turns true once an operation has failed so.
class FailingStream final : public Stream {
 public:
  FailingStream(std::unique_ptr<Stream> inner, size_t read_limit, size_t write_limit,
                std::shared_ptr<bool> tripped = nullptr)
      : inner_(std::move(inner)), read_left_(read_limit), write_left_(write_limit), tripped_(std::move(tripped)) {}

  Executor GetExecutor() override { return inner_->GetExecutor(); }

  asio::awaitable<std::tuple<asio::error_code, size_t>> ReadSome(asio::mutable_buffer buffer) override {
    if (read_left_ == 0) {
      trip();
      co_return std::tuple{asio::error::make_error_code(asio::error::connection_reset), 0};
    }
    auto [ec, n] = co_await inner_->ReadSome(asio::buffer(buffer, std::min(buffer.size(), read_left_)));
    read_left_ -= n;
    co_return std::tuple{ec, n};
  }

  asio::awaitable<std::tuple<asio::error_code, size_t>> WriteAll(asio::const_buffer buffer) override {
    size_t n = std::min(buffer.size(), write_left_);
    if (n > 0) {
      auto [ec, written] = co_await inner_->WriteAll(asio::buffer(buffer, n));
      write_left_ -= written;
      if (ec) co_return std::tuple{ec, written};
    }
    if (n < buffer.size()) {
      trip();
      co_return std::tuple{asio::error::make_error_code(asio::error::broken_pipe), n};
    }
    co_return std::tuple{asio::error_code{}, n};
  }

  asio::awaitable<asio::error_code> WaitReadable() override {
    if (read_left_ == 0) co_return asio::error_code{};
    co_return co_await inner_->WaitReadable();
  }

  size_t Available() override { return std::min(inner_->Available(), read_left_); }
  void ShutdownSend() override { inner_->ShutdownSend(); }
  void Close() override { inner_->Close(); }
  asio::ip::tcp::endpoint RemoteEndpoint() const override { return inner_->RemoteEndpoint(); }

 private:
  void trip() {
    if (tripped_) *tripped_ = true;
  }

  std::unique_ptr<Stream> inner_;
  size_t read_left_;
  size_t write_left_;
  std::shared_ptr<bool> tripped_;
};

}  // namespace ssh::test
