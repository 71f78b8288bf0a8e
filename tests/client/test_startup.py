"""Start-up of tunnel-client from its environment: fatal errors with their
lines and exit status, the local port as parsed, inline keys, the
basic-auth lines, the warnings about values used as given (a key file open
to others, a port outside 1-65535), the waits of failing connection attempts
(closed port, unresolvable host, host without port, host-key check failures,
with the key the server presented), and --help and --version.
"""

import base64
import os
import re
import socket
import unittest

import client_util
import server_util
from client_util import (
    DOMAIN,
    WAIT,
    Keys,
    RealServer,
    assert_no_secret,
    client_env,
    client_for,
    closed_port,
    make_temp_dir,
    make_temp_dir_for_class,
    public_key_text,
    read_text,
    recv_exactly,
    start_client,
    write_text,
)


def fatal_messages(proc):
    """The messages of a client that ended, without its first line."""
    msgs = proc.messages()
    return [m for m in msgs if m != "tunnel-client starting"]


class FatalStartupTest(unittest.TestCase):
    """Environments that end the program at start-up with status 1."""

    def setUp(self):
        self.dir = make_temp_dir(self)

    def run_client(self, **settings):
        proc = start_client(self, client_env(**settings))
        status = proc.wait_exit()
        self.assertIsNotNone(status, "the client did not end\n" + proc.describe())
        return proc, status

    def test_required_variables(self):
        rows = [
            # (case, settings, variable named)
            ("both missing", {}, "TUNNEL_SERVER"),
            ("both empty", {"TUNNEL_SERVER": "", "TUNNEL_DOMAIN": ""}, "TUNNEL_SERVER"),
            ("domain missing", {"TUNNEL_SERVER": "127.0.0.1:1"}, "TUNNEL_DOMAIN"),
            ("server missing", {"TUNNEL_DOMAIN": DOMAIN}, "TUNNEL_SERVER"),
        ]
        for case, settings, name in rows:
            with self.subTest(case=case):
                proc, status = self.run_client(**settings)
                self.assertEqual(status, 1, proc.describe())
                msgs = proc.messages()
                self.assertEqual(msgs[0], "tunnel-client starting", proc.describe())
                self.assertEqual(fatal_messages(proc), ["Required environment variable %s is not set" % name])

    def test_invalid_local_port(self):
        for value in ["abc", " 8080", "8080 ", "", "+", "12a", "99999999999999999999"]:
            if value == "":
                continue  # empty counts as unset
            with self.subTest(value=value):
                proc, status = self.run_client(
                    TUNNEL_SERVER="127.0.0.1:1", TUNNEL_DOMAIN=DOMAIN, TUNNEL_PORT=value
                )
                self.assertEqual(status, 1, proc.describe())
                msgs = fatal_messages(proc)
                self.assertEqual(len(msgs), 1, proc.describe())
                self.assertTrue(msgs[0].startswith('Invalid TUNNEL_PORT="%s": ' % value), msgs[0])
                self.assertGreater(len(msgs[0]), len('Invalid TUNNEL_PORT="%s": ' % value))

    def test_invalid_target_host(self):
        rows = [
            # (value, what the message says after the value)
            ("::1", "an IPv6 address goes in brackets ([::1])"),
            ("[::1]:8080", "an IPv6 address goes in brackets, without a port ([::1]); the port is TUNNEL_PORT"),
            ("web:8080", "no port here: the port is TUNNEL_PORT"),
            ("[web]", "brackets hold an IPv6 address only ([::1])"),
            ("my web", "a host name, an IPv4 address or a bracketed IPv6 address ([::1]) is expected"),
        ]
        for value, why in rows:
            with self.subTest(value=value):
                proc, status = self.run_client(TUNNEL_SERVER="127.0.0.1:1", TUNNEL_DOMAIN=DOMAIN,
                                               TUNNEL_TARGET_HOST=value)
                self.assertEqual(status, 1, proc.describe())
                self.assertEqual(fatal_messages(proc), ['Invalid TUNNEL_TARGET_HOST="%s": %s' % (value, why)])

    def test_unknown_cipher(self):
        # A typo in the cipher list stops the client at once instead of
        # failing every handshake later.
        for value in ["aes128-gcm@openssh.com,foo", "3des-cbc", "chacha20-poly1305"]:
            with self.subTest(value=value):
                proc, status = self.run_client(
                    TUNNEL_SERVER="127.0.0.1:1", TUNNEL_DOMAIN=DOMAIN, TUNNEL_CIPHERS=value
                )
                self.assertEqual(status, 1, proc.describe())
                bad = [c for c in value.split(",") if c != "aes128-gcm@openssh.com"][0]
                self.assertEqual(fatal_messages(proc), ['Invalid TUNNEL_CIPHERS="%s": unknown cipher "%s"' % (value, bad)])

    def test_missing_key_file(self):
        rows = [
            ("given path", os.path.join(self.dir, "no_such_key")),
            ("default path", None),
        ]
        for case, path in rows:
            with self.subTest(case=case):
                proc, status = self.run_client(TUNNEL_SERVER="127.0.0.1:1", TUNNEL_DOMAIN=DOMAIN, TUNNEL_KEY=path)
                want = path or "/keys/id_ed25519"
                if path is None and os.path.exists(want):
                    self.skipTest("%s exists on this machine" % want)
                self.assertEqual(status, 1, proc.describe())
                self.assertEqual(
                    fatal_messages(proc),
                    [
                        "Failed to load private key: read key file %s: open %s: no such file or directory"
                        % (want, want)
                    ],
                )

    def test_unusable_key_text(self):
        path = os.path.join(self.dir, "garbage_key")
        with open(path, "w") as f:
            f.write("not a key\n")
        proc, status = self.run_client(TUNNEL_SERVER="127.0.0.1:1", TUNNEL_DOMAIN=DOMAIN, TUNNEL_KEY=path)
        self.assertEqual(status, 1, proc.describe())
        msgs = fatal_messages(proc)
        self.assertEqual(len(msgs), 1, proc.describe())
        self.assertTrue(msgs[0].startswith("Failed to load private key: "), msgs[0])

    def test_key_text_without_armor_not_echoed(self):
        # Key text that lacks its "-----BEGIN" line (base64 of the whole
        # file, as secret stores hand it out, or the body alone) is taken
        # for a path; the failure must not print it.
        text = read_text(Keys(self.dir).client_key)
        body = "".join(l for l in text.splitlines() if l and not l.startswith("-----"))
        rows = [
            ("base64 of the key file", base64.b64encode(text.encode()).decode()),
            ("body without armor", body),
        ]
        for case, value in rows:
            with self.subTest(case=case):
                proc, status = self.run_client(TUNNEL_SERVER="127.0.0.1:1", TUNNEL_DOMAIN=DOMAIN, TUNNEL_KEY=value)
                self.assertEqual(status, 1, proc.describe())
                msgs = fatal_messages(proc)
                self.assertEqual(len(msgs), 1, proc.describe())
                self.assertTrue(msgs[0].startswith("Failed to load private key: "), msgs[0])
                assert_no_secret(self, proc, [value[i:i + 32] for i in range(0, len(value) - 32, 32)])


class RunningStartupTest(unittest.TestCase):
    """Environments with which the client runs, against the real server."""

    @classmethod
    def setUpClass(cls):
        cls.dir = make_temp_dir_for_class(cls)
        cls.keys = Keys(cls.dir)

    def setUp(self):
        self.server = RealServer(self, self.keys)

    def test_local_port_not_range_checked(self):
        # A sign in front is allowed; the port behind it is one nobody uses.
        for value in ["0", "-5", "70000", "+%d" % closed_port()]:
            with self.subTest(value=value):
                mark = self.server.proc.mark()
                client = client_for(self, self.keys, self.server.ssh_port, 0, TUNNEL_PORT=value)
                shown = int(value)
                line = client.wait_log("Reverse tunnel established: ")
                self.assertEqual(
                    line, "Reverse tunnel established: %s -> localhost:%d" % (DOMAIN, shown), client.describe()
                )
                self.assertIn(
                    "Connecting to 127.0.0.1:%d (domain=%s, local_port=%d)" % (self.server.ssh_port, DOMAIN, shown),
                    client.messages(),
                )
                # A forwarded connection cannot reach such a port and is logged.
                msg = self.server.proc.wait_log("Allocated port ", mark)
                self.assertIsNotNone(msg, self.server.proc.describe())
                port = int(msg.split()[2])
                with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as s:
                    self.assertEqual(recv_exactly(s, 1), b"")
                line = client.wait_log("failed to connect to local service at ")
                self.assertIsNotNone(line, client.describe())
                self.assertTrue(
                    line.startswith("failed to connect to local service at 127.0.0.1:%d: " % shown), line
                )
                client.stop()
                self.server.proc.wait_log("Cleaned up tunnel ", mark)

    def test_inline_key(self):
        text = read_text(self.keys.client_key)
        client = client_for(self, self.keys, self.server.ssh_port, 1, TUNNEL_KEY=text)
        self.assertIsNotNone(client.wait_log("Connected to "), client.describe())
        self.assertIn("Loaded key from TUNNEL_KEY", client.messages(), client.describe())
        body = [l for l in text.splitlines() if l and not l.startswith("-----")]
        assert_no_secret(self, client, body)

    def test_key_path_shown(self):
        client = client_for(self, self.keys, self.server.ssh_port, 1)
        self.assertIsNotNone(client.wait_log("Connected to "), client.describe())
        self.assertIn("Loaded key from %s" % self.keys.client_key, client.messages(), client.describe())

    def test_credentials_half_set(self):
        # The server protects a route only when both are set: with one of
        # them the client warns at start-up, naming the one missing, and
        # keeps its usual lines (a user alone still reads "basicauth").
        rows = [
            # (case, user, password, warning, basic-auth lines)
            ("user without password", "bob", "",
             "WARN: TUNNEL_AUTH_USER is set but TUNNEL_AUTH_PASS is empty: "
             "the route will be published without authentication", True),
            ("password without user", "", "secret-pass",
             "WARN: TUNNEL_AUTH_PASS is set but TUNNEL_AUTH_USER is empty: "
             "the route will be published without authentication", False),
            ("both set", "bob", "secret-pass", None, True),
        ]
        for case, user, password, warning, basicauth in rows:
            with self.subTest(case=case):
                mark = self.server.proc.mark()
                client = client_for(self, self.keys, self.server.ssh_port, 1, TUNNEL_AUTH_USER=user,
                                    TUNNEL_AUTH_PASS=password)
                self.assertIsNotNone(client.wait_log("Reverse tunnel established: "), client.describe())
                msgs = client.messages()
                warnings = [m for m in msgs if m.startswith("WARN: ")]
                self.assertEqual(warnings, [warning] if warning else [], client.describe())
                if warning:
                    # Said at start-up, before the first connection attempt.
                    self.assertLess(msgs.index(warning), next(i for i, m in enumerate(msgs)
                                                              if m.startswith("Connecting to ")))
                suffix = ", basicauth=enabled" if basicauth else ""
                self.assertIn(
                    "Connecting to 127.0.0.1:%d (domain=%s, local_port=1%s)" % (self.server.ssh_port, DOMAIN, suffix),
                    msgs,
                )
                sent = "Sent tunnel metadata: domain=%s%s" % (DOMAIN, " (with basicauth)" if basicauth else "")
                self.assertIn(sent, msgs)
                # Only both together make the server add basic authentication.
                self.assertIsNotNone(self.server.proc.wait_log("Allocated port ", mark), self.server.proc.describe())
                protected = "Tunnel metadata includes basicauth for domain=%s" % DOMAIN
                server_msgs = self.server.proc.messages()[mark:]
                self.assertEqual(protected in server_msgs, bool(user and password), self.server.proc.describe())
                if password:
                    assert_no_secret(self, client, [password])
                client.stop()
                self.server.proc.wait_log("Cleaned up tunnel ", mark)


class StartupWarningsTest(unittest.TestCase):
    """Values the client uses as given, with a warning at start-up that
    says what they will do; the client runs on in every case."""

    def test_warnings(self):
        d = make_temp_dir(self)
        keys = Keys(d)

        def key_with_mode(name, mode):
            path = os.path.join(d, name)
            write_text(path, read_text(keys.client_key), mode=mode)
            return path

        def open_key(path, mode):
            return ("WARN: private key file %s (TUNNEL_KEY) is open to group or others (mode %04o); chmod 600 it"
                    % (path, mode))

        def bad_port(value):
            return "WARN: TUNNEL_PORT=%s is not a TCP port (1-65535): every forwarded connection will fail" % value

        key_0644, key_0640, key_0400 = (key_with_mode("key_%o" % m, m) for m in (0o644, 0o640, 0o400))
        rows = [
            # (case, settings, the warnings expected)
            ("key readable by all", {"TUNNEL_KEY": key_0644}, [open_key(key_0644, 0o644)]),
            ("key readable by the group", {"TUNNEL_KEY": key_0640}, [open_key(key_0640, 0o640)]),
            ("key read-only for its owner", {"TUNNEL_KEY": key_0400}, []),
            ("inline key", {"TUNNEL_KEY": read_text(keys.client_key)}, []),
            ("port 0", {"TUNNEL_PORT": "0"}, [bad_port("0")]),
            ("negative port", {"TUNNEL_PORT": "-1"}, [bad_port("-1")]),
            ("port 65536", {"TUNNEL_PORT": "65536"}, [bad_port("65536")]),
            ("port 1", {"TUNNEL_PORT": "1"}, []),
            ("port 65535", {"TUNNEL_PORT": "+65535"}, []),
        ]
        # All at once, against a closed port: the warnings come before the
        # first attempt.
        server = "127.0.0.1:%d" % closed_port()
        clients = []
        for _, settings, _ in rows:
            env = client_env(TUNNEL_SERVER=server, TUNNEL_DOMAIN=DOMAIN, TUNNEL_KEY=keys.client_key,
                             TUNNEL_KNOWN_HOSTS=os.path.join(d, "known_hosts"))
            env.update(settings)
            clients.append(start_client(self, env))
        for (case, _, want), client in zip(rows, clients):
            with self.subTest(case=case):
                self.assertIsNotNone(client.wait_log("Connecting to "), client.describe())
                msgs = client.messages()
                first = next(i for i, m in enumerate(msgs) if m.startswith("Connecting to "))
                self.assertEqual([m for m in msgs[:first] if m.startswith("WARN: ")], want, client.describe())
                self.assertTrue(client.alive())


class InfoArgumentsTest(unittest.TestCase):
    def test_help_and_version(self):
        server_util.check_info_arguments(self, client_util.CLIENT, "tunnel-client",
                                         os.path.join("cmd", "client", "main.cpp"),
                                         "Required environment variable TUNNEL_SERVER is not set")


RETRY = re.compile(r"^Connection failed: (.*) \(retry in (\d+)s\)$")


class FailingAttemptsTest(unittest.TestCase):
    """Attempts that fail from start-up on: the waits double from 1 s, and
    the host-key check failures are connection failures too."""

    def setUp(self):
        self.dir = make_temp_dir(self)
        self.keys = Keys(self.dir)

    def failures(self, client, count, timeout=WAIT):
        """The first count (cause, wait) pairs of the client's failed
        attempts."""
        out = []
        start = 0
        for _ in range(count):
            line = client.wait_log(lambda m: RETRY.match(m) is not None, start, timeout)
            if line is None:
                self.fail("only %d failed attempts\n%s" % (len(out), client.describe()))
            m = RETRY.match(line)
            out.append((m.group(1), int(m.group(2))))
            start = client.index_of(line, start) + 1
        return out

    def test_waits_double(self):
        # Four clients at once so the suite waits for the longest only.
        port = closed_port()
        rows = [
            ("closed port", "127.0.0.1:%d" % port, 4,
             "SSH dial 127.0.0.1:%d: dial tcp 127.0.0.1:%d: connect: connection refused" % (port, port)),
            ("unresolvable host", "no-such-host.invalid:2222", 2, "SSH dial no-such-host.invalid:2222: "),
            ("host without port", "127.0.0.1", 2, "SSH dial 127.0.0.1: "),
        ]
        clients = []
        for case, addr, _, _ in rows:
            env = client_env(
                TUNNEL_SERVER=addr,
                TUNNEL_DOMAIN=DOMAIN,
                TUNNEL_KEY=self.keys.client_key,
                TUNNEL_KNOWN_HOSTS=os.path.join(self.dir, "known_hosts"),
            )
            clients.append(start_client(self, env))
        for (case, addr, count, cause), client in zip(rows, clients):
            with self.subTest(case=case):
                got = self.failures(client, count, timeout=WAIT + 16)
                self.assertEqual([w for _, w in got], [1, 2, 4, 8][:count], client.describe())
                for c, _ in got:
                    if cause.endswith(": "):
                        self.assertTrue(c.startswith(cause) and len(c) > len(cause), c)
                    else:
                        self.assertEqual(c, cause)
                msgs = client.messages()
                connecting = [m for m in msgs if m.startswith("Connecting to ")]
                self.assertGreaterEqual(len(connecting), count)
                self.assertEqual(connecting[0], "Connecting to %s (domain=%s, local_port=8080)" % (addr, DOMAIN))
                self.assertNotIn("Connected to %s" % addr, msgs)

    def test_host_key_check_failures(self):
        server = RealServer(self, self.keys)
        addr = "127.0.0.1:%d" % server.ssh_port
        rows = [
            ("missing file", os.path.join(self.dir, "absent_known_hosts")),
            ("other key listed", self.keys.known_hosts(server.ssh_port, pub=self.keys.other_pub, name="kh_other")),
            ("other port listed", self.keys.known_hosts(server.ssh_port + 1, name="kh_port")),
            ("bare host listed", self._bare_host_file()),
        ]
        clients = []
        for case, kh in rows:
            clients.append(client_for(self, self.keys, server.ssh_port, 1, known_hosts=kh))
        # After each failure, the name looked up and the key presented, as
        # ssh-keygen -l prints its fingerprint.
        presented = ("WARN: host key check of [127.0.0.1]:%d failed: the server presented ssh-ed25519 %s (compare "
                     "it with `ssh-keygen -l -f` of the server's host key, then list it in %%s)"
                     % (server.ssh_port, client_util.util.fingerprint(self.keys.host_pub)))
        for (case, kh), client in zip(rows, clients):
            with self.subTest(case=case):
                got = self.failures(client, 2)
                prefix = "SSH dial %s: ssh: handshake failed: knownhosts: " % addr
                for cause, _ in got:
                    self.assertTrue(cause.startswith(prefix), cause)
                self.assertEqual([w for _, w in got], [1, 2])
                # The line after the second failure may still be on its way.
                second = [i for i, m in enumerate(client.messages()) if RETRY.match(m)][1]
                self.assertIsNotNone(client.wait_log("WARN: ", second + 1), client.describe())
                msgs = client.messages()
                self.assertNotIn("Connected to %s" % addr, msgs)
                failed = [i for i, m in enumerate(msgs) if RETRY.match(m)]
                for i in failed[:2]:
                    self.assertEqual(msgs[i + 1], presented % kh, client.describe())

    def test_silent_server_times_out(self):
        # A listener that takes the connection and never speaks: the dial
        # gives up on its own after its time-out, and the loop backs off.
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(listener.close)
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        port = listener.getsockname()[1]
        client = client_for(self, self.keys, port, 1)
        got = self.failures(client, 1, timeout=WAIT + 30)
        cause, wait = got[0]
        self.assertTrue(cause.startswith("SSH dial 127.0.0.1:%d: " % port), cause)
        self.assertIn("timeout", cause)
        self.assertEqual(wait, 1)

    def _bare_host_file(self):
        # Listed without the port: the name looked up for a port other than
        # 22 is "[host]:port", so this entry does not match.
        path = os.path.join(self.dir, "kh_bare")
        write_text(path, "127.0.0.1 %s\n" % public_key_text(self.keys.host_pub))
        return path


if __name__ == "__main__":
    client_util.main()
