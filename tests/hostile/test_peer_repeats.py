"""What an authenticated peer's repeated requests cost the real
tunnel-server, driven by the raw SSH client (rawssh.py):

- "tunnel-request" channels opened, written and closed many thousand times
  on one connection: the server's memory (RSS, printed before and after)
  must not grow with the count, and its log must not carry a line per
  channel.
- "tcpip-forward" requests with long or hostile bind addresses, each
  repeated on one connection, and a login with a long user name: every
  log line stays short (peer text is cut before it is escaped) and the
  log's total size stays far below what the requests sent (it was a
  multiple of it).

Usage: /usr/bin/python3 test_peer_repeats.py --server PATH [unittest args]
"""

import os
import socket
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "server"))
sys.path.insert(0, HERE)

import server_util as su  # noqa: E402
import rawssh  # noqa: E402
from rawssh import Reader, string, u32  # noqa: E402

MSG_REQUEST_SUCCESS = 81
MSG_REQUEST_FAILURE = 82
MSG_CHANNEL_OPEN_CONFIRMATION = 91
MSG_CHANNEL_OPEN_FAILURE = 92
MSG_CHANNEL_DATA = 94
MSG_CHANNEL_EOF = 96
MSG_CHANNEL_CLOSE = 97

# Channel cycles of the memory test, in batches opened together.
CYCLES = int(os.environ.get("TUNNEL_REPEAT_CYCLES", "30000"))
WARM_UP = 2000
BATCH = 200
# Before channels left nothing behind, each cycle kept about 820 bytes (24
# MiB for 30,000); what is left now is allocator noise.
RSS_GROWTH_BOUND_KIB = 8 * 1024
# Each cycle logged a line before ("Tunnel metadata received").
LOG_LINES_BOUND = 300

FORWARD_REPEATS = 40
# A line with a cut bind address or domain is a few hundred bytes; one
# with a cut error at most a few KiB. Before the cut, lines carried every
# byte of a 60 KB bind address.
LONGEST_LINE_BOUND = 4096


def rss_kib(pid):
    with open("/proc/%d/status" % pid, encoding="ascii") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS for %d" % pid)



class Peer(rawssh.RawClient):
    """An authenticated raw connection with the channel and global-request
    steps of a tunnel client, pipelined."""

    def __init__(self, port, key, user="tunnel"):
        super().__init__(port)
        self.handshake()
        if self.login(user, key) != rawssh.MSG_USERAUTH_SUCCESS:
            raise AssertionError("login refused")
        self.next_id = 0

    def next_reply(self, wanted):
        while True:
            p = self.recv_skipping()
            if p[0] in wanted:
                return p

    def metadata_cycles(self, count, doc):
        """count channels: opened in batches, the document written on each,
        then closed; waits for the server's close of every one."""
        done = 0
        while done < count:
            n = min(BATCH, count - done)
            ids = list(range(self.next_id, self.next_id + n))
            self.next_id += n
            for i in ids:
                self.send_packet(bytes([rawssh.MSG_CHANNEL_OPEN]) + string("tunnel-request") + u32(i) +
                                 u32(1 << 20) + u32(32768))
            remote = {}
            while len(remote) < n:
                p = self.next_reply((MSG_CHANNEL_OPEN_CONFIRMATION, MSG_CHANNEL_OPEN_FAILURE))
                r = Reader(p[1:])
                ours = r.u32()
                if p[0] == MSG_CHANNEL_OPEN_FAILURE:
                    raise AssertionError("channel %d refused" % ours)
                remote[ours] = r.u32()
            for i in ids:
                self.send_packet(bytes([MSG_CHANNEL_DATA]) + u32(remote[i]) + string(doc))
                self.send_packet(bytes([MSG_CHANNEL_CLOSE]) + u32(remote[i]))
            closed = 0
            while closed < n:
                self.next_reply((MSG_CHANNEL_CLOSE,))
                closed += 1
            done += n

    def forward(self, bind, port=0):
        """Sends "tcpip-forward" for bind (bytes); True on success."""
        self.send_packet(bytes([rawssh.MSG_GLOBAL_REQUEST]) + string("tcpip-forward") + b"\x01" + string(bind) +
                         u32(port))
        return self.next_reply((MSG_REQUEST_SUCCESS, MSG_REQUEST_FAILURE))[0] == MSG_REQUEST_SUCCESS


class ServerCase(unittest.TestCase):
    """The real server with one pool of ports, and authenticated peers."""

    def setUp(self):
        self.dir = su.make_temp_dir(self)
        self.keys = su.Keys(self.dir)
        self.key = rawssh.UserKey(self.keys.client_key)

    def start_server(self, ports=4):
        start = su.free_port_range(ports)
        env = su.server_env(
            SSH_PORT=str(su.free_port()),
            SSH_HOST_KEY=self.keys.host_key,
            AUTHORIZED_KEYS=self.keys.authorized_keys,
            PORT_RANGE_START=str(start),
            PORT_RANGE_END=str(start + ports - 1),
            SSH_KEEPALIVE_INTERVAL="0",
        )
        return su.run_server(self, env, ssh_port=int(env["SSH_PORT"]))

    def peer(self, srv, user="tunnel"):
        p = Peer(srv.ssh_port, self.key, user)
        self.addCleanup(p.close)
        return p


class PeerRepeatsTest(ServerCase):
    def test_metadata_channel_cycles(self):
        srv = self.start_server()
        p = self.peer(srv)
        doc = b'{"domain":"cycle.example","auth_user":"u","auth_pass":"p"}'
        p.metadata_cycles(WARM_UP, doc)
        self.assertIsNotNone(srv.wait_log("Tunnel metadata received: domain=cycle.example (conn="))
        time.sleep(0.5)
        before = rss_kib(srv.pid)
        mark = srv.mark_log()
        began = time.monotonic()
        p.metadata_cycles(CYCLES, doc)
        took = time.monotonic() - began
        time.sleep(0.5)
        after = rss_kib(srv.pid)
        lines = len(srv.lines()) - mark
        asan = su.sanitized(srv.pid)
        print("FIGURE metadata_cycles=%d seconds=%.1f rss_kib_before=%d rss_kib_after=%d growth_bytes_per_cycle=%.1f "
              "log_lines=%d sanitized=%s" % (CYCLES, took, before, after, (after - before) * 1024.0 / CYCLES, lines,
                                             asan), flush=True)
        self.assertTrue(srv.alive())
        self.assertLess(lines, LOG_LINES_BOUND, "\n".join(srv.lines()[mark:mark + 40]))
        if not asan:
            self.assertLess(after - before, RSS_GROWTH_BOUND_KIB,
                            "RSS grew %d KiB over %d channels" % (after - before, CYCLES))
        # The lines held back are counted when the connection ends.
        p.close()
        self.assertIsNotNone(srv.wait_log(lambda m: m.startswith("(") and "similar lines suppressed) (conn=" in m,
                                          mark), srv.describe()[-3000:])

    def test_forwards_with_long_and_hostile_bind_addresses(self):
        rows = [
            ("long name", b"a" * 60000 + b".example"),
            ("escape sequences", b"\x1b[31m\x07" * 8000),
            ("invalid UTF-8", b"\xff\xfe\xc0" * 15000),
            ("Traefik rule text", b"x.example`) || Host(`evil.example" * 1500),
            ("line breaks", b"x\r\nWARN: forged\n" * 3000),
        ]
        srv = self.start_server()
        # Any user name up to 256 bytes may log in with an authorized key;
        # the log line of the login cuts it to 128.
        user = "\x1b]0;" + "u" * 252
        mark = srv.mark_log()
        p = self.peer(srv, user)
        line = srv.wait_log("SSH connection from ", mark)
        self.assertEqual(line, "SSH connection from 127.0.0.1:%d (\\x1b]0;%s...(%d bytes))"
                         % (p.sock.getsockname()[1], "u" * 124, len(user)))
        p.close()
        sent = len(user)
        for name, bind in rows:
            with self.subTest(name):
                mark = srv.mark_log()
                p = self.peer(srv)
                for _ in range(FORWARD_REPEATS):
                    p.forward(bind)
                    sent += len(bind)
                p.close()
                self.assertIsNotNone(srv.wait_log("SSH connection closed from ", mark), srv.describe()[-3000:])
                first = srv.wait_log("tcpip-forward request: bind=", mark)
                self.assertIsNotNone(first)
                # The first request's line is there, with the text cut
                # and its full length noted.
                self.assertIn("...(%d bytes):0 from " % len(bind), first)
                # Line breaks in peer text never start a line of their own.
                for line in srv.lines()[mark:]:
                    self.assertIsNotNone(su.message_of(line), line[:200])
                    self.assertFalse(su.message_of(line).startswith("WARN: forged"), line[:200])
        # The log is read as UTF-8 with each invalid byte replaced by
        # U+FFFD (three bytes): count those as the one byte they were.
        logged = [len(l.encode("utf-8")) - 2 * l.count("\ufffd") + 1 for l in srv.lines()]
        print("FIGURE forward_requests=%d request_bytes=%d log_bytes=%d log_lines=%d longest_line=%d"
              % (len(rows) * FORWARD_REPEATS, sent, sum(logged), len(logged), max(logged)), flush=True)
        self.assertLess(max(logged), LONGEST_LINE_BOUND, max(srv.lines(), key=len)[:2000])
        # Far below what the peer sent (9.6 MiB); it was several times more.
        self.assertLess(sum(logged), sent // 20)
        self.assertTrue(srv.alive())


def fd_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


class PeerHoldsTest(ServerCase):
    """What one authenticated connection can make the server hold open:
    metadata channels it never closes, and visitors' sockets behind
    forwarded channels it never answers."""

    def test_metadata_channels_capped(self):
        srv = self.start_server()
        p = self.peer(srv)
        opens = 300
        for i in range(opens):
            p.send_packet(bytes([rawssh.MSG_CHANNEL_OPEN]) + string("tunnel-request") + u32(i) +
                          u32(1 << 20) + u32(32768))
        confirmed, refused = {}, []
        while len(confirmed) + len(refused) < opens:
            reply = p.next_reply((MSG_CHANNEL_OPEN_CONFIRMATION, MSG_CHANNEL_OPEN_FAILURE))
            r = Reader(reply[1:])
            ours = r.u32()
            if reply[0] == MSG_CHANNEL_OPEN_CONFIRMATION:
                confirmed[ours] = r.u32()
            else:
                refused.append((r.u32(), r.string()))
        self.assertEqual(len(confirmed), 256)
        self.assertEqual(set(refused), {(4, b"too many tunnel-request channels")})
        # A channel that ends makes room for a new one.
        first = min(confirmed)
        p.send_packet(bytes([MSG_CHANNEL_CLOSE]) + u32(confirmed[first]))
        p.next_reply((MSG_CHANNEL_CLOSE,))
        p.send_packet(bytes([rawssh.MSG_CHANNEL_OPEN]) + string("tunnel-request") + u32(opens) +
                      u32(1 << 20) + u32(32768))
        self.assertEqual(p.next_reply((MSG_CHANNEL_OPEN_CONFIRMATION, MSG_CHANNEL_OPEN_FAILURE))[0],
                         MSG_CHANNEL_OPEN_CONFIRMATION)
        self.assertTrue(srv.alive())

    def test_unanswered_forwarded_channels_release_visitors(self):
        srv = self.start_server()
        p = self.peer(srv)
        p.send_packet(bytes([rawssh.MSG_GLOBAL_REQUEST]) + string("tcpip-forward") + b"\x01" +
                      string(b"hold.example") + u32(0))
        reply = p.next_reply((MSG_REQUEST_SUCCESS, MSG_REQUEST_FAILURE))
        self.assertEqual(reply[0], MSG_REQUEST_SUCCESS)
        port = Reader(reply[1:]).u32()
        base = fd_count(srv.pid)
        visitors = []
        self.addCleanup(lambda: [v.close() for v in visitors])
        # The peer never answers the opens these cause.
        for _ in range(300):
            v = socket.create_connection(("127.0.0.1", port), timeout=su.WAIT)
            v.sendall(b"GET / HTTP/1.0\r\n\r\n")
            visitors.append(v)

        def ended(v, timeout):
            v.settimeout(timeout)
            try:
                return v.recv(1) == b""
            except ConnectionResetError:
                return True
            except socket.timeout:
                return False

        # Past 256 unanswered opens a visitor waits in the listen backlog:
        # not turned away, and no descriptor of the server's is spent on it.
        self.assertFalse(ended(visitors[-1], 0.5), "a visitor past the cap was turned away")
        held = fd_count(srv.pid) - base
        self.assertLessEqual(held, 256 + 4, "descriptors held for unanswered visitors")
        self.assertFalse(ended(visitors[0], 0.5), "a visitor within the cap was closed early")
        # The first ones are closed when their open has waited 30 s; those
        # that waited are then taken, and the bound still holds.
        began = time.monotonic()
        self.assertTrue(ended(visitors[0], 45))
        waited = time.monotonic() - began
        self.assertTrue(su.wait_until(lambda: fd_count(srv.pid) - base <= 300 - 256 + 4, su.WAIT),
                        fd_count(srv.pid))
        print("FIGURE unanswered_visitors=300 held_descriptors=%d closed_after_seconds=%.1f" % (held, waited + 0.5),
              flush=True)
        self.assertTrue(srv.alive())


if __name__ == "__main__":
    # server_util starts the server it was given.
    su.util.run_suite(su, "server")
