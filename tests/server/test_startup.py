"""Start-up and failure cases of the real tunnel-server binary: the
environment with its defaults, warnings and fatal lines, the pool line, the
host-key and authorized-keys files, a listening failure, the termination
signals, what an unauthorized client sees during authentication and how the
log names its key, the warnings about values used as given (key files open
to others, the pool bounds), and --help and --version. Each
case checks the exact messages (the part after "file:line: ") and the exit
status.

Run: /usr/bin/python3 test_startup.py --harness PATH --server PATH
"""

import base64
import os
import signal
import socket
import subprocess
import unittest

import server_util as su


class StartupTestCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = su.make_temp_dir_for_class(cls)
        cls.keys = su.Keys(cls.dir)

    def setUp(self):
        su.require_program(self, su.SERVER)

    def env(self, **overrides):
        """A working environment: keys of this suite, a free SSH port, a small
        pool; overrides on top."""
        self.ssh_port = su.free_port()
        base = {
            "SSH_PORT": str(self.ssh_port),
            "SSH_HOST_KEY": self.keys.host_key,
            "AUTHORIZED_KEYS": self.keys.authorized_keys,
            "PORT_RANGE_START": "20000",
            "PORT_RANGE_END": "20002",
        }
        base.update(overrides)
        return su.server_env(**base)

    def run_to_exit(self, env):
        """Runs tunnel-server until it exits; returns (status, messages)."""
        srv = su.run_server(self, env, wait_listening=False)
        status = srv.wait_exit(su.WAIT)
        self.assertIsNotNone(status, "tunnel-server did not exit\n" + srv.describe())
        for line in srv.log_lines():
            self.assertIsNotNone(su.message_of(line), "log line out of format: %r" % line)
        return status, su.without_publisher_lines(srv.messages())

    def start(self, env):
        """Starts tunnel-server and waits until it listens."""
        return su.run_server(self, env)

    def pool_line(self, srv):
        return srv.wait_log("Port pool: ")


class EnvironmentTest(StartupTestCase):
    def test_required_variables(self):
        rows = [
            ("both missing", {"TRAEFIK_SSH_HOST": None, "TRAEFIK_SSH_KEY": None}, "TRAEFIK_SSH_HOST"),
            ("both empty", {"TRAEFIK_SSH_HOST": "", "TRAEFIK_SSH_KEY": ""}, "TRAEFIK_SSH_HOST"),
            ("host missing", {"TRAEFIK_SSH_HOST": None}, "TRAEFIK_SSH_HOST"),
            ("key missing", {"TRAEFIK_SSH_KEY": None}, "TRAEFIK_SSH_KEY"),
            ("key empty", {"TRAEFIK_SSH_KEY": ""}, "TRAEFIK_SSH_KEY"),
        ]
        for name, overrides, var in rows:
            with self.subTest(name):
                status, msgs = self.run_to_exit(self.env(**overrides))
                self.assertEqual(status, 1)
                self.assertEqual(msgs, ["tunnel-server starting", "Required environment variable %s is not set" % var])

    def test_invalid_start_warns_before_fatal(self):
        status, msgs = self.run_to_exit(self.env(PORT_RANGE_START="abc", TRAEFIK_SSH_HOST=None))
        self.assertEqual(status, 1)
        self.assertEqual(msgs, [
            "tunnel-server starting",
            'WARN: invalid PORT_RANGE_START="abc", using default 10000',
            "Required environment variable TRAEFIK_SSH_HOST is not set",
        ])

    def test_integer_values(self):
        rows = [
            ("empty start", {"PORT_RANGE_START": ""}, [], "Port pool: 10000-20002 (10003 ports)"),
            ("plus sign", {"PORT_RANGE_START": "+20001"}, [], "Port pool: 20001-20002 (2 ports)"),
            ("leading zeros", {"PORT_RANGE_END": "020004"}, [], "Port pool: 20000-20004 (5 ports)"),
            ("blank around", {"PORT_RANGE_START": " 20001"},
             ['WARN: invalid PORT_RANGE_START=" 20001", using default 10000'], "Port pool: 10000-20002 (10003 ports)"),
            ("hex", {"PORT_RANGE_END": "0x10"}, ['WARN: invalid PORT_RANGE_END="0x10", using default 10100'],
             "Port pool: 20000-10100 (-9899 ports)"),
            ("fraction", {"PORT_RANGE_END": "20001.5"},
             ['WARN: invalid PORT_RANGE_END="20001.5", using default 10100'], "Port pool: 20000-10100 (-9899 ports)"),
            ("beyond 64 bits", {"PORT_RANGE_START": "9223372036854775808"},
             ['WARN: invalid PORT_RANGE_START="9223372036854775808", using default 10000'],
             "Port pool: 10000-20002 (10003 ports)"),
            ("quote and newline", {"PORT_RANGE_START": 'a"b\nc'},
             ['WARN: invalid PORT_RANGE_START="a\\"b\\nc", using default 10000'],
             "Port pool: 10000-20002 (10003 ports)"),
            ("both invalid", {"PORT_RANGE_START": "x", "PORT_RANGE_END": "y"},
             ['WARN: invalid PORT_RANGE_START="x", using default 10000',
              'WARN: invalid PORT_RANGE_END="y", using default 10100'], "Port pool: 10000-10100 (101 ports)"),
            ("negative count", {"PORT_RANGE_START": "10100", "PORT_RANGE_END": "10000"}, [],
             "Port pool: 10100-10000 (-99 ports)"),
            ("one port", {"PORT_RANGE_START": "20000", "PORT_RANGE_END": "20000"}, [],
             "Port pool: 20000-20000 (1 ports)"),
            ("zero ports", {"PORT_RANGE_START": "20001", "PORT_RANGE_END": "20000"}, [],
             "Port pool: 20001-20000 (0 ports)"),
        ]
        for name, overrides, warns, pool in rows:
            with self.subTest(name):
                srv = self.start(self.env(**overrides))
                msgs = su.without_publisher_lines(srv.messages())
                self.assertEqual(msgs[0], "tunnel-server starting")
                self.assertEqual([m for m in msgs if m.startswith("WARN: invalid")], warns)
                self.assertIn(pool, msgs)
                # Warnings come before the pool line; start-up goes on.
                self.assertLess(max([msgs.index(w) for w in warns] or [0]), msgs.index(pool))
                self.assertTrue(srv.alive())
                srv.stop(signal.SIGKILL)

    def test_empty_pool_refuses_forwards(self):
        srv = self.start(self.env(PORT_RANGE_START="10100", PORT_RANGE_END="10000"))
        c = su.TunnelClient(self.ssh_port, self.keys.client_key)
        self.addCleanup(c.close)
        self.assertIs(c.forward("x.example"), False)
        self.assertEqual(srv.wait_log("port allocation failed"),
                         "port allocation failed: no ports available in range 10100-10000")

    def test_defaults(self):
        # Only the required variables: the default file paths do not exist
        # here, so start-up ends at the host key, after the pool line.
        status, msgs = self.run_to_exit(su.server_env())
        self.assertEqual(status, 1)
        self.assertEqual(msgs, [
            "tunnel-server starting",
            "Port pool: 10000-10100 (101 ports)",
            "WARN: cannot read authorized_keys at /keys/authorized_keys: open /keys/authorized_keys: "
            "no such file or directory",
            "Failed to init SSH server: read host key: open /keys/host_key: no such file or directory",
        ])

    def test_default_ssh_port(self):
        env = su.server_env(SSH_HOST_KEY=self.keys.host_key, AUTHORIZED_KEYS=self.keys.authorized_keys)
        if not su.port_free(2222):
            status, msgs = self.run_to_exit(env)
            self.assertEqual(status, 1)
            self.assertEqual(msgs[-1], "SSH server error: listen on 0.0.0.0:2222: bind: address already in use")
            self.skipTest("port 2222 is taken here; only the failure was checked")
        srv = su.run_server(self, env)
        msgs = srv.messages()
        self.assertIn("Port pool: 10000-10100 (101 ports)", msgs)
        self.assertIn("SSH server listening on 0.0.0.0:2222", msgs)
        for host in ["127.0.0.1"] + (["::1"] if su.ipv6_loopback_available() else []):
            with self.subTest(host):
                c = su.TunnelClient(2222, self.keys.client_key, host=host)
                c.close()

    def test_ssh_port_in_use(self):
        occupier = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(occupier.close)
        occupier.bind(("0.0.0.0", 0))
        occupier.listen(1)
        port = occupier.getsockname()[1]
        status, msgs = self.run_to_exit(self.env(SSH_PORT=str(port)))
        self.assertEqual(status, 1)
        self.assertEqual(msgs[-1], "SSH server error: listen on 0.0.0.0:%d: bind: address already in use" % port)
        self.assertIn("Loaded 1 authorized key(s)", msgs)

    def test_ssh_port_not_a_port(self):
        status, msgs = self.run_to_exit(self.env(SSH_PORT="ssh"))
        self.assertEqual(status, 1)
        self.assertTrue(msgs[-1].startswith("SSH server error: listen on 0.0.0.0:ssh: "), msgs)

    def test_signals(self):
        for sig, name in ((signal.SIGINT, "interrupt"), (signal.SIGTERM, "terminated")):
            with self.subTest(name):
                srv = self.start(self.env())
                # With a live tunnel: nothing is cleaned up, the process ends.
                c = su.TunnelClient(self.ssh_port, self.keys.client_key)
                self.addCleanup(c.close)
                self.assertIsInstance(c.forward("live.example"), int)
                # Let the route publication finish first, so the signal line
                # is the last one the process writes.
                srv.wait_log(lambda m: "Traefik labels" in m)
                os.kill(srv.pid, sig)
                status = srv.wait_exit(su.WAIT)
                self.assertEqual(status, 0, srv.describe())
                msgs = srv.messages()
                self.assertEqual(msgs[-1], "Received signal %s, shutting down" % name)
                self.assertFalse([m for m in msgs if m.startswith("Cleaned up tunnel")])


class KeyFilesTest(StartupTestCase):
    def test_host_key_missing(self):
        path = os.path.join(self.dir, "no-such-host-key")
        status, msgs = self.run_to_exit(self.env(SSH_HOST_KEY=path))
        self.assertEqual(status, 1)
        # The authorized keys are loaded first.
        self.assertEqual(msgs[-2:], [
            "Loaded 1 authorized key(s)",
            "Failed to init SSH server: read host key: open %s: no such file or directory" % path,
        ])

    def test_host_key_unusable(self):
        not_a_key = os.path.join(self.dir, "not_a_key")
        su.write_text(not_a_key, "this is not a private key\n")
        public_only = self.keys.host_pub
        encrypted = os.path.join(self.dir, "encrypted_host_key")
        if not os.path.exists(encrypted):
            subprocess.run([su.SSH_KEYGEN, "-q", "-t", "ed25519", "-N", "secret", "-f", encrypted], check=True,
                           timeout=su.WAIT, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        rows = [
            ("not a key", not_a_key, "Failed to init SSH server: parse host key: ssh: no key found"),
            ("public key file", public_only, "Failed to init SSH server: parse host key: ssh: no key found"),
            ("passphrase protected", encrypted,
             "Failed to init SSH server: parse host key: ssh: this private key is passphrase protected"),
        ]
        for name, path, want in rows:
            with self.subTest(name):
                status, msgs = self.run_to_exit(self.env(SSH_HOST_KEY=path))
                self.assertEqual(status, 1)
                self.assertEqual(msgs[-1], want)

    def test_key_text_not_echoed(self):
        # Key text in a value taken for a path: without its "-----BEGIN"
        # line (base64 of the whole file, as secret stores hand it out, or
        # the body alone) for TRAEFIK_SSH_KEY, and any key text for
        # SSH_HOST_KEY, which takes a path only. The failure must not print
        # it.
        text = su.read_text(self.keys.host_key)
        body = "".join(l for l in text.splitlines() if l and not l.startswith("-----"))
        b64 = base64.b64encode(text.encode()).decode()
        manager = "Failed to load Traefik SSH key: the value is neither key text nor a readable file"
        host = "Failed to init SSH server: read host key: the value is not a readable file"
        rows = [
            ("manager key, base64 of the key file", "TRAEFIK_SSH_KEY", b64, manager),
            ("manager key, body without armor", "TRAEFIK_SSH_KEY", body, manager),
            ("host key, the key text", "SSH_HOST_KEY", text, host),
            ("host key, base64 of the key file", "SSH_HOST_KEY", b64, host),
        ]
        for case, var, value, want in rows:
            with self.subTest(case):
                srv = su.run_server(self, self.env(**{var: value}), wait_listening=False)
                status = srv.wait_exit(su.WAIT)
                self.assertEqual(status, 1, srv.describe())
                msgs = su.without_publisher_lines(srv.messages())
                self.assertTrue(msgs[-1].startswith(want + " (%d bytes, not shown): " % len(value)), msgs[-1])
                pieces = [value[i:i + 32] for i in range(0, len(value) - 32, 32)]
                for line in srv.log_lines():
                    for piece in pieces:
                        self.assertNotIn(piece, line, "a log line shows the key")

    def test_host_key_kinds(self):
        for kind in ("ecdsa256", "rsa"):
            with self.subTest(kind):
                d = su.make_temp_dir(self)
                key, _ = su.keygen(d, "host", kind)
                srv = self.start(self.env(SSH_HOST_KEY=key))
                c = su.TunnelClient(self.ssh_port, self.keys.client_key)
                self.assertEqual(c.transport.get_remote_server_key().get_base64(),
                                 su.read_text(key + ".pub").split()[1])
                c.close()
                srv.stop(signal.SIGKILL)

    def assert_refused(self, srv, port, reason, key=None):
        import paramiko

        mark = srv.mark_log()
        with self.assertRaises(paramiko.AuthenticationException):
            su.TunnelClient(port, key or self.keys.client_key)
        line = srv.wait_log("SSH handshake failed from 127.0.0.1:", mark)
        self.assertIsNotNone(line, srv.describe())
        self.assertIn(reason, line)

    def test_authorized_keys_missing(self):
        path = os.path.join(self.dir, "no-such-authorized-keys")
        srv = self.start(self.env(AUTHORIZED_KEYS=path))
        msgs = srv.messages()
        self.assertIn("WARN: cannot read authorized_keys at %s: open %s: no such file or directory" % (path, path),
                      msgs)
        self.assertFalse([m for m in msgs if m.startswith("Loaded ") and "authorized" in m])
        self.assert_refused(srv, self.ssh_port, "no authorized keys configured")

    def test_authorized_keys_empty(self):
        path = os.path.join(self.dir, "empty_authorized_keys")
        su.write_text(path, "# nothing here\n\n")
        srv = self.start(self.env(AUTHORIZED_KEYS=path))
        self.assertIn("Loaded 0 authorized key(s)", srv.messages())
        self.assert_refused(srv, self.ssh_port, "unknown public key")

    def test_authorized_keys_forms(self):
        d = su.make_temp_dir(self)
        kinds = ["ed25519", "ecdsa256", "rsa", "ed25519", "ecdsa384"]
        keys = [su.keygen(d, "k%d" % i, kind) for i, kind in enumerate(kinds)]
        texts = [su.read_text(pub).strip() for _, pub in keys]
        stranger, _ = su.keygen(d, "stranger", "ed25519")
        content = (
            "# a comment line\n"
            "\n"
            "   \n"
            "  " + texts[0] + "\n"
            "\t" + texts[1] + "\r\n"
            'no-port-forwarding,command="echo hi" ' + texts[2] + "\n"
            "ssh-ed25519 !!!notbase64!!! broken\n"
            + texts[0].split()[0] + " " + texts[0].split()[1] + " duplicate-of-k0\n"
            "  # indented comment\n"
            + texts[3] + "\r\n"
            "\t \t" + texts[4]
        )
        path = os.path.join(d, "authorized_keys")
        su.write_text(path, content)
        srv = self.start(self.env(AUTHORIZED_KEYS=path))
        msgs = srv.messages()
        self.assertIn("Loaded 5 authorized key(s)", msgs)
        bad = [m for m in msgs if m.startswith("WARN: skipping bad authorized key: ")]
        self.assertEqual(len(bad), 1, msgs)
        self.assertLess(msgs.index(bad[0]), msgs.index("Loaded 5 authorized key(s)"))
        for i, (key, _) in enumerate(keys):
            with self.subTest("key %d" % i):
                c = su.TunnelClient(self.ssh_port, key, user="user%d" % i)
                self.assertIsNotNone(srv.wait_log("SSH connection from 127.0.0.1:%d (user%d)" % (c.local_port, i)))
                c.close()
        self.assert_refused(srv, self.ssh_port, "unknown public key", key=stranger)


class AuthenticationTest(StartupTestCase):
    def test_publickey_is_the_only_method(self):
        import paramiko

        self.start(self.env())
        sock = socket.create_connection(("127.0.0.1", self.ssh_port), timeout=su.WAIT)
        t = paramiko.Transport(sock)
        self.addCleanup(t.close)
        t.start_client(timeout=su.WAIT)
        with self.assertRaises(paramiko.BadAuthenticationType) as ctx:
            t.auth_none("tunnel")
        self.assertEqual(list(ctx.exception.allowed_types), ["publickey"])

    def test_any_user_name_accepted(self):
        srv = self.start(self.env())
        for user in ("tunnel", "root", "someone-else"):
            with self.subTest(user):
                c = su.TunnelClient(self.ssh_port, self.keys.client_key, user=user)
                self.assertIsNotNone(srv.wait_log("SSH connection from 127.0.0.1:%d (%s)" % (c.local_port, user)))
                c.close()

    def test_six_unknown_keys(self):
        # OpenSSH tries "none", then offers each key in turn.
        su.require_program(self, su.SSH)
        srv = self.start(self.env())
        d = su.make_temp_dir(self)
        argv = [su.SSH, "-F", "/dev/null", "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes",
                "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                "-o", "PreferredAuthentications=publickey", "-p", str(self.ssh_port)]
        for i in range(6):
            argv += ["-i", su.keygen(d, "s%d" % i, "ed25519")[0]]
        argv += ["-N", "tunnel@127.0.0.1"]
        proc = subprocess.run(argv, timeout=su.WAIT, stdin=subprocess.DEVNULL, capture_output=True, text=True)
        self.assertNotEqual(proc.returncode, 0)
        self.assertIn("too many authentication failures", proc.stderr.lower(), proc.stderr)
        line = srv.wait_log("SSH handshake failed from 127.0.0.1:")
        self.assertIsNotNone(line, srv.describe())
        reasons = line.split(": ", 1)[1]
        want = ("[ssh: no auth passed yet, " + ", ".join(["unknown public key"] * 6) +
                ", ssh: disconnect, reason 2: too many authentication failures]")
        # The keys follow, as ssh-keygen -l names them, in the order offered.
        fingerprints = [su.util.fingerprint(os.path.join(d, "s%d.pub" % i)) for i in range(6)]
        want += " (not in authorized_keys: %s)" % ", ".join(fingerprints)
        self.assertEqual(reasons, want, line)

    def test_refused_key_named_by_fingerprint(self):
        d = su.make_temp_dir(self)
        stranger, stranger_pub = su.keygen(d, "stranger", "ed25519")
        listed_but_refused = os.path.join(d, "authorized_keys_from")
        su.write_text(listed_but_refused, 'from="192.0.2.1" ' + su.read_text(self.keys.client_pub))
        rows = [
            # (case, AUTHORIZED_KEYS, the key offered, its public half, the
            # reason, whether the key is named after the reasons)
            ("key not listed", self.keys.authorized_keys, stranger, stranger_pub, "unknown public key", True),
            ("no authorized_keys file", os.path.join(d, "absent"), self.keys.client_key, self.keys.client_pub,
             "no authorized keys configured", True),
            # Named by its own WARN line instead.
            ("listed, refused by from=", listed_but_refused, self.keys.client_key, self.keys.client_pub,
             "key refused: ", False),
        ]
        for case, authorized, key, pub, reason, named in rows:
            with self.subTest(case):
                srv = self.start(self.env(AUTHORIZED_KEYS=authorized))
                mark = srv.mark_log()
                line = self.refusal_line(srv, key, mark)
                self.assertIn(reason, line)
                suffix = " (not in authorized_keys: %s)" % su.util.fingerprint(pub)
                self.assertEqual(line.endswith("]" + suffix), named, line)
                if not named:
                    self.assertTrue(line.endswith("]"), line)
                srv.stop(signal.SIGKILL)

    def refusal_line(self, srv, key, mark):
        import paramiko

        with self.assertRaises(paramiko.AuthenticationException):
            su.TunnelClient(self.ssh_port, key)
        line = srv.wait_log("SSH handshake failed from 127.0.0.1:", mark)
        self.assertIsNotNone(line, srv.describe())
        return line


class StartupWarningsTest(StartupTestCase):
    """Values the server uses as given, with a warning that says what they
    will do; start-up goes on in every case."""

    def test_warnings(self):
        d = su.make_temp_dir(self)

        def key_with_mode(name, mode):
            path = os.path.join(d, name)
            su.write_text(path, su.read_text(self.keys.host_key), mode=0o600)
            os.chmod(path, mode)
            return path

        def open_key(path, var, mode):
            return ("WARN: private key file %s (%s) is open to group or others (mode %04o); chmod 600 it"
                    % (path, var, mode))

        host_0644 = key_with_mode("host_0644", 0o644)
        host_0604 = key_with_mode("host_0604", 0o604)
        host_0400 = key_with_mode("host_0400", 0o400)
        manager_0640 = key_with_mode("manager_0640", 0o640)
        ssh_port, other_ssh_port = su.free_port(), su.free_port()
        rows = [
            # (case, overrides, the warnings expected)
            ("host key readable by all", {"SSH_HOST_KEY": host_0644}, [open_key(host_0644, "SSH_HOST_KEY", 0o644)]),
            ("host key writable by others", {"SSH_HOST_KEY": host_0604},
             [open_key(host_0604, "SSH_HOST_KEY", 0o604)]),
            ("host key read-only for its owner", {"SSH_HOST_KEY": host_0400}, []),
            ("manager key readable by the group", {"TRAEFIK_SSH_KEY": manager_0640},
             [open_key(manager_0640, "TRAEFIK_SSH_KEY", 0o640)]),
            ("manager key as inline text", {"TRAEFIK_SSH_KEY": su.read_text(self.keys.host_key)}, []),
            ("start above end", {"PORT_RANGE_START": "20003", "PORT_RANGE_END": "20001"},
             ["WARN: PORT_RANGE_START=20003 is above PORT_RANGE_END=20001: the pool is empty and every tunnel "
              "request will be refused"]),
            ("one port", {"PORT_RANGE_START": "20001", "PORT_RANGE_END": "20001"}, []),
            ("pool from port 0", {"PORT_RANGE_START": "0", "PORT_RANGE_END": "0"},
             ["WARN: PORT_RANGE_%s=0 is not a TCP port (1-65535): no tunnel can listen on the ports outside that "
              "range" % end for end in ("START", "END")]),
            ("pool above 65535", {"PORT_RANGE_START": "65535", "PORT_RANGE_END": "65536"},
             ["WARN: PORT_RANGE_END=65536 is not a TCP port (1-65535): no tunnel can listen on the ports outside "
              "that range"]),
            ("pool holds the SSH port", {"SSH_PORT": str(ssh_port), "PORT_RANGE_START": str(ssh_port - 1),
                                         "PORT_RANGE_END": str(ssh_port + 1)},
             ["WARN: SSH_PORT=%d lies inside the tunnel port pool %d-%d: no tunnel can use that port"
              % (ssh_port, ssh_port - 1, ssh_port + 1)]),
            ("pool ends below the SSH port", {"SSH_PORT": str(other_ssh_port),
                                              "PORT_RANGE_START": str(other_ssh_port - 2),
                                              "PORT_RANGE_END": str(other_ssh_port - 1)}, []),
            ("relay loops chosen by the CPUs", {"RELAY_LOOPS": "auto"}, []),
            ("no relay loops", {"RELAY_LOOPS": "0"}, []),
            ("too many relay loops", {"RELAY_LOOPS": "1000"}, ["WARN: RELAY_LOOPS=1000 is outside 0-64; using 64"]),
            ("relay loops below 0", {"RELAY_LOOPS": "-2"}, ["WARN: RELAY_LOOPS=-2 is outside 0-64; using 0"]),
        ]
        # All at once: each waits for its own listening line only.
        started = []
        for case, overrides, _ in rows:
            started.append(self.start(self.env(**overrides)))
        ignored = ("WARN: could not verify service ", "WARN: cannot read the labels", "WARN: could not read the labels")
        for (case, overrides, want), srv in zip(rows, started):
            with self.subTest(case):
                msgs = srv.messages()
                warns = [m for m in msgs if m.startswith("WARN: ") and not m.startswith(ignored)]
                self.assertEqual(warns, want, srv.describe())
                self.assertTrue(srv.alive())
                listening = next(i for i, m in enumerate(msgs) if m.startswith("SSH server listening on "))
                # Said at start-up, before serving.
                self.assertLess(max([msgs.index(w) for w in want] or [0]), listening)
                srv.stop(signal.SIGKILL)


class InfoArgumentsTest(unittest.TestCase):
    def test_help_and_version(self):
        su.check_info_arguments(self, su.SERVER, "tunnel-server", os.path.join("cmd", "server", "main.cpp"),
                                "Required environment variable TRAEFIK_SSH_HOST is not set")

if __name__ == "__main__":
    su.main()
