// A userspace delay line for the benchmarks: listens on a loopback port and
// relays every connection to a target, holding each chunk read for a fixed
// delay before writing it on. Each direction is delayed on its own, so a
// delay of 10 ms gives a 20 ms round trip. The line buffers without a window
// (only a per-direction memory cap bounds it), so a TCP stream through it is
// limited by the far end's flow control, never by the line's own buffers.
//
//   delay_line LISTEN_PORT TARGET_PORT DELAY_MS [CAP_MIB]
//
// Prints "listening on 127.0.0.1:PORT" once it accepts connections. Stops on
// SIGTERM or SIGINT. Blocking sockets and a reader and a writer thread per
// direction keep it simple; it relays a handful of connections at a time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kChunk = 256 * 1024;

struct Chunk {
  Clock::time_point due;
  std::vector<char> bytes;  // empty: the source ended
};

// One direction: a reader fills the queue, a writer drains it when each
// chunk is due.
class Direction {
 public:
  Direction(int from, int to, Clock::duration delay, size_t cap) : from_(from), to_(to), delay_(delay), cap_(cap) {}

  void Read() {
    for (;;) {
      std::vector<char> buf(kChunk);
      ssize_t n = ::read(from_, buf.data(), buf.size());
      Chunk c{Clock::now() + delay_, {}};
      if (n > 0) {
        buf.resize(static_cast<size_t>(n));
        c.bytes = std::move(buf);
      }
      std::unique_lock lock(mu_);
      // The cap only guards memory; it is far above any window in play.
      room_.wait(lock, [&] { return queued_ < cap_ || stopped_; });
      if (stopped_) return;
      queued_ += c.bytes.size();
      bool end = c.bytes.empty();
      queue_.push_back(std::move(c));
      ready_.notify_one();
      if (end) return;
    }
  }

  void Write() {
    for (;;) {
      Chunk c;
      {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [&] { return !queue_.empty() || stopped_; });
        if (stopped_) return;
        c = std::move(queue_.front());
        queue_.pop_front();
      }
      std::this_thread::sleep_until(c.due);
      if (c.bytes.empty()) {
        ::shutdown(to_, SHUT_WR);
        return;
      }
      size_t off = 0;
      while (off < c.bytes.size()) {
        ssize_t n = ::write(to_, c.bytes.data() + off, c.bytes.size() - off);
        if (n <= 0) {
          Stop();
          // Wake the reader of the other side too: the peer is gone.
          ::shutdown(from_, SHUT_RD);
          return;
        }
        off += static_cast<size_t>(n);
      }
      std::lock_guard lock(mu_);
      queued_ -= c.bytes.size();
      room_.notify_one();
    }
  }

  void Stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    room_.notify_all();
    ready_.notify_all();
  }

 private:
  int from_, to_;
  Clock::duration delay_;
  size_t cap_;
  std::mutex mu_;
  std::condition_variable room_, ready_;
  std::deque<Chunk> queue_;
  size_t queued_ = 0;
  bool stopped_ = false;
};

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void relay(int client, int target_port, Clock::duration delay, size_t cap) {
  int server = connectTo(target_port);
  if (server < 0) {
    ::close(client);
    return;
  }
  int one = 1;
  ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  Direction up(client, server, delay, cap), down(server, client, delay, cap);
  std::thread t1([&] { up.Read(); });
  std::thread t2([&] { up.Write(); });
  std::thread t3([&] { down.Read(); });
  std::thread t4([&] { down.Write(); });
  t2.join();
  t4.join();
  up.Stop();
  down.Stop();
  ::shutdown(client, SHUT_RDWR);
  ::shutdown(server, SHUT_RDWR);
  t1.join();
  t3.join();
  ::close(client);
  ::close(server);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s LISTEN_PORT TARGET_PORT DELAY_MS [CAP_MIB]\n", argv[0]);
    return 2;
  }
  int listen_port = std::atoi(argv[1]);
  int target_port = std::atoi(argv[2]);
  auto delay = std::chrono::milliseconds(std::atoi(argv[3]));
  size_t cap = static_cast<size_t>(argc > 4 ? std::atoi(argv[4]) : 1024) << 20;
  std::signal(SIGPIPE, SIG_IGN);

  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(listen_port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 128) != 0) {
    std::perror("bind/listen");
    return 1;
  }
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  std::printf("listening on 127.0.0.1:%d\n", ntohs(a.sin_port));
  std::fflush(stdout);
  for (;;) {
    int c = ::accept(lfd, nullptr, nullptr);
    if (c < 0) continue;
    std::thread(relay, c, target_port, delay, cap).detach();
  }
}
