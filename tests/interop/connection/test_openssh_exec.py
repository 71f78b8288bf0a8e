"""ssh_conn_client --exec against a private OpenSSH sshd on a loopback port:
output of both streams in arrival order, exit statuses and signals with
their exact texts, standard input at EOF from the start, and an output
larger than any window.

Usage: /usr/bin/python3 test_openssh_exec.py --server PATH --client PATH
"""

import os
import pwd
import re
import subprocess

import conn_util
from conn_util import util
from sshd_fixture import Sshd, require_sshd


# The shared sshd fixture logs at DEBUG3 to stderr (-e), and the session
# child keeps logging there after it has pointed stderr at the channel, until
# it runs the command. Those lines travel as extended data, so they may land
# anywhere among the command's own stdout bytes in the merged output.
SSHD_LOG_LINES = re.compile(rb"debug\d: [^\r\n]*\r\n")


def strip_sshd_log(output):
    return SSHD_LOG_LINES.sub(b"", output)


class OpenSSHExecTest(conn_util.ConnTestCase):
    def setUp(self):
        super().setUp()
        require_sshd(self, programs=(util.SSHD,))
        self.user = pwd.getpwuid(os.geteuid()).pw_name
        self.sshd = Sshd(self, self.dir, self.keys.host, self.keys.authorized_keys)
        self.known_hosts = self.keys.known_hosts(self.sshd.port)

    def exec(self, cmd):
        """Runs cmd through ssh_conn_client; returns (exit status, stdout
        bytes, stderr text)."""
        argv = [
            conn_util.CLIENT,
            "--addr",
            "127.0.0.1:%d" % self.sshd.port,
            "--user",
            self.user,
            "--key",
            self.keys.user,
            "--known-hosts",
            self.known_hosts,
            "--exec",
            cmd,
        ]
        try:
            done = subprocess.run(
                argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=2 * util.WAIT
            )
        except subprocess.TimeoutExpired as e:
            self.fail("ssh_conn_client did not finish: %s" % e)
        return done.returncode, strip_sshd_log(done.stdout), done.stderr.decode("utf-8", "replace")

    def test_commands(self):
        rows = [
            # (command, exact output or None, bytes the output contains, STATUS text)
            ("printf out; printf err >&2; exit 0", None, [b"out", b"err"], "ok"),
            ("exit 3", b"", [], "Process exited with status 3"),
            ("kill -TERM $$", b"", [], "Process exited with status 143 from signal TERM"),
            ("kill -KILL $$", b"", [], "Process exited with status 137 from signal KILL"),
            ("cat; echo done", b"done\n", [], "ok"),
            ("echo a; sleep 0.2; echo b >&2; sleep 0.2; echo c", b"a\nb\nc\n", [], "ok"),
            ("echo out; echo err >&2; exit 42", None, [b"out\n", b"err\n"], "Process exited with status 42"),
            ("command-that-does-not-exist-here", None, [], "Process exited with status 127"),
        ]
        for cmd, exact, contains, status_text in rows:
            with self.subTest(cmd=cmd):
                mark = self.sshd.log_mark()
                code, out, err = self.exec(cmd)
                context = "stdout=%r\nstderr=%s\nsshd:\n%s" % (out, err, self.sshd.log_since(mark))
                self.assertEqual(code, 0, context)
                if exact is not None:
                    self.assertEqual(out, exact, context)
                for part in contains:
                    self.assertIn(part, out, context)
                self.assertIn("STATUS: %s\n" % status_text, err, context)
                self.assertEqual(err.count("STATUS: "), 1, context)

    def test_output_larger_than_the_window(self):
        # 40 MB: several times the channel window, so the client must keep
        # crediting it; a stderr line covers the merged stream.
        size = 40 * 1000 * 1000
        code, out, err = self.exec(
            "head -c %d /dev/zero | tr '\\0' x; echo tail >&2" % size
        )
        self.assertEqual(code, 0, err)
        self.assertEqual(len(out), size + len("tail\n"), err)
        # sshd reads the two pipes on its own, so the stderr line may
        # overtake the end of a long stdout: only its presence is fixed.
        self.assertEqual(out.replace(b"tail\n", b"", 1), b"x" * size)
        self.assertIn("STATUS: ok\n", err)

    def test_refused_key(self):
        other, _ = util.keygen(self.dir, "unlisted", "ed25519")
        argv = [
            conn_util.CLIENT,
            "--addr",
            "127.0.0.1:%d" % self.sshd.port,
            "--user",
            self.user,
            "--key",
            other,
            "--known-hosts",
            self.known_hosts,
            "--exec",
            "true",
        ]
        done = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=2 * util.WAIT)
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertIn(b"ERROR: ssh: handshake failed: ssh: unable to authenticate", done.stderr)


if __name__ == "__main__":
    conn_util.main()
