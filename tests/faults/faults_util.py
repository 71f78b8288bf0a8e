"""Shared fixtures of the fault suites: a rig of the real tunnel-server, the
stand-in Swarm manager (a private sshd with the fake docker) and real
tunnel-clients, a TCP relay that can be told to swallow everything, a
request/response echo service in a process of its own, per-process
figures from /proc, and FIGURE lines in the output.

Builds on tests/interop (interop_util, sshd_fixture), tests/server
(server_util), tests/labels (labels_util) and tests/client (client_util):
imported, not copied. Every wait is bounded; every process is started here
and ended by its PID. Run with Debian's /usr/bin/python3.
"""

import argparse
import os
import re
import select
import signal
import socket
import sys
import threading
import time
import unittest

_HERE = os.path.dirname(os.path.abspath(__file__))
for _d in ("interop", "server", "labels", "client"):
    sys.path.insert(0, os.path.join(_HERE, "..", _d))

import interop_util as util  # noqa: E402
import server_util as su  # noqa: E402
import labels_util as lu  # noqa: E402
import client_util as cu  # noqa: E402

WAIT = util.WAIT
SERVER = None
CLIENT = None

# TUNNEL_FAULT_LONG=1 runs the cases that take minutes whatever the settings.
LONG = os.environ.get("TUNNEL_FAULT_LONG", "") == "1"

ALLOCATED = re.compile(r"^Allocated port (\d+) for forwarding \(conn=(.+)\)$")


def main():
    """Takes --server and --client off the command line, hands them to the
    fixture modules, then runs the tests of the main script."""
    global SERVER, CLIENT
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--server")
    parser.add_argument("--client")
    args, rest = parser.parse_known_args()
    SERVER, CLIENT = args.server, args.client
    su.SERVER = lu.SERVER = cu.SERVER = SERVER
    cu.CLIENT = CLIENT
    unittest.main(module="__main__", argv=[sys.argv[0]] + rest, verbosity=2)


def figure(**values):
    """Prints one FIGURE line: the measured values, in the order given."""
    words = []
    for k, v in values.items():
        words.append("%s=%s" % (k, ("%.3f" % v) if isinstance(v, float) else v))
    print("FIGURE " + " ".join(words), flush=True)


def require_rig(test):
    """Skips (fails under CI=true) when the programs or the root a private
    sshd needs are missing."""
    util.require_program(test, SERVER)
    util.require_program(test, CLIENT)
    lu.require_sshd(test)


# --- /proc figures ----------------------------------------------------------

CLK_TCK = os.sysconf("SC_CLK_TCK")


def fd_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def rss_kib(pid):
    with open("/proc/%d/status" % pid, encoding="ascii") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def cpu_seconds(pid):
    """User plus system CPU time of pid (all its threads), in seconds."""
    with open("/proc/%d/stat" % pid, encoding="ascii") as f:
        text = f.read()
    # The command name may hold blanks; the fields after it are fixed.
    fields = text[text.rindex(")") + 2 :].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


sanitized = su.sanitized


def settle_fds(pid, want_at_most, timeout=WAIT):
    """Polls pid's descriptor count until it is at most want_at_most or
    timeout passes; returns the last count."""
    return su.wait_until(lambda: fd_count(pid) <= want_at_most and fd_count(pid), timeout, 0.1) or fd_count(pid)


def steady_fds(pid, quiet=1.0, timeout=WAIT):
    """pid's descriptor count once it has not changed for quiet seconds
    (the connection of a remote command that just ended may still be
    closing), or the last count when timeout passes first."""
    deadline = time.monotonic() + timeout
    last, since = fd_count(pid), time.monotonic()
    while time.monotonic() < deadline and time.monotonic() - since < quiet:
        time.sleep(0.1)
        now = fd_count(pid)
        if now != last:
            last, since = now, time.monotonic()
    return last


# --- the rig ----------------------------------------------------------------


class Rig:
    """Keys, a reserved block of loopback ports (the first for SSH, the next
    pool_size for the pool), the stand-in Swarm manager, and the real
    server and clients started on demand. Everything is stopped by PID when
    the test ends."""

    def __init__(self, test, pool_size=1, manager=True):
        self.test = test
        self.dir = util.make_temp_dir(test)
        self.keys = cu.Keys(self.dir)
        first = su.free_port_range(1 + pool_size)
        self.ssh_port = first
        self.pool_start = first + 1
        self.pool_end = first + pool_size
        self.manager = None
        if manager:
            self.manager = lu.SwarmManager(test, os.path.join(self.dir, "manager"), [self.keys.manager_key + ".pub"])
        self.server = None

    def server_env(self, **overrides):
        env = {
            "PATH": "/usr/bin:/bin",
            "TZ": "UTC",
            "SSH_PORT": str(self.ssh_port),
            "SSH_HOST_KEY": self.keys.host_key,
            "AUTHORIZED_KEYS": self.keys.authorized_keys,
            "PORT_RANGE_START": str(self.pool_start),
            "PORT_RANGE_END": str(self.pool_end),
            "TRAEFIK_SSH_USER": lu.current_user(),
            "TRAEFIK_SSH_KEY": self.keys.manager_key,
        }
        if self.manager is not None:
            env["TRAEFIK_SSH_HOST"] = self.manager.address
            env["TRAEFIK_SSH_KNOWN_HOSTS"] = self.manager.known_hosts
        env.update(overrides)
        return env

    def start_server(self, prefix=(), wait_listening=True, timeout=WAIT, **overrides):
        """Starts tunnel-server (under prefix, e.g. prlimit, which execs it
        in place) and by default waits for its listening line."""
        util.require_program(self.test, SERVER)
        srv = su.ServerProcess(list(prefix) + [SERVER], self.ssh_port, env=self.server_env(**overrides))
        self.test.addCleanup(self._stop_server, srv)
        self.server = srv
        if wait_listening:
            self.wait_listening(timeout)
        return srv

    def wait_listening(self, timeout=WAIT):
        line = "SSH server listening on 0.0.0.0:%d" % self.ssh_port
        if self.server.wait_log(line, timeout=timeout) is None:
            raise AssertionError("tunnel-server did not start\n" + self.server.describe())

    def _stop_server(self, srv):
        srv.stop(signal.SIGKILL)
        if util.VERBOSE:
            print("\n" + srv.describe(), file=sys.stderr)

    def start_client(self, domain, local_port, server_port=None, **extra):
        """A tunnel-client for domain, relaying to local_port, dialing the
        server (or server_port on loopback, a relay's)."""
        port = server_port or self.ssh_port
        # A relay's address carries the server's key.
        known = self.keys.known_hosts(port)
        return cu.client_for(self.test, self.keys, port, local_port, known_hosts=known, TUNNEL_DOMAIN=domain, **extra)

    def wait_allocated(self, start=0, timeout=WAIT):
        """(port, connection key) of the next "Allocated port" line of the
        server from log index start on."""
        msg = self.server.wait_log(lambda m: ALLOCATED.match(m) is not None, start, timeout)
        if msg is None:
            raise AssertionError("no port was allocated\n" + self.server.describe())
        m = ALLOCATED.match(msg)
        return int(m.group(1)), m.group(2)

    def wait_server(self, match, start=0, timeout=WAIT):
        msg = self.server.wait_log(match, start, timeout)
        if msg is None:
            raise AssertionError("no server line %r\n%s" % (match, self.server.describe()))
        return msg

    def tunnel_labels(self, domain):
        """The manager's labels that belong to domain's tunnel."""
        key = cu_key(domain)
        return sorted(k for k in self.manager.labels() if ("tunnel-%s-" % key) in k)


def cu_key(domain):
    """The tunnel key the server derives from a domain: trimmed, lower-case,
    with ".", ":" and "/" as "-"."""
    key = domain.strip().lower()
    for c in ".:/":
        key = key.replace(c, "-")
    return key


def wait_client(client, match, start=0, timeout=WAIT):
    msg = client.wait_log(match, start, timeout)
    if msg is None:
        raise AssertionError("no client line %r\n%s" % (match, client.describe()))
    return msg


def echo_once(port, payload=b"ping", timeout=WAIT):
    """Sends payload to loopback port and returns what comes back (as many
    bytes as were sent, fewer when the connection ends first)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(payload)
        return su.recv_exactly(s, len(payload), timeout)


def wait_echo(port, payload=b"ping", timeout=WAIT):
    """Retries echo_once until it round-trips or timeout passes; returns
    whether it did."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            if echo_once(port, payload, min(5.0, timeout)) == payload:
                return True
        except OSError:
            pass
        time.sleep(0.1)
    return False


# --- a relay that can swallow everything ------------------------------------


class Relay:
    """A loopback TCP relay in front of target_port. drop() makes every
    connection swallow what either side sends (read and thrown away,
    sockets kept open, nothing passed on when a peer closes), and
    connections made while dropping are accepted and swallowed too;
    connections made after restore() are relayed again."""

    def __init__(self, test, target_port):
        self.target_port = target_port
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self._lock = threading.Lock()
        self._pairs = []  # [client side, server side, dropping]
        self._stop = False
        self._dropping = False
        self._wake_r, self._wake_w = os.pipe()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        test.addCleanup(self.close)

    def drop(self):
        with self._lock:
            self._dropping = True
            for p in self._pairs:
                p[2] = True

    def restore(self):
        """New connections are relayed; the dropped ones stay dropped (their
        lost bytes broke them)."""
        with self._lock:
            self._dropping = False

    def _run(self):
        # One thread, one poll loop: bounded by close(), which sets _stop
        # and wakes the loop.
        while not self._stop:
            with self._lock:
                pairs = list(self._pairs)
            socks = [self.listener, self._wake_r]
            for a, b, _ in pairs:
                socks += [x for x in (a, b) if x is not None]
            try:
                ready, _, _ = select.select(socks, [], [], 1.0)
            except (OSError, ValueError):
                self._forget_closed()
                continue
            for s in ready:
                if s is self._wake_r:
                    os.read(self._wake_r, 64)
                elif s is self.listener:
                    self._accept()
                else:
                    self._pump(s)

    def _accept(self):
        try:
            a, _ = self.listener.accept()
        except OSError:
            return
        with self._lock:
            if self._dropping:
                self._pairs.append([a, None, True])
                return
        try:
            b = socket.create_connection(("127.0.0.1", self.target_port), timeout=WAIT)
        except OSError:
            a.close()
            return
        with self._lock:
            self._pairs.append([a, b, False])

    def _pump(self, s):
        with self._lock:
            pair = next((p for p in self._pairs if s is p[0] or s is p[1]), None)
        if pair is None:
            return
        try:
            data = s.recv(65536)
        except OSError:
            data = b""
        other = pair[1] if s is pair[0] else pair[0]
        if pair[2]:
            if not data:
                # A dropping relay tells the other side nothing.
                with self._lock:
                    if s is pair[0]:
                        pair[0] = None
                    else:
                        pair[1] = None
                s.close()
            return
        if not data:
            with self._lock:
                self._pairs.remove(pair)
            s.close()
            if other is not None:
                other.close()
            return
        try:
            other.sendall(data)
        except OSError:
            pass

    def _forget_closed(self):
        with self._lock:
            for p in self._pairs:
                for i in (0, 1):
                    if p[i] is not None and p[i].fileno() < 0:
                        p[i] = None

    def close(self):
        self._stop = True
        try:
            os.write(self._wake_w, b"x")
        except OSError:
            pass
        self._thread.join(WAIT)
        with self._lock:
            for a, b, _ in self._pairs:
                for x in (a, b):
                    if x is not None:
                        x.close()
            self._pairs = []
        self.listener.close()
        os.close(self._wake_r)
        os.close(self._wake_w)


# --- a request/response echo service ----------------------------------------

# The part every scripted service shares: a loopback listener that prints
# its port and runs serve(reader, writer) for each connection.
_SERVICE_MAIN = r"""
async def main():
    srv = await asyncio.start_server(serve, "127.0.0.1", 0, backlog=1024)
    print("LISTENING %d" % srv.sockets[0].getsockname()[1], flush=True)
    async with srv:
        await srv.serve_forever()
asyncio.run(main())
"""


class ScriptedService:
    """A local service in a process of its own (so it has a core of its
    own): script defines serve(reader, writer) with asyncio and sys
    imported; args are its sys.argv[1:]."""

    def __init__(self, test, name, script, *args):
        source = "import asyncio, sys\n" + script + _SERVICE_MAIN
        self.process = util.Process(["/usr/bin/python3", "-c", source] + [str(a) for a in args])
        test.addCleanup(self.process.stop, signal.SIGKILL)
        line = self.process.out.wait_for(lambda l: l.startswith("LISTENING "))
        if line is None:
            raise AssertionError("%s did not start\n" % name + self.process.describe())
        self.port = int(line.split()[1])


_ECHO_SCRIPT = r"""
SIZE = int(sys.argv[1])
async def serve(reader, writer):
    try:
        data = await asyncio.wait_for(reader.readexactly(SIZE), 60)
        writer.write(data)
        await writer.drain()
    except Exception:
        pass
    writer.close()
"""


class RequestEcho(ScriptedService):
    """Each connection reads size bytes, sends them back and closes, as a
    request/response service does."""

    def __init__(self, test, size):
        super().__init__(test, "echo service", _ECHO_SCRIPT, size)
