// Channels (RFC 4254 section 5): what happens to a channel's data between
// the relay (relay.cpp) and the transport (transport.cpp). Sending comes
// after relay.cpp and before the transport; receiving comes after the
// dispatcher (connection.cpp) and before relay.cpp, with the window's
// credit worked out in window.cpp.
#include "ssh/connection/channel.h"

#include <algorithm>
#include <cstring>

#include "base/buffer_pool.h"
#include "base/strings.h"
#include "ssh/connection/connection.h"
#include "ssh/wire/messages.h"

namespace ssh {

// Carries a channel's data both ways within the limits each side has announced. Incoming data
// passes the checks in onData, waits as chunks in in_, and leaves through Read or through
// PeekBuffers and Consume, which give window back to the peer. Outgoing data is cut to
// remote_window_ and remote_max_packet_ and queued on the transport. Waiting coroutines sleep on
// the wake objects and recheck the state after each wake, so the code that changes a flag or
// counter must do so before it notifies.
Error Channel::eofError() { return Error("EOF", base::ErrorCode::kEof); }

// The remote values limit what may be sent to the peer, while max_packet_ and window_ limit what
// it may send here. The connection is held weakly, so Close has to lock it; the transport is kept
// separately for sending.
Channel::Channel(std::shared_ptr<Connection> conn, std::string type, uint32_t local_id,
                 uint32_t remote_id, uint32_t remote_window, uint32_t remote_max_packet,
                 const ChannelConfig& cfg)
    : conn_(conn),
      transport_(conn->TransportPtr()),
      type_(std::move(type)),
      local_id_(local_id),
      remote_id_(remote_id),
      remote_window_(remote_window),
      remote_max_packet_(remote_max_packet),
      max_packet_(cfg.max_packet),
      window_(cfg.initial_window, cfg.max_window, conn->budget_, conn->round_trip_) {}

Channel::~Channel() = default;

ReceiveWindow::Inflow Channel::inflow() const {
  // Closed is tested before EOF because a channel often has both flags set, and the closed state
  // must win.
  if (sent_close_ || recv_close_ || conn_ended_) return ReceiveWindow::Inflow::kClosed;
  if (recv_eof_) return ReceiveWindow::Inflow::kEof;
  return ReceiveWindow::Inflow::kOpen;
}

void Channel::updateHeld() { window_.UpdateHeld(buffered_, inflow()); }

void Channel::creditWindow(size_t n) {
  // Callers take the bytes out of buffered_ first, so Credit sees what is still held. It may
  // answer 0, and then no adjust message is sent.
  uint32_t add = window_.Credit(n, buffered_, inflow());
  if (add > 0) (void)transport_->QueuePacket(wire::Encode(wire::ChannelWindowAdjustMsg{remote_id_, add}));
}

asio::awaitable<Expected<size_t>> Channel::Read(std::span<uint8_t> buf) {
  // An empty buffer returns 0 without waiting. The end of the data is reported as an EOF error,
  // not as 0.
  if (buf.empty()) co_return size_t{0};
  CO_TRY_VOID(co_await WaitReadable());
  size_t n = 0;
  // Copies what is buffered now and does not wait to fill buf. With room for 10 bytes and chunks
  // holding 4 and 8, it takes 4 and then 6; Consume(10) drops the first chunk and leaves 2 bytes
  // in the second.
  for (auto it = in_.begin(); n < buf.size() && it != in_.end(); ++it) {
    size_t take = std::min(buf.size() - n, it->buf.size() - it->off);
    std::memcpy(buf.data() + n, it->buf.data() + it->off, take);
    n += take;
  }
  Consume(n);
  co_return n;
}

asio::awaitable<Expected<void>> Channel::WaitReadable() {
  // Chunks are looked at before the end state, so data that arrived ahead of an EOF or CLOSE is
  // still delivered.
  while (in_.empty()) {
    if (readEnded()) co_return std::unexpected(eofError());
    co_await read_wake_.Wait();
  }
  co_return Expected<void>{};
}

asio::any_io_executor Channel::GetExecutor() const { return transport_->get_executor(); }

// The views point into the chunks and last until Consume releases them. storeData appends only
// within spare capacity, so data arriving meanwhile does not move the viewed bytes.
size_t Channel::PeekBuffers(std::span<asio::const_buffer> out) const {
  size_t i = 0;
  for (auto it = in_.begin(); i < out.size() && it != in_.end(); ++it, ++i)
    out[i] = asio::const_buffer(it->buf.data() + it->off, it->buf.size() - it->off);
  return i;
}

void Channel::Consume(size_t n) {
  // buffered_ is the sum of the unread bytes in in_, so this cap keeps the loop below from calling
  // front() on an empty queue.
  n = std::min(n, buffered_);
  buffered_ -= n;
  size_t left = n;
  while (left > 0) {
    Chunk& front = in_.front();
    size_t take = std::min(left, front.buf.size() - front.off);
    front.off += take;
    left -= take;
    if (front.off == front.buf.size()) {
      base::RecycleBuffer(std::move(front.buf));
      in_.pop_front();
    }
  }
  creditWindow(n);
}

asio::awaitable<Expected<void>> Channel::Write(ByteView data) { return writeData(data, false, 0); }

asio::awaitable<Expected<void>> Channel::WriteExtended(uint32_t code, ByteView data) {
  return writeData(data, true, code);
}

// Sends all of data as one packet or nothing, and never waits. The window is charged only once the
// transport has taken the packet.
bool Channel::TryWrite(ByteView data) {
  if (writeClosed() || data.empty() || data.size() > remote_window_ || data.size() > remote_max_packet_ ||
      !transport_->Writable())
    return false;
  if (!transport_->QueuePacket(wire::Encode(wire::ChannelDataMsg{remote_id_, data}))) return false;
  remote_window_ -= data.size();
  return true;
}

// The size returned is not reserved: another writer may use the window before the caller does. It
// is also capped at one packet, so a window of 100000 with a maximum packet of 32768 gives 32768.
asio::awaitable<Expected<size_t>> Channel::WaitWriteRoom() {
  for (;;) {
    while (remote_window_ == 0 && !writeClosed()) co_await write_wake_.Wait();
    // Queue room first, then the channel's state: see writeData.
    co_await transport_->WaitWritable();
    if (writeClosed()) co_return std::unexpected(eofError());
    if (remote_window_ > 0) co_return static_cast<size_t>(std::min<uint64_t>(remote_window_, remote_max_packet_));
  }
}

// Zero means try again later; an error means that no more can be written.
Expected<size_t> Channel::WriteRoom() const {
  if (writeClosed()) return std::unexpected(eofError());
  if (remote_window_ == 0 || !transport_->Writable()) return size_t{0};
  return static_cast<size_t>(std::min<uint64_t>(remote_window_, remote_max_packet_));
}

// The packet comes with kChannelDataOffset unused bytes in front of its data. The header is
// written into that space, so the data is not copied again.
Expected<void> Channel::SendPacketData(Bytes packet) {
  if (writeClosed()) return std::unexpected(eofError());
  if (packet.size() < kChannelDataOffset) return base::Fail("ssh: data packet without header room");
  size_t n = packet.size() - kChannelDataOffset;
  if (n > remote_window_ || n > remote_max_packet_)
    return base::Fail("ssh: data packet larger than the peer allows");
  if (n == 0) {
    base::RecycleBuffer(std::move(packet));
    return {};
  }
  FillChannelDataHeader(packet, remote_id_);
  remote_window_ -= n;
  return transport_->QueuePacket(std::move(packet));
}

asio::awaitable<Expected<void>> Channel::writeData(ByteView data, bool extended, uint32_t code) {
  size_t off = 0;
  // With 70000 bytes to send, a window of 50000 and a maximum packet of 32768, this queues 32768
  // and then 17232, and waits for an adjust before the last 20000. The caller's bytes must stay
  // valid until then, as data is only a view.
  while (off < data.size()) {
    while (remote_window_ == 0 && !sent_close_ && !recv_close_ && !conn_ended_ && !sent_eof_)
      co_await write_wake_.Wait();
    // Wait for queue room first and check the channel after it: the channel
    // may have closed meanwhile, and nothing may follow our CLOSE.
    co_await transport_->WaitWritable();
    if (sent_close_ || recv_close_ || conn_ended_ || sent_eof_) co_return std::unexpected(eofError());
    // Another writer may have used up the window during the wait for queue room.
    if (remote_window_ == 0) continue;
    size_t n = std::min<uint64_t>({data.size() - off, remote_window_, remote_max_packet_});
    // Nothing suspends between the check above and this line, so two writers cannot spend the same
    // window.
    remote_window_ -= n;
    ByteView chunk = data.subspan(off, n);
    Bytes packet = extended ? wire::Encode(wire::ChannelExtendedDataMsg{remote_id_, code, chunk})
                            : wire::Encode(wire::ChannelDataMsg{remote_id_, chunk});
    CO_TRY_VOID(transport_->QueuePacket(std::move(packet)));
    off += n;
  }
  co_return Expected<void>{};
}

// Ends only the sending side; Read goes on working. A repeated call succeeds without a second EOF,
// and writers waiting for window are woken so that they stop.
Expected<void> Channel::CloseWrite() {
  if (sent_close_ || conn_ended_) return std::unexpected(eofError());
  if (sent_eof_) return {};
  sent_eof_ = true;
  write_wake_.Notify();
  return transport_->QueuePacket(wire::Encode(wire::ChannelEofMsg{remote_id_}));
}

void Channel::sendClose() {
  sent_close_ = true;
  if (!conn_ended_) (void)transport_->QueuePacket(wire::Encode(wire::ChannelCloseMsg{remote_id_}));
}

void Channel::wakeAll() {
  updateHeld();
  read_wake_.Notify();
  write_wake_.Notify();
  state_wake_.Notify();
}

void Channel::Close() {
  // Keeps a second CLOSE from being sent, whether the first came from here or from onClose.
  if (sent_close_) return;
  sendClose();
  wakeAll();
  if (auto c = conn_.lock()) c->maybeForget(*this);
}

asio::awaitable<void> Channel::WaitClosed() {
  while (!fullyClosed() && !conn_ended_) co_await state_wake_.Wait();
}

Expected<void> Channel::onData(Bytes& packet, ByteView data, bool extended) {
  if (recv_eof_ || recv_close_)
    return base::Fail("ssh: channel data after EOF", base::ErrorCode::kProtocol);
  if (data.size() > window_.Available())
    return base::Fail(base::Sprintf("ssh: channel %u: data exceeds the window", local_id_),
                      base::ErrorCode::kProtocol);
  if (data.size() > max_packet_)
    return base::Fail(base::Sprintf("ssh: channel %u: data exceeds the maximum packet", local_id_),
                      base::ErrorCode::kProtocol);
  // Data that is about to be discarded is charged too, since the peer has counted it against its
  // window.
  window_.Spend(static_cast<uint32_t>(data.size()));
  if (data.empty()) return {};
  // The peer may have sent data before it saw our CLOSE, so such data is dropped and not treated
  // as an error.
  if (sent_close_ || (extended && extended_policy_ == ExtendedPolicy::kDiscard)) {
    // Nobody will read it: credit it back at once so the peer never stalls.
    creditWindow(data.size());
    return {};
  }
  // Extended data that is not discarded joins the same queue as ordinary data, and Read does not
  // tell them apart.
  storeData(packet, data);
  read_wake_.Notify();
  return {};
}

void Channel::storeData(Bytes& packet, ByteView data) {
  buffered_ += data.size();
  // Small packets are gathered into the last chunk while it has room, so
  // many tiny packets never hold a block each.
  if (!in_.empty()) {
    Bytes& back = in_.back().buf;
    if (back.capacity() - back.size() >= data.size()) {
      back.insert(back.end(), data.begin(), data.end());
      return;
    }
  }
  // A packet mostly made of data is kept as it came; otherwise its data is
  // copied out, so memory stays close to the bytes buffered.
  if (packet.capacity() <= 2 * data.size() + 64) {
    // data points into packet, so the offset must be worked out before the packet is moved away.
    // It makes reads skip the message header.
    size_t off = static_cast<size_t>(data.data() - packet.data());
    in_.push_back(Chunk{std::move(packet), off});
    packet.clear();
    return;
  }
  Chunk c;
  // The spare room lets later small packets be gathered here: 10 bytes leave space for at least
  // 4086 more.
  c.buf.reserve(std::max<size_t>(data.size(), 4096));
  c.buf.assign(data.begin(), data.end());
  in_.push_back(std::move(c));
}

Expected<void> Channel::onWindowAdjust(uint32_t n) {
  // Checked before adding, so a refused adjust leaves the window as it was.
  if (remote_window_ + n > UINT32_MAX)
    return base::Fail(base::Sprintf("ssh: channel %u: window adjust overflows the window", local_id_),
                      base::ErrorCode::kProtocol);
  remote_window_ += n;
  write_wake_.Notify();
  return {};
}

// Only the peer's sending has ended; what is buffered can still be read, and writes continue.
void Channel::onEof() {
  recv_eof_ = true;
  updateHeld();
  read_wake_.Notify();
}

void Channel::onClose() {
  recv_close_ = true;
  if (!sent_close_) {
    // Answer the peer's CLOSE with ours (RFC 4254 section 5.3).
    sendClose();
  }
  wakeAll();
}

void Channel::onConnectionEnd() {
  // No CLOSE is sent from here; the flag alone stops writers and releases WaitClosed.
  conn_ended_ = true;
  wakeAll();
}

}  // namespace ssh
