"""Shared fixtures of the tunnel-client suites: command-line arguments, the
client and the real tunnel-server as child processes with their logs, keys
made with ssh-keygen, local services behind the tunnel, and a tunnel server
written with paramiko that records everything the client sends.

Builds on tests/interop/interop_util.py and tests/server/server_util.py
(imported, not copied). Every wait is bounded; every process is started here
and ended by its PID. Run with Debian's /usr/bin/python3 (paramiko comes from
python3-paramiko).
"""

import os
import queue
import select
import signal
import subprocess
import socket
import sys
import threading
import time
import warnings

# paramiko pulls in modules that warn about their own imports; import it
# before unittest resets the warning filters, and keep its log quiet (the
# refusals the suites provoke are logged by it as errors).
warnings.filterwarnings("ignore", category=DeprecationWarning)
try:
    import logging

    import paramiko  # noqa: F401

    logging.getLogger("paramiko").setLevel(logging.CRITICAL)
except ImportError:
    paramiko = None

_HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(_HERE, "..", "interop"))
sys.path.insert(0, os.path.join(_HERE, "..", "server"))

from interop_util import (  # noqa: E402
    IN_CI,
    RUN_WIDE,
    VERBOSE,
    WAIT,
    free_port,
    keygen,
    make_temp_dir,
    make_temp_dir_for_class,
    public_key_text,
    read_text,
    require_program,
    write_text,
)
from interop_util import message_of  # noqa: E402
from server_util import EchoTarget, free_port_range, recv_exactly  # noqa: E402

import interop_util as util  # noqa: E402

__all__ = [
    "IN_CI",
    "WAIT",
    "EchoTarget",
    "free_port",
    "free_port_range",
    "keygen",
    "make_temp_dir",
    "make_temp_dir_for_class",
    "message_of",
    "public_key_text",
    "read_text",
    "recv_exactly",
    "require_program",
    "write_text",
]

CLIENT = None
SERVER = None

DOMAIN = "app.example.org"


def main():
    """Takes --client and --server off the command line, then runs the
    suite's tests (other arguments go to unittest)."""
    util.run_suite(sys.modules[__name__], "client", "server")


def require_paramiko(test):
    """Skips the test when paramiko is missing; fails under CI=true."""
    if paramiko is not None:
        return
    if IN_CI:
        test.fail("python3-paramiko is missing (CI=true: a missing peer is a failure)")
    test.skipTest("python3-paramiko is missing")


class Keys:
    """A host key, a client key, an authorized_keys file listing the client
    key and a spare key for the server's route publisher, all made with
    ssh-keygen in directory."""

    def __init__(self, directory):
        self.directory = directory
        self.host_key, self.host_pub = keygen(directory, "host_key", "ed25519")
        self.client_key, self.client_pub = keygen(directory, "client_key", "ed25519")
        self.other_key, self.other_pub = keygen(directory, "other_key", "ed25519")
        self.manager_key, _ = keygen(directory, "manager_key", "ed25519")
        self.authorized_keys = os.path.join(directory, "authorized_keys")
        write_text(self.authorized_keys, public_key_text(self.client_pub) + "\n")

    def known_hosts(self, port, host="127.0.0.1", pub=None, name=None):
        """A known_hosts file naming the host key (or pub) for host:port."""
        path = os.path.join(self.directory, name or "known_hosts_%d" % port)
        write_text(path, "[%s]:%d %s\n" % (host, port, public_key_text(pub or self.host_pub)))
        return path


# --- the client -------------------------------------------------------------


def client_env(**settings):
    """The client's environment: PATH and TZ, then settings (None leaves a
    variable out)."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TZ": "UTC", **RUN_WIDE}
    for k, v in settings.items():
        if v is not None:
            env[k] = v
    return env


class LoggedProcess(util.LoggedProcess):
    """A child process whose log on standard error is matched message by
    message; stop() kills it unless told otherwise."""

    def __init__(self, argv, env):
        super().__init__(argv, env, stop_signal=signal.SIGKILL)

    def index_of(self, match, start=0, timeout=WAIT):
        """The line index of the first matching message from start on, or
        None."""
        pred = match if callable(match) else (lambda m: m.startswith(match))
        found = self.wait_log(pred, start, timeout)
        if found is None:
            return None
        lines = self.lines()
        for i in range(start, len(lines)):
            if message_of(lines[i]) == found:
                return i
        return None


def _stop_and_show(proc):
    proc.stop(signal.SIGKILL)
    if VERBOSE:
        print("\n" + proc.describe(), file=sys.stderr)


def start_client(test, env):
    """Starts tunnel-client with env; kills it by PID when the test ends."""
    require_program(test, CLIENT)
    proc = LoggedProcess([CLIENT], env)
    test.addCleanup(_stop_and_show, proc)
    return proc


def client_for(test, keys, server_port, local_port, known_hosts=None, hosts=None, **extra):
    """A client of the server on 127.0.0.1:server_port for DOMAIN, relaying to
    local_port, with the client key and a matching known_hosts file. hosts
    (a path) stands in for /etc/hosts (see HostsFile)."""
    env = client_env(
        TUNNEL_SERVER="127.0.0.1:%d" % server_port,
        TUNNEL_DOMAIN=DOMAIN,
        TUNNEL_KEY=keys.client_key,
        TUNNEL_KNOWN_HOSTS=known_hosts or keys.known_hosts(server_port),
        TUNNEL_PORT=str(local_port),
    )
    env.update({k: v for k, v in extra.items() if v is not None})
    if hosts is None:
        return start_client(test, env)
    require_program(test, CLIENT)
    proc = LoggedProcess(HostsFile.wrap(hosts, [CLIENT]), env)
    test.addCleanup(_stop_and_show, proc)
    return proc


class HostsFile:
    """Names of our own for a program: it runs in a user and mount namespace
    of its own (no root needed, the network stays the machine's) with path
    bound over /etc/hosts, so its lookups of those names are answered from
    that file. The program keeps its PID (unshare and sh exec it)."""

    UNSHARE = "/usr/bin/unshare"

    def __init__(self, test, lines):
        self.path = os.path.join(make_temp_dir(test), "hosts")
        write_text(self.path, "".join(line + "\n" for line in lines))
        os.chmod(self.path, 0o644)

    @classmethod
    def wrap(cls, path, argv):
        return [cls.UNSHARE, "-Urm", "/bin/sh", "-c", 'mount --bind "$0" /etc/hosts && exec "$@"', path] + argv

    def addresses(self, name):
        """The addresses getaddrinfo gives for name under this file, in its
        order; None when the namespace cannot be made here."""
        if not os.path.exists(self.UNSHARE):
            return None
        try:
            out = subprocess.run(self.wrap(self.path, ["getent", "ahostsv4", name]), capture_output=True,
                                 text=True, timeout=WAIT)
        except (OSError, subprocess.TimeoutExpired):
            return None
        if out.returncode != 0:
            return None
        seen = []
        for line in out.stdout.splitlines():
            addr = line.split()[0]
            if addr not in seen:
                seen.append(addr)
        return seen


# --- the real tunnel-server -------------------------------------------------


class RealServer:
    """tunnel-server on a loopback SSH port with a small port pool. Its route
    publisher points at a closed port, so publishing only logs warnings."""

    def __init__(self, test, keys, ssh_port=None, pool=None):
        require_program(test, SERVER)
        self.test = test
        self.keys = keys
        self.ssh_port = ssh_port or free_port()
        self.pool_start = pool or free_port_range(4)
        self.proc = None
        self.start()

    def start(self):
        env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "TZ": "UTC",
            **RUN_WIDE,
            "SSH_PORT": str(self.ssh_port),
            "SSH_HOST_KEY": self.keys.host_key,
            "AUTHORIZED_KEYS": self.keys.authorized_keys,
            "PORT_RANGE_START": str(self.pool_start),
            "PORT_RANGE_END": str(self.pool_start + 3),
            "TRAEFIK_SSH_HOST": "127.0.0.1:1",
            "TRAEFIK_SSH_KEY": self.keys.manager_key,
            "TRAEFIK_SSH_KNOWN_HOSTS": os.path.join(self.keys.directory, "manager_known_hosts"),
        }
        deadline = time.monotonic() + WAIT
        while True:
            proc = LoggedProcess([SERVER], env)
            self.test.addCleanup(_stop_and_show, proc)
            if proc.wait_log("SSH server listening on ", timeout=WAIT) is not None:
                self.proc = proc
                return
            proc.stop(signal.SIGKILL)
            # A port of the killed server may linger a moment.
            if time.monotonic() > deadline:
                raise AssertionError("tunnel-server did not start\n" + proc.describe())
            time.sleep(0.2)

    def kill(self):
        """Ends the server at once (SIGKILL by PID)."""
        self.proc.stop(signal.SIGKILL)


# --- local services ---------------------------------------------------------


def closed_port():
    """A loopback port on which nothing listens (free a moment ago)."""
    return free_port()


class Blackhole:
    """A loopback listener that never completes another connect: backlog 0,
    its one accept slot taken by a connect of its own, so the kernel drops
    every further SYN, as for a host that is gone. Checked here with a
    probe, so a kernel that answers anyway fails the test plainly."""

    def __init__(self, test, host, port=0):
        self.sock = socket.socket(socket.AF_INET)
        self.sock.bind((host, port))
        self.sock.listen(0)
        self.port = self.sock.getsockname()[1]
        self.fillers = []
        test.addCleanup(self.close)
        for _ in range(8):
            s = socket.socket(socket.AF_INET)
            s.setblocking(False)
            self.fillers.append(s)
            s.connect_ex((host, self.port))
            _, done, _ = select.select([], [s], [], 0.5)
            if not done:
                break
        else:
            raise AssertionError("the accept queue of a listener with backlog 0 did not fill")
        probe = socket.socket(socket.AF_INET)
        probe.settimeout(0.5)
        try:
            probe.connect((host, self.port))
        except socket.timeout:
            pass
        else:
            raise AssertionError("a listener with a full accept queue still completes connects here")
        finally:
            probe.close()

    def close(self):
        for s in self.fillers + [self.sock]:
            s.close()


# --- a tunnel server written with paramiko ---------------------------------

MSG_GLOBAL_REQUEST = 80
MSG_REQUEST_SUCCESS = 81
MSG_REQUEST_FAILURE = 82
MSG_CHANNEL_OPEN = 90
MSG_CHANNEL_OPEN_FAILURE = 92
MSG_CHANNEL_CLOSE = 97
MSG_CHANNEL_REQUEST = 98
MSG_CHANNEL_SUCCESS = 99
MSG_CHANNEL_FAILURE = 100


def encode_string(b):
    if isinstance(b, str):
        b = b.encode("utf-8")
    return len(b).to_bytes(4, "big") + b


def encode_uint32(n):
    return int(n).to_bytes(4, "big")


class OpenRefused(Exception):
    """A channel open that the client refused, with its reason code,
    description and language tag."""

    def __init__(self, reason, text, lang):
        super().__init__("refused: %d %r" % (reason, text))
        self.reason = reason
        self.text = text
        self.lang = lang


class FakeSession:
    """One SSH connection of the client as the fake server sees it."""

    def __init__(self, server, sock):
        import paramiko

        self.paramiko = paramiko
        self.server = server
        self.sock = sock
        self.transport = paramiko.Transport(sock)
        self.global_requests = []  # (name, want_reply, raw data after want_reply)
        self.global_replies = []  # the client's replies to our global requests
        self.open_failures = {}  # our channel id -> (reason, text, lang)
        self.channel_replies = []  # (our channel id, ok)
        self.cond = threading.Condition()
        self.metadata_channel = None
        self.metadata = None  # bytes of the first read
        self._patch_handlers()
        self.transport.add_server_key(server.host_key)
        self.transport.start_server(server=_Interface(self))

    def _patch_handlers(self):
        paramiko = self.paramiko
        t = self.transport
        table = dict(t._handler_table)
        orig_global = table[MSG_GLOBAL_REQUEST]

        def on_global(tr, m):
            copy = paramiko.Message(m.asbytes())
            name = copy.get_text()
            want = copy.get_boolean()
            data = copy.get_remainder()
            with self.cond:
                self.global_requests.append((name, want, data))
                self.cond.notify_all()
            orig_global(tr, m)

        orig_open_failure = table[MSG_CHANNEL_OPEN_FAILURE]

        def on_open_failure(tr, m):
            copy = paramiko.Message(m.asbytes())
            chanid = copy.get_int()
            reason = copy.get_int()
            text = copy.get_text()
            lang = copy.get_text()
            with self.cond:
                self.open_failures[chanid] = (reason, text, lang)
                self.cond.notify_all()
            orig_open_failure(tr, m)

        for msg_type, ok in ((MSG_REQUEST_SUCCESS, True), (MSG_REQUEST_FAILURE, False)):
            orig = table[msg_type]

            def on_reply(tr, m, orig=orig, ok=ok):
                with self.cond:
                    self.global_replies.append(ok)
                    self.cond.notify_all()
                orig(tr, m)

            table[msg_type] = on_reply
        table[MSG_GLOBAL_REQUEST] = on_global
        table[MSG_CHANNEL_OPEN_FAILURE] = on_open_failure
        t._handler_table = table
        ctable = dict(t._channel_handler_table)
        for msg_type, ok in ((MSG_CHANNEL_SUCCESS, True), (MSG_CHANNEL_FAILURE, False)):
            orig = ctable[msg_type]

            def on_chan_reply(chan, m, orig=orig, ok=ok):
                with self.cond:
                    self.channel_replies.append((chan.get_id(), ok))
                    self.cond.notify_all()
                # paramiko closes a channel whose request failed; these
                # requests are probes, the channel must stay.
                if ok:
                    orig(chan, m)

            ctable[msg_type] = on_chan_reply
        t._channel_handler_table = ctable

    def wait(self, predicate, timeout=WAIT):
        """Waits until predicate() holds under the session's lock; returns
        its last value."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                value = predicate()
                left = deadline - time.monotonic()
                if value or left <= 0:
                    return value
                self.cond.wait(min(left, 0.1))

    def forward_requests(self):
        with self.cond:
            return [r for r in self.global_requests if r[0] == "tcpip-forward"]

    def wait_forward(self, timeout=WAIT):
        """The raw data of the first "tcpip-forward" request, or None."""
        got = self.wait(lambda: [r for r in self.global_requests if r[0] == "tcpip-forward"], timeout)
        return got[0] if got else None

    def read_metadata(self, timeout=WAIT):
        """Accepts the "tunnel-request" channel and reads once from it, as
        the real server does; returns the bytes."""
        chan = self.transport.accept(timeout)
        if chan is None:
            raise AssertionError("no tunnel-request channel was opened")
        self.metadata_channel = chan
        chan.settimeout(timeout)
        self.metadata = chan.recv(4096)
        return self.metadata

    def open_forwarded(self, addr, port, origin_addr="127.0.0.1", origin_port=54321, timeout=WAIT):
        """Opens a "forwarded-tcpip" channel with the given fields; returns
        the channel or raises OpenRefused."""
        payload = (
            encode_string(addr) + encode_uint32(port) + encode_string(origin_addr) + encode_uint32(origin_port)
        )
        return self.open_raw("forwarded-tcpip", payload, timeout)

    def open_raw(self, kind, extra, timeout=WAIT):
        """Opens a channel of kind with extra as its type-specific data, bytes
        for bytes, registered the way paramiko registers its own opens;
        returns the channel or raises OpenRefused."""
        paramiko = self.paramiko
        t = self.transport
        with t.lock:
            chanid = t._next_channel()
            window = t._sanitize_window_size(None)
            packet = t._sanitize_packet_size(None)
            m = paramiko.Message()
            m.add_byte(bytes([MSG_CHANNEL_OPEN]))
            m.add_string(kind)
            m.add_int(chanid)
            m.add_int(window)
            m.add_int(packet)
            m.add_bytes(extra)
            chan = paramiko.Channel(chanid)
            t._channels.put(chanid, chan)
            event = threading.Event()
            t.channel_events[chanid] = event
            t.channels_seen[chanid] = True
            chan._set_transport(t)
            chan._set_window(window, packet)
        t._send_user_message(m)
        if not event.wait(timeout):
            raise AssertionError("no answer to the %s open" % kind)
        with self.cond:
            failure = self.open_failures.get(chanid)
        if failure is not None:
            raise OpenRefused(*failure)
        # A confirmed channel may already be closed and forgotten by
        # paramiko; the object stays usable for reading its end.
        return chan

    def channel_request(self, chan, name, want_reply=True, data=b""):
        """Sends a channel request on chan."""
        m = self.paramiko.Message()
        m.add_byte(bytes([MSG_CHANNEL_REQUEST]))
        m.add_int(chan.remote_chanid)
        m.add_string(name)
        m.add_boolean(want_reply)
        m.add_bytes(data)
        self.transport._send_user_message(m)

    def global_request(self, name, want_reply=True, data=b""):
        """Sends a global request to the client without waiting."""
        m = self.paramiko.Message()
        m.add_byte(bytes([MSG_GLOBAL_REQUEST]))
        m.add_string(name)
        m.add_boolean(want_reply)
        m.add_bytes(data)
        self.transport._send_user_message(m)

    def active(self):
        return self.transport.is_active()

    def close(self):
        try:
            self.transport.close()
        except Exception:
            pass
        try:
            self.sock.close()
        except OSError:
            pass


class _Interface:
    """paramiko's server callbacks, answered from the fake server's
    settings."""

    def __new__(cls, session):
        import paramiko

        class Interface(paramiko.ServerInterface):
            def get_allowed_auths(self, username):
                return "publickey"

            def check_auth_publickey(self, username, key):
                if username == "tunnel" and key.get_base64() == session.server.client_key_base64:
                    return paramiko.AUTH_SUCCESSFUL
                return paramiko.AUTH_FAILED

            def check_channel_request(self, kind, chanid):
                if kind == "tunnel-request":
                    return session.server.tunnel_request_answer
                return paramiko.OPEN_FAILED_UNKNOWN_CHANNEL_TYPE

            def check_port_forward_request(self, address, port):
                return session.server.forward_answer

            def cancel_port_forward_request(self, address, port):
                pass

            def check_global_request(self, kind, msg):
                return False

        return Interface()


class FakeTunnelServer:
    """A tunnel server built on paramiko's server mode, on a loopback port:
    every connection becomes a FakeSession in the sessions queue.
    forward_answer is what check_port_forward_request returns (a port, or
    False to decline); tunnel_request_answer what check_channel_request
    returns for "tunnel-request"."""

    def __init__(self, test, keys, forward_answer=10000, tunnel_request_answer=None):
        import paramiko

        self.paramiko = paramiko
        self.keys = keys
        self.host_key = paramiko.Ed25519Key.from_private_key_file(keys.host_key)
        self.client_key_base64 = public_key_text(keys.client_pub).split()[1]
        self.forward_answer = forward_answer
        self.tunnel_request_answer = (
            paramiko.OPEN_SUCCEEDED if tunnel_request_answer is None else tunnel_request_answer
        )
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.sessions = queue.Queue()
        self.accepted = []  # every session, in order
        self._stopped = False
        self._thread = threading.Thread(target=self._accept_loop, daemon=True)
        self._thread.start()
        test.addCleanup(self.stop)

    def _accept_loop(self):
        while True:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            if self._stopped:
                sock.close()
                return
            try:
                session = FakeSession(self, sock)
            except Exception:
                sock.close()
                continue
            self.accepted.append(session)
            self.sessions.put(session)

    def next_session(self, timeout=WAIT):
        """The next connection of the client, authenticated; raises when
        none comes in time."""
        deadline = time.monotonic() + timeout
        try:
            session = self.sessions.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError("the client did not connect")
        # The flag stays set after the connection ends, which a short session
        # may do before we look.
        while not (session.transport.auth_handler and session.transport.auth_handler.is_authenticated()):
            if time.monotonic() > deadline:
                raise AssertionError("the client's connection did not authenticate")
            time.sleep(0.02)
        return session

    def stop(self):
        self._stopped = True
        try:
            self.listener.close()
        except OSError:
            pass
        for s in self.accepted:
            s.close()


# --- log checks -------------------------------------------------------------


def assert_no_secret(test, proc, secrets):
    """Fails when any line of proc's output holds one of secrets."""
    for line in proc.lines():
        for s in secrets:
            test.assertNotIn(s, line, "a log line shows a secret")
