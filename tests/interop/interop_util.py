"""Shared fixtures of the interop suites: keys made with ssh-keygen, loopback
ports, child processes whose output is collected line by line, and the
ssh_test_server tool.

Every wait is bounded; every process is started here and ended by its PID.
Run with Debian's /usr/bin/python3 (paramiko comes from python3-paramiko).
"""

import argparse
import fcntl
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

# Bound on any single wait for a peer; generous because the sanitizer build
# on a two-core machine is slow. No test asserts on speed.
WAIT = float(os.environ.get("TUNNEL_INTEROP_WAIT", "30"))

SSH = "/usr/bin/ssh"
SSHD = "/usr/sbin/sshd"
SSH_KEYGEN = "/usr/bin/ssh-keygen"

IN_CI = os.environ.get("CI", "").lower() == "true"

# Settings of the programs that a whole test run may choose, passed on to
# every program a suite starts: RELAY_LOOPS=2 runs every relay of the
# server and client suites on loops of its own (the sanitizer trees do).
RUN_WIDE = {k: os.environ[k] for k in ("RELAY_LOOPS",) if os.environ.get(k)}

# A line of the programs' log: "2026/12/20 07:21:30 tunnel.cpp:123: message".
LOG_LINE = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [A-Za-z0-9_.+-]+:\d+: (.*)$")

# TUNNEL_INTEROP_VERBOSE=1 prints each server's output when it stops.
VERBOSE = os.environ.get("TUNNEL_INTEROP_VERBOSE", "") == "1"

CIPHERS_AEAD = [
    "chacha20-poly1305@openssh.com",
    "aes128-gcm@openssh.com",
    "aes256-gcm@openssh.com",
]
CIPHERS_CTR = ["aes128-ctr", "aes256-ctr"]
MACS = [
    "hmac-sha2-256",
    "hmac-sha2-512",
    "hmac-sha2-256-etm@openssh.com",
    "hmac-sha2-512-etm@openssh.com",
]
KEX = [
    "curve25519-sha256",
    "curve25519-sha256@libssh.org",
    "ecdh-sha2-nistp256",
    "ecdh-sha2-nistp384",
    "ecdh-sha2-nistp521",
]

# What ssh_test_server offers when given no --kex or --macs: the server's
# defaults leave out the NIST-curve key exchanges and the encrypt-and-MAC
# modes, which it still speaks when they are listed.
SERVER_DEFAULT_KEX = [k for k in KEX if not k.startswith("ecdh-sha2-nistp")]
SERVER_DEFAULT_MACS = [m for m in MACS if m.endswith("-etm@openssh.com")]

# ssh_test_server arguments that make it offer every key exchange and MAC.
EVERY_KEX_AND_MAC = ("--kex", ",".join(KEX), "--macs", ",".join(MACS))


def offered_by_default(kex=None, mac=None):
    """Whether ssh_test_server offers kex and mac (None: either) without
    being given lists."""
    return (kex is None or kex in SERVER_DEFAULT_KEX) and (mac is None or mac in SERVER_DEFAULT_MACS)


# (name, ssh-keygen arguments)
KEY_KINDS = {
    "ed25519": ["-t", "ed25519"],
    "ecdsa256": ["-t", "ecdsa", "-b", "256"],
    "ecdsa384": ["-t", "ecdsa", "-b", "384"],
    "ecdsa521": ["-t", "ecdsa", "-b", "521"],
    "rsa": ["-t", "rsa", "-b", "3072"],
}


def message_of(line):
    """The message part of a log line (after "file:line: "), or None when the
    line is not in the log format."""
    m = LOG_LINE.match(line)
    return m.group(1) if m else None


def run_suite(module, *options):
    """Takes each --NAME of options off the command line and stores its
    value as the global NAME (upper case, dashes as underscores) of module,
    then runs the tests of the main script (other arguments go to
    unittest)."""
    parser = argparse.ArgumentParser(add_help=False)
    for name in options:
        parser.add_argument("--" + name)
    args, rest = parser.parse_known_args()
    for name in options:
        attr = name.replace("-", "_")
        setattr(module, attr.upper(), getattr(args, attr))
    unittest.main(module="__main__", argv=[sys.argv[0]] + rest, verbosity=2)


def cipher_mac_rows():
    """(cipher, mac or None) for every AEAD cipher and every CTR x MAC pair."""
    rows = [(c, None) for c in CIPHERS_AEAD]
    rows += [(c, m) for c in CIPHERS_CTR for m in MACS]
    return rows


def require_program(test, path):
    """Skips the test when a peer program is missing; fails under CI=true."""
    if os.access(path, os.X_OK):
        return
    if IN_CI:
        test.fail("%s is missing (CI=true: a missing peer is a failure)" % path)
    test.skipTest("%s is missing" % path)


def make_temp_dir(test):
    """A fresh directory removed when the test ends."""
    path = tempfile.mkdtemp(prefix="tunnel-interop-")
    test.addCleanup(shutil.rmtree, path, True)
    return path


def make_temp_dir_for_class(cls):
    """A fresh directory removed when the test class ends."""
    path = tempfile.mkdtemp(prefix="tunnel-interop-")
    cls.addClassCleanup(shutil.rmtree, path, True)
    return path


def run_quiet(argv, timeout=WAIT):
    """Runs a short command; returns the CompletedProcess (text output)."""
    return subprocess.run(
        argv, timeout=timeout, stdin=subprocess.DEVNULL, capture_output=True, text=True
    )


def run_checked(argv, timeout=WAIT):
    result = run_quiet(argv, timeout)
    if result.returncode != 0:
        raise AssertionError("%s failed: %s" % (" ".join(argv), result.stderr))
    return result


def keygen(directory, name, kind, extra=()):
    """Generates an unencrypted key with ssh-keygen; returns (private, public)
    paths."""
    path = os.path.join(directory, name)
    subprocess.run(
        [SSH_KEYGEN, "-q", "-N", "", "-C", name, "-f", path] + KEY_KINDS[kind] + list(extra),
        check=True,
        timeout=WAIT,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL,
    )
    return path, path + ".pub"


def read_text(path):
    with open(path, "r", encoding="utf-8") as f:
        return f.read()


def write_text(path, text, mode=0o600):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
    os.chmod(path, mode)


def public_key_text(pub_path):
    """'type base64' of a .pub file, without its comment."""
    fields = read_text(pub_path).split()
    return fields[0] + " " + fields[1]


def fingerprint(pub_path):
    """The SHA256 fingerprint ssh-keygen prints for a key file."""
    out = subprocess.run(
        [SSH_KEYGEN, "-l", "-E", "sha256", "-f", pub_path],
        check=True,
        timeout=WAIT,
        capture_output=True,
        text=True,
    ).stdout
    return out.split()[1]


# Port ranges for tunnel pools are handed out in blocks of this many ports,
# each guarded by a lock file held for the life of the process, so suites
# running at the same time never pick overlapping ranges. A suite that
# starts many servers holds a block for each, so blocks are small: most
# pools are a few ports, and with blocks of 128 ports (93 in the range) a
# suite that starts dozens ran out while other suites held theirs.
PORT_BLOCK = 16
PORT_RANGE_LOW = 20000  # below the kernel's ephemeral range
PORT_RANGE_HIGH = 32000
_reserved_blocks = []


def reserve_port_range(count, port_is_free):
    """The first of count consecutive ports, reserved for this process
    against other test processes and free now by port_is_free(port)."""
    lock_dir = os.path.join(tempfile.gettempdir(), "quillmere-test-ports")
    os.makedirs(lock_dir, exist_ok=True)
    blocks = (count + PORT_BLOCK - 1) // PORT_BLOCK
    candidates = list(range(PORT_RANGE_LOW // PORT_BLOCK, PORT_RANGE_HIGH // PORT_BLOCK - blocks))
    random.shuffle(candidates)
    for first in candidates:
        held = []
        for b in range(first, first + blocks):
            f = open(os.path.join(lock_dir, "%d.lock" % b), "w")
            try:
                fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError:
                f.close()
                break
            held.append(f)
        start = first * PORT_BLOCK
        if len(held) == blocks and all(port_is_free(p) for p in range(start, start + count)):
            _reserved_blocks.extend(held)
            return start
        for f in held:
            f.close()
    raise AssertionError("no free range of %d ports found" % count)


_spare_ports = []
_spare_lock = threading.Lock()


def free_port(host="127.0.0.1"):
    """A port that is free now (for peers that cannot take port 0), from a
    block below the kernel's ephemeral range that this process holds: no
    other suite picks it, and no outgoing connection of a suite that opens
    thousands of them takes it as its local port before our peer listens."""
    family = socket.AF_INET6 if ":" in host else socket.AF_INET

    def bindable(port):
        try:
            with socket.socket(family, socket.SOCK_STREAM) as s:
                s.bind((host, port))
            return True
        except OSError:
            return False

    with _spare_lock:
        for _ in range(8):
            while _spare_ports:
                port = _spare_ports.pop(0)
                if bindable(port):
                    return port
            start = reserve_port_range(PORT_BLOCK, lambda p: True)
            _spare_ports.extend(range(start, start + PORT_BLOCK))
    raise AssertionError("no free port found")


def ipv6_loopback_available():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def wait_port_open(host, port, deadline):
    """Waits until a TCP connect to host:port succeeds; returns whether it did."""
    while time.monotonic() < deadline:
        try:
            with socket.create_connection((host, port), timeout=1):
                return True
        except OSError:
            time.sleep(0.05)
    return False


class Lines:
    """Lines collected from a child, with waiters. wait is the default bound
    of a wait."""

    def __init__(self, wait=WAIT):
        self.lines = []
        self._wait = wait
        self._cond = threading.Condition()
        self._closed = False

    def add(self, line):
        with self._cond:
            self.lines.append(line)
            self._cond.notify_all()

    def close(self):
        """No more lines come: waiters stop waiting."""
        with self._cond:
            self._closed = True
            self._cond.notify_all()

    def count(self):
        with self._cond:
            return len(self.lines)

    def wait_for(self, predicate, timeout=None, start=0):
        """The first line from index start on that satisfies predicate, or
        None once timeout passes or the output ends without one."""
        deadline = time.monotonic() + (self._wait if timeout is None else timeout)
        with self._cond:
            i = start
            while True:
                while i < len(self.lines):
                    if predicate(self.lines[i]):
                        return self.lines[i]
                    i += 1
                remaining = deadline - time.monotonic()
                if self._closed or remaining <= 0:
                    return None
                self._cond.wait(remaining)

    def text(self):
        with self._cond:
            return "\n".join(self.lines)


class LineCollector(Lines):
    """Collects the lines of a pipe in a thread so the child never blocks on
    a full pipe; waiters search the collected lines."""

    def __init__(self, pipe):
        super().__init__()
        self._thread = threading.Thread(target=self._run, args=(pipe,), daemon=True)
        self._thread.start()

    def _run(self, pipe):
        for raw in iter(pipe.readline, b""):
            self.add(raw.decode("utf-8", "replace").rstrip("\r\n"))
        pipe.close()
        self.close()

    def join(self, timeout=WAIT):
        self._thread.join(timeout)


class Process:
    """A child process whose stdout and stderr are collected line by line."""

    def __init__(self, argv, env=None):
        self.argv = argv
        self.proc = subprocess.Popen(
            argv,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=env,
        )
        self.pid = self.proc.pid
        self.out = LineCollector(self.proc.stdout)
        self.err = LineCollector(self.proc.stderr)

    def alive(self):
        return self.proc.poll() is None

    def wait(self, timeout=WAIT):
        """The exit status, or None when the process is still running."""
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self, sig=signal.SIGTERM):
        """Signals the process by PID, then kills it if it lingers; returns
        the exit status (negative for a signal)."""
        if self.proc.poll() is None:
            try:
                os.kill(self.pid, sig)
            except ProcessLookupError:
                pass
            if self.wait(WAIT) is None:
                os.kill(self.pid, signal.SIGKILL)
                self.proc.wait(WAIT)
        self.out.join()
        self.err.join()
        return self.proc.returncode

    def describe(self):
        return "command: %s\n--- stdout ---\n%s\n--- stderr ---\n%s" % (
            " ".join(self.argv),
            self.out.text(),
            self.err.text(),
        )


class LoggedProcess:
    """A child process whose log on standard error is matched message by
    message (the part after "file:line: "). stop() sends stop_signal unless
    told otherwise."""

    def __init__(self, argv, env=None, stop_signal=signal.SIGTERM):
        self.process = Process(argv, env=env)
        self.pid = self.process.pid
        self.stop_signal = stop_signal

    def mark(self):
        return self.process.err.count()

    def wait_log(self, match, start=0, timeout=WAIT):
        """The first message from index start on for which match (a callable,
        or a text the message must start with) holds; None when none comes in
        time."""
        pred = match if callable(match) else (lambda m: m.startswith(match))

        def line_pred(line):
            msg = message_of(line)
            return msg is not None and pred(msg)

        line = self.process.err.wait_for(line_pred, timeout, start)
        return None if line is None else message_of(line)

    def lines(self):
        with self.process.err._cond:
            return list(self.process.err.lines)

    def messages(self, start=0):
        return [m for m in (message_of(l) for l in self.lines()[start:]) if m is not None]

    def wait_exit(self, timeout=WAIT):
        """The exit status once the process has ended and its output is all
        read, or None when it still runs after timeout."""
        status = self.process.wait(timeout)
        if status is not None:
            self.process.out.join()
            self.process.err.join()
        return status

    def alive(self):
        return self.process.alive()

    def stop(self, sig=None):
        return self.process.stop(self.stop_signal if sig is None else sig)

    def describe(self):
        return self.process.describe()


class TestServer:
    """ssh_test_server on a loopback port of its own choosing."""

    def __init__(self, binary, host_keys, authorized_keys, listen="127.0.0.1:0", extra=()):
        argv = [binary, "--listen", listen, "--authorized-keys", authorized_keys]
        for k in host_keys:
            argv += ["--host-key", k]
        argv += list(extra)
        self.host = listen.rsplit(":", 1)[0].strip("[]")
        self.process = Process(argv)
        line = self.process.out.wait_for(lambda l: l.startswith("LISTENING "))
        if line is None:
            self.process.stop(signal.SIGKILL)
            raise AssertionError("ssh_test_server did not start\n" + self.process.describe())
        self.port = int(line.split()[1])

    def mark(self):
        """The position in the output from which later waits search."""
        return self.process.out.count()

    def wait_line(self, prefix, start=0, contains=None, timeout=WAIT):
        def match(line):
            return line.startswith(prefix) and (contains is None or contains in line)

        return self.process.out.wait_for(match, timeout, start)

    def stop(self):
        """Stops the server with SIGTERM; returns its exit status (0 when it
        shut down cleanly, which under the sanitizers includes the leak
        check)."""
        return self.process.stop(signal.SIGTERM)

    def describe(self):
        return self.process.describe()


def known_hosts_line(name, pub_paths):
    """known_hosts lines listing every key of pub_paths under name."""
    return "".join("%s %s\n" % (name, public_key_text(p)) for p in pub_paths)


def parse_fields(line):
    """key=value fields of a tool's report line."""
    fields = {}
    for word in line.split():
        if "=" in word:
            k, v = word.split("=", 1)
            fields[k] = v
    return fields


class ServerTestCase(unittest.TestCase):
    """Base of suites that drive ssh_test_server: the server is started per
    test and must exit cleanly (status 0) when stopped."""

    server_binary = None

    def start_server(self, host_keys, authorized_keys, listen="127.0.0.1:0", extra=()):
        require_program(self, self.server_binary)
        server = TestServer(self.server_binary, host_keys, authorized_keys, listen, extra)
        self.addCleanup(self._stop_server, server)
        return server

    def _stop_server(self, server):
        status = server.stop()
        if VERBOSE:
            print("\n" + server.describe(), file=sys.stderr)
        self.assertEqual(
            status, 0, "ssh_test_server did not exit cleanly on SIGTERM\n" + server.describe()
        )
