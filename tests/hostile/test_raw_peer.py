"""The library's server (ssh_test_server) against a raw SSH client of our
own (rawssh.py) that breaks the protocol on purpose: messages out of order
around user authentication, the strict key-exchange state table, one bit
flipped in each part of a packet for every cipher mode, low-order and
malformed ECDH points, a key queried but another one signed, a signature
over another session's identifier and SHA-1 RSA signatures.

After every hostile connection the server must have ended it without
authenticating anyone, and a normal login on a new connection must still
succeed. Key exchanges and MACs the server leaves out of its default
offer go to a second server that lists them. The servers must exit cleanly
(status 0, which under the sanitizers includes the leak check) when the
suite ends.

Usage: /usr/bin/python3 test_raw_peer.py --server PATH [unittest args]
"""

import argparse
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "interop"))
sys.path.insert(0, HERE)

import interop_util as util  # noqa: E402
import rawssh  # noqa: E402
from rawssh import PeerClosed, RawClient  # noqa: E402

SERVER = None
USER = "alice"
P25519 = 2**255 - 19


def le32(n):
    return n.to_bytes(32, "little")


# KEX_ECDH_INIT public values the server must refuse (RFC 8731 section 3,
# RFC 7748 section 6.1, the low-order list of https://cr.yp.to/ecdh.html).
X25519_BAD = [
    ("zero", le32(0)),
    ("one", le32(1)),
    ("order8-a", bytes.fromhex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800")),
    ("order8-b", bytes.fromhex("5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157")),
    ("p-1", le32(P25519 - 1)),
    ("p", le32(P25519)),
    ("p+1", le32(P25519 + 1)),
    ("31 bytes", b"\x09" + b"\x00" * 30),
    ("33 bytes", b"\x09" + b"\x00" * 32),
    ("empty", b""),
]

# The NIST P-256 generator (SEC 2), used to build off-curve and
# compressed encodings.
P256_GX = bytes.fromhex("6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296")
P256_GY = bytes.fromhex("4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5")
NISTP256_BAD = [
    ("off curve", b"\x04" + P256_GX + P256_GY[:-1] + bytes([P256_GY[-1] ^ 1])),
    ("origin", b"\x04" + b"\x00" * 64),
    ("infinity", b"\x00"),
    ("64 bytes, no prefix", P256_GX + P256_GY),
    ("66 bytes", b"\x04" + P256_GX + P256_GY + b"\x00"),
    ("compressed", b"\x03" + P256_GX),
    ("hybrid prefix", b"\x06" + P256_GX + P256_GY),
]


class RawPeerTest(unittest.TestCase):
    """One server for the whole suite; every test leaves it serving."""

    @classmethod
    def setUpClass(cls):
        if not os.access(SERVER or "", os.X_OK):
            raise unittest.SkipTest("ssh_test_server is missing")
        cls.dir = util.make_temp_dir_for_class(cls)
        cls.host_key, _ = util.keygen(cls.dir, "host", "ed25519")
        cls.key_a, cls.pub_a = util.keygen(cls.dir, "a", "ed25519")
        cls.key_b, cls.pub_b = util.keygen(cls.dir, "b", "ed25519")
        cls.key_c, cls.pub_c = util.keygen(cls.dir, "c", "ed25519")  # not authorized
        cls.key_rsa, cls.pub_rsa = util.keygen(cls.dir, "r", "rsa")
        authorized = os.path.join(cls.dir, "authorized_keys")
        util.write_text(
            authorized, "".join(util.read_text(p) for p in (cls.pub_a, cls.pub_b, cls.pub_rsa))
        )
        cls.a = rawssh.UserKey(cls.key_a)
        cls.b = rawssh.UserKey(cls.key_b)
        cls.c = rawssh.UserKey(cls.key_c)
        cls.rsa = rawssh.UserKey(cls.key_rsa)
        cls.servers = []
        cls.server = cls._start_server(authorized, ())
        # The NIST-curve key exchanges and the encrypt-and-MAC modes are
        # left out of the default offer; connections that use them go to a
        # second server given every one by name.
        cls.listing_server = cls._start_server(authorized, util.EVERY_KEX_AND_MAC)

    @classmethod
    def _start_server(cls, authorized, extra):
        server = util.TestServer(SERVER, [cls.host_key], authorized, extra=extra)
        cls.servers.append(server)
        cls.addClassCleanup(cls._stop_server, server)
        return server

    @classmethod
    def _stop_server(cls, server):
        status = server.stop()
        if util.VERBOSE:
            print("\n" + server.describe(), file=sys.stderr)
        if status != 0:
            raise AssertionError("ssh_test_server did not exit cleanly\n" + server.describe())

    # helpers

    def connect(self, server=None, **kw):
        """A RawClient to server, by default the one that offers the
        client's kex and mode (see setUpClass); c.server is that server."""
        if server is None:
            kex = kw.get("kex", "curve25519-sha256")
            mac = rawssh.MODES[kw.get("mode", "gcm")][1]
            server = self.server if util.offered_by_default(kex, mac) else self.listing_server
        c = RawClient(server.port, timeout=util.WAIT, **kw)
        c.server = server
        c.origin = "from=127.0.0.1:%d" % c.sock.getsockname()[1]
        self.addCleanup(c.close)
        return c

    def origin(self, c):
        return c.origin

    def failed_line(self, c):
        """The server's HANDSHAKE-FAILED line for connection c."""
        line = c.server.wait_line("HANDSHAKE-FAILED " + self.origin(c) + ":")
        self.assertIsNotNone(line, "no HANDSHAKE-FAILED for %s\n%s" % (self.origin(c), c.server.describe()))
        return line

    def assert_ended(self, c, text=None, by_server=True):
        """The server closes c (EOF, reset or DISCONNECT; or we closed it
        after a refusal when by_server is false) without any AUTH-OK for
        it, and logs why; returns the log line."""
        if by_server:
            closed = c.wait_closed()
            self.assertIsNotNone(closed, "server kept the connection open")
        line = self.failed_line(c)
        if text is not None:
            self.assertIn(text, line)
        self.assertIsNone(
            c.server.wait_line("AUTH-OK", contains=self.origin(c) + " ", timeout=0),
            "the server authenticated a refused connection",
        )
        return line

    def assert_serving(self):
        """A normal login on a new connection to each server still succeeds."""
        for server in self.servers:
            c = self.connect(server)
            c.handshake()
            self.assertEqual(c.login(USER, self.a), rawssh.MSG_USERAUTH_SUCCESS)
            line = server.wait_line("AUTH-OK", contains=self.origin(c) + " ")
            self.assertIsNotNone(line, server.describe())
            c.close()

    def authed_line(self, c):
        line = c.server.wait_line("AUTH-OK", contains=self.origin(c) + " ")
        self.assertIsNotNone(line, c.server.describe())
        return util.parse_fields(line)

    # out-of-order authentication messages

    def test_out_of_order_before_authentication(self):
        rows = [
            ("client USERAUTH_SUCCESS", bytes([rawssh.MSG_USERAUTH_SUCCESS])),
            (
                "CHANNEL_OPEN session",
                bytes([rawssh.MSG_CHANNEL_OPEN]) + rawssh.string("session")
                + rawssh.u32(0) + rawssh.u32(1 << 20) + rawssh.u32(32768),
            ),
            (
                "GLOBAL_REQUEST tcpip-forward",
                bytes([rawssh.MSG_GLOBAL_REQUEST]) + rawssh.string("tcpip-forward")
                + rawssh.boolean(True) + rawssh.string("127.0.0.1") + rawssh.u32(0),
            ),
        ]
        for when in ("before service request", "after service accept"):
            for name, payload in rows:
                with self.subTest(when=when, message=name):
                    c = self.connect()
                    c.handshake()
                    if when == "after service accept":
                        c.service_request()
                    c.send_packet(payload)
                    # A server that took the message as success would now
                    # accept a channel; ask for one to make that visible.
                    try:
                        c.send_packet(rows[1][1])
                    except PeerClosed:
                        pass
                    self.assert_ended(c)
        self.assert_serving()

    def test_userauth_request_before_newkeys(self):
        for where in ("after KEXINIT", "after ECDH reply"):
            with self.subTest(where=where):
                c = self.connect()
                c.version()
                c.kexinit()
                if where == "after ECDH reply":
                    c.ecdh()
                c.session_id = c.session_id or b"\x00" * 32
                c.send_signed(USER, self.a)
                line = self.assert_ended(c)
                self.assertIn("strict KEX violation", line)
        self.assert_serving()

    # strict key exchange (OpenSSH PROTOCOL, "strict key exchange")

    STRICT_ROWS = [
        ("IGNORE", bytes([rawssh.MSG_IGNORE]) + rawssh.string("x")),
        ("DEBUG", bytes([rawssh.MSG_DEBUG]) + rawssh.boolean(False) + rawssh.string("d") + rawssh.string("")),
        ("unknown type 200", bytes([200]) + b"payload"),
        ("UNIMPLEMENTED", bytes([rawssh.MSG_UNIMPLEMENTED]) + rawssh.u32(0)),
        ("NEWKEYS", bytes([rawssh.MSG_NEWKEYS])),
        ("KEXINIT", None),  # a second KEXINIT; only meaningful after the first
    ]

    def test_strict_kex_table(self):
        results = []
        for stage in ("before KEXINIT", "after KEXINIT", "after ECDH reply"):
            for name, payload in self.STRICT_ROWS:
                if name == "KEXINIT" and stage == "before KEXINIT":
                    continue
                if name == "NEWKEYS" and stage == "after ECDH reply":
                    continue  # that is the legitimate NEWKEYS
                with self.subTest(stage=stage, message=name):
                    c = self.connect()
                    c.version()
                    msg = payload if payload is not None else c.kexinit_payload()
                    try:
                        if stage == "before KEXINIT":
                            c.send_packet(msg)
                            c.send_kexinit()
                        else:
                            c.kexinit()
                            if stage == "after ECDH reply":
                                c.ecdh()
                            c.send_packet(msg)
                    except PeerClosed:
                        pass
                    line = self.assert_ended(c)
                    results.append("%s / %s: %s" % (stage, name, line.split(": ", 1)[1]))
        if util.VERBOSE:
            print("\n".join(results), file=sys.stderr)
        self.assert_serving()

    def test_ignore_and_debug_after_kex_are_fine(self):
        c = self.connect()
        c.handshake()
        self.assertTrue(c.server_strict)
        c.send_packet(bytes([rawssh.MSG_IGNORE]) + rawssh.string("after kex"))
        c.send_packet(bytes([rawssh.MSG_DEBUG]) + rawssh.boolean(True) + rawssh.string("dbg") + rawssh.string(""))
        self.assertEqual(c.login(USER, self.a), rawssh.MSG_USERAUTH_SUCCESS)
        self.assertEqual(self.authed_line(c)["strict"], "yes")

    def test_without_strict_kex_ignore_before_kexinit_is_tolerated(self):
        # The contrast case: without the strict marker RFC 4253 allows it.
        c = self.connect(strict=False)
        c.version()
        c.send_packet(bytes([rawssh.MSG_IGNORE]) + rawssh.string("early"))
        c.kexinit()
        self.assertTrue(c.server_strict)  # offered, but not agreed
        c.ecdh()
        c.newkeys()
        self.assertEqual(c.login(USER, self.a), rawssh.MSG_USERAUTH_SUCCESS)
        self.assertEqual(self.authed_line(c)["strict"], "no")

    def test_strict_kex_resets_sequence_numbers(self):
        # A strict session only works when both sides restart at 0 after
        # NEWKEYS (the KEXINIT, ECDH and NEWKEYS packets used 0..2); one
        # that keeps counting fails the MAC of its first encrypted packet.
        for mode in ("ctr-etm", "chacha", "ctr-hmac"):
            with self.subTest(mode=mode, reset=True):
                c = self.connect(mode=mode)
                c.handshake()
                self.assertTrue(c.server_strict)
                self.assertEqual(c.tx.seq, 0)
                self.assertEqual(c.login(USER, self.a), rawssh.MSG_USERAUTH_SUCCESS)
            with self.subTest(mode=mode, reset=False):
                c = self.connect(mode=mode, reset_seq=False)
                c.handshake()
                self.assertEqual(c.tx.seq, 3)
                try:
                    c.service_request()
                except PeerClosed:
                    pass
                self.assert_ended(c, "ssh: MAC failure")
        self.assert_serving()

    # one bit flipped in each part of the first encrypted packet

    def test_bit_flips_all_fail_alike(self):
        texts = {}
        for mode in rawssh.MODES:
            # (field, mangle or None, padding byte lie)
            rows = [
                ("length low bit", lambda d: rawssh.flip_bit(d, 3, 0x01), None),
                ("length block bit", lambda d: rawssh.flip_bit(d, 3, 0x10), None),
                ("length high bit", lambda d: rawssh.flip_bit(d, 0, 0x80), None),
                ("padding length byte", lambda d: rawssh.flip_bit(d, 4, 0x01), None),
                ("ciphertext", lambda d: rawssh.flip_bit(d, 9, 0x04), None),
                ("last padding byte", lambda d: rawssh.flip_bit(d, -(c.tx_mac_size + 1), 0x01), None),
                ("MAC or tag", lambda d: rawssh.flip_bit(d, -1, 0x80), None),
                ("authenticated padding length 3", None, 3),
                ("authenticated padding length 255", None, 255),
            ]
            for field, mangle, pad_field in rows:
                with self.subTest(mode=mode, field=field):
                    c = self.connect(mode=mode)
                    c.tx_mac_size = 32 if mode.startswith("ctr") else 16
                    c.handshake()
                    c.mangle = mangle
                    try:
                        c.send_packet(
                            bytes([rawssh.MSG_SERVICE_REQUEST]) + rawssh.string("ssh-userauth"),
                            pad_field=pad_field,
                        )
                        # A grown length makes the server wait for more.
                        c.send_raw(os.urandom(96))
                    except PeerClosed:
                        pass
                    line = self.assert_ended(c)
                    texts[(mode, field)] = line.split(": ", 1)[1]
        distinct = set(texts.values())
        self.assertEqual(distinct, {"ssh: MAC failure"}, "\n".join("%s: %s" % kv for kv in texts.items()))
        self.assert_serving()

    # ECDH public values

    def test_bad_curve_points(self):
        rows = [("curve25519-sha256", n, v) for n, v in X25519_BAD]
        rows += [("ecdh-sha2-nistp256", n, v) for n, v in NISTP256_BAD]
        for kex, name, q_c in rows:
            with self.subTest(kex=kex, point=name):
                c = self.connect(kex=kex)
                c.version()
                c.kexinit()
                # Offered: the refusal below is of the point, not the method.
                self.assertIn(kex, c.server_kex)
                c.send_ecdh_init(q_c)
                try:
                    p = c.recv_packet()
                    self.fail("server answered a bad point with message %d" % p[0])
                except PeerClosed:
                    pass
                self.assert_ended(c)
        self.assert_serving()

    def test_noncanonical_x25519_is_reduced_not_fatal(self):
        # RFC 7748 section 5: u >= 2^255-19 and the top bit are accepted and
        # reduced; all-FF is u = 18 mod p, a point with a non-zero secret.
        # The server may go on with the exchange; it must not crash.
        c = self.connect()
        c.version()
        c.kexinit()
        c.send_ecdh_init(b"\xff" * 32)
        try:
            p = c.recv_packet()
            self.assertEqual(p[0], rawssh.MSG_KEX_ECDH_REPLY)
        except PeerClosed:
            self.failed_line(c)
        c.close()
        self.assert_serving()

    # which key authenticates

    def test_queried_key_is_not_the_signed_key(self):
        # A queried (PK_OK), B signed: the session belongs to B.
        c = self.connect()
        c.handshake()
        c.service_request()
        c.send_query(USER, self.a)
        self.assertEqual(c.auth_reply(), rawssh.MSG_USERAUTH_PK_OK)
        c.send_signed(USER, self.b)
        self.assertEqual(c.auth_reply(), rawssh.MSG_USERAUTH_SUCCESS)
        self.assertEqual(self.authed_line(c)["key"], util.fingerprint(self.pub_b))

    def test_queried_authorized_then_unauthorized_signed_fails(self):
        rows = [
            # (name, signed request arguments)
            ("unauthorized key signs for itself", dict(key=self.c)),
            ("authorized blob, unauthorized signer", dict(key=self.a, signer=self.c)),
            ("authorized blob, other authorized signer", dict(key=self.a, signer=self.b)),
        ]
        for name, kw in rows:
            with self.subTest(case=name):
                c = self.connect()
                c.handshake()
                c.service_request()
                c.send_query(USER, self.a)
                self.assertEqual(c.auth_reply(), rawssh.MSG_USERAUTH_PK_OK)
                c.send_signed(USER, **kw)
                try:
                    self.assertEqual(c.auth_reply(), rawssh.MSG_USERAUTH_FAILURE)
                except PeerClosed:
                    pass
                c.close()
                self.assert_ended(c, by_server=False)
        self.assert_serving()

    def test_signature_over_another_session_identifier(self):
        first = self.connect()
        first.handshake()
        first.service_request()
        c = self.connect()
        c.handshake()
        self.assertNotEqual(first.session_id, c.session_id)
        c.service_request()
        c.send_signed(USER, self.a, session_id=first.session_id)
        try:
            self.assertEqual(c.auth_reply(), rawssh.MSG_USERAUTH_FAILURE)
        except PeerClosed:
            pass
        c.close()
        self.assert_ended(c, by_server=False)
        # The same key with the right identifier works on the first one.
        first.send_signed(USER, self.a)
        self.assertEqual(first.auth_reply(), rawssh.MSG_USERAUTH_SUCCESS)

    def test_sha1_rsa_signature_refused(self):
        c = self.connect()
        c.handshake()
        c.service_request()
        c.send_signed(USER, self.rsa, algorithm="ssh-rsa")
        try:
            self.assertEqual(c.auth_reply(), rawssh.MSG_USERAUTH_FAILURE)
        except PeerClosed:
            pass
        # The same key with a SHA-2 signature is accepted.
        c2 = self.connect()
        c2.handshake()
        self.assertEqual(c2.login(USER, self.rsa, "rsa-sha2-256"), rawssh.MSG_USERAUTH_SUCCESS)
        self.assertEqual(self.authed_line(c2)["key"], util.fingerprint(self.pub_rsa))
        c.close()
        self.assert_ended(c, by_server=False)


def main():
    global SERVER
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    args, rest = parser.parse_known_args()
    SERVER = args.server
    if not os.access(SERVER, os.X_OK) and util.IN_CI:
        print("%s is missing (CI=true: a missing tool is a failure)" % SERVER, file=sys.stderr)
        sys.exit(1)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
