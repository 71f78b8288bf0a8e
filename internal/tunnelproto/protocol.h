// The tunnel protocol shared by tunnel-server and tunnel-client: channel
// and request names, the payload records in SSH wire encoding, and the
// forward address by which the client names its forwards.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "ssh/connection/forward.h"

namespace tunnelproto {

inline constexpr const char* kTunnelRequestChannel = "tunnel-request";
inline constexpr const char* kForwardedTcpipChannel = "forwarded-tcpip";
inline constexpr const char* kSessionChannel = "session";
inline constexpr const char* kTcpipForwardRequest = "tcpip-forward";
inline constexpr const char* kCancelTcpipForwardRequest = "cancel-tcpip-forward";
// The client's user name.
inline constexpr const char* kTunnelUser = "tunnel";
// The metadata document is read into a buffer of this size.
inline constexpr size_t kMaxMetadataBytes = 4096;

// The data of "tcpip-forward": BindAddr (string), BindPort (uint32).
using tcpipForwardRequest = ssh::TcpipForwardRequest;
// The data of its success reply: BoundPort (uint32).
using tcpipForwardResponse = ssh::TcpipForwardResponse;
// The extra data of a "forwarded-tcpip" open: Addr, Port, OriginAddr,
// OriginPort.
using forwardedTCPPayload = ssh::ForwardedTcpipPayload;

// The address, a colon and the decimal port; the address in square
// brackets when it contains a colon ("[::1]:10000").
inline std::string ForwardAddress(std::string_view addr, uint32_t port) {
  return ssh::ForwardAddress(addr, port);
}

}  // namespace tunnelproto
