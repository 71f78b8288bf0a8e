// The byte stream a transport runs over: a TCP socket in the programs, an
// in-memory pair or a failing stream in tests. One virtual call per read or
// write system call; packets are framed and sealed in the transport's own
// buffers, so nothing here is per packet.
#pragma once

#include <cstddef>
#include <memory>
#include <tuple>

#include "base/asio.h"

namespace ssh {

class Stream {
 public:
  using Executor = asio::any_io_executor;

  virtual ~Stream() = default;

  // The executor every operation runs on (one handler at a time).
  virtual Executor GetExecutor() = 0;
  // Reads at least one byte into buffer; the end of the stream is
  // asio::error::eof, and a closed stream asio::error::operation_aborted.
  virtual asio::awaitable<std::tuple<asio::error_code, size_t>> ReadSome(asio::mutable_buffer buffer) = 0;
  // Writes all of buffer (or fails).
  virtual asio::awaitable<std::tuple<asio::error_code, size_t>> WriteAll(asio::const_buffer buffer) = 0;
  // Waits until a read would not block: bytes or the end of the stream.
  virtual asio::awaitable<asio::error_code> WaitReadable() = 0;
  // Bytes that can be read without blocking; 0 when unknown.
  virtual size_t Available() = 0;
  // Sends the end of the stream; reading goes on.
  virtual void ShutdownSend() = 0;
  // Closes both directions at once; pending operations fail.
  virtual void Close() = 0;
  // The peer's address, for the logs and the connection metadata.
  virtual asio::ip::tcp::endpoint RemoteEndpoint() const = 0;
};

// A connected TCP socket as a stream, with Nagle's algorithm off.
std::unique_ptr<Stream> NewTcpStream(asio::ip::tcp::socket socket);

}  // namespace ssh
