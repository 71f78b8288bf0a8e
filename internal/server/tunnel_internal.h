// Shared internals of the front end and the forwarder: the state one SSH
// connection keeps on its strand.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/asio.h"
#include "base/async_event.h"
#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "server/logged_text.h"
#include "server/forwarder.h"
#include "server/port_pool.h"
#include "server/route_status.h"
#include "server/ssh_server.h"
#include "ssh/connection/connection.h"

namespace server {

// One metadata channel as the forward handler needs to see it.
struct MetadataChannel {
  std::shared_ptr<ssh::Channel> channel;
  bool first_read_done = false;
  bool processing = false;
};

// Per SSH connection; touched only on the connection's strand.
struct ConnectionState {
  ConnectionState(std::string k, asio::any_io_executor ex)
      : key(std::move(k)), log("(conn=" + key + ")"), route_status(std::make_shared<RouteStatusWriter>(ex)), wake(ex) {}
  std::string key;
  // What the key that logged in may do; null for a server without the
  // authorized-keys file (tests), which allows everything.
  std::shared_ptr<const KeyGrant> grant;
  // The lines a peer's repeated requests and channels cause.
  base::LogLimiter log;
  // Metadata channels still open; each leaves when it ends.
  std::vector<std::shared_ptr<MetadataChannel>> metadata_channels;
  // Metadata channels handed to their task before it has run (so that
  // pipelined opens are counted at once).
  int metadata_starting = 0;
  // Forwarded channels opened to the client and not yet answered.
  int forwards_unanswered = 0;
  // Why the connection's latest document was refused; empty when it was
  // stored (or none was sent).
  std::string metadata_refused;
  // Set by the clean-up: nothing may be opened or claimed after it.
  bool ended = false;
  // What the client is told of its routes (on its metadata channel).
  std::shared_ptr<RouteStatusWriter> route_status;
  // Every tunnel the connection opened: its clean-up closes them.
  std::vector<std::shared_ptr<Tunnel>> tunnels;
  base::AsyncEvent wake;  // metadata handled, forward finished
};

}  // namespace server
