"""Shared fixtures of the route-publisher suites: a fake Swarm manager (a
private OpenSSH sshd on loopback whose user finds a fake `docker` first on
its PATH), the route_tool child that runs the publisher's steps, and the
command-line arguments of the drivers.

Builds on tests/interop/interop_util.py (imported, not copied). Every wait
is bounded; every process is started here and ended by its PID. Run with
Debian's /usr/bin/python3.
"""

import json
import os
import pwd
import shutil
import signal
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "interop"))

import interop_util as util  # noqa: E402
from interop_util import message_of  # noqa: E402
import sshd_fixture  # noqa: E402
from sshd_fixture import Sshd  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = None
SERVER = None

SERVICE = "quillmere_tunnel-server"


def main():
    """Takes --tool and --server off the command line, then runs the suite's
    tests (other arguments go to unittest)."""
    util.run_suite(sys.modules[__name__], "tool", "server")


# Skips (fails under CI=true) when a private sshd cannot run here.
require_sshd = sshd_fixture.require_sshd


def current_user():
    return pwd.getpwuid(os.geteuid()).pw_name


class SwarmManager:
    """A private sshd on 127.0.0.1 standing in for the Swarm manager. The
    current user logs in with one of authorized_pubs; its PATH starts with
    a directory holding the fake docker (fake_docker.py), whose state
    directory this object reads and steers."""

    def __init__(self, test, directory, authorized_pubs, services=(SERVICE,), extra_config=()):
        self.test = test
        self.dir = directory
        self.bin = os.path.join(directory, "bin")
        self.state = os.path.join(directory, "state")
        os.makedirs(self.bin)
        os.makedirs(self.state)
        self.home = os.path.join(directory, "home")
        os.makedirs(self.home)
        docker = os.path.join(self.bin, "docker")
        shutil.copyfile(os.path.join(HERE, "fake_docker.py"), docker)
        os.chmod(docker, 0o755)
        util.write_text(os.path.join(self.state, "services"), "".join(s + "\n" for s in services))
        self.host_key, self.host_pub = util.keygen(directory, "manager_host", "ed25519")
        self.authorized_keys = os.path.join(directory, "authorized_keys")
        util.write_text(
            self.authorized_keys, "".join(util.read_text(p) for p in authorized_pubs)
        )
        # The fake docker first on PATH; a HOME of its own and SHLVL=1 keep
        # bash from reading the real user's ~/.bashrc, which is what sshd
        # sessions otherwise do.
        self.sshd = Sshd(
            test, directory, self.host_key, self.authorized_keys, extra_config,
            log_level="INFO",
            set_env=["PATH=%s:/usr/bin:/bin" % self.bin, "HOME=%s" % self.home, "SHLVL=1"],
        )
        self.process = self.sshd.process
        self.port = self.sshd.port
        self.address = "127.0.0.1:%d" % self.port
        self.known_hosts = os.path.join(directory, "known_hosts")
        util.write_text(self.known_hosts, self.known_hosts_line())

    def known_hosts_line(self, name=None):
        return util.known_hosts_line(name or "[127.0.0.1]:%d" % self.port, [self.host_pub])

    def calls(self):
        """The fake docker's calls so far, each a list of its arguments."""
        try:
            with open(os.path.join(self.state, "calls.jsonl"), encoding="utf-8") as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def labels(self, service=SERVICE):
        try:
            with open(os.path.join(self.state, "labels.json"), encoding="utf-8") as f:
                return json.load(f).get(service, {})
        except FileNotFoundError:
            return {}

    def fail_next(self, status=1):
        util.write_text(os.path.join(self.state, "fail_next"), "%d\n" % status)

    def hang_next(self):
        util.write_text(os.path.join(self.state, "hang_next"), "")
        self.test.addCleanup(self.kill_hung)

    def hang_after_next(self):
        """The next call does its work, then hangs."""
        util.write_text(os.path.join(self.state, "hang_after_next"), "")
        self.test.addCleanup(self.kill_hung)

    def set_down(self, down=True):
        """While down, every docker call fails as with no daemon."""
        flag = os.path.join(self.state, "down")
        if down:
            util.write_text(flag, "")
        elif os.path.exists(flag):
            os.unlink(flag)

    def set_delay_ms(self, ms):
        """Every later docker call first sleeps ms milliseconds."""
        util.write_text(os.path.join(self.state, "delay_ms"), "%d\n" % ms)

    def set_labels(self, labels, service=SERVICE):
        """Replaces the service's stored labels (as an earlier run left them)."""
        path = os.path.join(self.state, "labels.json")
        try:
            with open(path, encoding="utf-8") as f:
                store = json.load(f)
        except FileNotFoundError:
            store = {}
        store[service] = dict(labels)
        util.write_text(path, json.dumps(store, sort_keys=True))

    def kill_hung(self):
        """Ends a hanging fake docker that this fixture started."""
        try:
            pid = int(util.read_text(os.path.join(self.state, "hung.pid")))
        except (FileNotFoundError, ValueError):
            return
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass

    def log_since(self, start=0):
        return "\n".join(self.process.err.lines[start:])

    def stop(self):
        self.process.stop()


class RouteTool:
    """route_tool as a child: one step per call, its log lines and its
    result (see route_tool.cpp)."""

    def __init__(self, test, cwd=None, env=None):
        util.require_program(test, TOOL)
        self.proc = subprocess.Popen(
            [TOOL],
            stdin=subprocess.PIPE,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
            cwd=cwd,
            env=env,
        )
        self.err = util.LineCollector(self.proc.stderr)
        test.addCleanup(self.stop)

    @staticmethod
    def _word(text):
        if isinstance(text, int):
            text = str(text)
        if isinstance(text, str):
            text = text.encode("utf-8")
        return "x" + text.hex()

    def step(self, *words, timeout=util.WAIT):
        """Runs one step; returns (ok, text, log messages of the step). text
        is the error for a failure, else what follows "ok"."""
        start = self.err.count()
        self.proc.stdin.write((" ".join(self._word(w) for w in words) + "\n").encode())
        self.proc.stdin.flush()
        line = self.err.wait_for(lambda l: l.startswith("RESULT "), timeout, start)
        if line is None:
            raise AssertionError("route_tool gave no result for %r\n%s" % (words, self.err.text()))
        end = self.err.lines.index(line, start)
        logs = [message_of(l) or l for l in self.err.lines[start:end]]
        rest = line[len("RESULT ") :]
        if rest.startswith("err "):
            return False, bytes.fromhex(rest[len("err x") :]).decode("utf-8", "replace"), logs
        return True, rest[len("ok") :].strip(), logs

    def ok(self, test, *words, timeout=util.WAIT):
        ok, text, logs = self.step(*words, timeout=timeout)
        test.assertTrue(ok, "step %r failed: %s" % (words, text))
        return text, logs

    def fails(self, test, *words, timeout=util.WAIT):
        ok, text, logs = self.step(*words, timeout=timeout)
        test.assertFalse(ok, "step %r succeeded" % (words,))
        return text, logs

    def target(self, manager, key, user=None, known_hosts=None):
        """Points the tool at manager with key (loaded by LoadSigner)."""
        ok, text, _ = self.step("set", "host", manager.address)
        assert ok, text
        ok, text, _ = self.step("set", "user", user or current_user())
        assert ok, text
        ok, text, _ = self.step("set", "known_hosts", known_hosts or manager.known_hosts)
        assert ok, text
        ok, text, _ = self.step("key", key)
        assert ok, text

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            try:
                self.proc.wait(util.WAIT)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait(util.WAIT)
        self.err.join()
        # Status 0 at the end of input; under the sanitizers this includes
        # the leak check.
        if self.proc.returncode != 0:
            raise AssertionError(
                "route_tool exited with status %d\n%s" % (self.proc.returncode, self.err.text())
            )
