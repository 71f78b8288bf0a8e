// The local services behind the tunnel in the benchmarks, on 127.0.0.1:
//
//   tiny_server http PORT [THREADS]   answers every request with a short
//       fixed page; keeps the connection unless the request says
//       "Connection: close". One epoll loop per thread, each with its own
//       SO_REUSEPORT listener.
//   tiny_server echo PORT             echoes every byte back; prints
//       "connections N" whenever the number of open connections changed
//       (at most every 100 ms), so a driver can tell when all are in.
//
// Prints "listening on 127.0.0.1:PORT" once it accepts connections, runs
// until killed. Requests are taken as GETs without a body: this is a load
// target, not a web server.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

constexpr std::string_view kBody = "Hello from the local service.\n";

int listenOn(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4096) != 0) {
    std::perror("bind/listen");
    std::exit(1);
  }
  return fd;
}

std::string response(bool close) {
  std::string r = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(kBody.size()) +
                  "\r\n";
  r += close ? "Connection: close\r\n\r\n" : "\r\n";
  r += kBody;
  return r;
}

bool asksClose(std::string_view head) {
  // Header names are case-insensitive; wrk and curl send this spelling or
  // the lower-case one.
  return head.find("Connection: close") != std::string_view::npos ||
         head.find("connection: close") != std::string_view::npos;
}

struct Conn {
  std::string in;
  std::string out;
  bool closing = false;
};

// Writes what is pending; false when the connection is finished with.
bool flush(int fd, Conn& c) {
  while (!c.out.empty()) {
    ssize_t n = ::send(fd, c.out.data(), c.out.size(), MSG_NOSIGNAL);
    if (n < 0) return errno == EAGAIN;
    c.out.erase(0, static_cast<size_t>(n));
  }
  return !c.closing;
}

void httpLoop(int port) {
  static const std::string keep = response(false), close = response(true);
  int lfd = listenOn(port);
  int ep = ::epoll_create1(0);
  epoll_event ev{EPOLLIN, {.fd = lfd}};
  ::epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
  std::unordered_map<int, Conn> conns;
  std::vector<epoll_event> events(512);
  char buf[16384];
  auto drop = [&](int fd) {
    ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    conns.erase(fd);
  };
  for (;;) {
    int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), -1);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == lfd) {
        for (;;) {
          int c = ::accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK);
          if (c < 0) break;
          int one = 1;
          ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          epoll_event cev{EPOLLIN, {.fd = c}};
          ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
          conns[c];
        }
        continue;
      }
      Conn& c = conns[fd];
      if (events[i].events & EPOLLOUT) {
        if (!flush(fd, c)) {
          drop(fd);
          continue;
        }
        if (c.out.empty()) {
          epoll_event cev{EPOLLIN, {.fd = fd}};
          ::epoll_ctl(ep, EPOLL_CTL_MOD, fd, &cev);
        }
        continue;
      }
      ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      if (r <= 0) {
        if (r < 0 && errno == EAGAIN) continue;
        drop(fd);
        continue;
      }
      c.in.append(buf, static_cast<size_t>(r));
      for (;;) {
        size_t end = c.in.find("\r\n\r\n");
        if (end == std::string::npos || c.closing) break;
        bool cl = asksClose(std::string_view(c.in).substr(0, end));
        c.out += cl ? close : keep;
        c.closing = cl;
        c.in.erase(0, end + 4);
      }
      if (!flush(fd, c)) {
        drop(fd);
      } else if (!c.out.empty()) {
        epoll_event cev{EPOLLOUT, {.fd = fd}};
        ::epoll_ctl(ep, EPOLL_CTL_MOD, fd, &cev);
      }
    }
  }
}

void echoLoop(int port) {
  int lfd = listenOn(port);
  std::printf("listening on 127.0.0.1:%d\n", port);
  std::fflush(stdout);
  int ep = ::epoll_create1(0);
  epoll_event ev{EPOLLIN, {.fd = lfd}};
  ::epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
  std::vector<epoll_event> events(1024);
  char buf[65536];
  long open = 0, shown = -1;
  auto last = std::chrono::steady_clock::now();
  for (;;) {
    int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
    for (int i = 0; i < n; ++i) {
      int fd = events[i].data.fd;
      if (fd == lfd) {
        for (;;) {
          int c = ::accept4(lfd, nullptr, nullptr, 0);
          if (c < 0) break;
          epoll_event cev{EPOLLIN, {.fd = c}};
          ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
          ++open;
        }
        continue;
      }
      // Blocking writes: the echoed amounts are tiny.
      ssize_t r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (r < 0 && errno == EAGAIN) continue;
      if (r <= 0 || ::send(fd, buf, static_cast<size_t>(r), MSG_NOSIGNAL) != r) {
        ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
        --open;
      }
    }
    auto now = std::chrono::steady_clock::now();
    if (open != shown && now - last >= std::chrono::milliseconds(100)) {
      std::printf("connections %ld\n", open);
      std::fflush(stdout);
      shown = open;
      last = now;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s http|echo PORT [THREADS]\n", argv[0]);
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  std::string mode = argv[1];
  int port = std::atoi(argv[2]);
  if (mode == "echo") echoLoop(port);
  int threads = argc > 3 ? std::atoi(argv[3]) : 4;
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back(httpLoop, port);
  // The listeners are bound by the threads; give them a moment before
  // announcing (the driver also polls the port).
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::printf("listening on 127.0.0.1:%d\n", port);
  std::fflush(stdout);
  for (auto& t : pool) t.join();
}
