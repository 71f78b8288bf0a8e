// Remote port forwarding, client side (RFC 4254 section 7).
#include "ssh/connection/forward.h"

#include <map>

#include "base/env.h"
#include "base/net.h"
#include "base/strings.h"
#include "base/spawn.h"

namespace ssh {

// Keeps a table, one per connection, from address text to a queue of channels that the peer opened
// and nobody has accepted yet. ListenRemote asks the server for a forward and adds a queue for it;
// the table's handler checks each incoming open and puts it on the matching queue, where
// RemoteListener::Accept picks it up. Closing a listener, replacing its forward or ending the
// connection closes the queue and wakes whoever waits on it. The table is unlocked, so all of this
// must run on the connection's executor.
std::string ForwardAddress(std::string_view host, uint32_t port) {
  return base::JoinHostPort(host, std::to_string(port));
}

// The forwards of one connection and the matcher of its "forwarded-tcpip"
// channels.
class RemoteForwards : public std::enable_shared_from_this<RemoteForwards> {
 public:
  // Shared between the table and a waiting Accept, so it outlives its removal from the map. Once
  // closed is set, the queue never reopens.
  struct Queue {
    // Compared for identity only and never dereferenced.
    const RemoteListener* owner = nullptr;
    std::deque<std::unique_ptr<NewChannel>> channels;
    bool closed = false;
    std::unique_ptr<base::AsyncEvent> wake;
  };

  explicit RemoteForwards(std::shared_ptr<Connection> conn) : conn_(conn) {}

  // Returns the connection's table, registering the channel handler and the end hook only when it
  // creates one, so later forwards share a single handler.
  static std::shared_ptr<RemoteForwards> For(const std::shared_ptr<Connection>& conn) {
    auto& table = conn->RemoteForwardTable();
    if (!table) {
      table = std::make_shared<RemoteForwards>(conn);
      std::weak_ptr<RemoteForwards> weak = table;
      conn->HandleChannelType("forwarded-tcpip", [weak](std::unique_ptr<NewChannel> nc) {
        if (auto t = weak.lock()) t->match(std::move(nc));
      });
      // The connection's end closes every queue, which makes Accept fail.
      conn->OnEnd([weak] {
        if (auto t = weak.lock()) t->closeAll();
      });
    }
    return table;
  }

  // A forward granted again for an address supersedes the earlier one,
  // whose queue ends: its listener must not wait on a queue nothing feeds.
  std::shared_ptr<Queue> Add(const std::string& addr, asio::any_io_executor ex, const RemoteListener* owner) {
    auto q = std::make_shared<Queue>();
    q->owner = owner;
    q->wake = std::make_unique<base::AsyncEvent>(ex);
    auto& slot = forwards_[addr];
    if (slot) close(*slot);
    slot = q;
    return q;
  }
  // Only the owner's own forward is removed, never one that superseded it.
  void Remove(const std::string& addr, const RemoteListener* owner) {
    auto it = forwards_.find(addr);
    // The address alone is not enough: after a second grant the entry belongs to the newer
    // listener, and the older one's Close must leave it in place.
    if (it == forwards_.end() || it->second->owner != owner) return;
    close(*it->second);
    forwards_.erase(it);
  }
  // Returns null to a listener whose forward was superseded, so its Accept reports the end instead
  // of taking the newer listener's channels.
  std::shared_ptr<Queue> Find(const std::string& addr, const RemoteListener* owner) {
    auto it = forwards_.find(addr);
    return it == forwards_.end() || it->second->owner != owner ? nullptr : it->second;
  }
  std::shared_ptr<Connection> Conn() { return conn_.lock(); }

 private:
  // Either queues the open or refuses it with a reason; the checks run before the lookup, so a
  // malformed open is refused even when its address has a forward.
  void match(std::unique_ptr<NewChannel> nc) {
    auto payload = wire::DecodeRecord<ForwardedTcpipPayload>(nc->ExtraData());
    if (!payload) {
      nc->Reject(kOpenConnectFailed, "could not parse forwarded-tcpip payload: " + payload.error().Message());
      return;
    }
    std::string addr = ForwardAddress(payload->Addr, payload->Port);
    if (payload->OriginPort == 0 || payload->OriginPort > 65535) {
      nc->Reject(kOpenConnectFailed, base::Sprintf("ssh: port number out of range: %u", payload->OriginPort));
      return;
    }
    asio::error_code ec;
    // Only a literal IP address passes; a host name as the origin is refused, since nothing here
    // resolves names.
    asio::ip::make_address(payload->OriginAddr, ec);
    if (ec) {
      nc->Reject(kOpenConnectFailed, "ssh: cannot parse IP address " + base::QuotePeer(payload->OriginAddr));
      return;
    }
    auto it = forwards_.find(addr);
    auto q = it == forwards_.end() ? nullptr : it->second;
    if (!q) {
      nc->Reject(kOpenAdministrativelyProhibited, "no forward for address");
      return;
    }
    q->channels.push_back(std::move(nc));
    q->wake->Notify();
  }

  static void close(Queue& q) {
    // The flag is set before the wake so that a resumed Accept sees the end. Clearing drops the
    // unanswered opens, which refuses them.
    q.closed = true;
    q.channels.clear();
    q.wake->Notify();
  }

  void closeAll() {
    for (auto& [addr, q] : forwards_) close(*q);
    forwards_.clear();
  }

  // Weak because the connection owns this table; a shared pointer here would form a cycle and keep
  // both alive.
  std::weak_ptr<Connection> conn_;
  std::map<std::string, std::shared_ptr<Queue>> forwards_;
};

RemoteListener::RemoteListener(std::shared_ptr<RemoteForwards> table, std::string host, uint32_t port)
    : table_(std::move(table)), host_(std::move(host)), port_(port), addr_(ForwardAddress(host_, port_)) {}

RemoteListener::~RemoteListener() { Close(); }

asio::awaitable<Expected<std::shared_ptr<Channel>>> RemoteListener::Accept() {
  for (;;) {
    // The local q keeps the queue alive during the wait, even if Close erases its map entry
    // meanwhile.
    auto q = closed_ ? nullptr : table_->Find(addr_, this);
    if (!q) co_return std::unexpected(Error("EOF", base::ErrorCode::kEof));
    while (q->channels.empty() && !q->closed) co_await q->wake->Wait();
    // Checked after the wait and before front(), because a closed queue has been emptied.
    if (q->closed) co_return std::unexpected(Error("EOF", base::ErrorCode::kEof));
    auto nc = std::move(q->channels.front());
    q->channels.pop_front();
    // Confirmed here, before the caller does anything with it.
    co_return nc->Accept();
  }
}

void RemoteListener::Close() {
  // Makes a second call do nothing, so the destructor after an explicit Close sends no second
  // cancel request.
  if (closed_) return;
  closed_ = true;
  table_->Remove(addr_, this);
  auto conn = table_->Conn();
  if (!conn || conn->IsClosed()) return;
  TcpipForwardRequest req{host_, port_};
  // Encoded up front and moved into the coroutine along with a shared connection, because this
  // listener may be destroyed before the request completes.
  Bytes data = wire::EncodeRecord(req);
  // The outcome is ignored: a failure or a connection already gone
  // changes nothing.
  asio::co_spawn(
      conn->TransportPtr()->get_executor(),
      [conn, data = std::move(data)]() mutable -> asio::awaitable<void> {
        (void)co_await conn->SendGlobalRequest("cancel-tcpip-forward", true, std::move(data));
      },
      // Nothing but this one request to end, should it throw.
      base::OnEscape{[](const std::string&) {}});
}

asio::awaitable<Expected<std::unique_ptr<RemoteListener>>> ListenRemote(std::shared_ptr<Connection> conn,
                                                                        std::string addr) {
  CO_TRY(base::HostPort hp, base::SplitHostPort(addr));
  std::string err;
  auto port = base::ParseDecimal(hp.port, &err);
  // Port 0 is accepted and passed on, leaving the choice of port to the server.
  if (!port || *port < 0 || *port > 65535)
    co_return base::Fail("address " + addr + ": invalid port");
  auto table = RemoteForwards::For(conn);
  // Ready for channels before the request goes out.
  TcpipForwardRequest req{hp.host, static_cast<uint32_t>(*port)};
  Bytes data = wire::EncodeRecord(req);
  CO_TRY(GlobalReply reply, co_await conn->SendGlobalRequest("tcpip-forward", true, std::move(data)));
  if (!reply.ok) co_return base::Fail("ssh: tcpip-forward request denied by peer", base::ErrorCode::kRejected);
  CO_TRY(TcpipForwardResponse resp, wire::DecodeRecord<TcpipForwardResponse>(reply.data));
  auto listener = std::make_unique<RemoteListener>(table, hp.host, resp.BoundPort);
  // The raw pointer registered as owner stays valid when the unique_ptr is returned, since moving
  // it does not move the listener; the destructor removes the entry.
  table->Add(listener->Addr(), conn->TransportPtr()->get_executor(), listener.get());
  co_return listener;
}

}  // namespace ssh
