"""The library's server (ssh_test_server) against peers that break the
protocol: garbage after the version line, an absurd packet length, a byte
flipped inside an encrypted packet (OpenSSH ssh through a relay), an endless
line before the version; and paramiko as an independent client that offers
no strict key exchange.

After every hostile connection the server must have closed it, reported
HANDSHAKE-FAILED for it, still run, and still let a normal ssh login in.

Usage: /usr/bin/python3 test_hostile_peers.py --server PATH [unittest args]
"""

import os
import socket
import struct
import sys
import threading
import warnings

import interop_util as util

SERVER = None

VERSION = b"SSH-2.0-Hostile_1.0\r\n"


def read_until_closed(sock, deadline_s):
    """Reads and discards until the peer closes; returns 'eof', 'reset' or
    'timeout'."""
    sock.settimeout(deadline_s)
    try:
        while True:
            data = sock.recv(65536)
            if not data:
                return "eof"
    except socket.timeout:
        return "timeout"
    except (ConnectionResetError, BrokenPipeError):
        return "reset"


def send_ignoring_close(sock, data):
    """Sends data; the server may close while we are still sending."""
    try:
        sock.sendall(data)
    except (ConnectionResetError, BrokenPipeError):
        pass


def plain_packet(payload, padding_length=None, block=8):
    """An unencrypted binary packet (RFC 4253 section 6) around payload."""
    if padding_length is None:
        padding_length = block - ((5 + len(payload)) % block)
        if padding_length < 4:
            padding_length += block
    body = bytes([padding_length]) + payload + b"\x00" * padding_length
    return struct.pack(">I", len(body)) + body


class CorruptingRelay:
    """A one-connection TCP relay from a loopback port to the server that
    flips one byte of the client's first encrypted packet: it follows the
    client's plaintext packets up to its NEWKEYS and xors the byte at
    offset 8 after it (inside the packet for every cipher mode)."""

    NEWKEYS = 21

    def __init__(self, target_port):
        self.target_port = target_port
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.listener.settimeout(util.WAIT)
        self.port = self.listener.getsockname()[1]
        self.flipped_at = None
        self.sockets = []
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        try:
            client, _ = self.listener.accept()
        except OSError:
            return
        server = socket.create_connection(("127.0.0.1", self.target_port), timeout=util.WAIT)
        self.sockets = [client, server]
        for s in self.sockets:
            s.settimeout(util.WAIT)
        back = threading.Thread(target=self._pump, args=(server, client, False), daemon=True)
        back.start()
        self._pump(client, server, True)
        back.join(util.WAIT)

    def _pump(self, src, dst, corrupt):
        seen = bytearray()  # client bytes up to the flip
        offset = 0  # stream offset of the first byte of seen
        version_end = None
        parsed = 0  # stream offset of the next unparsed plaintext packet
        flip_at = None
        try:
            while True:
                data = bytearray(src.recv(65536))
                if not data:
                    break
                if corrupt and flip_at is None:
                    seen += data
                    if version_end is None:
                        nl = seen.find(b"\n")
                        if nl >= 0:
                            version_end = nl + 1
                            parsed = version_end
                    while version_end is not None and flip_at is None and len(seen) >= parsed + 6:
                        (length,) = struct.unpack(">I", bytes(seen[parsed : parsed + 4]))
                        msg = seen[parsed + 5]
                        end = parsed + 4 + length
                        if msg == self.NEWKEYS:
                            flip_at = end + 8
                        elif len(seen) < end:
                            break
                        parsed = end
                    start = offset
                    offset += len(data)
                    if flip_at is not None and start <= flip_at < offset:
                        data[flip_at - start] ^= 0x01
                        self.flipped_at = flip_at
                elif corrupt and self.flipped_at is None:
                    start = offset
                    offset += len(data)
                    if start <= flip_at < offset:
                        data[flip_at - start] ^= 0x01
                        self.flipped_at = flip_at
                dst.sendall(bytes(data))
        except OSError:
            pass
        finally:
            for s in (src, dst):
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def close(self):
        self.listener.close()
        self.thread.join(util.WAIT)
        for s in self.sockets:
            s.close()


class HostilePeersTest(util.ServerTestCase):
    @classmethod
    def setUpClass(cls):
        cls.keys_dir = util.make_temp_dir_for_class(cls)
        cls.host_key = util.keygen(cls.keys_dir, "host_ed25519", "ed25519")
        cls.user_keys = {
            k: util.keygen(cls.keys_dir, "user_" + k, k) for k in ("ed25519", "ecdsa256", "rsa")
        }
        cls.unlisted = util.keygen(cls.keys_dir, "unlisted", "ed25519")

    def setUp(self):
        util.require_program(self, util.SSH)
        util.require_program(self, util.SSH_KEYGEN)
        self.server_binary = SERVER
        self.dir = util.make_temp_dir(self)
        self.authorized_keys = os.path.join(self.dir, "authorized_keys")
        util.write_text(
            self.authorized_keys,
            "".join(util.read_text(pub) for _, pub in self.user_keys.values()),
        )
        # A long authentication timeout: every connection below must be
        # closed because the server saw the fault, not because time ran out.
        self.server_args = ["--auth-timeout-ms", "120000"]
        self.default_server = self.start_server(
            [self.host_key[0]], self.authorized_keys, extra=self.server_args
        )
        self.listing_server = None
        self.server = self.default_server
        self.known_hosts = os.path.join(self.dir, "known_hosts")
        util.write_text(
            self.known_hosts,
            util.known_hosts_line("[127.0.0.1]:%d" % self.server.port, [self.host_key[1]]),
        )

    def use_server_for(self, kex=None, mac=None):
        """Points self.server at a server that offers kex and mac: the
        default one, or a second one (started on first use) given every key
        exchange and MAC by name, for those the defaults leave out."""
        if util.offered_by_default(kex, mac):
            self.server = self.default_server
            return
        if self.listing_server is None:
            self.listing_server = self.start_server(
                [self.host_key[0]],
                self.authorized_keys,
                extra=self.server_args + list(util.EVERY_KEX_AND_MAC),
            )
            util.write_text(
                self.known_hosts,
                util.read_text(self.known_hosts)
                + util.known_hosts_line(
                    "[127.0.0.1]:%d" % self.listing_server.port, [self.host_key[1]]
                ),
            )
        self.server = self.listing_server

    def ssh_argv(self, port, key, options=()):
        argv = [
            util.SSH,
            "-v",
            "-N",
            "-F",
            "/dev/null",
            "-o",
            "BatchMode=yes",
            "-o",
            "StrictHostKeyChecking=yes",
            "-o",
            "UserKnownHostsFile=" + self.known_hosts,
            "-o",
            "GlobalKnownHostsFile=/dev/null",
            "-o",
            "IdentitiesOnly=yes",
            "-o",
            "IdentityAgent=none",
            "-o",
            "HostKeyAlias=[127.0.0.1]:%d" % self.server.port,
            "-i",
            key,
            "-p",
            str(port),
        ]
        for opt in options:
            argv += ["-o", opt]
        return argv + ["tunnel@127.0.0.1"]

    def assert_normal_login_works(self):
        mark = self.server.mark()
        ssh = util.Process(self.ssh_argv(self.server.port, self.user_keys["ed25519"][0]))
        try:
            self.assertIsNotNone(
                ssh.err.wait_for(lambda l: "Authenticated to " in l),
                ssh.describe() + "\n" + self.server.describe(),
            )
            self.assertIsNotNone(self.server.wait_line("AUTH-OK ", mark), self.server.describe())
        finally:
            ssh.stop()

    def assert_server_rejected(self, origin, mark):
        """The server reported the connection from origin as failed and is
        still running; a normal login still succeeds."""
        failed = self.server.wait_line("HANDSHAKE-FAILED from=%s:" % origin, mark)
        self.assertIsNotNone(failed, self.server.describe())
        self.assertTrue(self.server.process.alive(), self.server.describe())
        self.assertIsNone(self.server.wait_line("AUTH-OK ", mark, timeout=0))
        self.assert_normal_login_works()
        return failed

    def raw_connect(self):
        sock = socket.create_connection(("127.0.0.1", self.server.port), timeout=util.WAIT)
        self.addCleanup(sock.close)
        host, port = sock.getsockname()[:2]
        return sock, "%s:%d" % (host, port)

    def test_garbage_after_version(self):
        rows = [
            ("random bytes", b"\xde\xad\xbe\xef" + bytes(range(256)) * 4),
            ("zero length", b"\x00\x00\x00\x00" + b"\x5a" * 64),
            ("padding longer than packet", struct.pack(">IB", 12, 200) + b"\x14" * 11),
            ("truncated KEXINIT, short padding", plain_packet(b"\x14" + b"\x00" * 16, padding_length=2)),
        ]
        for name, garbage in rows:
            with self.subTest(case=name):
                mark = self.server.mark()
                sock, origin = self.raw_connect()
                send_ignoring_close(sock, VERSION + garbage)
                self.assertIn(read_until_closed(sock, util.WAIT), ("eof", "reset"))
                self.assert_server_rejected(origin, mark)

    def test_huge_packet_length(self):
        mark = self.server.mark()
        sock, origin = self.raw_connect()
        send_ignoring_close(sock, VERSION + struct.pack(">I", 0xFFFFFFF0) + b"\x00" * 64)
        self.assertIn(read_until_closed(sock, util.WAIT), ("eof", "reset"))
        self.assert_server_rejected(origin, mark)

    def test_endless_line_before_version(self):
        mark = self.server.mark()
        sock, origin = self.raw_connect()
        send_ignoring_close(sock, b"A" * (300 * 1024))
        self.assertIn(read_until_closed(sock, util.WAIT), ("eof", "reset"))
        self.assert_server_rejected(origin, mark)

    def test_silent_peer_is_dropped_after_auth_timeout(self):
        # A peer that sends its version line and then nothing: the
        # authentication timeout of a second server (short) closes it.
        server = self.start_server(
            [self.host_key[0]], self.authorized_keys, extra=["--auth-timeout-ms", "1000"]
        )
        mark = server.mark()
        sock = socket.create_connection(("127.0.0.1", server.port), timeout=util.WAIT)
        self.addCleanup(sock.close)
        origin = "%s:%d" % sock.getsockname()[:2]
        sock.sendall(VERSION)
        self.assertIn(read_until_closed(sock, util.WAIT), ("eof", "reset"))
        self.assertIsNotNone(
            server.wait_line("HANDSHAKE-FAILED from=%s:" % origin, mark), server.describe()
        )
        self.assertTrue(server.process.alive())

    def test_flipped_byte_in_encrypted_packet(self):
        rows = [
            ("chacha20-poly1305@openssh.com", None),
            ("aes128-gcm@openssh.com", None),
            ("aes128-ctr", "hmac-sha2-256"),
            ("aes256-ctr", "hmac-sha2-512-etm@openssh.com"),
        ]
        for cipher, mac in rows:
            with self.subTest(cipher=cipher, mac=mac):
                self.use_server_for(mac=mac)
                mark = self.server.mark()
                relay = CorruptingRelay(self.server.port)
                options = ["Ciphers=" + cipher] + (["MACs=" + mac] if mac else [])
                ssh = util.Process(self.ssh_argv(relay.port, self.user_keys["ed25519"][0], options))
                try:
                    status = ssh.wait(util.WAIT)
                    self.assertIsNotNone(status, "ssh kept running\n" + ssh.describe())
                    self.assertNotEqual(status, 0, ssh.describe())
                finally:
                    ssh.stop()
                    relay.close()
                self.assertIsNotNone(relay.flipped_at, "relay never saw NEWKEYS")
                self.assertIsNone(
                    ssh.err.wait_for(lambda l: "Authenticated to " in l, 0), ssh.describe()
                )
                failed = self.server.wait_line("HANDSHAKE-FAILED ", mark)
                self.assertIsNotNone(failed, self.server.describe())
                self.assertTrue(self.server.process.alive(), self.server.describe())
                self.assertIsNone(self.server.wait_line("AUTH-OK ", mark, timeout=0))
                self.assert_normal_login_works()

    def paramiko_transport(self):
        try:
            with warnings.catch_warnings():
                # paramiko pulls in modules that still use imp.
                warnings.simplefilter("ignore", DeprecationWarning)
                import paramiko
        except ImportError:
            if util.IN_CI:
                self.fail("paramiko is missing (CI=true: a missing peer is a failure)")
            self.skipTest("paramiko is missing")
        sock = socket.create_connection(("127.0.0.1", self.server.port), timeout=util.WAIT)
        t = paramiko.Transport(sock)
        self.addCleanup(t.close)
        return paramiko, t

    def paramiko_key(self, paramiko, path, kind):
        loader = {
            "ed25519": paramiko.Ed25519Key,
            "ecdsa256": paramiko.ECDSAKey,
            "rsa": paramiko.RSAKey,
        }[kind]
        return loader.from_private_key_file(path)

    def test_paramiko_logins(self):
        rows = [
            # (user key, kex, cipher, mac); None keeps paramiko's preference.
            ("ed25519", None, None, None),
            ("ecdsa256", None, None, None),
            ("rsa", None, None, None),
            ("ed25519", "curve25519-sha256@libssh.org", "aes128-ctr", "hmac-sha2-256"),
            ("ed25519", "ecdh-sha2-nistp256", "aes256-ctr", "hmac-sha2-512"),
            ("ed25519", "ecdh-sha2-nistp384", "aes128-ctr", "hmac-sha2-256-etm@openssh.com"),
            ("ed25519", "ecdh-sha2-nistp521", "aes256-ctr", "hmac-sha2-512-etm@openssh.com"),
        ]
        for kind, kex, cipher, mac in rows:
            with self.subTest(user_key=kind, kex=kex, cipher=cipher, mac=mac):
                self.use_server_for(kex, mac)
                mark = self.server.mark()
                paramiko, t = self.paramiko_transport()
                options = t.get_security_options()
                if kex:
                    options.kex = (kex,)
                if cipher:
                    options.ciphers = (cipher,)
                if mac:
                    options.digests = (mac,)
                t.start_client(timeout=util.WAIT)
                served = t.get_remote_server_key()
                self.assertEqual(
                    "%s %s" % (served.get_name(), served.get_base64()),
                    util.public_key_text(self.host_key[1]),
                )
                key = self.paramiko_key(paramiko, self.user_keys[kind][0], kind)
                t.auth_publickey("tunnel", key)
                self.assertTrue(t.is_authenticated())
                if cipher:
                    self.assertEqual(t.local_cipher, cipher)
                    self.assertEqual(t.remote_cipher, cipher)
                if mac:
                    self.assertEqual(t.local_mac, mac)
                line = self.server.wait_line("AUTH-OK ", mark)
                self.assertIsNotNone(line, self.server.describe())
                fields = util.parse_fields(line)
                print(
                    "paramiko negotiated kex=%s cipher=%s mac=%s"
                    % (fields.get("kex"), t.local_cipher, t.local_mac),
                    file=sys.stderr,
                )
                self.assertEqual(fields.get("strict"), "no", line)
                self.assertEqual(fields.get("key"), util.fingerprint(self.user_keys[kind][1]))
                if kex:
                    self.assertEqual(fields.get("kex"), kex)
                t.close()
                self.assertIsNotNone(
                    self.server.wait_line("CLOSED from=" + fields["from"], mark),
                    self.server.describe(),
                )

    def test_paramiko_unlisted_key_is_refused(self):
        mark = self.server.mark()
        paramiko, t = self.paramiko_transport()
        t.start_client(timeout=util.WAIT)
        key = paramiko.Ed25519Key.from_private_key_file(self.unlisted[0])
        with self.assertRaises(paramiko.AuthenticationException):
            t.auth_publickey("tunnel", key)
        self.assertFalse(t.is_authenticated())
        t.close()
        failed = self.server.wait_line("HANDSHAKE-FAILED ", mark)
        self.assertIsNotNone(failed, self.server.describe())
        self.assertIn("unknown public key", failed)
        self.assertTrue(self.server.process.alive())


def main():
    util.run_suite(sys.modules[__name__], "server")



if __name__ == "__main__":
    main()
