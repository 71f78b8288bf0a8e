"""Key values as tunnel-server and the client read them: paths and inline key
text, the read and parse failures with their texts, the OpenSSH certificate
beside a key file with every silent fallback, and a certificate signer
that logs in to a private sshd trusting only the certificate authority.

Usage: /usr/bin/python3 test_key_loading.py --tool PATH [--server PATH] [unittest args]
"""

import os
import shutil
import subprocess
import unittest

import labels_util as lu
from labels_util import util

OPENSSL = "/usr/bin/openssl"


class KeyLoadingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.keys = util.make_temp_dir_for_class(cls)
        cls.key, cls.pub = util.keygen(cls.keys, "id", "ed25519")
        cls.other_key, cls.other_pub = util.keygen(cls.keys, "other", "ed25519")
        cls.ca_key, cls.ca_pub = util.keygen(cls.keys, "ca", "ed25519")
        cls.cert = cls.sign(cls.pub, "id-cert", lu.current_user())
        cls.other_cert = cls.sign(cls.other_pub, "other-cert", lu.current_user())
        cls.wrong_principal_cert = cls.sign(cls.pub, "wrong-principal", "nobody-here")

    @classmethod
    def sign(cls, pub, identity, principal):
        """A user certificate for pub signed by the CA; returns its text."""
        work = os.path.join(cls.keys, identity)
        os.makedirs(work)
        shutil.copyfile(pub, os.path.join(work, "key.pub"))
        util.run_checked(
            [util.SSH_KEYGEN, "-q", "-s", cls.ca_key, "-I", identity, "-n", principal,
             os.path.join(work, "key.pub")]
        )
        return util.read_text(os.path.join(work, "key-cert.pub"))

    def setUp(self):
        util.require_program(self, util.SSH_KEYGEN)
        self.dir = util.make_temp_dir(self)
        # Relative values count from the tool's working directory.
        self.tool = lu.RouteTool(self, cwd=self.dir)

    def place(self, relative, content=None):
        """Writes content (default: the test key) at dir/relative."""
        path = os.path.join(self.dir, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        util.write_text(path, content if content is not None else util.read_text(self.key))
        return path

    def load(self, step, value):
        ok, text, logs = self.tool.step(step, value)
        return ok, text, logs

    def test_path_forms(self):
        absolute = self.place("abs/id")
        self.place("id")
        self.place("~/id")
        self.place("keys/id")
        rows = [absolute, "./id", "~/id", "keys/id", "id"]
        for value in rows:
            for step in ("key", "privkey"):
                with self.subTest(value=value, step=step):
                    ok, text, logs = self.load(step, value)
                    self.assertTrue(ok, text)
                    self.assertEqual(text, "plain")
                    self.assertEqual(logs, [])

    def test_tilde_is_not_expanded(self):
        # Only ./~/id exists; a ~ expanded to the home directory would miss it
        # (and a key there would not be this one).
        self.place("~/only-here")
        ok, text, _ = self.load("key", "~/only-here")
        self.assertTrue(ok, text)
        ok, text, _ = self.load("key", "~/missing-key")
        self.assertFalse(ok)
        self.assertEqual(
            text, "read key file ~/missing-key: open ~/missing-key: no such file or directory"
        )

    def test_failures(self):
        key_text = util.read_text(self.key)
        self.place("keys/-----BEGIN")
        encrypted = os.path.join(self.dir, "encrypted")
        util.run_checked(
            [util.SSH_KEYGEN, "-q", "-t", "ed25519", "-N", "secret-pass", "-f", encrypted]
        )
        rows = [
            ("", "read key file : open : no such file or directory"),
            ("missing/id", "read key file missing/id: open missing/id: no such file or directory"),
            ("/", "read key file /: read /: is a directory"),
            # A value taken for a path is named only when it may be one: at
            # most 128 bytes, no blank or control byte.
            ("k" * 128, "read key file %s: open %s: no such file or directory" % ("k" * 128, "k" * 128)),
            ("k" * 129, "the value is neither key text nor a readable file (129 bytes, not shown): "
                        "no such file or directory"),
            ("missing dir/id", "the value is neither key text nor a readable file (14 bytes, not shown): "
                               "no such file or directory"),
            # Holds "-----BEGIN" and starts with none of "/", "./", "~": key
            # text, although a file of that name exists.
            ("keys/-----BEGIN", "parse private key: ssh: no key found"),
            # Line breaks written as backslash-n are not translated.
            (key_text.replace("\n", "\\n"), "parse private key: ssh: no key found"),
            (
                "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n",
                'parse private key: ssh: unsupported key type "CERTIFICATE"',
            ),
            (encrypted, "parse private key: ssh: this private key is passphrase protected"),
            (
                util.read_text(encrypted),
                "parse private key: ssh: this private key is passphrase protected",
            ),
        ]
        for value, want in rows:
            for step in ("key", "privkey"):
                with self.subTest(value=value[:40], step=step):
                    ok, text, logs = self.load(step, value)
                    self.assertFalse(ok)
                    if value == "/":
                        # The system's wording of reading a directory.
                        self.assertTrue(text.startswith("read key file /: "), text)
                    else:
                        self.assertEqual(text, want)
                    self.assertEqual(logs, [])

    def test_inline_key_text(self):
        key_text = util.read_text(self.key)
        rows = [
            key_text,
            # Text before the first PEM block is ignored.
            "leading words\n" + key_text,
        ]
        for value in rows:
            for step in ("key", "privkey"):
                with self.subTest(value=value[:20], step=step):
                    ok, text, logs = self.load(step, value)
                    self.assertTrue(ok, text)
                    self.assertEqual(text, "plain")
                    self.assertEqual(logs, [])

    def test_other_key_formats(self):
        rows = [("rsa_pem", ["-t", "rsa", "-b", "2048", "-m", "PEM"]),
                ("ecdsa_pem", ["-t", "ecdsa", "-b", "256", "-m", "PEM"]),
                ("ecdsa_pkcs8", ["-t", "ecdsa", "-b", "384", "-m", "PKCS8"]),
                ("rsa_openssh", ["-t", "rsa", "-b", "2048"]),
                ("ecdsa521", ["-t", "ecdsa", "-b", "521"])]
        for name, args in rows:
            with self.subTest(kind=name):
                path = os.path.join(self.dir, name)
                util.run_checked([util.SSH_KEYGEN, "-q", "-N", "", "-f", path] + args)
                ok, text, _ = self.load("key", path)
                self.assertTrue(ok, text)
        if os.access(OPENSSL, os.X_OK):
            with self.subTest(kind="ed25519_pkcs8"):
                path = os.path.join(self.dir, "ed25519_pkcs8")
                util.run_checked([OPENSSL, "genpkey", "-algorithm", "ed25519", "-out", path])
                ok, text, _ = self.load("key", path)
                self.assertTrue(ok, text)

    def test_certificate_beside_key_file(self):
        cert_line = self.cert.strip()
        plain_line = util.read_text(self.pub).strip()
        rows = [
            ("missing", None, "plain"),
            ("plain public key", plain_line + "\n", "plain"),
            ("certificate of another key", self.other_cert, "plain"),
            ("plain line first", plain_line + "\n" + cert_line + "\n", "plain"),
            ("empty file", "", "plain"),
            ("only comments", "# nothing\n\n", "plain"),
            ("comments and blanks first", "# the user certificate\n\n   \n#x\n" + cert_line + "\n", "cert"),
            ("unparsable line first", "not a key at all\n" + cert_line + "\n", "cert"),
            ("with options", 'no-pty,command="true" ' + cert_line + "\n", "cert"),
            # Principals, validity and signature are not examined.
            ("other principal", self.wrong_principal_cert, "cert"),
        ]
        for i, (label, content, want) in enumerate(rows):
            with self.subTest(case=label):
                value = "c%d/id" % i
                self.place(value)
                if content is not None:
                    self.place(value + "-cert.pub", content)
                ok, text, logs = self.load("key", value)
                self.assertTrue(ok, text)
                self.assertEqual(text, want)
                if want == "cert":
                    self.assertEqual(logs, ["Auto-loaded %s-cert.pub" % value])
                else:
                    self.assertEqual(logs, [])
                # LoadPrivateKey never looks at the certificate.
                ok, text, logs = self.load("privkey", value)
                self.assertTrue(ok, text)
                self.assertEqual((text, logs), ("plain", []))

    def test_absolute_path_certificate_line(self):
        value = self.place("abs/id")
        self.place("abs/id-cert.pub", self.cert)
        ok, text, logs = self.load("key", value)
        self.assertEqual((ok, text), (True, "cert"))
        self.assertEqual(logs, ["Auto-loaded %s-cert.pub" % value])

    def test_inline_key_text_never_gets_a_certificate(self):
        # Make the file that value + "-cert.pub" names, relative to the
        # working directory, so a loader that looked would find it.
        for attempt in range(10):
            key, _ = util.keygen(self.dir, "inline%d" % attempt, "ed25519")
            value = util.read_text(key)
            cert_path = os.path.join(self.dir, value + "-cert.pub")
            try:
                os.makedirs(os.path.dirname(cert_path), exist_ok=True)
                pub_path = key + ".pub"
                util.run_checked(
                    [util.SSH_KEYGEN, "-q", "-s", self.ca_key, "-I", "inline", "-n", "x", pub_path]
                )
                util.write_text(cert_path, util.read_text(key + "-cert.pub"))
                break
            except OSError:
                continue
        else:
            self.fail("could not create a file named after the key text")
        ok, text, logs = self.load("key", value)
        self.assertEqual((ok, text, logs), (True, "plain", []))

    def test_certificate_signer_logs_in(self):
        lu.require_sshd(self)
        # sshd trusts the CA and lists no user key at all: only a
        # certificate gets in.
        manager = lu.SwarmManager(
            self,
            os.path.join(self.dir, "manager"),
            [self.other_pub],
            extra_config=["TrustedUserCAKeys %s" % self.ca_pub],
        )
        value = self.place("login/id")
        self.place("login/id-cert.pub", self.cert)
        tool = self.tool
        tool.ok(self, "set", "host", manager.address)
        tool.ok(self, "set", "user", lu.current_user())
        tool.ok(self, "set", "known_hosts", manager.known_hosts)
        text, logs = tool.ok(self, "key", value)
        self.assertEqual(text, "cert")
        tool.ok(self, "run", "true")
        refused = (
            "SSH dial %s: ssh: handshake failed: ssh: unable to authenticate, "
            "attempted methods [none publickey], no supported methods remain" % manager.address
        )
        # The same key without its certificate is refused.
        text, _ = tool.ok(self, "privkey", value)
        self.assertEqual(text, "plain")
        text, _ = tool.fails(self, "run", "true")
        self.assertEqual(text, refused)
        # A certificate for a principal sshd does not accept is still
        # offered (nothing in it is examined here) and sshd refuses it.
        wrong = self.place("wrong/id")
        self.place("wrong/id-cert.pub", self.wrong_principal_cert)
        text, _ = tool.ok(self, "key", wrong)
        self.assertEqual(text, "cert")
        text, _ = tool.fails(self, "run", "true")
        self.assertEqual(text, refused)


if __name__ == "__main__":
    lu.main()
