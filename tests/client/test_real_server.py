"""tunnel-client against the real tunnel-server: the tunnel comes up with the
domain and credentials reaching the server, bytes through the tunnel port
reach a local service and come back, the client logs that its route is not
published while the server's manager cannot be reached, and a server
killed during the session is followed by the printed waits of the
reconnect loop and a new tunnel once it is back. TUNNEL_TARGET_HOST sends
the relays to another host than 127.0.0.1: an IPv4 address, a bracketed
IPv6 address, a name, and a name that does not resolve; an address that
never answers a connect is given up after the client's connect deadline,
for the next address of the name or, when it is the only one, with a
timeout.
"""

import http.server
import os
import re
import socket
import threading
import unittest

import client_util
from client_util import (
    DOMAIN,
    WAIT,
    Blackhole,
    EchoTarget,
    HostsFile,
    Keys,
    RealServer,
    assert_no_secret,
    client_for,
    closed_port,
    make_temp_dir,
    recv_exactly,
)
from interop_util import ipv6_loopback_available

PASSWORD = "p<w>&x"


class _Hello(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = ("hello from %s" % self.path).encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class HttpService:
    """A small HTTP server on loopback, the local service of a tunnel."""

    def __init__(self, test):
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Hello)
        self.port = self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, kwargs={"poll_interval": 0.1}, daemon=True)
        self.thread.start()
        test.addCleanup(self.close)

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def http_get(port, path):
    """One GET through the tunnel; reads the reply by its Content-Length, as
    a browser keeping the connection would (the relay passes on no end of
    data from the local service)."""
    with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as s:
        s.sendall(("GET %s HTTP/1.0\r\nHost: %s\r\n\r\n" % (path, DOMAIN)).encode())
        s.settimeout(WAIT)
        out = b""
        while b"\r\n\r\n" not in out:
            chunk = s.recv(65536)
            if not chunk:
                return out
            out += chunk
        head, body = out.split(b"\r\n\r\n", 1)
        m = re.search(rb"Content-Length: (\d+)", head)
        if m is None:
            return out
        return head + b"\r\n\r\n" + body + recv_exactly(s, int(m.group(1)) - len(body))


RETRY = re.compile(r"^Connection failed: (.*) \(retry in (\d+)s\)$")


class RealServerTest(unittest.TestCase):
    def setUp(self):
        self.keys = Keys(make_temp_dir(self))

    def allocated_port(self, server, mark):
        msg = server.proc.wait_log("Allocated port ", mark)
        self.assertIsNotNone(msg, server.proc.describe())
        return int(msg.split()[2])

    def test_tunnel_carries_bytes_both_ways(self):
        server = RealServer(self, self.keys)
        echo = EchoTarget(self)
        client = client_for(
            self, self.keys, server.ssh_port, echo.port, TUNNEL_AUTH_USER="bob", TUNNEL_AUTH_PASS=PASSWORD
        )
        self.assertEqual(
            client.wait_log("Reverse tunnel established: "),
            "Reverse tunnel established: %s -> localhost:%d" % (DOMAIN, echo.port),
            client.describe(),
        )
        self.assertIsNotNone(server.proc.wait_log("Tunnel metadata received: domain=%s " % DOMAIN))
        self.assertIsNotNone(server.proc.wait_log("Tunnel metadata includes basicauth for domain=%s" % DOMAIN))
        self.assertIsNotNone(server.proc.wait_log("tcpip-forward request: bind=%s:0 " % DOMAIN))
        port = self.allocated_port(server, 0)
        # Several connections at once, each with its own bytes.
        payloads = [os.urandom(200000 + i) for i in range(4)]
        socks = [socket.create_connection(("127.0.0.1", port), timeout=WAIT) for _ in payloads]
        try:
            for s, p in zip(socks, payloads):
                threading.Thread(target=s.sendall, args=(p,), daemon=True).start()
            for s, p in zip(socks, payloads):
                self.assertEqual(recv_exactly(s, len(p)), p)
        finally:
            for s in socks:
                s.close()
        # The server's manager cannot be reached: the client hears that its
        # route is not there yet, while the tunnel works.
        self.assertEqual(
            client.wait_log("Route "),
            "Route not published: the route command failed on the Swarm manager; the server keeps trying",
            client.describe(),
        )
        msgs = client.messages()
        self.assertIn("Connected to 127.0.0.1:%d" % server.ssh_port, msgs)
        self.assertIn("Sent tunnel metadata: domain=%s (with basicauth)" % DOMAIN, msgs)
        assert_no_secret(self, client, [PASSWORD, "p\\u003cw"])
        assert_no_secret(self, server.proc, [PASSWORD, "p\\u003cw"])

    def test_http_through_the_tunnel(self):
        server = RealServer(self, self.keys)
        web = HttpService(self)
        client = client_for(self, self.keys, server.ssh_port, web.port)
        self.assertIsNotNone(client.wait_log("Reverse tunnel established: "), client.describe())
        port = self.allocated_port(server, 0)
        for path in ["/", "/a/b?c=d"]:
            with self.subTest(path=path):
                reply = http_get(port, path)
                self.assertTrue(reply.startswith(b"HTTP/1.0 200"), reply)
                self.assertTrue(reply.endswith(("hello from %s" % path).encode()), reply)

    def test_reconnects_after_server_killed(self):
        server = RealServer(self, self.keys)
        echo = EchoTarget(self)
        client = client_for(self, self.keys, server.ssh_port, echo.port)
        self.assertIsNotNone(client.wait_log("Reverse tunnel established: "), client.describe())
        port = self.allocated_port(server, 0)
        with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as s:
            s.sendall(b"before")
            self.assertEqual(recv_exactly(s, 6), b"before")

        mark = client.mark()
        server.kill()
        self.assertEqual(
            client.wait_log("Tunnel error: ", mark),
            "Tunnel error: tunnel accept: EOF (reconnecting in 1s)",
            client.describe(),
        )
        # Bring the server back only once the client is waiting 8 s, so the
        # attempts after 1 s, 2 s and 4 s have failed.
        waits = []
        start = mark
        addr = "127.0.0.1:%d" % server.ssh_port
        for _ in range(3):
            line = client.wait_log(lambda m: RETRY.match(m) is not None, start, WAIT)
            self.assertIsNotNone(line, client.describe())
            m = RETRY.match(line)
            self.assertTrue(m.group(1).startswith("SSH dial %s: " % addr), line)
            waits.append(int(m.group(2)))
            start = client.index_of(line, start) + 1
        self.assertEqual(waits, [2, 4, 8], client.describe())
        server.start()
        line = client.wait_log("Connected to ", start, WAIT + 8)
        self.assertEqual(line, "Connected to %s" % addr, client.describe())
        self.assertIsNotNone(client.wait_log("Reverse tunnel established: ", start), client.describe())

        # The messages of the outage, in order.
        msgs = client.messages(mark)
        outage = [m for m in msgs if not m.startswith("Metadata channel closed")]
        want = [
            "Tunnel error: tunnel accept: EOF (reconnecting in 1s)",
            "Connecting to %s (domain=%s, local_port=%d)" % (addr, DOMAIN, echo.port),
            "retry in 2s",
            "Connecting to ",
            "retry in 4s",
            "Connecting to ",
            "retry in 8s",
            "Connecting to ",
            "Connected to %s" % addr,
            "Sent tunnel metadata: domain=%s" % DOMAIN,
            "Reverse tunnel established: %s -> localhost:%d" % (DOMAIN, echo.port),
        ]
        self.assertEqual(len(outage), len(want), "\n".join(msgs))
        for got, w in zip(outage, want):
            if w.startswith("retry in"):
                self.assertTrue(got.startswith("Connection failed: ") and got.endswith("(%s)" % w), got)
            else:
                self.assertTrue(got.startswith(w), (got, w))
        self.assertIn("Metadata channel closed for %s" % DOMAIN, msgs)

        port = self.allocated_port(server, 0)
        with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as s:
            s.sendall(b"after")
            self.assertEqual(recv_exactly(s, 5), b"after")


class TargetHostTest(unittest.TestCase):
    """Forwarded connections relayed to TUNNEL_TARGET_HOST:TUNNEL_PORT."""

    def setUp(self):
        self.keys = Keys(make_temp_dir(self))

    def test_target_hosts(self):
        server = RealServer(self, self.keys)
        unresolvable = "no-such-service.invalid"
        dead_port = closed_port()
        rows = [
            # (case, TUNNEL_TARGET_HOST, address the echo listens on (None:
            # nothing listens), the target as log lines show it, the cause
            # of a failure as logged)
            ("IPv4 other than 127.0.0.1", "127.0.0.2", "127.0.0.2", "127.0.0.2:%d", None),
            ("bracketed IPv6", "[::1]", "::1", "[::1]:%d", None),
            ("name", "localhost", "127.0.0.1", "localhost:%d", None),
            ("name, refused at its address", "localhost", None, "localhost:%d",
             "dial tcp 127.0.0.1:%d: connect: connection refused"),
            ("name that does not resolve", unresolvable, None, unresolvable + ":%d",
             "dial tcp: lookup %s: " % unresolvable),
            ("refused on the IPv4 target", "127.0.0.2", None, "127.0.0.2:%d",
             "dial tcp 127.0.0.2:%d: connect: connection refused"),
        ]
        for case, value, listen, shown, cause in rows:
            with self.subTest(case=case):
                if listen == "::1" and not ipv6_loopback_available():
                    if client_util.IN_CI:
                        self.fail("no IPv6 loopback (CI=true)")
                    self.skipTest("no IPv6 loopback here")
                local_port = EchoTarget(self, host=listen).port if listen else dead_port
                shown = shown % local_port
                mark = server.proc.mark()
                client = client_for(self, self.keys, server.ssh_port, local_port, TUNNEL_TARGET_HOST=value)
                self.assertEqual(client.wait_log("Reverse tunnel established: "),
                                 "Reverse tunnel established: %s -> %s" % (DOMAIN, shown), client.describe())
                port = self.allocated_port(server, mark)
                with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as s:
                    if cause is None:
                        s.sendall(b"to " + value.encode())
                        self.assertEqual(recv_exactly(s, 3 + len(value)), b"to " + value.encode())
                    else:
                        # Closed as a refused 127.0.0.1 connection is: no data.
                        self.assertEqual(recv_exactly(s, 1), b"")
                failures = [m for m in client.messages() if m.startswith("failed to connect to local service")]
                if cause is None:
                    self.assertEqual(failures, [], client.describe())
                else:
                    line = client.wait_log("failed to connect to local service")
                    want = "failed to connect to local service at %s: %s" % (shown, cause.replace("%d", str(local_port)))
                    self.assertTrue(line.startswith(want) and (want.endswith(": ") == (len(line) > len(want))),
                                    (line, want))
                    # One line for the one failed connection.
                    self.assertEqual(len([m for m in client.messages() if m.startswith("failed to connect")]), 1)
                client.stop()
                server.proc.wait_log("Cleaned up tunnel ", mark)

    def test_address_that_never_answers(self):
        server = RealServer(self, self.keys)
        # "web" has a silent address first and a working one second, on one
        # port; the IP address is the silent one alone.
        echo = EchoTarget(self, host="127.0.0.4")
        Blackhole(self, "127.0.0.3", echo.port)
        hosts = HostsFile(self, ["127.0.0.3 web", "127.0.0.4 web"])
        rows = [
            # (case, TUNNEL_TARGET_HOST, a hosts file for the client, the
            # failure as logged (None: every visitor is echoed))
            ("name: the next address", "web", hosts, None),
            ("IPv4 address alone", "127.0.0.3", None,
             "failed to connect to local service at 127.0.0.3:%d: dial tcp 127.0.0.3:%d: i/o timeout"),
        ]
        for case, value, hosts_file, failure in rows:
            with self.subTest(case=case):
                if hosts_file is not None and hosts_file.addresses(value) != ["127.0.0.3", "127.0.0.4"]:
                    if client_util.IN_CI:
                        self.fail("no user and mount namespace for a hosts file of our own (CI=true)")
                    self.skipTest("no user and mount namespace for a hosts file of our own here")
                mark = server.proc.mark()
                client = client_for(self, self.keys, server.ssh_port, echo.port, TUNNEL_TARGET_HOST=value,
                                    hosts=hosts_file.path if hosts_file else None)
                self.assertIsNotNone(client.wait_log("Reverse tunnel established: "), client.describe())
                port = self.allocated_port(server, mark)
                # Two visitors at once: each waits out the silent address on
                # its own.
                visitors = [socket.create_connection(("127.0.0.1", port), timeout=WAIT) for _ in range(2)]
                try:
                    for i, s in enumerate(visitors):
                        s.sendall(b"visitor %d" % i)
                    for i, s in enumerate(visitors):
                        s.settimeout(WAIT)
                        if failure is None:
                            self.assertEqual(recv_exactly(s, 9), b"visitor %d" % i, client.describe())
                        else:
                            self.assertEqual(recv_exactly(s, 1), b"", client.describe())
                finally:
                    for s in visitors:
                        s.close()
                if failure is not None:
                    # One line for each visitor.
                    first = client.index_of("failed to connect")
                    self.assertIsNotNone(first, client.describe())
                    self.assertIsNotNone(client.wait_log("failed to connect", first + 1), client.describe())
                failures = [m for m in client.messages() if m.startswith("failed to connect")]
                self.assertEqual(failures, [failure % (echo.port, echo.port)] * 2 if failure else [], client.describe())
                client.stop()
                server.proc.wait_log("Cleaned up tunnel ", mark)

    def allocated_port(self, server, mark):
        msg = server.proc.wait_log("Allocated port ", mark)
        self.assertIsNotNone(msg, server.proc.describe())
        return int(msg.split()[2])


if __name__ == "__main__":
    client_util.main()
