// route_tool: the route publisher's pieces driven one step at a time by the
// integration drivers: key loading (LoadSigner, LoadPrivateKey), single
// remote commands (runRemote) and a LabelManager (NewLabelManager, Add,
// Remove) against a Swarm manager.
//
// Standard input carries one step per line; every word of a line is "x"
// followed by the hex of its bytes, so any text (quotes, blanks, line
// breaks, non-ASCII) travels unchanged. Steps:
//   set NAME VALUE      host, user, known_hosts, service, entrypoint,
//                       resolver, dial_ms, command_ms, backoff_ms (the
//                       first pause after a failed command)
//   key VALUE           LoadSigner(VALUE) becomes the signer of later steps
//   privkey VALUE       LoadPrivateKey(VALUE) likewise
//   run CMD [SECRET...] runRemote once
//   new                 NewLabelManager with the settings (its own time-outs)
//   manager             a LabelManager with the settings and the time-outs
//                       set here, without the service check
//   add KEY DOMAIN PORT USER PASS
//   remove KEY
//   settle              waits (at most 60 s) until the manager's queue is idle
//   stale               RemoveStaleRoutes
// Each step ends with one line on standard error, after the log lines it
// caused (both go through the same stream, so their order is kept):
//   RESULT ok [cert|plain]
//   RESULT err x<hex of the error text>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/asio.h"
#include "base/error.h"
#include "server/labels/label_manager.h"
#include "server/labels/remote.h"
#include "tunnelproto/keyload.h"

namespace {

using server::labels::LabelManager;
using server::labels::RemoteTarget;

std::string hexOf(std::string_view s) {
  static const char* kDigits = "0123456789abcdef";
  std::string out = "x";
  for (unsigned char c : s) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

bool unhex(std::string_view word, std::string& out) {
  if (word.empty() || word[0] != 'x' || word.size() % 2 == 0) return false;
  out.clear();
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (size_t i = 1; i + 1 < word.size(); i += 2) {
    int hi = nibble(word[i]), lo = nibble(word[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

// The result line goes through the log's stream with one write, so it
// lands after the log lines of its step.
void result(const std::string& line) {
  std::string text = "RESULT " + line + "\n";
  [[maybe_unused]] ssize_t n = write(STDERR_FILENO, text.data(), text.size());
}

void resultOf(const base::Expected<void>& r, const std::string& extra = "") {
  if (r)
    result(extra.empty() ? "ok" : "ok " + extra);
  else
    result("err " + hexOf(r.error().Message()));
}

struct Tool {
  asio::io_context io;
  RemoteTarget target;
  std::string service = "quillmere_tunnel-server";
  std::string entrypoint = "websecure";
  std::string resolver = "letsencryptresolver";
  std::shared_ptr<LabelManager> manager;
  server::labels::PublisherLimits limits;

  template <typename T>
  T wait(asio::awaitable<T> op) {
    auto fut = asio::co_spawn(io, std::move(op), asio::use_future);
    return fut.get();
  }

  void step(const std::vector<std::string>& w) {
    const std::string& op = w[0];
    if (op == "set" && w.size() == 3) {
      const std::string& name = w[1];
      const std::string& value = w[2];
      if (name == "host") target.remoteHost = value;
      else if (name == "user") target.remoteUser = value;
      else if (name == "known_hosts") target.knownHostsPath = value;
      else if (name == "service") service = value;
      else if (name == "entrypoint") entrypoint = value;
      else if (name == "resolver") resolver = value;
      else if (name == "dial_ms") target.dial_timeout = std::chrono::milliseconds(std::stoll(value));
      else if (name == "command_ms") target.command_timeout = std::chrono::milliseconds(std::stoll(value));
      else if (name == "backoff_ms") limits.first_backoff = std::chrono::milliseconds(std::stoll(value));
      else return result("err " + hexOf("unknown setting " + name));
      return result("ok");
    }
    if ((op == "key" || op == "privkey") && w.size() == 2) {
      auto signer = op == "key" ? tunnelproto::LoadSigner(w[1]) : tunnelproto::LoadPrivateKey(w[1]);
      if (!signer) return result("err " + hexOf(signer.error().Message()));
      target.signer = *signer;
      return result(std::string("ok ") + ((*signer)->Public()->IsCertificate() ? "cert" : "plain"));
    }
    if (op == "run" && w.size() >= 2) {
      std::vector<std::string> secrets(w.begin() + 2, w.end());
      auto r = wait(server::labels::runRemote(io.get_executor(), target, w[1], secrets));
      return resultOf(r);
    }
    if (op == "new" && w.size() == 1) {
      auto r = wait(server::labels::NewLabelManager(io.get_executor(), target.remoteHost, target.remoteUser,
                                                    target.signer, service, entrypoint, resolver,
                                                    target.knownHostsPath));
      if (!r) return result("err " + hexOf(r.error().Message()));
      manager = *r;
      return result("ok");
    }
    if (op == "manager" && w.size() == 1) {
      manager = std::make_shared<LabelManager>(io.get_executor(), target, service, entrypoint, resolver, nullptr, limits);
      return result("ok");
    }
    if (op == "settle" && w.size() == 1 && manager) {
      bool idle = wait(manager->WaitIdle(std::chrono::seconds(60)));
      return result(idle ? "ok" : "err " + hexOf("still busy after 60 s"));
    }
    if (op == "stale" && w.size() == 1 && manager) {
      auto r = wait(manager->RemoveStaleRoutes());
      return resultOf(r);
    }
    if (op == "add" && w.size() == 6 && manager) {
      auto r = wait(manager->Add(w[1], w[2], std::stoll(w[3]), w[4], w[5]));
      return resultOf(r);
    }
    if (op == "remove" && w.size() == 2 && manager) {
      auto r = wait(manager->Remove(w[1]));
      return resultOf(r);
    }
    result("err " + hexOf("bad step " + op));
  }
};

}  // namespace

int main() {
  Tool tool;
  auto work = asio::make_work_guard(tool.io);
  // Several threads, as in tunnel-server: the code under test makes its
  // own strands.
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&tool] { tool.io.run(); });

  std::string line;
  while (std::getline(std::cin, line)) {
    std::vector<std::string> words;
    bool ok = true;
    size_t start = 0;
    while (start <= line.size()) {
      size_t end = line.find(' ', start);
      if (end == std::string::npos) end = line.size();
      if (end > start) {
        std::string word;
        if (!unhex(std::string_view(line).substr(start, end - start), word)) ok = false;
        words.push_back(std::move(word));
      }
      start = end + 1;
    }
    if (!ok || words.empty()) {
      result("err " + hexOf("bad line"));
      continue;
    }
    try {
      tool.step(words);
    } catch (const std::exception& e) {
      result("err " + hexOf(std::string("exception: ") + e.what()));
    }
  }
  work.reset();
  tool.io.stop();
  for (auto& t : threads) t.join();
  return 0;
}
