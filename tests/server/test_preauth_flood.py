"""Connections that never authenticate, against the real tunnel-server.

- One source (127.0.0.2) holds more silent connections than the server's
  whole cap of unauthenticated ones and reopens every one the server
  closes; authorized clients from other loopback sources (127.0.0.3, ...)
  still get their tunnels within 2 seconds, the flood's source is refused
  past its own cap, and the refusals are logged a few times, not once per
  connection.
- A connection that sends no version line (nothing, or a line without its
  end) is closed at the version deadline (10 s), while one that sent its
  version line is kept until the login deadline (60 s).

Run: /usr/bin/python3 test_preauth_flood.py --harness PATH --server PATH
"""

import multiprocessing
import os
import resource
import select
import signal
import socket
import time
import unittest

import server_util as su

FLOOD_SOURCE = "127.0.0.2"
# Above the server's cap of 2048 unauthenticated connections in all: one
# source alone could hold every slot without a cap of its own.
FLOOD_CONNECTIONS = 2200
# The flood keeps going at most this long, whatever happens to the test.
FLOOD_SECONDS = 60.0
CLIENT_SOURCES = ["127.0.0.3", "127.0.0.4", "127.0.0.5"]
VERSION_DEADLINE = 10.0
LOGIN_DEADLINE = 60.0


def raise_fd_limit(want):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, want), hard))


def flood(port, attempts, held, stop):
    """Keeps FLOOD_CONNECTIONS silent connections from FLOOD_SOURCE open,
    reopening each one the server closes, until stop is set or
    FLOOD_SECONDS pass. Counts connections made in attempts and those open
    in held. Runs in a process of its own, so that the test's clients do
    not share an interpreter lock with it."""
    raise_fd_limit(FLOOD_CONNECTIONS + 500)
    socks = {}
    poller = select.epoll()
    deadline = time.monotonic() + FLOOD_SECONDS
    while not stop.is_set() and time.monotonic() < deadline:
        while len(socks) < FLOOD_CONNECTIONS and not stop.is_set():
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.setblocking(False)
            try:
                s.bind((FLOOD_SOURCE, 0))
                s.connect_ex(("127.0.0.1", port))
            except OSError:
                s.close()
                break
            socks[s.fileno()] = s
            poller.register(s.fileno(), select.EPOLLIN | select.EPOLLRDHUP)
            attempts.value += 1
        held.value = len(socks)
        # The server's version line is read and the connection kept
        # silent; one the server closed is replaced by a new one.
        for fd, _ in poller.poll(0.05):
            try:
                data = socks[fd].recv(4096)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if not data:
                poller.unregister(fd)
                socks.pop(fd).close()
    for s in socks.values():
        s.close()
    poller.close()


class PreauthFloodTest(unittest.TestCase):
    def setUp(self):
        self.dir = su.make_temp_dir(self)
        self.keys = su.Keys(self.dir)
        raise_fd_limit(500)

    def start_server(self):
        start = su.free_port_range(len(CLIENT_SOURCES))
        env = su.server_env(
            SSH_PORT=str(su.free_port()),
            SSH_HOST_KEY=self.keys.host_key,
            AUTHORIZED_KEYS=self.keys.authorized_keys,
            PORT_RANGE_START=str(start),
            PORT_RANGE_END=str(start + len(CLIENT_SOURCES) - 1),
        )
        return su.run_server(self, env, ssh_port=int(env["SSH_PORT"]))

    def test_one_source_flood_leaves_other_sources_in(self):
        srv = self.start_server()
        mark = srv.mark_log()
        ctx = multiprocessing.get_context("fork")
        attempts, held, stop = ctx.Value("i", 0, lock=False), ctx.Value("i", 0, lock=False), ctx.Event()
        flooder = ctx.Process(target=flood, args=(srv.ssh_port, attempts, held, stop), daemon=True)
        flooder.start()

        def end_flood():
            stop.set()
            flooder.join(su.WAIT)
            if flooder.is_alive():
                os.kill(flooder.pid, signal.SIGKILL)
                flooder.join(su.WAIT)

        self.addCleanup(end_flood)
        self.assertTrue(su.wait_until(lambda: attempts.value >= FLOOD_CONNECTIONS, timeout=su.WAIT),
                        "the flood made only %d connections" % attempts.value)
        took = []
        for source in CLIENT_SOURCES:
            began = time.monotonic()
            try:
                c = su.TunnelClient(srv.ssh_port, self.keys.client_key, source=source, timeout=5)
            except Exception as e:  # the server closed it before its version line
                self.fail("client from %s refused during the flood: %r\n%s" % (source, e, srv.describe()))
            self.addCleanup(c.close)
            c.send_metadata('{"domain":"flood-%s.example"}' % source.replace(".", "-"))
            port = c.forward("flood.example")
            took.append(time.monotonic() - began)
            self.assertIsInstance(port, int, "no tunnel for the client from %s" % source)
        self.assertTrue(flooder.is_alive(), "the flood ended before the clients were done")
        made = attempts.value
        end_flood()
        print("tunnels up in %s s from %s while %s made %d connections (at most %d open at once)"
              % (", ".join("%.3f" % t for t in took), ", ".join(CLIENT_SOURCES), FLOOD_SOURCE, made,
                 FLOOD_CONNECTIONS))
        for source, t in zip(CLIENT_SOURCES, took):
            self.assertLess(t, 2.0, "the client from %s took %.3f s during the flood" % (source, t))
        self.assertTrue(srv.alive())

        messages = srv.messages(mark)
        refusals = [m for m in messages if m.startswith("WARN: too many unauthenticated connections from ")]
        self.assertTrue(refusals, "no refusal of the flood's source logged\n" + "\n".join(messages[-20:]))
        self.assertEqual(refusals[0],
                         "WARN: too many unauthenticated connections from %s (256); refusing new ones from it"
                         % FLOOD_SOURCE)
        # One line per 10 s, not one per refused connection (there were
        # thousands).
        self.assertLessEqual(len(refusals), 1 + int(FLOOD_SECONDS / 10), refusals)
        self.assertLess(len(messages), 200, "%d lines for the flood" % len(messages))

    def test_no_version_line_closed_at_version_deadline(self):
        srv = self.start_server()
        mark = srv.mark_log()
        # (name, bytes sent at once, a byte more each second)
        rows = [
            ("nothing sent", b"", False),
            ("a version line without its end", b"SSH-2.0-slow", False),
            ("a version line one byte a second", b"SSH-2.0-", True),
        ]
        quiet = []
        dripping = []
        for i, (name, sent, drip) in enumerate(rows):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.addCleanup(s.close)
            s.bind(("127.0.0.%d" % (10 + i), 0))
            s.connect(("127.0.0.1", srv.ssh_port))
            if sent:
                s.sendall(sent)
            quiet.append((name, s))
            if drip:
                dripping.append(s)
        # This one sent its version line: only the login deadline applies.
        spoke = socket.create_connection(("127.0.0.1", srv.ssh_port), timeout=su.WAIT)
        self.addCleanup(spoke.close)
        spoke.sendall(b"SSH-2.0-quiet_after_version\r\n")
        began = time.monotonic()

        closed_at = {}
        pending = {s: name for name, s in quiet}
        pending[spoke] = "version line sent"
        limit = began + VERSION_DEADLINE + 10
        next_drip = began + 1
        while pending and time.monotonic() < limit:
            if time.monotonic() >= next_drip:
                next_drip += 1
                for s in dripping:
                    if s in pending:
                        try:
                            s.send(b"x")
                        except OSError:
                            pass
            ready, _, _ = select.select(list(pending), [], [], 0.2)
            for s in ready:
                try:
                    data = s.recv(65536)
                except OSError:
                    data = b""
                if not data:
                    closed_at[pending.pop(s)] = time.monotonic() - began
        print("closed after: %s" % ", ".join("%s %.1f s" % kv for kv in sorted(closed_at.items())))
        for name, _, _ in rows:
            with self.subTest(name):
                self.assertIn(name, closed_at, "still open %.0f s after connecting" % (limit - began))
                self.assertGreater(closed_at[name], VERSION_DEADLINE - 1)
                self.assertLess(closed_at[name], VERSION_DEADLINE + 5)
        self.assertNotIn("version line sent", closed_at, "a connection that sent its version line was closed "
                         "before the login deadline of %.0f s" % LOGIN_DEADLINE)
        for i, (name, s) in enumerate(quiet):
            line = srv.wait_log("SSH handshake failed from 127.0.0.%d:%d: " % (10 + i, s.getsockname()[1]), mark)
            self.assertIsNotNone(line, srv.describe())
            self.assertTrue(line.endswith(": ssh: version exchange timeout"), line)


if __name__ == "__main__":
    su.main()
