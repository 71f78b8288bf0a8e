// The TCP stream under a transport.
#include "ssh/transport/stream.h"

namespace ssh {

namespace {

// Adapts a connected TCP socket to the Stream interface. Reads, writes and waits hand socket
// errors back as values, while setup and closing ignore them, so a connection that is already dead
// shows up at the first read or write.
class TcpStream final : public Stream {
 public:
  explicit TcpStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
    asio::error_code ec;
    // Saved now because a closed socket can no longer report its peer; on error it stays a default
    // endpoint.
    remote_ = socket_.remote_endpoint(ec);
    socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  }
  ~TcpStream() override {
    asio::error_code ec;
    socket_.close(ec);
  }

  Executor GetExecutor() override { return socket_.get_executor(); }

  asio::awaitable<std::tuple<asio::error_code, size_t>> ReadSome(asio::mutable_buffer buffer) override {
    co_return co_await socket_.async_read_some(buffer, base::kUseTuple);
  }

  asio::awaitable<std::tuple<asio::error_code, size_t>> WriteAll(asio::const_buffer buffer) override {
    // async_write repeats partial writes until the buffer is sent, so the caller must keep it
    // alive and start no second write meanwhile.
    co_return co_await asio::async_write(socket_, buffer, base::kUseTuple);
  }

  asio::awaitable<asio::error_code> WaitReadable() override {
    auto [ec] = co_await socket_.async_wait(asio::socket_base::wait_read, base::kUseTuple);
    co_return ec;
  }

  size_t Available() override {
    asio::error_code ec;
    size_t n = socket_.available(ec);
    // An error counts as 0, which sends Transport::fill on to a wait or read that reports it.
    return ec ? 0 : n;
  }

  void ShutdownSend() override {
    asio::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  }

  void Close() override {
    asio::error_code ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

  asio::ip::tcp::endpoint RemoteEndpoint() const override { return remote_; }

 private:
  asio::ip::tcp::socket socket_;
  asio::ip::tcp::endpoint remote_;
};

}  // namespace

std::unique_ptr<Stream> NewTcpStream(asio::ip::tcp::socket socket) {
  return std::make_unique<TcpStream>(std::move(socket));
}

}  // namespace ssh
