"""tunnel-client against an independent tunnel server written with
paramiko's server mode: the exact metadata bytes and "tcpip-forward"
payload, the matching and refusal of "forwarded-tcpip" channels, a declined
forward, a refused "tunnel-request" channel, a local service that is down,
the metadata channel closed by the server, the route status lines the
server writes there (and hostile ones), requests the client must decline,
the keep-alive request, and strings as long as a packet can carry.

paramiko offers no strict key exchange and the older aes-ctr/hmac-sha2 and
curve25519-sha256@libssh.org algorithms; the client must connect all the
same.
"""

import time
import unittest

import client_util
from client_util import (
    DOMAIN,
    WAIT,
    EchoTarget,
    FakeTunnelServer,
    Keys,
    OpenRefused,
    assert_no_secret,
    client_for,
    closed_port,
    encode_string,
    encode_uint32,
    make_temp_dir,
    recv_exactly,
    require_paramiko,
)

BOUND_PORT = 10000


def rss_kib(pid):
    with open("/proc/%d/status" % pid, encoding="ascii") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0
# The client waits 30 s between keep-alive requests.
KEEPALIVE_WAIT = 45


class FakeServerTest(unittest.TestCase):
    def setUp(self):
        require_paramiko(self)
        import paramiko

        self.paramiko = paramiko
        self.keys = Keys(make_temp_dir(self))

    def start(self, local_port=None, forward_answer=BOUND_PORT, tunnel_request_answer=None, **env):
        """A fake server and a client of it; returns (server, client, local
        echo service or None)."""
        server = FakeTunnelServer(self, self.keys, forward_answer, tunnel_request_answer)
        echo = None
        if local_port is None:
            echo = EchoTarget(self)
            local_port = echo.port
        client = client_for(self, self.keys, server.port, local_port, **env)
        return server, client, echo

    def established(self, client, local_port, start=0):
        line = client.wait_log("Reverse tunnel established: ", start)
        self.assertEqual(
            line, "Reverse tunnel established: %s -> localhost:%d" % (DOMAIN, local_port), client.describe()
        )

    def echo_through(self, chan, data):
        chan.settimeout(WAIT)
        chan.sendall(data)
        return recv_exactly(chan, len(data))

    def test_metadata_forward_payload_and_relay(self):
        server, client, echo = self.start()
        session = server.next_session()
        self.assertEqual(session.read_metadata(), b'{"domain":"app.example.org"}')
        fwd = session.wait_forward()
        self.assertIsNotNone(fwd, "no tcpip-forward request")
        name, want_reply, data = fwd
        self.assertTrue(want_reply)
        self.assertEqual(data, encode_string(DOMAIN) + encode_uint32(0))
        self.established(client, echo.port)
        self.assertEqual(client.wait_log("Sent tunnel metadata: "), "Sent tunnel metadata: domain=%s" % DOMAIN)
        chan = session.open_forwarded(DOMAIN, BOUND_PORT)
        payload = bytes(range(256)) * 257
        self.assertEqual(self.echo_through(chan, payload), payload)
        # An IPv6 originator is written without brackets and accepted.
        chan6 = session.open_forwarded(DOMAIN, BOUND_PORT, "::1", 40000)
        self.assertEqual(self.echo_through(chan6, b"six"), b"six")
        # Requests on a forwarded channel are declined.
        session.channel_request(chan, "example@test", True)
        self.assertTrue(
            session.wait(lambda: (chan.get_id(), False) in session.channel_replies),
            "no failure reply to a request on a forwarded channel",
        )
        chan.close()
        chan6.close()

    def test_mismatched_forwarded_channels_are_refused(self):
        server, client, echo = self.start()
        session = server.next_session()
        session.read_metadata()
        self.established(client, echo.port)
        mark = client.mark()
        rows = [
            # (case, addr, port, origin addr, origin port, reason, text)
            ("other port", DOMAIN, BOUND_PORT + 1, "127.0.0.1", 5000, 1, "no forward for address"),
            ("other address", "other.example.org", BOUND_PORT, "127.0.0.1", 5000, 1, "no forward for address"),
            ("letter case", "App.Example.org", BOUND_PORT, "127.0.0.1", 5000, 1, "no forward for address"),
            ("empty address", "", BOUND_PORT, "127.0.0.1", 5000, 1, "no forward for address"),
            ("origin port 0", DOMAIN, BOUND_PORT, "127.0.0.1", 0, 2, "ssh: port number out of range: 0"),
            ("origin port 70000", DOMAIN, BOUND_PORT, "127.0.0.1", 70000, 2, "ssh: port number out of range: 70000"),
            ("origin host name", DOMAIN, BOUND_PORT, "x", 5000, 2, 'ssh: cannot parse IP address "x"'),
            ("bracketed origin", DOMAIN, BOUND_PORT, "[::1]", 5000, 2, 'ssh: cannot parse IP address "[::1]"'),
        ]
        for case, addr, port, oaddr, oport, reason, text in rows:
            with self.subTest(case=case):
                with self.assertRaises(OpenRefused) as cm:
                    session.open_forwarded(addr, port, oaddr, oport)
                self.assertEqual((cm.exception.reason, cm.exception.text, cm.exception.lang), (reason, text, "en"))
        with self.subTest(case="payload cut short"):
            with self.assertRaises(OpenRefused) as cm:
                session.open_raw("forwarded-tcpip", encode_string(DOMAIN) + encode_uint32(BOUND_PORT) + b"\x00\x00")
            self.assertEqual(cm.exception.reason, 2)
            self.assertTrue(
                cm.exception.text.startswith("could not parse forwarded-tcpip payload: "), cm.exception.text
            )
        with self.subTest(case="trailing byte"):
            with self.assertRaises(OpenRefused) as cm:
                extra = encode_string(DOMAIN) + encode_uint32(BOUND_PORT) + encode_string("127.0.0.1")
                session.open_raw("forwarded-tcpip", extra + encode_uint32(5000) + b"\x00")
            self.assertEqual(cm.exception.reason, 2)
            self.assertTrue(
                cm.exception.text.startswith("could not parse forwarded-tcpip payload: "), cm.exception.text
            )
        with self.subTest(case="other channel type"):
            with self.assertRaises(OpenRefused) as cm:
                session.open_raw("direct-tcpip", b"")
            self.assertEqual(
                (cm.exception.reason, cm.exception.text, cm.exception.lang),
                (3, "unknown channel type: direct-tcpip", "en"),
            )
        # The session goes on and a matching channel still relays.
        chan = session.open_forwarded(DOMAIN, BOUND_PORT)
        self.assertEqual(self.echo_through(chan, b"still up"), b"still up")
        chan.close()
        self.assertTrue(session.active())
        # Refusals are not logged.
        self.assertEqual(
            [m for m in client.messages(mark) if not m.startswith("Metadata channel")],
            [],
            client.describe(),
        )

    def test_long_peer_strings_are_cut(self):
        # A hostile server's strings as long as a packet can carry: quoted
        # in full, the refusal would not fit in a packet (bytes that are
        # not printable are quoted at four times their length), and the
        # client used to end. The refusal quotes a cut of the text instead,
        # with the full length, and the session goes on.
        server, client, echo = self.start()
        session = server.next_session()
        session.read_metadata()
        self.established(client, echo.port)
        mark = client.mark()
        long_origin = b"\xff" * 70000
        long_type = "t" * 262000
        rows = [
            # (case, channel type, type-specific data, reason, text)
            ("long origin address", "forwarded-tcpip",
             encode_string(DOMAIN) + encode_uint32(BOUND_PORT) + encode_string(long_origin) + encode_uint32(5000),
             2, 'ssh: cannot parse IP address "%s"...(70000 bytes)' % ("\\xff" * 128)),
            ("long address", "forwarded-tcpip",
             encode_string("a" * 200000) + encode_uint32(BOUND_PORT) + encode_string("127.0.0.1")
             + encode_uint32(5000),
             1, "no forward for address"),
            ("long channel type", long_type, b"", 3, "unknown channel type: %s...(262000 bytes)" % ("t" * 128)),
        ]
        for case, kind, extra, reason, text in rows:
            with self.subTest(case=case):
                with self.assertRaises(OpenRefused) as cm:
                    session.open_raw(kind, extra)
                self.assertEqual((cm.exception.reason, cm.exception.text, cm.exception.lang), (reason, text, "en"))
        # Requests with long names are declined as any other.
        session.global_request("g" * 200000, want_reply=True)
        session.channel_request(session.metadata_channel, "r" * 200000, want_reply=True)
        # The same session still relays, and the client never reconnected.
        chan = session.open_forwarded(DOMAIN, BOUND_PORT)
        self.assertEqual(self.echo_through(chan, b"still up"), b"still up")
        chan.close()
        self.assertTrue(session.active())
        self.assertTrue(client.alive(), client.describe())
        self.assertEqual(
            [m for m in client.messages(mark) if not m.startswith("Metadata channel")],
            [],
            client.describe(),
        )

    def test_metadata_with_credentials(self):
        password = "p<w>&x"
        server, client, echo = self.start(TUNNEL_AUTH_USER="bob", TUNNEL_AUTH_PASS=password)
        session = server.next_session()
        self.assertEqual(
            session.read_metadata(),
            b'{"domain":"app.example.org","auth_user":"bob","auth_pass":"p\\u003cw\\u003e\\u0026x"}',
        )
        self.established(client, echo.port)
        self.assertEqual(
            client.wait_log("Sent tunnel metadata: "), "Sent tunnel metadata: domain=%s (with basicauth)" % DOMAIN
        )
        self.assertEqual(
            client.wait_log("Connecting to "),
            "Connecting to 127.0.0.1:%d (domain=%s, local_port=%d, basicauth=enabled)" % (server.port, DOMAIN, echo.port),
        )
        assert_no_secret(self, client, [password, "p\\u003cw"])

    def test_declined_forward_starts_a_new_session(self):
        server, client, echo = self.start(forward_answer=False)
        first = server.next_session()
        self.assertEqual(first.read_metadata(), b'{"domain":"app.example.org"}')
        line = client.wait_log("Tunnel error: ")
        self.assertEqual(
            line,
            "Tunnel error: reverse listen: ssh: tcpip-forward request denied by peer (reconnecting in 1s)",
            client.describe(),
        )
        ended = time.monotonic()
        second = server.next_session()
        connected = time.monotonic()
        self.assertEqual(second.read_metadata(), b'{"domain":"app.example.org"}')
        self.assertIsNotNone(second.wait_forward())
        # The client waited its second before dialling again.
        self.assertGreater(connected - ended, 0.5)
        self.assertIsNotNone(client.wait_log("Tunnel error: ", client.index_of("Tunnel error: ") + 1))
        msgs = client.messages()
        self.assertEqual([m for m in msgs if "retry in" in m], [], client.describe())
        self.assertNotIn(
            "Reverse tunnel established: %s -> localhost:%d" % (DOMAIN, echo.port), msgs, client.describe()
        )
        # The first connection was closed by the client.
        self.assertTrue(first.wait(lambda: not first.active()))

    def test_refused_tunnel_request_channel(self):
        server, client, echo = self.start(
            tunnel_request_answer=self.paramiko.OPEN_FAILED_ADMINISTRATIVELY_PROHIBITED
        )
        session = server.next_session()
        line = client.wait_log("Tunnel error: ")
        self.assertEqual(
            line,
            "Tunnel error: send metadata: open tunnel-request channel: ssh: rejected: "
            "administratively prohibited () (reconnecting in 1s)",
            client.describe(),
        )
        self.assertTrue(session.wait(lambda: not session.active()), "the client kept the connection")
        self.assertEqual(session.forward_requests(), [], "a forward was requested after the refusal")
        self.assertIsNone(client.wait_log("Sent tunnel metadata", timeout=0))

    def test_local_service_down(self):
        port = closed_port()
        server, client, _ = self.start(local_port=port)
        session = server.next_session()
        session.read_metadata()
        self.established(client, port)
        mark = client.mark()
        chan = session.open_forwarded(DOMAIN, BOUND_PORT)
        chan.settimeout(WAIT)
        # Confirmed, then closed without any data.
        self.assertEqual(chan.recv(1024), b"")
        self.assertTrue(session.wait(lambda: chan.closed), "the client did not close the channel")
        line = client.wait_log("failed to connect to local service at ", mark)
        self.assertIsNotNone(line, client.describe())
        self.assertTrue(line.startswith("failed to connect to local service at 127.0.0.1:%d: " % port), line)
        self.assertTrue(session.active())

    def test_metadata_channel_closed_by_server(self):
        server, client, echo = self.start()
        session = server.next_session()
        session.read_metadata()
        self.established(client, echo.port)
        session.metadata_channel.close()
        self.assertEqual(
            client.wait_log("Metadata channel closed for "), "Metadata channel closed for %s" % DOMAIN, client.describe()
        )
        chan = session.open_forwarded(DOMAIN, BOUND_PORT)
        self.assertEqual(self.echo_through(chan, b"after close"), b"after close")
        chan.close()
        self.assertIsNone(client.wait_log("Tunnel error: ", timeout=0.5))

    def test_route_status_lines_logged(self):
        server, client, echo = self.start()
        session = server.next_session()
        session.read_metadata()
        self.established(client, echo.port)
        meta = session.metadata_channel
        url = "https://%s/" % DOMAIN
        rows = [
            ("published with Basic auth", [b'{"route":"published","url":"%s","basic_auth":true}\n' % url.encode()],
             "Route published: %s (Basic authentication)" % url),
            ("published", [b'{"route":"published","url":"%s","basic_auth":false}\n' % url.encode()],
             "Route published: %s" % url),
            ("refused", [b'{"route":"refused","reason":"the Swarm manager refused the route command"}\n'],
             "Route not published: the Swarm manager refused the route command"),
            ("removed, in three pieces", [b'{"route":"rem', b'oved","url":"%s"' % url.encode(), b"}\n"],
             "Route removed: %s" % url),
            ("a reason with a line feed and an escape sequence", [b'{"route":"refused","reason":"a\\nb\\u001b[31m"}\n'],
             "Route not published: a\\x0ab\\x1b[31m"),
            ("a reason with a line separator and a bidi override",
             ['{"route":"refused","reason":"a\u2028b\u202ec"}\n'.encode()],
             "Route not published: a\\xe2\\x80\\xa8b\\xe2\\x80\\xaec"),
            ("two lines in one write, members in another order", [
                b'{"url":"%s","route":"removed","extra":[1,2]}\n{"route":"refused"}\n' % url.encode()],
             "Route not published: "),
        ]
        for name, writes, want in rows:
            with self.subTest(name):
                mark = len(client.lines())
                for w in writes:
                    meta.sendall(w)
                    time.sleep(0.05)
                got = client.wait_log(lambda m: m.startswith("Route "), mark)
                self.assertIsNotNone(got, client.describe())
                if name.startswith("two lines"):
                    self.assertEqual(got, "Route removed: %s" % url)
                    got = client.wait_log(lambda m: m.startswith("Route not"), mark)
                self.assertEqual(got, want, client.describe())
        # None of it touched the tunnel.
        chan = session.open_forwarded(DOMAIN, BOUND_PORT)
        self.assertEqual(self.echo_through(chan, b"still"), b"still")
        chan.close()
        self.assertIsNone(client.wait_log("Tunnel error: ", timeout=0))

    def test_hostile_route_status_lines(self):
        # A server that sends what no line should be: malformed lines get a
        # few warnings, a line without end is dropped as it comes without
        # being kept, and the lines after them are read as before.
        server, client, echo = self.start()
        session = server.next_session()
        session.read_metadata()
        self.established(client, echo.port)
        meta = session.metadata_channel
        rss_before = rss_kib(client.pid)
        mark = len(client.lines())
        malformed = [b"not json", b'{"route":"sideways"}', b'{"route":"published"}', b'["route"]',
                     b'{"route":"published","url":"https://x/","basic_auth":"yes"}', b'{"route":"removed","url":7}']
        for i in range(50):
            meta.sendall(malformed[i % len(malformed)] + b"\n")
        endless = 16 << 20
        chunk = b"x" * 65536
        for _ in range(endless // len(chunk)):
            meta.sendall(chunk)
        meta.sendall(b'\n{"route":"refused","reason":"after it all"}\n')
        self.assertEqual(client.wait_log(lambda m: m.startswith("Route "), mark),
                         "Route not published: after it all", client.describe())
        grown = rss_kib(client.pid) - rss_before
        # Kept, the line alone would be 16 MiB; what passes through the
        # window meanwhile (with a sanitizer's shadow of it) stays well
        # below half that.
        self.assertLess(grown, (endless >> 10) // 2,
                        "the client grew by %d KiB reading a %d-byte line" % (grown, endless))
        warnings = [m for m in client.messages(mark) if m.startswith("WARN: ignored a route status line")]
        self.assertGreaterEqual(len(warnings), 1, client.describe())
        self.assertLessEqual(len(warnings), 4, warnings)
        self.assertEqual([m for m in client.messages(mark) if m.startswith("Route ")],
                         ["Route not published: after it all"])
        chan = session.open_forwarded(DOMAIN, BOUND_PORT)
        self.assertEqual(self.echo_through(chan, b"still"), b"still")
        chan.close()

    def test_requests_declined_and_keepalive_sent(self):
        server, client, echo = self.start()
        session = server.next_session()
        session.read_metadata()
        self.established(client, echo.port)
        meta = session.metadata_channel
        session.channel_request(meta, "example@test", True)
        self.assertTrue(
            session.wait(lambda: (meta.get_id(), False) in session.channel_replies),
            "no failure reply to a request on the metadata channel",
        )
        # One without want-reply gets nothing; the next one is still answered.
        session.channel_request(meta, "example@test", False)
        session.channel_request(meta, "second@test", True)
        self.assertTrue(
            session.wait(lambda: len(session.channel_replies) >= 2),
            "no failure reply to the second request on the metadata channel",
        )
        session.global_request("example@test", True)
        self.assertTrue(session.wait(lambda: session.global_replies == [False]), session.global_replies)
        # The client answers in the order the requests came, so a reply to
        # the one without want-reply would be in before the global reply.
        self.assertEqual(session.channel_replies, [(meta.get_id(), False)] * 2)
        # The keep-alive request arrives and our failure reply counts as an
        # answer: the session stays.
        got = session.wait(
            lambda: [r for r in session.global_requests if r[0] == "keepalive@openssh.com"], KEEPALIVE_WAIT
        )
        self.assertTrue(got, "no keep-alive request within %d s" % KEEPALIVE_WAIT)
        self.assertEqual(got[0], ("keepalive@openssh.com", True, b""))
        chan = session.open_forwarded(DOMAIN, BOUND_PORT)
        self.assertEqual(self.echo_through(chan, b"alive"), b"alive")
        chan.close()
        self.assertTrue(session.active())
        self.assertIsNone(client.wait_log("Tunnel error: ", timeout=0))
        self.assertEqual(server.sessions.qsize(), 0, "the client connected again")


if __name__ == "__main__":
    client_util.main()
