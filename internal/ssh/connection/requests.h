// Requests and their replies (RFC 4254 sections 4 and 5.4): global
// requests of the connection, and requests on a channel.
//
// Off the data path: no relayed byte passes here. The connection's
// dispatcher (connection.cpp) hands each request and reply to the code in
// requests.cpp; channels (channel.h) keep their own request queue.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/queue.h"

namespace ssh {

using base::Bytes;

class Connection;

// A request on a channel (RFC 4254 section 5.4).
struct ChannelRequest {
  std::string type;
  bool want_reply = false;
  Bytes data;
};

// A global request from the peer. Replies must be given in arrival order;
// dropping it unanswered sends the failure reply when one is wanted.
class GlobalRequest {
 public:
  GlobalRequest(std::weak_ptr<Connection> conn, std::string name, bool want_reply, Bytes data);
  ~GlobalRequest();
  GlobalRequest(const GlobalRequest&) = delete;
  GlobalRequest& operator=(const GlobalRequest&) = delete;

  const std::string& Name() const { return name_; }
  bool WantReply() const { return want_reply_; }
  const Bytes& Data() const { return data_; }
  // Sends REQUEST_SUCCESS with data, or REQUEST_FAILURE; nothing when no
  // reply is wanted.
  void Reply(bool ok, Bytes data = {});

 private:
  std::weak_ptr<Connection> conn_;
  std::string name_;
  bool want_reply_;
  Bytes data_;
  bool answered_ = false;
};

struct GlobalReply {
  bool ok = false;
  Bytes data;
};

// The requests we sent that await a reply, oldest first: the peer answers
// them in the order they were sent.
template <typename Reply>
class PendingReplies {
 public:
  using Slot = std::shared_ptr<std::optional<Reply>>;

  // A slot for the reply to the request just sent.
  Slot Expect() {
    auto slot = std::make_shared<std::optional<Reply>>();
    slots_.push_back(slot);
    return slot;
  }
  // Fills the oldest slot. A reply nobody asked for is dropped (false).
  bool Resolve(Reply reply) {
    if (slots_.empty()) return false;
    *slots_.front() = std::move(reply);
    slots_.pop_front();
    return true;
  }

 private:
  base::Queue<Slot> slots_;
};

}  // namespace ssh
