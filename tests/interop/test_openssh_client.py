"""OpenSSH's ssh against the library's server (ssh_test_server): every
cipher (CTR ciphers with every MAC), every key exchange, host keys and user
keys of every type, strict key exchange, a refused key, IPv6 loopback and
concurrent logins. The key exchanges and MACs the server leaves out of its
default offer are tried against a server given every one by name.

Usage: /usr/bin/python3 test_openssh_client.py --server PATH [unittest args]
"""

import os
import sys

import interop_util as util

SERVER = None

USER_KINDS = ("ed25519", "ecdsa256", "ecdsa384", "ecdsa521", "rsa")
HOST_KINDS = ("ed25519", "ecdsa256", "ecdsa384", "ecdsa521", "rsa")


class SshClient:
    """One `ssh -vvv -N` login; its stderr is collected line by line."""

    def __init__(self, known_hosts, key, port, host="127.0.0.1", options=()):
        argv = [
            util.SSH,
            "-vvv",
            "-N",
            "-F",
            "/dev/null",
            "-o",
            "BatchMode=yes",
            "-o",
            "StrictHostKeyChecking=yes",
            "-o",
            "UserKnownHostsFile=" + known_hosts,
            "-o",
            "GlobalKnownHostsFile=/dev/null",
            "-o",
            "IdentitiesOnly=yes",
            "-o",
            "IdentityAgent=none",
            "-o",
            "ConnectTimeout=%d" % int(util.WAIT),
            "-i",
            key,
            "-p",
            str(port),
        ]
        for opt in options:
            argv += ["-o", opt]
        argv.append("tunnel@" + host)
        self.process = util.Process(argv)

    def wait_log(self, text, timeout=util.WAIT):
        return self.process.err.wait_for(lambda l: text in l, timeout)

    def describe(self):
        return self.process.describe()


def report_key_fingerprint(line):
    return util.parse_fields(line).get("key")


class OpenSSHClientTest(util.ServerTestCase):
    @classmethod
    def setUpClass(cls):
        cls.keys_dir = util.make_temp_dir_for_class(cls)
        cls.host_keys = {k: util.keygen(cls.keys_dir, "host_" + k, k) for k in HOST_KINDS}
        cls.user_keys = {k: util.keygen(cls.keys_dir, "user_" + k, k) for k in USER_KINDS}
        cls.unlisted = util.keygen(cls.keys_dir, "unlisted", "ed25519")

    def setUp(self):
        util.require_program(self, util.SSH)
        util.require_program(self, util.SSH_KEYGEN)
        self.server_binary = SERVER
        self.dir = util.make_temp_dir(self)
        self.authorized_keys = os.path.join(self.dir, "authorized_keys")
        util.write_text(
            self.authorized_keys,
            "# tunnel clients\n\n"
            + "".join(util.read_text(pub) for _, pub in self.user_keys.values()),
        )

    def start(self, listen="127.0.0.1:0", extra=()):
        server = self.start_server(
            [priv for priv, _ in self.host_keys.values()], self.authorized_keys, listen, extra
        )
        host = server.host
        name = "[%s]:%d" % (host, server.port)
        # Servers started earlier in the test stay known.
        self.known_hosts = os.path.join(self.dir, "known_hosts")
        known = util.read_text(self.known_hosts) if os.path.exists(self.known_hosts) else ""
        util.write_text(
            self.known_hosts,
            known + util.known_hosts_line(name, [pub for _, pub in self.host_keys.values()]),
        )
        return server

    def login(self, server, key=None, options=(), host="127.0.0.1"):
        """One successful login: ssh reports it is authenticated, the server
        reports AUTH-OK, and after ssh is stopped the server sees the close.
        Returns (server's AUTH-OK fields, ssh)."""
        key = key or self.user_keys["ed25519"][0]
        mark = server.mark()
        ssh = SshClient(self.known_hosts, key, server.port, host, options)
        self.addCleanup(ssh.process.stop)
        authenticated = ssh.wait_log("Authenticated to ")
        auth_ok = server.wait_line("AUTH-OK ", mark)
        self.assertIsNotNone(authenticated, ssh.describe() + "\n" + server.describe())
        self.assertIsNotNone(auth_ok, ssh.describe() + "\n" + server.describe())
        fields = util.parse_fields(auth_ok)
        self.assertEqual(fields.get("user"), "tunnel", auth_ok)
        ssh.process.stop()
        closed = server.wait_line("CLOSED from=%s" % fields.get("from"), mark)
        self.assertIsNotNone(closed, "no CLOSED after ssh went away\n" + server.describe())
        return fields, ssh

    def servers_for(self):
        """A function of (kex, mac) that returns a server offering them: the
        default one, or one started with every key exchange and MAC listed
        for those the defaults leave out."""
        servers = {}

        def get(kex=None, mac=None):
            listed = not util.offered_by_default(kex, mac)
            if listed not in servers:
                servers[listed] = self.start(extra=util.EVERY_KEX_AND_MAC if listed else ())
            return servers[listed]

        return get

    def test_ciphers_and_macs(self):
        server_for = self.servers_for()
        for cipher, mac in util.cipher_mac_rows():
            with self.subTest(cipher=cipher, mac=mac):
                server = server_for(mac=mac)
                options = ["Ciphers=" + cipher]
                if mac:
                    options.append("MACs=" + mac)
                fields, ssh = self.login(server, options=options)
                self.assertEqual(fields.get("cipher"), cipher)
                self.assertEqual(fields.get("mac"), mac or "-")
                for direction in ("client->server", "server->client"):
                    want = "kex: %s cipher: %s MAC: %s" % (direction, cipher, mac or "<implicit>")
                    self.assertIsNotNone(ssh.wait_log(want, 0), ssh.describe())

    def test_key_exchanges(self):
        server_for = self.servers_for()
        for kex in util.KEX:
            with self.subTest(kex=kex):
                server = server_for(kex=kex)
                fields, ssh = self.login(server, options=["KexAlgorithms=" + kex])
                self.assertEqual(fields.get("kex"), kex)
                self.assertIsNotNone(ssh.wait_log("kex: algorithm: " + kex, 0), ssh.describe())

    def test_host_keys(self):
        server = self.start()
        rows = [
            ("ssh-ed25519", "ed25519"),
            ("ecdsa-sha2-nistp256", "ecdsa256"),
            ("ecdsa-sha2-nistp384", "ecdsa384"),
            ("ecdsa-sha2-nistp521", "ecdsa521"),
            ("rsa-sha2-512", "rsa"),
            ("rsa-sha2-256", "rsa"),
        ]
        for algorithm, kind in rows:
            with self.subTest(host_key_algorithm=algorithm):
                fields, ssh = self.login(server, options=["HostKeyAlgorithms=" + algorithm])
                self.assertEqual(fields.get("hostkey"), algorithm)
                self.assertIsNotNone(
                    ssh.wait_log("kex: host key algorithm: " + algorithm, 0), ssh.describe()
                )
                fp = util.fingerprint(self.host_keys[kind][1])
                self.assertIsNotNone(ssh.wait_log("Server host key: ", 0), ssh.describe())
                self.assertIn(fp, ssh.wait_log("Server host key: ", 0))

    def test_user_keys(self):
        server = self.start()
        for kind in USER_KINDS:
            key, pub = self.user_keys[kind]
            with self.subTest(user_key=kind):
                fields, _ = self.login(server, key=key)
                self.assertEqual(fields.get("key"), util.fingerprint(pub))

    def test_rsa_user_key_signature_algorithms(self):
        # OpenSSH signs with rsa-sha2-* only when the server lists them in
        # server-sig-algs (EXT_INFO); without that list it would not try
        # the key at all.
        server = self.start()
        key, pub = self.user_keys["rsa"]
        for algorithm in ("rsa-sha2-512", "rsa-sha2-256"):
            with self.subTest(algorithm=algorithm):
                fields, ssh = self.login(
                    server, key=key, options=["PubkeyAcceptedAlgorithms=" + algorithm]
                )
                self.assertEqual(fields.get("key"), util.fingerprint(pub))
                self.assertIsNotNone(
                    ssh.wait_log("signing using %s " % algorithm, 0), ssh.describe()
                )

    def test_strict_kex(self):
        server = self.start()
        fields, ssh = self.login(server)
        self.assertEqual(fields.get("strict"), "yes")
        self.assertIsNotNone(ssh.wait_log("will use strict KEX ordering", 0), ssh.describe())

    def test_unlisted_key_is_refused(self):
        server = self.start()
        mark = server.mark()
        ssh = SshClient(self.known_hosts, self.unlisted[0], server.port)
        self.addCleanup(ssh.process.stop)
        status = ssh.process.wait(util.WAIT)
        self.assertIsNotNone(status, "ssh did not give up\n" + ssh.describe())
        self.assertNotEqual(status, 0, ssh.describe())
        self.assertIsNotNone(ssh.wait_log("Permission denied (publickey)"), ssh.describe())
        failed = server.wait_line("HANDSHAKE-FAILED ", mark)
        self.assertIsNotNone(failed, server.describe())
        self.assertIn("unknown public key", failed)
        self.assertIsNone(server.wait_line("AUTH-OK ", mark, timeout=0))

    def test_too_many_authentication_failures(self):
        # Three keys the server does not know, two tries allowed: the server
        # ends the connection with reason 2 before the third.
        server = self.start(extra=["--max-auth-tries", "2"])
        unknown = [util.keygen(self.dir, "unknown%d" % i, "ed25519")[0] for i in range(3)]
        mark = server.mark()
        ssh = SshClient(
            self.known_hosts,
            unknown[0],
            server.port,
            options=["IdentityFile=" + unknown[1], "IdentityFile=" + unknown[2]],
        )
        self.addCleanup(ssh.process.stop)
        status = ssh.process.wait(util.WAIT)
        self.assertIsNotNone(status, ssh.describe())
        self.assertNotEqual(status, 0, ssh.describe())
        # "Received disconnect from 127.0.0.1 port N:2: <description>"
        disconnect = ssh.process.err.wait_for(lambda l: "Received disconnect from" in l)
        self.assertIsNotNone(disconnect, "no DISCONNECT reached ssh\n" + ssh.describe() + "\n" + server.describe())
        self.assertIn(":2: too many authentication failures", disconnect.lower())
        self.assertIsNotNone(server.wait_line("HANDSHAKE-FAILED ", mark), server.describe())
        self.assertIsNone(server.wait_line("AUTH-OK ", mark, timeout=0))

    def test_wrong_host_key_is_noticed_by_ssh(self):
        # The server proves possession of the host key: with another key
        # of the same type in known_hosts, ssh refuses.
        server = self.start()
        other = util.keygen(self.dir, "other_host", "ed25519")
        util.write_text(
            self.known_hosts,
            util.known_hosts_line("[127.0.0.1]:%d" % server.port, [other[1]]),
        )
        ssh = SshClient(
            self.known_hosts,
            self.user_keys["ed25519"][0],
            server.port,
            options=["HostKeyAlgorithms=ssh-ed25519"],
        )
        self.addCleanup(ssh.process.stop)
        status = ssh.process.wait(util.WAIT)
        self.assertIsNotNone(status, ssh.describe())
        self.assertNotEqual(status, 0, ssh.describe())
        self.assertIsNotNone(ssh.wait_log("Host key verification failed"), ssh.describe())

    def test_ipv6_loopback(self):
        if not util.ipv6_loopback_available():
            self.skipTest("no IPv6 loopback on this machine")
        server = self.start(listen="[::1]:0")
        fields, _ = self.login(server, host="::1")
        self.assertTrue(fields.get("from", "").startswith("[::1]:"), fields)

    def test_concurrent_logins(self):
        server = self.start()
        mark = server.mark()
        clients = []
        for i in range(8):
            kind = USER_KINDS[i % len(USER_KINDS)]
            ssh = SshClient(self.known_hosts, self.user_keys[kind][0], server.port)
            self.addCleanup(ssh.process.stop)
            clients.append(ssh)
        for ssh in clients:
            self.assertIsNotNone(ssh.wait_log("Authenticated to "), ssh.describe())
        seen = set()
        position = mark
        for _ in clients:
            line = server.wait_line("AUTH-OK ", position)
            self.assertIsNotNone(line, server.describe())
            position = server.process.out.lines.index(line, position) + 1
            seen.add(util.parse_fields(line)["from"])
        self.assertEqual(len(seen), len(clients))
        for ssh in clients:
            ssh.process.stop()
        for origin in seen:
            self.assertIsNotNone(server.wait_line("CLOSED from=" + origin, mark), server.describe())


def main():
    util.run_suite(sys.modules[__name__], "server")



if __name__ == "__main__":
    main()
