"""The library's client (ssh_test_client) against a private OpenSSH sshd on a
loopback port: user keys of every type, an OpenSSH user certificate, host
keys of every type, host certificates through @cert-authority, every cipher, MAC and key exchange, and the host-key and
authentication failures with their exact texts.

Usage: /usr/bin/python3 test_openssh_server.py --client PATH [unittest args]
"""

import argparse
import os
import pwd
import sys
import unittest

import interop_util as util
from sshd_fixture import Sshd, require_sshd

CLIENT = None


class OpenSSHServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.keys_dir = util.make_temp_dir_for_class(cls)
        cls.host_keys = {}
        for kind in ("ed25519", "ecdsa256", "ecdsa384", "ecdsa521", "rsa"):
            cls.host_keys[kind] = util.keygen(cls.keys_dir, "host_" + kind, kind)
        cls.user_keys = {}
        for kind in ("ed25519", "ecdsa256", "ecdsa384", "ecdsa521", "rsa"):
            cls.user_keys[kind] = util.keygen(cls.keys_dir, "user_" + kind, kind)
        cls.unlisted = util.keygen(cls.keys_dir, "unlisted", "ed25519")
        cls.ca = util.keygen(cls.keys_dir, "ca", "ed25519")
        cls.cert_user = util.keygen(cls.keys_dir, "cert_user", "ed25519")

    def setUp(self):
        util.require_program(self, CLIENT)
        require_sshd(self)
        self.dir = util.make_temp_dir(self)
        self.user = pwd.getpwuid(os.geteuid()).pw_name
        self.authorized_keys = os.path.join(self.dir, "authorized_keys")
        util.write_text(
            self.authorized_keys,
            "# listed user keys\n"
            + "".join(util.read_text(pub) for _, pub in self.user_keys.values()),
        )

    def start_sshd(self, host_kind="ed25519", extra_config=()):
        sshd = Sshd(
            self, self.dir, self.host_keys[host_kind][0], self.authorized_keys, extra_config
        )
        self.known_hosts = os.path.join(self.dir, "known_hosts")
        util.write_text(
            self.known_hosts,
            util.known_hosts_line("[127.0.0.1]:%d" % sshd.port, [self.host_keys[host_kind][1]]),
        )
        return sshd

    def run_client(self, sshd, key, known_hosts=None, cert=None, extra=()):
        """Runs ssh_test_client; returns (exit status, first stdout line,
        whole output for messages)."""
        argv = [
            CLIENT,
            "--addr",
            "127.0.0.1:%d" % sshd.port,
            "--user",
            self.user,
            "--key",
            key,
            "--known-hosts",
            known_hosts or self.known_hosts,
        ]
        if cert:
            argv += ["--cert", cert]
        argv += list(extra)
        proc = util.Process(argv)
        status = proc.wait(2 * util.WAIT)
        if status is None:
            proc.stop()
            self.fail("ssh_test_client did not finish\n" + proc.describe())
        proc.out.join()
        proc.err.join()
        first = proc.out.lines[0] if proc.out.lines else ""
        return status, first, proc.describe()

    def assert_login(self, sshd, key, cert=None, extra=(), expect=None):
        """The client authenticates and sshd accepted its key; returns the
        client's report fields."""
        mark = sshd.log_mark()
        status, line, output = self.run_client(sshd, key, cert=cert, extra=extra)
        self.assertEqual(status, 0, output)
        self.assertTrue(line.startswith("AUTH-OK"), output)
        accepted = sshd.wait_log("Accepted publickey for %s from 127.0.0.1" % self.user, mark)
        self.assertIsNotNone(accepted, "sshd log:\n" + sshd.log_since(mark))
        fields = util.parse_fields(line)
        for k, v in (expect or {}).items():
            self.assertEqual(fields.get(k), v, "field %s\n%s" % (k, output))
        return fields, accepted, mark

    def assert_failure(self, sshd, key, text, known_hosts=None):
        status, line, output = self.run_client(sshd, key, known_hosts=known_hosts)
        self.assertEqual(status, 1, output)
        self.assertIn(text, line, output)

    def test_fixture_accepts_openssh_client(self):
        # The fixture itself: OpenSSH's own client logs in, so a failure of
        # the cases below is not the sshd set-up.
        sshd = self.start_sshd()
        key = self.user_keys["ed25519"][0]
        result = util.run_quiet(
            [
                util.SSH,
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
                "-i",
                key,
                "-p",
                str(sshd.port),
                "%s@127.0.0.1" % self.user,
                "true",
            ]
        )
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_user_keys(self):
        sshd = self.start_sshd()
        for kind, (key, pub) in self.user_keys.items():
            with self.subTest(user_key=kind):
                _, accepted, _ = self.assert_login(sshd, key)
                self.assertIn(util.fingerprint(pub), accepted)

    def test_user_certificate(self):
        ca_key, ca_pub = self.ca
        key, pub = self.cert_user
        util.run_checked(
            [util.SSH_KEYGEN, "-q", "-s", ca_key, "-I", "test", "-n", self.user, pub]
        )
        cert = pub[: -len(".pub")] + "-cert.pub"
        sshd = self.start_sshd(extra_config=["TrustedUserCAKeys %s" % ca_pub])
        _, accepted, _ = self.assert_login(sshd, key, cert=cert)
        self.assertIn("CERT", accepted)
        self.assertIn("ID test", accepted)

    def test_host_keys(self):
        rows = [
            ("ed25519", None, "ssh-ed25519"),
            ("ecdsa256", None, "ecdsa-sha2-nistp256"),
            ("ecdsa384", None, "ecdsa-sha2-nistp384"),
            ("ecdsa521", None, "ecdsa-sha2-nistp521"),
            ("rsa", "rsa-sha2-512", "rsa-sha2-512"),
            ("rsa", "rsa-sha2-256", "rsa-sha2-256"),
        ]
        for kind, algorithm, expected in rows:
            with self.subTest(host_key=kind, algorithm=algorithm):
                extra = ["HostKeyAlgorithms %s" % algorithm] if algorithm else []
                sshd = self.start_sshd(kind, extra)
                self.assert_login(sshd, self.user_keys["ed25519"][0], expect={"hostkey": expected})
                sshd.stop()

    def test_host_certificates(self):
        # sshd offering a host certificate (HostCertificate) signed by a CA
        # that the client's known_hosts trusts through a @cert-authority
        # line; a known_hosts that lists only the plain key still admits
        # the certified key, one that trusts another CA refuses.
        ca_key, ca_pub = self.ca
        certs = {}
        for kind in ("ed25519", "rsa"):
            pub = self.host_keys[kind][1]
            util.run_checked(
                [util.SSH_KEYGEN, "-q", "-s", ca_key, "-I", "sshd-" + kind, "-h", "-n", "127.0.0.1",
                 "-V", "-5m:+1h", pub]
            )
            certs[kind] = pub[: -len(".pub")] + "-cert.pub"
        other_ca = util.keygen(self.dir, "other_ca", "ed25519")
        rows = [
            ("ed25519", None, "ca", "ssh-ed25519-cert-v01@openssh.com"),
            ("rsa", "rsa-sha2-512-cert-v01@openssh.com", "ca", "rsa-sha2-512-cert-v01@openssh.com"),
            ("rsa", "rsa-sha2-256-cert-v01@openssh.com", "ca", "rsa-sha2-256-cert-v01@openssh.com"),
            ("ed25519", None, "plain", "ssh-ed25519-cert-v01@openssh.com"),
            ("ed25519", None, "other_ca", None),
        ]
        for kind, algorithm, trust, expected in rows:
            with self.subTest(host_key=kind, algorithm=algorithm, trust=trust):
                extra = ["HostCertificate %s" % certs[kind]]
                if algorithm:
                    extra.append("HostKeyAlgorithms %s" % algorithm)
                sshd = self.start_sshd(kind, extra)
                name = "[127.0.0.1]:%d" % sshd.port
                known_hosts = os.path.join(self.dir, "known_hosts_" + trust)
                if trust == "plain":
                    known_hosts = self.known_hosts
                else:
                    trusted_pub = ca_pub if trust == "ca" else other_ca[1]
                    util.write_text(
                        known_hosts, "@cert-authority %s %s\n" % (name, util.public_key_text(trusted_pub))
                    )
                if expected:
                    mark = sshd.log_mark()
                    status, line, output = self.run_client(
                        sshd, self.user_keys["ed25519"][0], known_hosts=known_hosts
                    )
                    self.assertEqual(status, 0, output + "\nsshd log:\n" + sshd.log_since(mark))
                    self.assertEqual(util.parse_fields(line).get("hostkey"), expected, output)
                else:
                    self.assert_failure(
                        sshd,
                        self.user_keys["ed25519"][0],
                        "ssh: handshake failed: knownhosts: key is unknown; host certificate refused: "
                        "no @cert-authority line for %s lists its CA" % name,
                        known_hosts=known_hosts,
                    )
                sshd.stop()

    def test_ciphers_and_macs(self):
        sshd = self.start_sshd()
        for cipher, mac in util.cipher_mac_rows():
            with self.subTest(cipher=cipher, mac=mac):
                extra = ["--ciphers", cipher] + (["--macs", mac] if mac else [])
                expect = {"cipher": cipher, "mac": mac or "-"}
                _, _, mark = self.assert_login(
                    sshd, self.user_keys["ed25519"][0], extra=extra, expect=expect
                )
                want = "kex: client->server cipher: %s MAC: %s" % (cipher, mac or "<implicit>")
                self.assertIsNotNone(sshd.wait_log(want, mark), sshd.log_since(mark))

    def test_key_exchanges(self):
        sshd = self.start_sshd()
        for kex in util.KEX:
            with self.subTest(kex=kex):
                _, _, mark = self.assert_login(
                    sshd, self.user_keys["ed25519"][0], extra=["--kex", kex], expect={"kex": kex}
                )
                self.assertIsNotNone(
                    sshd.wait_log("kex: algorithm: %s" % kex, mark), sshd.log_since(mark)
                )

    def test_strict_kex(self):
        sshd = self.start_sshd()
        _, _, mark = self.assert_login(
            sshd, self.user_keys["ed25519"][0], expect={"strict": "yes"}
        )
        self.assertIsNotNone(
            sshd.wait_log("will use strict KEX ordering", mark), sshd.log_since(mark)
        )

    def test_unknown_host_key(self):
        sshd = self.start_sshd()
        other = os.path.join(self.dir, "known_hosts_other_name")
        # The right key under another name (another port) is no entry for
        # this address.
        util.write_text(
            other,
            util.known_hosts_line(
                "[127.0.0.1]:%d" % (sshd.port + 1), [self.host_keys["ed25519"][1]]
            ),
        )
        self.assert_failure(
            sshd,
            self.user_keys["ed25519"][0],
            "ssh: handshake failed: knownhosts: key is unknown",
            known_hosts=other,
        )

    def test_host_key_mismatch(self):
        sshd = self.start_sshd()
        wrong = os.path.join(self.dir, "known_hosts_wrong_key")
        util.write_text(
            wrong,
            util.known_hosts_line("[127.0.0.1]:%d" % sshd.port, [self.host_keys["ecdsa256"][1]])
            + util.known_hosts_line("[127.0.0.1]:%d" % sshd.port, [self.unlisted[1]]),
        )
        self.assert_failure(
            sshd,
            self.user_keys["ed25519"][0],
            "ssh: handshake failed: knownhosts: key mismatch",
            known_hosts=wrong,
        )

    def test_refused_key(self):
        sshd = self.start_sshd()
        self.assert_failure(
            sshd,
            self.unlisted[0],
            "ssh: handshake failed: ssh: unable to authenticate, "
            "attempted methods [none publickey], no supported methods remain",
        )


def main():
    global CLIENT
    parser = argparse.ArgumentParser()
    parser.add_argument("--client", required=True)
    args, rest = parser.parse_known_args()
    CLIENT = args.client
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
