"""runRemote against a private OpenSSH sshd on loopback: exit statuses and
signals, the combined output of both streams, the host-key check against
known_hosts, a refused key, a refused session, a silent manager and a
hanging command hitting their time-outs, and the address forms.

Usage: /usr/bin/python3 test_remote.py --tool PATH [--server PATH] [unittest args]
"""

import os
import socket
import threading
import unittest

import labels_util as lu
from labels_util import util


class RemoteTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.keys = util.make_temp_dir_for_class(cls)
        cls.key, cls.pub = util.keygen(cls.keys, "manager_user", "ed25519")
        cls.other_key, cls.other_pub = util.keygen(cls.keys, "unlisted_user", "ed25519")
        cls.other_host_key, cls.other_host_pub = util.keygen(cls.keys, "other_host", "ed25519")

    def setUp(self):
        lu.require_sshd(self)
        self.dir = util.make_temp_dir(self)

    def start(self, extra_config=()):
        self.manager = lu.SwarmManager(
            self, os.path.join(self.dir, "manager"), [self.pub], extra_config=extra_config
        )
        self.tool = lu.RouteTool(self)
        self.tool.target(self.manager, self.key)
        return self.manager, self.tool

    def test_exit_status_and_output(self):
        manager, tool = self.start()
        rows = [
            ("true", True, None),
            # Success discards the output, also what went to stderr.
            ("echo out; echo err >&2; exit 0", True, None),
            # Standard input is empty: cat ends at once.
            ("cat", True, None),
            (
                "echo one; sleep 0.3; echo two >&2; sleep 0.3; echo three; exit 1",
                False,
                "remote cmd failed: Process exited with status 1 (output: one\ntwo\nthree\n)",
            ),
            ("exit 7", False, "remote cmd failed: Process exited with status 7 (output: )"),
            (
                "printf 'a\\nb'; exit 255",
                False,
                "remote cmd failed: Process exited with status 255 (output: a\nb)",
            ),
            (
                "read line; echo \"got[$line]\"; exit 2",
                False,
                "remote cmd failed: Process exited with status 2 (output: got[]\n)",
            ),
        ]
        for cmd, ok, want in rows:
            with self.subTest(cmd=cmd):
                got_ok, text, logs = tool.step("run", cmd)
                self.assertEqual(got_ok, ok, text)
                if want is not None:
                    self.assertEqual(text, want)
                # The runner never logs.
                self.assertEqual(logs, [])

    def test_killed_by_signal(self):
        manager, tool = self.start()
        rows = [
            ("TERM", 143),
            ("KILL", 137),
            ("HUP", 129),
            ("PIPE", 141),
            ("USR1", 128),
        ]
        for name, status in rows:
            with self.subTest(signal=name):
                text, _ = tool.fails(self, "run", "echo before; kill -%s $$" % name)
                self.assertEqual(
                    text,
                    "remote cmd failed: Process exited with status %d from signal %s "
                    "(output: before\n)" % (status, name),
                )

    def test_secrets_redacted_from_output(self):
        manager, tool = self.start()
        secret = "bob:$2a$10$abcdefghijklmnopqrstuuvwxyz0123456789ABCDEFGHIJKLMNOP"
        cmd = "echo 'value=%s'; echo 'again %s' >&2; exit 3" % (secret, secret)
        text, _ = tool.fails(self, "run", cmd, secret)
        self.assertEqual(
            text,
            "remote cmd failed: Process exited with status 3 "
            "(output: value=[REDACTED]\nagain [REDACTED]\n)",
        )

    def test_host_key_check(self):
        manager, tool = self.start()
        name = "[127.0.0.1]:%d" % manager.port
        rows = [
            ("listed", manager.known_hosts_line(), None),
            (
                "other name",
                manager.known_hosts_line("[127.0.0.1]:%d" % (manager.port + 1)),
                "knownhosts: key is unknown",
            ),
            # Port other than 22: the bare host is not the name looked up.
            ("bare host only", manager.known_hosts_line("127.0.0.1"), "knownhosts: key is unknown"),
            (
                "other key",
                util.known_hosts_line(name, [self.other_host_pub]),
                "knownhosts: key mismatch",
            ),
            (
                "comments and patterns",
                "# the manager\n\nexample.org,%s %s\n" % (name, util.public_key_text(manager.host_pub)),
                None,
            ),
            ("missing file", None, "knownhosts: open "),
        ]
        for label, content, want in rows:
            with self.subTest(case=label):
                path = os.path.join(self.dir, "kh_" + label.replace(" ", "_"))
                if content is not None:
                    util.write_text(path, content)
                tool.ok(self, "set", "known_hosts", path)
                before = len(manager.calls())
                ok, text, _ = tool.step("run", "docker service inspect --format x %s" % lu.SERVICE)
                if want is None:
                    self.assertTrue(ok, text)
                    self.assertEqual(len(manager.calls()), before + 1)
                    continue
                self.assertFalse(ok)
                prefix = "SSH dial %s: ssh: handshake failed: %s" % (manager.address, want)
                if label == "missing file":
                    self.assertTrue(text.startswith(prefix), text)
                    self.assertTrue(text.endswith(": No such file or directory"), text)
                else:
                    self.assertEqual(text, prefix)
                # The command was not run.
                self.assertEqual(len(manager.calls()), before)

    def test_refused_key(self):
        manager, tool = self.start()
        tool.ok(self, "key", self.other_key)
        text, _ = tool.fails(self, "run", "docker service inspect --format x %s" % lu.SERVICE)
        self.assertEqual(
            text,
            "SSH dial %s: ssh: handshake failed: ssh: unable to authenticate, "
            "attempted methods [none publickey], no supported methods remain" % manager.address,
        )
        self.assertEqual(manager.calls(), [])

    def test_session_refused(self):
        manager, tool = self.start(extra_config=["MaxSessions 0"])
        text, _ = tool.fails(self, "run", "true")
        self.assertTrue(text.startswith("SSH session: "), text)

    def test_silent_manager_hits_dial_timeout(self):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(listener.close)
        listener.bind(("127.0.0.1", 0))
        listener.listen(4)
        port = listener.getsockname()[1]
        accepted = []

        def accept_and_stay_silent():
            listener.settimeout(util.WAIT)
            try:
                conn, _ = listener.accept()
                accepted.append(conn)
            except OSError:
                pass

        thread = threading.Thread(target=accept_and_stay_silent, daemon=True)
        thread.start()
        self.addCleanup(lambda: [c.close() for c in accepted])
        tool = lu.RouteTool(self)
        known_hosts = os.path.join(self.dir, "known_hosts")
        util.write_text(known_hosts, util.known_hosts_line("[127.0.0.1]:%d" % port, [self.other_host_pub]))
        tool.ok(self, "set", "host", "127.0.0.1:%d" % port)
        tool.ok(self, "set", "user", lu.current_user())
        tool.ok(self, "set", "known_hosts", known_hosts)
        tool.ok(self, "set", "dial_ms", "1500")
        tool.ok(self, "key", self.key)
        text, _ = tool.fails(self, "run", "true")
        thread.join(util.WAIT)
        self.assertEqual(len(accepted), 1, "the runner never connected")
        self.assertEqual(text, "SSH dial 127.0.0.1:%d: ssh: handshake failed: i/o timeout" % port)

    def test_hanging_command_hits_command_timeout(self):
        manager, tool = self.start()
        pid_file = os.path.join(self.dir, "sleeper.pid")
        self.addCleanup(self._kill_pid_in, pid_file)
        tool.ok(self, "set", "command_ms", "2000")
        text, _ = tool.fails(self, "run", "echo $$ > %s; echo started; exec sleep 120" % pid_file)
        self.assertTrue(
            text.startswith("remote cmd failed: command timed out after 2s (output: "), text
        )
        # The next command runs on a connection of its own.
        tool.ok(self, "run", "true")

    @staticmethod
    def _kill_pid_in(path):
        try:
            pid = int(util.read_text(path))
        except (FileNotFoundError, ValueError):
            return
        try:
            os.kill(pid, 9)
        except ProcessLookupError:
            pass

    def test_address_forms(self):
        tool = lu.RouteTool(self)
        known_hosts = os.path.join(self.dir, "known_hosts")
        util.write_text(known_hosts, "")
        tool.ok(self, "set", "user", lu.current_user())
        tool.ok(self, "set", "known_hosts", known_hosts)
        tool.ok(self, "set", "dial_ms", "3000")
        tool.ok(self, "key", self.key)
        rows = [
            # No colon: port 22 is added.
            ("127.0.0.1", "SSH dial 127.0.0.1:22: dial tcp 127.0.0.1:22: "),
            ("localhost", "SSH dial localhost:22: dial tcp localhost:22: "),
            # An unbracketed IPv6 literal is used unchanged and fails.
            ("::1", "SSH dial ::1: "),
        ]
        for host, prefix in rows:
            with self.subTest(host=host):
                tool.ok(self, "set", "host", host)
                text, _ = tool.fails(self, "run", "true")
                self.assertTrue(text.startswith(prefix), text)


if __name__ == "__main__":
    lu.main()
