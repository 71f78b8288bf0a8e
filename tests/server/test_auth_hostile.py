"""User authentication of the real tunnel-server against clients that
retry and peers that send what no client would.

paramiko asks for the "ssh-userauth" service before every attempt: a client
that offers a key the server does not know and then the right one, and one
that tries "none" first, must both get their tunnel. A raw peer
(tests/hostile/rawssh.py) sends a table of hostile requests: names far
beyond their RFC limits, invalid bytes, a change of user name, keys the
server does not list with signatures that are junk, and an RSA key too small
to be trusted even when listed; every reply and every log line must stay
small, and signatures of keys nobody listed are never worth checking.
Many connections that each send such names must not grow the server's
memory or its log beyond a generous bound; the figures are printed.

Run: /usr/bin/python3 test_auth_hostile.py --harness PATH --server PATH
"""

import os
import subprocess
import sys
import time
import unittest

import server_util as su

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "hostile"))

import rawssh  # noqa: E402
from rawssh import PeerClosed, RawClient, boolean, mpint, string  # noqa: E402

USER = "tunnel"
# Just below the largest packet the server reads (256 KiB of payload).
HUGE = 262000
# No log line or failure reason about one connection comes near this; the
# unbounded ones ran to hundreds of kilobytes or megabytes.
MAX_LINE = 8192
# Bounds on the RSS growth of the memory test; the sanitizers keep up to
# 256 MiB of freed blocks in quarantine on purpose.
RSS_GROWTH_KIB = 128 * 1024
RSS_GROWTH_SANITIZED_KIB = 512 * 1024


def userauth(user, method, data=b"", service="ssh-connection"):
    return (bytes([rawssh.MSG_USERAUTH_REQUEST]) + string(user) + string(service)
            + string(method) + data)


def publickey(algorithm, blob, signature=None):
    data = boolean(signature is not None) + string(algorithm) + string(blob)
    if signature is not None:
        data += string(signature)
    return data


def rsa_blob(bits):
    """The public blob of an RSA "key" of the given size that nobody holds:
    a random odd modulus, e = 65537."""
    n = int.from_bytes(os.urandom(bits // 8), "big") | (1 << (bits - 1)) | 1
    return string("ssh-rsa") + mpint(65537) + mpint(n)


def junk_signature(algorithm, size):
    return string(algorithm) + string(os.urandom(size))



def memory_of(pid):
    """(RSS, PSS) of a process in KiB."""
    rss = pss = None
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                if line.startswith("Pss:"):
                    pss = int(line.split()[1])
    except OSError:
        pass
    return rss, pss


class AuthHostileTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = su.make_temp_dir_for_class(cls)
        cls.keys = su.Keys(cls.dir)
        cls.stranger_key, cls.stranger_pub = su.keygen(cls.dir, "stranger", "ed25519")
        # ssh-keygen still makes 1024-bit RSA keys; the server must refuse
        # them even when listed.
        cls.rsa1024_key = os.path.join(cls.dir, "rsa1024")
        subprocess.run([su.SSH_KEYGEN, "-q", "-N", "", "-t", "rsa", "-b", "1024", "-f", cls.rsa1024_key],
                       check=True, timeout=su.WAIT, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        cls.authorized_keys = os.path.join(cls.dir, "authorized_keys_rsa1024")
        su.write_text(cls.authorized_keys, su.read_text(cls.keys.authorized_keys)
                      + su.public_key_text(cls.rsa1024_key + ".pub") + "\n")
        cls.client = rawssh.UserKey(cls.keys.client_key)
        cls.stranger = rawssh.UserKey(cls.stranger_key)
        cls.rsa1024 = rawssh.UserKey(cls.rsa1024_key)

    def setUp(self):
        self.pool_start = su.free_port_range(4)
        env = su.server_env(
            SSH_PORT=str(su.free_port()),
            SSH_HOST_KEY=self.keys.host_key,
            AUTHORIZED_KEYS=self.authorized_keys,
            PORT_RANGE_START=str(self.pool_start),
            PORT_RANGE_END=str(self.pool_start + 3),
            SSH_KEEPALIVE_INTERVAL="0",
        )
        self.srv = su.run_server(self, env, ssh_port=int(env["SSH_PORT"]))

    # helpers

    def raw(self):
        c = RawClient(self.srv.ssh_port, timeout=su.WAIT)
        self.addCleanup(c.close)
        c.peer = "127.0.0.1:%d" % c.sock.getsockname()[1]
        c.handshake()
        c.service_request()
        return c

    def failed_line(self, c):
        prefix = "SSH handshake failed from %s: " % c.peer
        line = self.srv.wait_log(prefix)
        self.assertIsNotNone(line, "no failure logged for %s\n%s" % (c.peer, self.srv.describe()[-4000:]))
        return line[len(prefix):]

    def logged_in(self, c):
        return self.srv.wait_log(lambda m: m.startswith("SSH connection from %s " % c.peer), timeout=0)

    def paramiko_client(self):
        paramiko = su.paramiko_module()
        client = paramiko.SSHClient()
        self.addCleanup(client.close)
        client.load_host_keys(self.keys.known_hosts(self.srv.ssh_port))
        client.set_missing_host_key_policy(paramiko.RejectPolicy())
        return paramiko, client

    def assert_forward_works(self, transport, domain):
        port = transport.request_port_forward(domain, 0)
        self.assertGreaterEqual(port, self.pool_start, self.srv.describe())
        self.assertLessEqual(port, self.pool_start + 3)
        self.assertIsNotNone(self.srv.wait_log("Allocated port %d for forwarding" % port), self.srv.describe())

    # repeated service requests (paramiko)

    def test_paramiko_second_key_after_unknown_first(self):
        paramiko, client = self.paramiko_client()
        client.connect("127.0.0.1", port=self.srv.ssh_port, username=USER,
                       key_filename=[self.stranger_key, self.keys.client_key],
                       look_for_keys=False, allow_agent=False, timeout=su.WAIT,
                       banner_timeout=su.WAIT, auth_timeout=su.WAIT)
        t = client.get_transport()
        self.assertTrue(t.is_authenticated())
        self.assert_forward_works(t, "second-key.example")

    def test_paramiko_none_then_publickey_on_one_transport(self):
        paramiko = su.paramiko_module()
        t = paramiko.Transport(("127.0.0.1", self.srv.ssh_port))
        self.addCleanup(t.close)
        t.start_client(timeout=su.WAIT)
        with self.assertRaises(paramiko.BadAuthenticationType) as caught:
            t.auth_none(USER)
        self.assertEqual(list(caught.exception.allowed_types), ["publickey"])
        t.auth_publickey(USER, su._load_key(self.keys.client_key))
        self.assertTrue(t.is_authenticated())
        self.assert_forward_works(t, "none-first.example")

    # hostile requests, one connection each

    def test_hostile_request_table(self):
        client, stranger, rsa1024 = self.client, self.stranger, self.rsa1024
        ed_alg = client.default_algorithm()
        big_rsa = rsa_blob(16384)
        F, PK_OK, ACCEPT, OK = (rawssh.MSG_USERAUTH_FAILURE, rawssh.MSG_USERAUTH_PK_OK,
                                rawssh.MSG_SERVICE_ACCEPT, rawssh.MSG_USERAUTH_SUCCESS)
        service_request = bytes([rawssh.MSG_SERVICE_REQUEST]) + string("ssh-userauth")

        def signed(c, user, key):
            sig = key.sign(c.signed_data(user, key.default_algorithm(), key.blob))
            return userauth(user, "publickey", publickey(key.default_algorithm(), key.blob, sig))

        # (name, steps, end, logged): each step is (payload or a function of
        # the client, expected reply type, or "closed" with a text the
        # DISCONNECT carries); end is "open" (we close), "success" or
        # "closed"; logged is a text the failure line holds.
        rows = [
            ("algorithm name of 262000 bytes",
             [(userauth(USER, "publickey", publickey("a" * HUGE, client.blob)), F)],
             "open", '"...(%d bytes) not accepted' % HUGE),
            ("algorithm name of 262000 invalid bytes",
             [(userauth(USER, "publickey", publickey(b"\xff" * HUGE, client.blob)), F)],
             "open", "(%d bytes) not accepted" % HUGE),
            ("method name of 262000 bytes",
             [(userauth(USER, "m" * HUGE), F)],
             "open", "ssh: unknown method"),
            # A line separator ends the line for a line splitter; a bidi
            # override reverses what a terminal shows after it.
            ("method name with a line separator and a bidi override",
             [(userauth(USER, "a\u2028b\u202ec".encode()), F)],
             "open", 'ssh: unknown method "a\\u2028b\\u202ec"'),
            ("user name of 262000 bytes, then the right user",
             [(userauth("u" * HUGE, "none"), F),
              (userauth("u" * HUGE, "publickey", publickey(ed_alg, client.blob)), F),
              (lambda c: signed(c, USER, client), OK)],
             "success", None),
            ("user name changes after a key query",
             [(userauth(USER, "publickey", publickey(ed_alg, client.blob)), PK_OK),
              (userauth("other", "publickey", publickey(ed_alg, client.blob)),
               ("closed", "change of username or service not allowed"))],
             "closed", "change of username or service not allowed"),
            ("user name changes to a long one",
             [(userauth(USER, "none"), F),
              (userauth(b"\xff" * HUGE, "none"), ("closed", "change of username or service not allowed"))],
             "closed", "(%d bytes)" % HUGE),
            ("service asked for again between attempts",
             [(userauth(USER, "none"), F), (service_request, ACCEPT),
              (userauth(USER, "publickey", publickey(stranger.default_algorithm(), stranger.blob)), F),
              (service_request, ACCEPT), (lambda c: signed(c, USER, client), OK)],
             "success", None),
            ("connection service asked for before authenticating",
             [(userauth(USER, "none"), F),
              (bytes([rawssh.MSG_SERVICE_REQUEST]) + string("ssh-connection"), ("closed", None))],
             "closed", 'requested service "ssh-connection" before authenticating'),
            ("unlisted key, junk signature",
             [(userauth(USER, "publickey", publickey(ed_alg, stranger.blob, junk_signature(ed_alg, 64))), F),
              (lambda c: signed(c, USER, client), OK)],
             "success", None),
            ("unlisted 16384-bit RSA key, junk signature",
             [(userauth(USER, "publickey", publickey("rsa-sha2-256", big_rsa,
                                                     junk_signature("rsa-sha2-256", 2048))), F)],
             "open", "unknown public key"),
            ("listed key, junk signature",
             [(userauth(USER, "publickey", publickey(ed_alg, client.blob, junk_signature(ed_alg, 64))),
               ("closed", None))],
             "closed", "ssh: signature verification failed"),
            ("listed 1024-bit RSA key, valid signature",
             [(lambda c: signed(c, USER, rsa1024), F)],
             "open", "RSA modulus of 1024 bits is outside 2048..16384"),
            ("disconnect with a description of 262000 bytes",
             [(userauth(USER, "none"), F),
              (bytes([rawssh.MSG_DISCONNECT]) + rawssh.u32(11) + string("d" * HUGE) + string(""), None)],
             "open", "ssh: disconnect, reason 11: ddd"),
        ]
        for name, steps, end, logged in rows:
            with self.subTest(case=name):
                c = self.raw()
                for payload, want in steps:
                    payload = payload(c) if callable(payload) else payload
                    try:
                        c.send_packet(payload)
                    except PeerClosed:
                        pass
                    if want is None:
                        continue
                    if isinstance(want, tuple):
                        closed = c.wait_closed()
                        self.assertIsNotNone(closed, "the server kept the connection open")
                        if want[1] is not None:
                            self.assertEqual((closed.how, closed.text), ("disconnect", want[1]))
                        continue
                    try:
                        got = c.recv_skipping()[0]
                    except PeerClosed as e:
                        self.fail("the server ended the connection (%s) where %d was due\n%s"
                                  % (e, want, self.srv.describe()[-4000:]))
                    self.assertEqual(got, want)
                if end == "success":
                    self.assertIsNotNone(self.srv.wait_log(
                        lambda m: m.startswith("SSH connection from %s " % c.peer)), self.srv.describe()[-4000:])
                    c.close()
                    continue
                c.close()
                line = self.failed_line(c)
                self.assertIsNone(self.logged_in(c))
                self.assertIn(logged, line)
                self.assertLess(len(line), MAX_LINE, line[:300])
        self.assertTrue(self.srv.alive())

    # memory and log under many hostile connections

    def test_long_names_on_many_connections(self):
        conns, attempts = 120, 5
        before = memory_of(self.srv.pid)
        mark = self.srv.mark_log()
        held = []
        for _ in range(conns):
            c = self.raw()
            for i in range(attempts):
                # Invalid bytes: each grows fourfold when escaped.
                c.send_packet(userauth(USER, "publickey", publickey(bytes([0xf8 + i]) * HUGE, self.client.blob)))
            held.append(c)
        for c in held:
            for _ in range(attempts):
                self.assertEqual(c.recv_skipping()[0], rawssh.MSG_USERAUTH_FAILURE)
        during = memory_of(self.srv.pid)
        growth = during[0] - before[0]
        print("\n%d connections x %d algorithm names of %d invalid bytes: RSS %d -> %d KiB (+%.1f MiB), PSS %s -> %s KiB"
              % (conns, attempts, HUGE, before[0], during[0], growth / 1024.0, before[1], during[1]),
              file=sys.stderr)
        for c in held:
            c.close()
        lines = []
        deadline = time.monotonic() + su.WAIT
        # The server logs at most 64 failed handshakes in 10 s.
        expected = min(conns, 64)
        while len(lines) < expected and time.monotonic() < deadline:
            lines = [m for m in self.srv.messages(mark) if m.startswith("SSH handshake failed from ")]
            time.sleep(0.1)
        print("failure lines: %d, longest %d bytes, %d bytes in all"
              % (len(lines), max(map(len, lines), default=0), sum(map(len, lines))), file=sys.stderr)
        # Unbounded, this was 690 MiB (5.7 MiB a connection) and 600 MB of
        # log in lines of 5 MB.
        bound = RSS_GROWTH_SANITIZED_KIB if su.sanitized(self.srv.pid) else RSS_GROWTH_KIB
        self.assertLess(growth, bound, "RSS grew by %d KiB" % growth)
        self.assertEqual(len(lines), expected)
        self.assertLess(max(len(l) for l in lines), MAX_LINE)


if __name__ == "__main__":
    su.main()
