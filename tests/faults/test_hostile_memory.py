"""What hostile peers cost the real tunnel-server in memory.

- 1,000 connections from four loopback addresses that each send a version
  line and the first 30 bytes of a packet claiming 263 KB, then nothing
  more: the input buffers must
  follow the bytes that arrived, not the length claimed, and the memory
  must go back once the connections close.
- An authenticated raw peer (tests/hostile/rawssh.py) that sends global
  requests wanting replies and never reads: the server must stop reading
  it once its replies pile up, and drop it (by keep-alive when the probes
  go out every 2 s; by the outbound-stall bound with keep-alive off).

Prints FIGURE lines with the resident memory (VmRSS) before, during and
after each workload; the bounds asserted are generous sanity limits that
separate the broken behaviour (hundreds of MiB) from the fixed one.

Usage: /usr/bin/python3 test_hostile_memory.py --server PATH --client PATH
"""

import os
import resource
import socket
import struct
import sys
import time
import unittest

import faults_util as fu
from faults_util import su, WAIT

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "hostile"))
import rawssh  # noqa: E402

MSG_REQUEST_FAILURE = 82
CLAIMERS = int(os.environ.get("TUNNEL_FAULT_CLAIMERS", "1000"))
# Spread so that no source reaches the server's per-source cap (256), and
# in all below the count where it starts refusing at random (1,024).
CLAIMER_SOURCES = ["127.0.0.%d" % (11 + i) for i in range(4)]
# Aligned as the unprotected framing wants (4 + length a multiple of 8).
CLAIMED_LENGTH = 262996
SANITIZED_SLACK_KIB = 512 * 1024


def rss_settled(pid, seconds=2.0):
    """VmRSS of pid after it stopped changing for a moment (bounded)."""
    last = fu.rss_kib(pid)
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        time.sleep(0.25)
        now = fu.rss_kib(pid)
        if abs(now - last) < 256:
            return now
        last = now
    return last


def rss_after(pid, base, seconds=8.0):
    """The smallest VmRSS of pid seen within seconds (the server gives
    freed memory back every few seconds), ending early near base."""
    low = fu.rss_kib(pid)
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and low - base > 4096:
        time.sleep(0.5)
        low = min(low, fu.rss_kib(pid))
    return low


def start_server(rig, **overrides):
    """The server with a Swarm manager that refuses connections: these
    workloads never reach the route publisher."""
    return rig.start_server(TRAEFIK_SSH_HOST=su._swarm_fixture()["host"], **overrides)


def connect_claimers(port, count):
    """count sockets, each having sent a version line and 30 bytes of a
    packet whose length field claims CLAIMED_LENGTH."""
    header = struct.pack(">I", CLAIMED_LENGTH) + b"\x04\x14" + b"\x00" * 24
    socks = []
    for i in range(count):
        source = (CLAIMER_SOURCES[i % len(CLAIMER_SOURCES)], 0)
        s = socket.create_connection(("127.0.0.1", port), timeout=WAIT, source_address=source)
        s.sendall(b"SSH-2.0-Claimer_1.0\r\n" + header)
        socks.append(s)
    return socks


class PreauthClaimTest(unittest.TestCase):
    def setUp(self):
        fu.require_rig(self)
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft < CLAIMERS + 500:
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, CLAIMERS + 1000), hard))
        self.rig = fu.Rig(self, pool_size=1, manager=False)
        start_server(self.rig)

    def test_claimed_length_does_not_size_the_buffer(self):
        pid = self.rig.server.pid
        base = rss_settled(pid)
        # The server's own descriptors (its loops' epoll, wake-up and timer
        # descriptors among them) grow with the machine's CPUs.
        base_fds = fu.fd_count(pid)
        socks = connect_claimers(self.rig.ssh_port, CLAIMERS)
        try:
            # Every connection has been read up to its claimed packet.
            time.sleep(1.0)
            held = rss_settled(pid, 5.0)
            fds = fu.fd_count(pid)
        finally:
            for s in socks:
                s.close()
        self.assertTrue(su.wait_until(lambda: fu.fd_count(pid) <= base_fds + 2, WAIT), (base_fds, fu.fd_count(pid)))
        after = rss_after(pid, base)
        fu.figure(connections=CLAIMERS, server_fds_held=fds, rss_base_kib=base, rss_held_kib=held,
                  rss_after_close_kib=after)
        self.assertGreater(fds, CLAIMERS // 2, "the connections were not held")
        slack = SANITIZED_SLACK_KIB if fu.sanitized(pid) else 0
        # Before: about 260 MiB held and 270 MiB kept after the close.
        self.assertLess(held - base, 96 * 1024 + slack)
        self.assertLess(after - base, 64 * 1024 + slack)


def authenticated_raw_peer(rig):
    c = rawssh.RawClient(rig.ssh_port, mode="gcm", timeout=WAIT)
    c.handshake()
    reply = c.login("tunnel", rawssh.UserKey(rig.keys.client_key))
    if reply != rawssh.MSG_USERAUTH_SUCCESS:
        raise AssertionError("raw peer not authenticated: %d" % reply)
    return c


def flood_without_reading(c, seconds, limit_bytes):
    """Sends channel opens of a type the server refuses (each answered with
    an open failure) without reading, for at most seconds or limit_bytes;
    returns the bytes sent and whether the server ended the connection."""
    req = (bytes([rawssh.MSG_CHANNEL_OPEN]) + rawssh.string("no-such-channel@example.org")
           + rawssh.u32(0) + rawssh.u32(1 << 20) + rawssh.u32(32768))
    # Now and then a REQUEST_FAILURE nobody asked for, as if answering the
    # server's keep-alive probes without reading them.
    blind = bytes([MSG_REQUEST_FAILURE])
    sent = 0
    deadline = time.monotonic() + seconds
    next_blind = time.monotonic()
    c.sock.settimeout(1.0)
    while time.monotonic() < deadline and sent < limit_bytes:
        batch = []
        if time.monotonic() >= next_blind:
            batch.append(rawssh.seal(c.tx, blind))
            c.tx.bump()
            next_blind += 1.0
        for _ in range(256):
            batch.append(rawssh.seal(c.tx, req))
            c.tx.bump()
        data = b"".join(batch)
        try:
            c.sock.sendall(data)
        except socket.timeout:
            # The server stopped reading us; keep waiting for its verdict.
            continue
        except OSError:
            return sent, True
        sent += len(data)
    return sent, False


class NonReadingPeerTest(unittest.TestCase):
    def setUp(self):
        fu.require_rig(self)
        self.rig = fu.Rig(self, pool_size=1, manager=False)

    def run_flood(self, keepalive, seconds):
        rig = self.rig
        start_server(rig, SSH_KEEPALIVE_INTERVAL=str(keepalive))
        pid = rig.server.pid
        base = rss_settled(pid)
        base_fds = fu.fd_count(pid)
        c = authenticated_raw_peer(rig)
        self.addCleanup(c.close)
        c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
        began = time.monotonic()
        sent, ended = flood_without_reading(c, seconds, 512 << 20)
        took = time.monotonic() - began
        peak = fu.rss_kib(pid)
        gone = su.wait_until(lambda: fu.fd_count(pid) <= base_fds, WAIT)
        dropped = rig.server.wait_log(lambda m: m.startswith("SSH connection closed from "), 0, WAIT)
        fu.figure(keepalive_s=keepalive, sent_mib=sent / 1048576.0, flood_s=took, ended_by_server=ended,
                  rss_base_kib=base, rss_peak_kib=peak, rss_growth_kib=peak - base)
        self.assertTrue(rig.server.alive())
        self.assertTrue(ended, "the server kept a peer that never reads (%.0f s, %d bytes)" % (took, sent))
        self.assertIsNotNone(dropped, rig.server.describe())
        self.assertTrue(gone)
        slack = SANITIZED_SLACK_KIB if fu.sanitized(pid) else 0
        # Before: +122 MiB for 56 MiB sent, growing with what was sent.
        self.assertLess(peak - base, 32 * 1024 + slack)
        return took

    def test_keepalive_drops_a_peer_that_does_not_read(self):
        # Probes every 2 s, three unanswered: gone within about 8 s. A
        # blind reply to a probe still queued behind the unread data
        # counts for nothing.
        took = self.run_flood(2, 40)
        self.assertLess(took, 30)

    def test_outbound_stall_drops_a_peer_that_does_not_read(self):
        # Without keep-alive, the bound on how long the outbound queue may
        # stay full ends it.
        self.run_flood(0, 75)


if __name__ == "__main__":
    fu.main()
