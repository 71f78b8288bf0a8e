// The client's reconnect loop: sessions one after another for ever, with a
// doubling back-off (1 s to 30 s) while connection attempts fail and a
// fixed 1 s after a session.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/asio.h"
#include "client/route_state.h"
#include "ssh/keys/signer.h"

namespace client {

struct Settings {
  std::string serverAddr;
  std::string domain;
  std::string keyPath;
  std::string authUser;
  std::string authPass;
  int64_t localPort = 8080;
  std::string target_host = "127.0.0.1";  // TUNNEL_TARGET_HOST, brackets removed
  std::string knownHostsPath;
  std::vector<std::string> ciphers;  // empty: the fastest for this machine first
  std::chrono::milliseconds keepalive_interval{std::chrono::seconds(30)};
  // Probes in a row the server may leave unanswered before the session ends.
  int keepalive_max_unanswered = 3;
  // The back-off of failed attempts: the first wait, doubled after each
  // failure up to the last one.
  std::chrono::seconds first_backoff{1};
  std::chrono::seconds max_backoff{30};
  // The wait after a session ends; the next failure waits twice as long.
  std::chrono::seconds session_pause{1};
  // What the server last said of the route, for reports on the client.
  std::shared_ptr<RouteTracker> route = std::make_shared<RouteTracker>();
};

// Never returns. Run it on a strand of its own.
// signers are offered in order (a certificate before its plain key).
asio::awaitable<void> RunReconnectLoop(Settings settings, std::vector<std::shared_ptr<ssh::keys::Signer>> signers);

// "1s", "30s": whole seconds and the letter s.
std::string DurationText(std::chrono::seconds d);

}  // namespace client
