"""paramiko as the client side of the tunnel protocol against the server's
front end and registry (the harness, whose recording route publisher prints
what it is asked to publish): forward replies and failures, declined
requests, channel types, the forwarded channel's payload, half-close both
ways, the metadata documents and the routes that result from them, and two
connections asking for one domain.

Run: /usr/bin/python3 test_paramiko_protocol.py --harness PATH --server PATH
"""

import json
import socket
import time
import unittest

import server_util as su


def conn_key(client):
    return "127.0.0.1:%d" % client.local_port


class ProtocolTestCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = su.make_temp_dir_for_class(cls)
        cls.keys = su.Keys(cls.dir)

    def harness(self, ports=3, fail_add=False, add_delay_ms=0):
        self.pool_start = su.free_port_range(ports)
        self.pool_end = self.pool_start + ports - 1
        self.srv = su.start_harness(self, self.keys, self.pool_start, self.pool_end, fail_add=fail_add,
                                    add_delay_ms=add_delay_ms)
        return self.srv

    def client(self, host="127.0.0.1"):
        c = su.TunnelClient(self.srv.ssh_port, self.keys.client_key, host=host)
        self.addCleanup(c.close)
        # The connection line tells the metadata and forward lines apart.
        self.assertIsNotNone(self.srv.wait_log(lambda m: m.startswith("SSH connection from ") and
                                               ":%d " % c.local_port in m), self.srv.describe())
        return c

    def in_pool(self, port):
        self.assertIsInstance(port, int, self.srv.describe())
        self.assertGreaterEqual(port, self.pool_start)
        self.assertLessEqual(port, self.pool_end)

    def add_line(self, key, start=0):
        line = self.srv.wait_out("ADD key=%s " % key, start)
        self.assertIsNotNone(line, "no route published for %s\n%s" % (key, self.srv.describe()))
        return dict(w.split("=", 1) for w in line.split()[1:])

    def round_trip(self, client, port, payload=b"ping", host="127.0.0.1"):
        """Connects to the tunnel port, takes the forwarded channel, and
        checks bytes both ways; returns the payload fields and the TCP
        socket's local address."""
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        s = socket.socket(family, socket.SOCK_STREAM)
        self.addCleanup(s.close)
        s.settimeout(su.WAIT)
        s.connect((host, port))
        chan, origin, server = client.next_forwarded()
        self.addCleanup(chan.close)
        s.sendall(payload)
        self.assertEqual(su.recv_exactly(chan, len(payload)), payload)
        chan.sendall(payload[::-1])
        self.assertEqual(su.recv_exactly(s, len(payload)), payload[::-1])
        return origin, server, s.getsockname(), chan, s

    def assert_one_line_per_event(self):
        for line in self.srv.log_lines():
            self.assertIsNotNone(su.message_of(line), "log line out of format: %r" % line)


class ForwardRequestTest(ProtocolTestCase):
    def test_success_reply_carries_pool_port(self):
        self.harness()
        c = self.client()
        port = c.forward("app.example.org", 8080)
        self.in_pool(port)
        self.assertNotEqual(port, 8080)
        self.assertIsNotNone(
            self.srv.wait_log("tcpip-forward request: bind=app.example.org:8080 from %s" % conn_key(c))
        )
        self.assertIsNotNone(self.srv.wait_log("Allocated port %d for forwarding (conn=%s)" % (port, conn_key(c))))
        fields = self.add_line("app-example-org")
        self.assertEqual(fields, {"key": "app-example-org", "domain": "app.example.org", "port": str(port),
                                  "user": "", "pass": ""})
        self.assertIsNotNone(self.srv.wait_log("Traefik labels added for app.example.org -> port %d" % port))
        origin, server, local, _, _ = self.round_trip(c, port)
        self.assertEqual(server, ("app.example.org", port))
        self.assertEqual(origin, ("127.0.0.1", local[1]))

    def test_each_forward_gets_its_own_port(self):
        self.harness(ports=3)
        c = self.client()
        ports = [c.forward("a%d.example" % i) for i in range(3)]
        for p in ports:
            self.in_pool(p)
        self.assertEqual(len(set(ports)), 3)
        for i, p in enumerate(ports):
            _, server, _, _, _ = self.round_trip(c, p)
            self.assertEqual(server, ("a%d.example" % i, p))

    def test_malformed_payloads_fail(self):
        self.harness()
        c = self.client()
        rows = [
            ("empty", b""),
            ("string only", su.encode_string("x")),
            ("short uint32", su.encode_string("x") + b"\x00\x00\x00"),
            ("string count beyond the data", b"\x00\x00\x00\x10abc" + b"\x00\x00\x00\x00"),
            ("byte left over", su.encode_forward("x", 0) + b"\x00"),
            ("short length", b"\x00\x00"),
        ]
        for name, data in rows:
            with self.subTest(name):
                mark = self.srv.mark_log()
                self.assertIs(c.global_request("tcpip-forward", data), False)
                self.assertIsNotNone(self.srv.wait_log("invalid tcpip-forward payload: ", mark), self.srv.describe())
        # Nothing was taken from the pool, and the connection still serves.
        free, _ = self.srv.status()
        self.assertEqual(free, 3)
        self.in_pool(c.forward("ok.example"))

    def test_pool_exhausted(self):
        self.harness(ports=1)
        c = self.client()
        port = c.forward("one.example")
        self.assertEqual(port, self.pool_start)
        mark = self.srv.mark_log()
        self.assertIs(c.forward("two.example"), False)
        want = "port allocation failed: no ports available in range %d-%d" % (self.pool_start, self.pool_end)
        self.assertEqual(self.srv.wait_log("port allocation failed", mark), want)
        # The first tunnel is untouched.
        self.round_trip(c, port)

    def test_port_in_use_fails_and_returns_port(self):
        self.harness(ports=1)
        occupier = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        # A lingering TIME_WAIT on the port must not fail the setup.
        occupier.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        occupier.bind(("0.0.0.0", self.pool_start))
        occupier.listen(1)
        c = self.client()
        mark = self.srv.mark_log()
        self.assertIs(c.forward("busy.example"), False)
        line = self.srv.wait_log("failed to listen on ", mark)
        self.assertIsNotNone(line, self.srv.describe())
        self.assertTrue(line.startswith("failed to listen on 0.0.0.0:%d: " % self.pool_start), line)
        self.assertIn("address already in use", line)
        free, keys = self.srv.status()
        self.assertEqual((free, keys), (1, []))
        occupier.close()
        self.assertEqual(c.forward("busy.example"), self.pool_start)

    def test_forward_without_reply_is_served(self):
        self.harness()
        c = self.client()
        self.assertIsNone(c.forward("quiet.example", want_reply=False))
        fields = self.add_line("quiet-example")
        port = int(fields["port"])
        self.in_pool(port)
        self.round_trip(c, port)
        # A later request's reply is the first reply the client sees.
        self.assertIs(c.global_request("probe@example"), False)
        self.assertEqual(c.wait_replies(1), [False])

    def test_cancel_declined_and_tunnel_kept(self):
        self.harness()
        c = self.client()
        port = c.forward("keep.example")
        self.in_pool(port)
        self.assertIs(c.global_request("cancel-tcpip-forward", su.encode_forward("keep.example", port)), False)
        self.round_trip(c, port)
        free, keys = self.srv.status()
        self.assertIn("keep-example", keys)

    def test_other_requests(self):
        self.harness()
        c = self.client()
        # Without want-reply: nothing at all comes back.
        for name in ("keepalive@openssh.com", "no-such-request", "cancel-tcpip-forward", "Tcpip-Forward"):
            self.assertIsNone(c.global_request(name, b"\x00\x00\x00\x00", want_reply=False))
        port = c.forward("after.example")
        self.in_pool(port)
        # Replies come in the order of the requests: one to a request
        # without want-reply would come before the forward's.
        self.assertEqual(c.wait_replies(1), [True], "a request without want-reply got a reply")
        # With want-reply: a failure with no data, also for a name that
        # differs from "tcpip-forward" only in letter case. Each waits for
        # its reply, so any reply sent before it is in by then.
        for name in ("keepalive@openssh.com", "no-such-request", "TCPIP-FORWARD"):
            self.assertIs(c.global_request(name, su.encode_forward("x", 0)), False)
        self.assertEqual(c.replies, [True, False, False, False], "a request without want-reply got a reply")

    def test_port_reused_right_after_cleanup(self):
        # A port is back in the pool only once its listener is closed: a
        # forward that takes it the moment it is released must be able to
        # listen on it.
        self.harness(ports=1)
        waiting = self.client()
        for attempt in range(40):
            holder = su.TunnelClient(self.srv.ssh_port, self.keys.client_key)
            self.assertEqual(holder.forward("holder.example"), self.pool_start)
            mark = self.srv.mark_log()
            holder.close()
            deadline = time.monotonic() + su.WAIT
            port = False
            while port is False and time.monotonic() < deadline:
                port = waiting.forward("waiting.example")
            self.assertEqual(port, self.pool_start, "attempt %d" % attempt)
            self.assertIsNotNone(self.srv.wait_log("SSH connection closed from %s" % conn_key(holder), mark))
            failed = [m for m in self.srv.messages(mark) if m.startswith("failed to listen")]
            self.assertEqual(failed, [], "attempt %d: released port still listened on" % attempt)
            # Hand the port back for the next attempt.
            waiting.close()
            self.assertEqual(self.srv.wait_status(1, [])[0], 1)
            waiting = self.client()


class ChannelTypeTest(ProtocolTestCase):
    def test_session_confirmed_and_closed(self):
        self.harness()
        c = self.client()
        for _ in range(5):
            try:
                chan = c.transport.open_session(timeout=su.WAIT)
                chan.settimeout(su.WAIT)
                self.assertEqual(chan.recv(10), b"")
                self.assertTrue(su.wait_until(lambda: chan.closed), "server did not close the session channel")
            except su.paramiko_module().SSHException:
                # paramiko loses a channel that is closed before open_session
                # returns; the confirmation and the close were still seen.
                pass
        self.assertEqual(c.open_failures, [])
        self.assertEqual(len(c.confirmed), 5)
        self.assertTrue(su.wait_until(lambda: len(c.closed_by_peer) == 5), c.closed_by_peer)
        self.assertEqual(sorted(c.confirmed), sorted(c.closed_by_peer))
        # The connection goes on.
        self.in_pool(c.forward("s.example"))

    def test_other_types_refused(self):
        import paramiko

        self.harness()
        c = self.client()
        rows = [
            ("direct-tcpip", ("127.0.0.1", 22), ("127.0.0.1", 5555)),
            ("forwarded-tcpip", ("127.0.0.1", 22), ("127.0.0.1", 5555)),
            ("x11", None, ("127.0.0.1", 6000)),
            ("Session", None, None),
            ("tunnel-Request", None, None),
            ("auth-agent@openssh.com", None, None),
            ("made-up-type", None, None),
        ]
        for kind, dest, src in rows:
            with self.subTest(kind):
                with self.assertRaises(paramiko.ChannelException) as ctx:
                    c.transport.open_channel(kind, dest_addr=dest, src_addr=src, timeout=su.WAIT)
                self.assertEqual(ctx.exception.code, 3)
        self.assertEqual(c.open_failures, [(3, "unsupported channel type", "en")] * len(rows))
        self.in_pool(c.forward("still.example"))


class ForwardedChannelTest(ProtocolTestCase):
    def test_payload_fields_ipv4(self):
        self.harness()
        c = self.client()
        port = c.forward("Mixed.Case.Example", 0)
        origin, server, local, _, _ = self.round_trip(c, port)
        self.assertEqual(server, ("Mixed.Case.Example", port))
        self.assertEqual(origin, ("127.0.0.1", local[1]))
        self.add_line("mixed-case-example")

    def test_payload_fields_ipv6(self):
        if not su.ipv6_loopback_available():
            self.skipTest("no IPv6 loopback")
        self.harness()
        c = self.client(host="::1")
        port = c.forward("v6.example", 0)
        self.assertIsNotNone(self.srv.wait_log("Allocated port %d for forwarding (conn=[::1]:%d)" %
                                               (port, c.local_port)), self.srv.describe())
        origin, server, local, _, _ = self.round_trip(c, port, host="::1")
        self.assertEqual(server, ("v6.example", port))
        self.assertEqual(origin, ("::1", local[1]))
        # An IPv4 peer of the same dual-stack listener keeps its dotted form.
        origin4, _, local4, _, _ = self.round_trip(c, port)
        self.assertEqual(origin4, ("127.0.0.1", local4[1]))

    def test_empty_bind_address(self):
        self.harness()
        c = self.client()
        port = c.forward("", 0)
        fields = self.add_line("port-%d" % port)
        self.assertEqual(fields["domain"], "")
        _, server, _, _, _ = self.round_trip(c, port)
        self.assertEqual(server, ("", port))

    def test_tcp_peer_half_close(self):
        self.harness()
        c = self.client()
        port = c.forward("half.example")
        s = socket.create_connection(("127.0.0.1", port), timeout=su.WAIT)
        self.addCleanup(s.close)
        chan, _, _ = c.next_forwarded()
        self.addCleanup(chan.close)
        s.sendall(b"request")
        s.shutdown(socket.SHUT_WR)
        self.assertEqual(su.recv_until_eof(chan), b"request")
        self.assertTrue(chan.eof_received)
        # The other direction still works after the peer's half-close.
        chan.sendall(b"response after eof")
        self.assertEqual(su.recv_exactly(s, 18), b"response after eof")
        chan.close()
        self.assertEqual(su.recv_until_eof(s), b"")

    def test_channel_half_close(self):
        self.harness()
        c = self.client()
        port = c.forward("half2.example")
        s = socket.create_connection(("127.0.0.1", port), timeout=su.WAIT)
        self.addCleanup(s.close)
        chan, _, _ = c.next_forwarded()
        self.addCleanup(chan.close)
        chan.sendall(b"from client")
        chan.shutdown_write()
        self.assertEqual(su.recv_until_eof(s), b"from client")
        s.sendall(b"peer still talks")
        self.assertEqual(su.recv_exactly(chan, 16), b"peer still talks")
        s.shutdown(socket.SHUT_WR)
        self.assertEqual(su.recv_until_eof(chan), b"")
        self.assertTrue(chan.eof_received)

    def test_channel_requests_declined(self):
        self.harness()
        c = self.client()
        port = c.forward("req.example")
        _, _, _, chan, _ = self.round_trip(c, port)
        c.channel_request(chan, "keepalive@openssh.com", want_reply=False)
        c.channel_request(chan, "exec", su.encode_string("true"), want_reply=True)
        replies = c.wait_channel_replies(1)
        self.assertEqual(replies, [(chan.get_id(), False)])

    def test_refused_channel_closes_tcp_connection(self):
        self.harness()
        c = self.client()
        port = c.forward("refuse.example")
        handler = c.transport._tcp_handler
        c.transport._tcp_handler = None  # paramiko then refuses with reason 1
        mark = self.srv.mark_log()
        s = socket.create_connection(("127.0.0.1", port), timeout=su.WAIT)
        self.addCleanup(s.close)
        self.assertEqual(su.recv_until_eof(s), b"")
        line = self.srv.wait_log("failed to open forwarded-tcpip channel: ", mark)
        self.assertIsNotNone(line, self.srv.describe())
        self.assertIn("ssh: rejected: administratively prohibited", line)
        c.transport._tcp_handler = handler
        self.round_trip(c, port)


class MetadataTest(ProtocolTestCase):
    def forward_after(self, doc, bind="bind.example", client=None):
        c = client or self.client()
        chan = c.send_metadata(doc) if doc is not None else None
        port = c.forward(bind)
        self.in_pool(port)
        return c, chan, port

    def test_valid_documents(self):
        rows = [
            ("no credentials", {"domain": "meta.example"}, "meta-example", "meta.example", "", "", False),
            ("both", {"domain": "auth.example", "auth_user": "admin", "auth_pass": "pw"}, "auth-example",
             "auth.example", "admin", "pw", True),
            ("user only", {"domain": "u.example", "auth_user": "admin"}, "u-example", "u.example", "admin", "",
             False),
            ("password only", {"domain": "p.example", "auth_pass": "pw"}, "p-example", "p.example", "", "pw",
             False),
            ("html characters in the password", {"domain": "h.example", "auth_user": "a", "auth_pass": "<x>&y"},
             "h-example", "h.example", "a", "<x>&y", True),
            ("keys in other letter case", '{"Domain":"Case.Example","AUTH_USER":"U","Auth_Pass":"P"}',
             "case-example", "Case.Example", "U", "P", True),
            ("unknown keys and nested values", '{"x":{"y":[1,null]},"domain":"n.example"}\n', "n-example",
             "n.example", "", "", False),
        ]
        for name, doc, key, domain, user, pw, basic in rows:
            with self.subTest(name):
                self.harness()
                if isinstance(doc, dict):
                    # The encoder's escapes: < > & as \u003c \u003e \u0026.
                    doc = json.dumps(doc, separators=(",", ":")).replace("<", "\\u003c").replace(
                        ">", "\\u003e").replace("&", "\\u0026")
                c, chan, port = self.forward_after(doc)
                fields = self.add_line(key)
                self.assertEqual(fields, {"key": key, "domain": domain, "port": str(port), "user": user, "pass": pw})
                self.assertIsNotNone(self.srv.wait_log(
                    "Tunnel metadata received: domain=%s (conn=%s)" % (domain, conn_key(c))))
                basic_line = "Tunnel metadata includes basicauth for domain=%s" % domain
                self.assertEqual(basic_line in self.srv.messages(), basic, self.srv.describe())
                # The forwarded channels name the bind address, not the domain.
                _, server, _, _, _ = self.round_trip(c, port)
                self.assertEqual(server, ("bind.example", port))
                # A stored document's channel stays open.
                self.assertFalse(chan.closed)
                for line in self.srv.log_lines():
                    self.assertNotIn("pw", su.message_of(line) or "", "password in the log")

    def test_unusable_documents(self):
        no_domain = "the metadata named no domain"
        invalid = "the metadata was invalid"
        rows = [
            ("null domain", '{"domain":null}', None, no_domain),
            ("empty domain", '{"domain":""}', None, no_domain),
            ("only credentials", '{"auth_user":"u","auth_pass":"p"}', None, no_domain),
            ("not JSON", "this is not json", "invalid tunnel metadata: ", invalid),
            ("cut off", '{"domain":"x.example"', "invalid tunnel metadata: ", invalid),
            ("two documents", '{"domain":"a.example"}{"domain":"b.example"}', "invalid tunnel metadata: ", invalid),
            ("number for domain", '{"domain":5}', "invalid tunnel metadata: ", invalid),
            ("over 4096 bytes", '{"domain":"big.example","pad":"%s"}' % ("a" * 5000), "invalid tunnel metadata: ",
             "the metadata was invalid or longer than 4096 bytes"),
        ]
        for name, doc, logged, reason in rows:
            with self.subTest(name):
                self.harness()
                mark_out = self.srv.mark_out()
                c, chan, port = self.forward_after(doc)
                # The server says why the route is refused, closes the
                # channel and keeps the connection.
                self.assertEqual(su.read_to_eof(chan), b'{"route":"refused","reason":"%s"}\n' % reason.encode())
                self.assertTrue(su.wait_until(lambda: chan.closed), "channel not closed\n" + self.srv.describe())
                if logged:
                    self.assertIsNotNone(self.srv.wait_log(logged), self.srv.describe())
                self.assertNotIn("Tunnel metadata received", "\n".join(self.srv.messages()))
                # The forward works, but no route goes out for it.
                warn = self.srv.wait_log(lambda m: m.startswith("WARN: ") and "bind.example" in m)
                self.assertIsNotNone(warn, "no warning about the unpublished route\n" + self.srv.describe())
                self.round_trip(c, port)
                self.assertEqual([l for l in self.srv.settled_out_lines(mark_out) if l.startswith("ADD ")], [])

    def test_unusable_document_after_a_stored_one(self):
        # The later document asked for protection but could not be read:
        # its forward must not be published under the earlier, unprotected
        # record.
        self.harness()
        c, _, port1 = self.forward_after('{"domain":"open.example"}')
        self.add_line("open-example")
        mark_out = self.srv.mark_out()
        mark = self.srv.mark_log()
        _, chan, port2 = self.forward_after('{"domain":"open.example","auth_user":"u","auth_pass":', client=c,
                                            bind="bind2.example")
        self.assertIsNotNone(self.srv.wait_log("invalid tunnel metadata: ", mark))
        self.assertTrue(su.wait_until(lambda: chan.closed))
        self.round_trip(c, port2)
        self.assertIsNotNone(self.srv.wait_log("Allocated port %d" % port2, mark))
        warn = self.srv.wait_log(lambda m: m.startswith("WARN: "), mark, timeout=5)
        adds = [l for l in self.srv.settled_out_lines(mark_out) if l.startswith("ADD ")]
        self.assertEqual(adds, [], "route published without the protection the client asked for\n" +
                         self.srv.describe())
        self.assertIsNotNone(warn, self.srv.describe())

    def test_forward_overlapping_cleanup_leaves_nothing(self):
        # The client goes away while its route is still being published.
        self.harness(ports=2, add_delay_ms=1500)
        c = self.client()
        c.send_metadata('{"domain":"slow.example"}')
        port = c.forward("bind.example")
        self.in_pool(port)
        self.assertIsNotNone(self.srv.wait_out("ADD key=slow-example "))
        mark = self.srv.mark_log()
        mark_out = self.srv.mark_out()
        c.close()
        self.assertIsNotNone(self.srv.wait_log("SSH connection closed from %s" % conn_key(c), mark),
                             self.srv.describe())
        # The removal is queued behind the publication and follows it.
        self.assertIsNotNone(self.srv.wait_out("REMOVE key=slow-example", mark_out), self.srv.describe())
        out = self.srv.settled_out_lines(mark_out)
        self.assertLess(out.index("ADDED key=slow-example"), out.index("REMOVE key=slow-example"))
        self.assertEqual(self.srv.wait_status(2, set()), (2, []))
        self.assertTrue(su.wait_until(lambda: su.port_free(port)), "listener still open")

    def test_document_of_exactly_4096_bytes(self):
        self.harness()
        head = '{"domain":"exact.example","pad":"'
        doc = head + "a" * (4096 - len(head) - 2) + '"}'
        self.assertEqual(len(doc), 4096)
        c, chan, port = self.forward_after(doc)
        self.assertEqual(self.add_line("exact-example")["domain"], "exact.example")

    def test_second_document_replaces_first(self):
        self.harness()
        c, _, port1 = self.forward_after('{"domain":"first.example","auth_user":"u1","auth_pass":"p1"}')
        self.assertEqual(self.add_line("first-example")["user"], "u1")
        _, _, port2 = self.forward_after('{"domain":"second.example"}', client=c)
        fields = self.add_line("second-example")
        self.assertEqual(fields, {"key": "second-example", "domain": "second.example", "port": str(port2),
                                  "user": "", "pass": ""})
        free, keys = self.srv.status()
        self.assertEqual(set(keys), {"first-example", "second-example", conn_key(c) + "-meta"})

    def test_data_after_document_ignored(self):
        self.harness()
        c = self.client()
        chan = c.send_metadata('{"domain":"kept.example"}')
        self.assertIsNotNone(self.srv.wait_log("Tunnel metadata received: domain=kept.example"))
        chan.sendall('{"domain":"later.example","auth_user":"x","auth_pass":"y"}')
        # A round trip on the connection, so the later data has arrived.
        self.assertIs(c.global_request("probe@example"), False)
        port = c.forward("bind.example")
        fields = self.add_line("kept-example")
        self.assertEqual((fields["user"], fields["pass"]), ("", ""))
        self.assertNotIn("later.example", "\n".join(self.srv.messages()))
        self.assertFalse(chan.closed)
        self.round_trip(c, port)

    def test_no_document_uses_bind_address(self):
        self.harness()
        c, _, port = self.forward_after(None, bind="Plain.Example.ORG")
        fields = self.add_line("plain-example-org")
        self.assertEqual(fields, {"key": "plain-example-org", "domain": "Plain.Example.ORG", "port": str(port),
                                  "user": "", "pass": ""})
        mark = self.srv.mark_log()
        c.close()
        self.assertIsNotNone(self.srv.wait_log("SSH connection closed from %s" % conn_key(c), mark))
        cleaned = [m for m in self.srv.messages(mark) if m.startswith("Cleaned up tunnel ")]
        self.assertEqual(cleaned, ["Cleaned up tunnel plain-example-org (port %d, conn=%s)" % (port, conn_key(c))])

    def test_silent_channel_does_not_delay_forward(self):
        self.harness()
        c = self.client()
        silent = c.transport.open_channel("tunnel-request", timeout=su.WAIT)
        port = c.forward("bind.example")
        self.in_pool(port)
        self.assertEqual(self.add_line("bind-example")["domain"], "bind.example")
        self.round_trip(c, port)
        self.assertFalse(silent.closed)
        # A document written afterwards serves later forwards only.
        silent.sendall('{"domain":"late.example"}')
        self.assertIsNotNone(self.srv.wait_log("Tunnel metadata received: domain=late.example"))
        port2 = c.forward("bind2.example")
        self.assertEqual(self.add_line("late-example")["port"], str(port2))

    def test_metadata_domain_with_other_bind_address(self):
        self.harness()
        c, _, port = self.forward_after('{"domain":"App.Example.com"}', bind="other.example")
        fields = self.add_line("app-example-com")
        self.assertEqual(fields["domain"], "App.Example.com")
        _, server, _, _, _ = self.round_trip(c, port)
        self.assertEqual(server, ("other.example", port))

    def test_metadata_then_forward_at_once(self):
        # Metadata written just before the request always applies to it.
        self.harness(ports=20)
        for i in range(20):
            c = su.TunnelClient(self.srv.ssh_port, self.keys.client_key)
            self.addCleanup(c.close)
            c.send_metadata('{"domain":"race%d.example","auth_user":"u","auth_pass":"p"}' % i)
            port = c.forward("bind%d.example" % i)
            self.in_pool(port)
            fields = self.add_line("race%d-example" % i)
            self.assertEqual((fields["port"], fields["user"], fields["pass"]), (str(port), "u", "p"))

    def test_two_connections_same_domain(self):
        self.harness(ports=2)
        doc = '{"domain":"same.example"}'
        c1, _, port1 = self.forward_after(doc)
        self.add_line("same-example")
        mark_out = self.srv.mark_out()
        c2, _, port2 = self.forward_after(doc)
        self.assertNotEqual(port1, port2)
        self.add_line("same-example", mark_out)
        # The replaced tunnel gave its port back once the new route was
        # published.
        free, keys = self.srv.wait_status(1, {"same-example", conn_key(c1) + "-meta", conn_key(c2) + "-meta"})
        self.assertEqual(free, 1, self.srv.describe())
        self.assertTrue(su.wait_until(lambda: su.port_free(port1)), "replaced tunnel still listens")
        c3, _, port3 = self.forward_after(None, bind="third.example")
        self.assertEqual(port3, port1)
        # The first connection's clean-up removes only its own entries.
        mark_out = self.srv.mark_out()
        mark = self.srv.mark_log()
        c1.close()
        self.assertIsNotNone(self.srv.wait_log("SSH connection closed from %s" % conn_key(c1), mark))
        # Nothing of the key it lost is withdrawn.
        removes = [l for l in self.srv.settled_out_lines(mark_out) if l.startswith("REMOVE ")]
        self.assertEqual(removes, [])
        free, keys = self.srv.status()
        self.assertEqual(set(keys), {"same-example", "third-example", conn_key(c2) + "-meta"})
        self.assertEqual(free, 0)
        # The second connection's tunnel still works, and so does the third.
        _, server, _, _, _ = self.round_trip(c2, port2)
        self.assertEqual(server, ("bind.example", port2))
        _, server, _, _, _ = self.round_trip(c3, port3)
        self.assertEqual(server, ("third.example", port3))

    def test_failed_publication_keeps_tunnel(self):
        self.harness(fail_add=True)
        c, _, port = self.forward_after('{"domain":"fail.example"}')
        self.add_line("fail-example")
        self.assertEqual(self.srv.wait_log("WARN: failed to add Traefik labels"),
                         "WARN: failed to add Traefik labels for fail.example: recording publisher refuses every route")
        self.round_trip(c, port)
        mark = self.srv.mark_log()
        c.close()
        self.assertIsNotNone(self.srv.wait_log("SSH connection closed from", mark))
        cleaned = sorted(m for m in self.srv.messages(mark) if m.startswith("Cleaned up tunnel "))
        self.assertEqual(cleaned, sorted([
            "Cleaned up tunnel fail-example (port %d, conn=%s)" % (port, conn_key(c)),
            "Cleaned up tunnel %s-meta (port 0, conn=%s)" % (conn_key(c), conn_key(c)),
        ]))
        self.assertEqual(self.srv.status(), (3, []))

    def test_peer_text_logged_on_one_line(self):
        self.harness()
        c = self.client()
        c.send_metadata(json.dumps({"domain": "evil.example\n2026/01/01 00:00:00 x.cpp:1: forged"}))
        port = c.forward("bind\r\nforged line\x1b[31m")
        self.in_pool(port)
        self.assertIsNotNone(self.srv.wait_out("ADD "))
        c2 = su.TunnelClient(self.srv.ssh_port, self.keys.client_key, user="user\nforged")
        self.addCleanup(c2.close)
        self.assertIsNotNone(self.srv.wait_log(lambda m: m.startswith("SSH connection from ") and
                                               ":%d " % c2.local_port in m))
        self.assert_one_line_per_event()
        self.assertNotIn("forged", "\n".join(l for l in self.srv.log_lines() if su.message_of(l) is None))


if __name__ == "__main__":
    su.main()
