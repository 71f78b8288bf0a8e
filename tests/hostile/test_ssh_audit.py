"""ssh-audit (Debian package ssh-audit) against ssh_test_server with an
Ed25519 host key: no "[fail]" and no "[warn]" for any algorithm the server
offers. ssh-audit predates the strict key exchange and calls
kex-strict-s-v00@openssh.com an unknown algorithm; that one warning is
expected. Because the tool cannot see strict key exchange, our raw peer
checks it: the server's KEXINIT offers the marker and a session whose
sequence numbers restart at 0 after NEWKEYS logs in with strict=yes.

ssh-audit missing: the suite is skipped, or fails under CI=true.

Usage: /usr/bin/python3 test_ssh_audit.py --server PATH
"""

import os
import re
import shutil
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "interop"))
sys.path.insert(0, HERE)

import interop_util as util  # noqa: E402
import rawssh  # noqa: E402

SERVER = None
SSH_AUDIT = shutil.which("ssh-audit") or "/usr/bin/ssh-audit"

# The one finding that is expected: the tool does not know the marker.
EXPECTED = {("kex", "kex-strict-s-v00@openssh.com", "warn", "unknown algorithm")}

# "(kex) name   -- [warn] text" and its continuation "   `- [fail] text".
ALGO_LINE = re.compile(r"^\((kex|key|enc|mac)\) (\S+)\s*(?:-- \[(\w+)\] (.*))?$")
MORE_LINE = re.compile(r"^\s+`- \[(\w+)\] (.*)$")


def findings(report):
    """(section, algorithm, level, text) for every [fail] and [warn] line,
    and the algorithms listed per section."""
    out = set()
    listed = {}
    current = None
    for line in report.splitlines():
        m = ALGO_LINE.match(line)
        if m:
            current = (m.group(1), m.group(2))
            listed.setdefault(m.group(1), []).append(m.group(2))
            if m.group(3) in ("fail", "warn"):
                out.add(current + (m.group(3), m.group(4).strip()))
            continue
        m = MORE_LINE.match(line)
        if m and current is not None and m.group(1) in ("fail", "warn"):
            out.add(current + (m.group(1), m.group(2).strip()))
        elif not line.startswith(" "):
            current = None
    return out, listed


class SshAuditTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.access(SSH_AUDIT, os.X_OK):
            if util.IN_CI:
                raise AssertionError("ssh-audit is missing (CI=true: install the ssh-audit package)")
            raise unittest.SkipTest("ssh-audit is missing (Debian package ssh-audit)")
        if not os.access(SERVER or "", os.X_OK):
            raise unittest.SkipTest("ssh_test_server is missing")
        cls.dir = util.make_temp_dir_for_class(cls)
        cls.host_key, _ = util.keygen(cls.dir, "host", "ed25519")
        cls.user_key, cls.user_pub = util.keygen(cls.dir, "user", "ed25519")
        cls.authorized = os.path.join(cls.dir, "authorized_keys")
        util.write_text(cls.authorized, util.read_text(cls.user_pub))

    def start_server(self, extra=()):
        server = util.TestServer(SERVER, [self.host_key], self.authorized, extra=extra)
        self.addCleanup(self._stop, server)
        return server

    def _stop(self, server):
        self.assertEqual(server.stop(), 0, server.describe())

    def audit(self, server):
        result = util.run_quiet(
            [SSH_AUDIT, "-n", "-t", str(int(util.WAIT)), "-p", str(server.port), "127.0.0.1"],
            timeout=util.WAIT * 2,
        )
        report = result.stdout
        self.assertIn("(gen) banner: SSH-2.0-", report, result.stderr)
        return report

    def check_clean(self, server):
        report = self.audit(server)
        found, listed = findings(report)
        self.assertEqual(listed.get("key"), ["ssh-ed25519"], report)
        self.assertIn("kex-strict-s-v00@openssh.com", listed.get("kex", []), report)
        self.assertEqual(found - EXPECTED, set(), "ssh-audit findings:\n" + report)

    def test_default_algorithms_clean(self):
        self.check_clean(self.start_server())

    def test_without_nist_kex_and_encrypt_and_mac(self):
        # The same set, named on the command line, is just as clean.
        server = self.start_server(
            [
                "--kex", "curve25519-sha256,curve25519-sha256@libssh.org",
                "--macs", "hmac-sha2-256-etm@openssh.com,hmac-sha2-512-etm@openssh.com",
            ]
        )
        self.check_clean(server)

    def test_strict_kex_is_on(self):
        server = self.start_server()
        key = rawssh.UserKey(self.user_key)
        for mode in ("chacha", "ctr-etm"):
            with self.subTest(mode=mode):
                c = rawssh.RawClient(server.port, mode=mode, timeout=util.WAIT)
                self.addCleanup(c.close)
                origin = "from=127.0.0.1:%d " % c.sock.getsockname()[1]
                c.handshake()
                self.assertIn(rawssh.STRICT_S, c.server_kex)
                # KEXINIT, ECDH_INIT and NEWKEYS used 0..2; we restarted at 0.
                self.assertEqual(c.tx.seq, 0)
                self.assertEqual(c.login("u", key), rawssh.MSG_USERAUTH_SUCCESS)
                line = server.wait_line("AUTH-OK", contains=origin)
                self.assertIsNotNone(line, server.describe())
                self.assertEqual(util.parse_fields(line)["strict"], "yes")
        # A peer that keeps counting is cut off at its first encrypted packet.
        c = rawssh.RawClient(server.port, mode="ctr-etm", reset_seq=False, timeout=util.WAIT)
        self.addCleanup(c.close)
        origin = "from=127.0.0.1:%d:" % c.sock.getsockname()[1]
        c.handshake()
        try:
            c.service_request()
        except rawssh.PeerClosed:
            pass
        line = server.wait_line("HANDSHAKE-FAILED " + origin)
        self.assertIsNotNone(line, server.describe())
        self.assertIn("ssh: MAC failure", line)


def main():
    util.run_suite(sys.modules[__name__], "server")



if __name__ == "__main__":
    main()
