// Client side of remote port forwarding (RFC 4254 section 7): the
// "tcpip-forward" request, matching of "forwarded-tcpip" channels to their
// forward, accepting them, and "cancel-tcpip-forward" on close.
#pragma once

#include <memory>
#include <string>

#include "ssh/connection/connection.h"

namespace ssh {

// The data of "tcpip-forward" and "cancel-tcpip-forward" (section 7.1).
struct TcpipForwardRequest {
  static constexpr const char* kName = "tcpip-forward request";
  std::string BindAddr;
  uint32_t BindPort = 0;
  template <class V>
  void Fields(V& v) {
    v("BindAddr", BindAddr);
    v("BindPort", BindPort);
  }
};
// The data of the success reply.
struct TcpipForwardResponse {
  static constexpr const char* kName = "tcpip-forward response";
  uint32_t BoundPort = 0;
  template <class V>
  void Fields(V& v) {
    v("BoundPort", BoundPort);
  }
};
// The type-specific data of a "forwarded-tcpip" open (section 7.2).
struct ForwardedTcpipPayload {
  static constexpr const char* kName = "forwarded-tcpip payload";
  std::string Addr;
  uint32_t Port = 0;
  std::string OriginAddr;
  uint32_t OriginPort = 0;
  template <class V>
  void Fields(V& v) {
    v("Addr", Addr);
    v("Port", Port);
    v("OriginAddr", OriginAddr);
    v("OriginPort", OriginPort);
  }
};

// "host:port", the host bracketed when it holds a colon.
std::string ForwardAddress(std::string_view host, uint32_t port);

class RemoteForwards;

// One remote forward. Accept and Close run on the connection's executor.
class RemoteListener {
 public:
  RemoteListener(std::shared_ptr<RemoteForwards> table, std::string host, uint32_t port);
  ~RemoteListener();
  RemoteListener(const RemoteListener&) = delete;
  RemoteListener& operator=(const RemoteListener&) = delete;

  // The forward's address text.
  const std::string& Addr() const { return addr_; }
  uint32_t Port() const { return port_; }
  // Waits for the next channel matched to this forward, confirms it and
  // returns it. Fails with "EOF" (ErrorCode::kEof) once the forward is
  // closed or the connection has ended.
  asio::awaitable<Expected<std::shared_ptr<Channel>>> Accept();
  // Removes the forward (its queue ends) and sends "cancel-tcpip-forward"
  // with want-reply, ignoring the outcome.
  void Close();

 private:
  std::shared_ptr<RemoteForwards> table_;
  std::string host_;
  uint32_t port_;
  std::string addr_;
  bool closed_ = false;
};

// Asks the server to listen on addr ("host:port", split by the usual
// rules, the host sent exactly as written). Fails with the split's error,
// a transport error, "ssh: tcpip-forward request denied by peer", or the
// reply's decoding error.
asio::awaitable<Expected<std::unique_ptr<RemoteListener>>> ListenRemote(std::shared_ptr<Connection> conn,
                                                                        std::string addr);

}  // namespace ssh
