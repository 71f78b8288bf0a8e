"""Shared fixtures of the tunnel-server suites: command-line arguments, keys,
the harness (the server's front end with a recording route publisher) and
the real tunnel-server binary as child processes, log-line matching,
paramiko tunnel clients, and a loopback echo target.

Builds on tests/interop/interop_util.py (imported, not copied). Every wait
is bounded; every process is started here and ended by its PID. Run with
Debian's /usr/bin/python3 (paramiko comes from python3-paramiko).
"""

import os
import queue
import signal
import socket
import sys
import threading
import time
import warnings

# paramiko pulls in modules that warn about their own imports.
warnings.filterwarnings("ignore", category=DeprecationWarning)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "interop"))

from interop_util import (  # noqa: E402
    RUN_WIDE,
    reserve_port_range,
    IN_CI,
    SSH,
    SSH_KEYGEN,
    VERBOSE,
    WAIT,
    Process,
    free_port,
    ipv6_loopback_available,
    keygen,
    LOG_LINE,
    LoggedProcess,
    make_temp_dir,
    make_temp_dir_for_class,
    message_of,
    public_key_text,
    read_text,
    require_program,
    write_text,
)

import interop_util as util  # noqa: E402

__all__ = [
    "IN_CI",
    "Process",
    "SSH",
    "SSH_KEYGEN",
    "WAIT",
    "ipv6_loopback_available",
    "keygen",
    "LOG_LINE",
    "message_of",
    "make_temp_dir",
    "make_temp_dir_for_class",
    "public_key_text",
    "read_text",
    "require_program",
    "write_text",
]

HARNESS = None
SERVER = None


def main():
    """Takes --harness and --server off the command line, then runs the
    suite's tests (other arguments go to unittest)."""
    util.run_suite(sys.modules[__name__], "harness", "server")


def port_free(port):
    """Whether port can be bound on every local address, IPv4 and IPv6."""
    families = [(socket.AF_INET, "0.0.0.0")]
    if socket.has_ipv6:
        families.append((socket.AF_INET6, "::"))
    for family, host in families:
        try:
            with socket.socket(family, socket.SOCK_STREAM) as s:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                if family == socket.AF_INET6:
                    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
                s.bind((host, port))
        except OSError:
            return False
    return True


def free_port_range(count):
    """The first port of count consecutive ports that were free a moment
    ago, above the usual ephemeral range's start so few peers race for
    them."""
    return reserve_port_range(count, port_free)


class Keys:
    """A host key, a client key and an authorized_keys file listing the
    client key, generated with ssh-keygen in directory."""

    def __init__(self, directory, kind="ed25519"):
        self.directory = directory
        self.host_key, self.host_pub = keygen(directory, "host_key", kind)
        self.client_key, self.client_pub = keygen(directory, "client_key", kind)
        self.authorized_keys = os.path.join(directory, "authorized_keys")
        write_text(self.authorized_keys, public_key_text(self.client_pub) + "\n")

    def known_hosts(self, port, host="127.0.0.1"):
        """A known_hosts file naming the host key for host:port."""
        path = os.path.join(self.directory, "known_hosts_%d" % port)
        write_text(path, "[%s]:%d %s\n" % (host, port, public_key_text(self.host_pub)))
        return path


class ServerProcess(LoggedProcess):
    """A running tunnel server (harness or real binary) with its log on
    standard error and, for the harness, its reports on standard output."""

    def __init__(self, argv, ssh_port, env=None):
        super().__init__(argv, env)
        self.ssh_port = ssh_port

    def mark_log(self):
        return self.mark()

    def log_lines(self):
        return self.lines()

    def mark_out(self):
        return self.process.out.count()

    def wait_out(self, prefix, start=0, timeout=WAIT):
        return self.process.out.wait_for(lambda l: l.startswith(prefix), timeout, start)

    def out_lines(self, start=0):
        with self.process.out._cond:
            return list(self.process.out.lines[start:])

    def settled_out_lines(self, start=0):
        """The report lines from start on, including every line written
        before this call: a STATUS round trip orders them, since standard
        output and the log are read by different threads."""
        self.status()
        return [l for l in self.out_lines(start) if not l.startswith("STATUS ")]

    def status(self):
        """Asks the harness for its pool and registry (SIGUSR1); returns
        (free ports, registry keys)."""
        start = self.mark_out()
        os.kill(self.pid, signal.SIGUSR1)
        line = self.wait_out("STATUS ", start)
        if line is None:
            raise AssertionError("no STATUS line\n" + self.describe())
        fields = dict(w.split("=", 1) for w in line.split()[1:])
        keys = [k for k in fields["keys"].split(",") if k]
        return int(fields["free"]), keys

    def wait_status(self, want_free, want_keys, timeout=WAIT):
        """Polls status until it shows want_free free ports and the registry
        keys want_keys (a set); returns the last status seen."""
        deadline = time.monotonic() + timeout
        while True:
            free, keys = self.status()
            if free == want_free and set(keys) == set(want_keys):
                return free, keys
            if time.monotonic() > deadline:
                return free, keys
            time.sleep(0.1)


def start_harness(test, keys, pool_start, pool_end, fail_add=False, ssh_port=None, add_delay_ms=0, extra=(),
                  env=None):
    """Starts the harness on a free port (or ssh_port) and waits until it
    listens; stops it by PID when the test ends. env: its whole
    environment (None: this one's)."""
    require_program(test, HARNESS)
    for _ in range(5):
        port = ssh_port or free_port()
        argv = [
            HARNESS,
            "--host-key",
            keys.host_key,
            "--authorized-keys",
            keys.authorized_keys,
            "--port",
            str(port),
            "--pool-start",
            str(pool_start),
            "--pool-end",
            str(pool_end),
        ]
        if fail_add:
            argv.append("--fail-add")
        if add_delay_ms:
            argv += ["--add-delay-ms", str(add_delay_ms)]
        argv += list(extra)
        srv = ServerProcess(argv, port, env=env)
        if srv.wait_log("SSH server listening on 0.0.0.0:%d" % port) is not None:
            test.addCleanup(_stop_and_show, srv)
            return srv
        srv.stop(signal.SIGKILL)
        if ssh_port:
            break
    raise AssertionError("harness did not start\n" + srv.describe())


_swarm = {}


def _swarm_fixture():
    """A private key for the Swarm manager and a loopback address on which
    nothing listens, so the route publisher's remote commands fail at once;
    made once per run."""
    if not _swarm:
        import atexit
        import shutil
        import tempfile

        d = tempfile.mkdtemp(prefix="tunnel-server-swarm-")
        atexit.register(shutil.rmtree, d, True)
        _swarm["key"] = keygen(d, "swarm_key", "ed25519")[0]
        # Bound but not listening: every connect is refused.
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.bind(("127.0.0.1", 0))
        _swarm["sock"] = sock
        _swarm["host"] = "127.0.0.1:%d" % sock.getsockname()[1]
    return _swarm


def server_env(**overrides):
    """The environment of the real tunnel-server: the two required variables
    set (a Swarm manager that refuses connections, and a usable key for it),
    everything else unset, then overrides (None removes a variable)."""
    swarm = _swarm_fixture()
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TZ": "UTC", **RUN_WIDE}
    env["TRAEFIK_SSH_HOST"] = swarm["host"]
    env["TRAEFIK_SSH_KEY"] = swarm["key"]
    for k, v in overrides.items():
        if v is None:
            env.pop(k, None)
        else:
            env[k] = v
    return env


# Lines of the start-up steps that build the route publisher.
PUBLISHER_LINES = ("Loaded Swarm manager SSH key", "WARN: could not verify service ", "Label manager ready")


def without_publisher_lines(messages):
    """messages without the lines of the route publisher's start-up steps."""
    return [m for m in messages if not m.startswith(PUBLISHER_LINES)]


def run_server(test, env, ssh_port=None, wait_listening=True):
    """Starts the real tunnel-server with env; when wait_listening, waits for
    its listening line and stops it by PID when the test ends."""
    require_program(test, SERVER)
    srv = ServerProcess([SERVER], ssh_port, env=env)
    test.addCleanup(_stop_and_show, srv)
    if wait_listening:
        if srv.wait_log("SSH server listening on ") is None:
            raise AssertionError("tunnel-server did not start\n" + srv.describe())
    return srv


def _stop_and_show(srv):
    srv.stop(signal.SIGKILL)
    if VERBOSE:
        print("\n" + srv.describe(), file=sys.stderr)


class EchoTarget:
    """A loopback TCP server that echoes every byte back, as the local
    service behind a tunnel."""

    def __init__(self, test, host="127.0.0.1"):
        self.sock = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
        self.sock.bind((host, 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.accepted = 0
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        test.addCleanup(self.close)

    def _run(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.accepted += 1
            threading.Thread(target=self._echo, args=(conn,), daemon=True).start()

    @staticmethod
    def _echo(conn):
        conn.settimeout(WAIT)
        with conn:
            try:
                while True:
                    data = conn.recv(65536)
                    if not data:
                        break
                    conn.sendall(data)
            except OSError:
                pass

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def recv_exactly(sock, n, timeout=WAIT):
    """n bytes from a socket or channel (fewer when it ends first)."""
    sock.settimeout(timeout)
    out = b""
    while len(out) < n:
        chunk = sock.recv(n - len(out))
        if not chunk:
            break
        out += chunk
    return out


def recv_until_eof(sock, limit=1 << 20, timeout=WAIT):
    """Everything a socket or channel sends until it ends."""
    sock.settimeout(timeout)
    out = b""
    while len(out) <= limit:
        chunk = sock.recv(65536)
        if not chunk:
            break
        out += chunk
    return out


# --- paramiko as the tunnel client ------------------------------------------

MSG_GLOBAL_REQUEST = 80
MSG_REQUEST_SUCCESS = 81
MSG_REQUEST_FAILURE = 82
MSG_CHANNEL_OPEN_CONFIRMATION = 91
MSG_CHANNEL_OPEN_FAILURE = 92
MSG_CHANNEL_CLOSE = 97
MSG_CHANNEL_REQUEST = 98
MSG_CHANNEL_SUCCESS = 99
MSG_CHANNEL_FAILURE = 100


def read_to_eof(chan, timeout=WAIT, limit=1 << 20):
    """Everything a paramiko channel delivers until its end (at most limit
    bytes); raises when the end does not come within timeout."""
    chan.settimeout(timeout)
    data = b""
    while len(data) < limit:
        chunk = chan.recv(65536)
        if not chunk:
            return data
        data += chunk
    raise AssertionError("more than %d bytes on the channel" % limit)


class TunnelClient:
    """One paramiko SSH connection as a tunnel client: authenticated,
    counting the global-request replies it receives, and queueing every
    "forwarded-tcpip" channel the server opens as (channel, (origin addr,
    origin port), (addr, port))."""

    def __init__(self, port, key_path, host="127.0.0.1", user="tunnel", source=None, timeout=WAIT):
        """source: the local address to connect from (another loopback
        address, say); timeout bounds the connect and the handshake."""
        import paramiko

        self.paramiko = paramiko
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        if source:
            self.sock.bind((source, 0))
        self.sock.connect((host, port))
        self.local_port = self.sock.getsockname()[1]
        self.transport = paramiko.Transport(self.sock)
        self.replies = []
        self._replies_cond = threading.Condition()
        table = dict(self.transport._handler_table)
        orig_success = table[MSG_REQUEST_SUCCESS]
        orig_failure = table[MSG_REQUEST_FAILURE]

        def on_success(t, m):
            with self._replies_cond:
                self.replies.append(True)
                self._replies_cond.notify_all()
            orig_success(t, m)

        def on_failure(t, m):
            with self._replies_cond:
                self.replies.append(False)
                self._replies_cond.notify_all()
            orig_failure(t, m)

        self.open_failures = []
        orig_open_failure = table[MSG_CHANNEL_OPEN_FAILURE]

        def on_open_failure(t, m):
            copy = paramiko.Message(m.asbytes())
            copy.get_int()
            reason = copy.get_int()
            text = copy.get_text()
            lang = copy.get_text()
            with self._replies_cond:
                self.open_failures.append((reason, text, lang))
            orig_open_failure(t, m)

        self.confirmed = []
        orig_confirmation = table[MSG_CHANNEL_OPEN_CONFIRMATION]

        def on_confirmation(t, m):
            copy = paramiko.Message(m.asbytes())
            with self._replies_cond:
                self.confirmed.append(copy.get_int())
                self._replies_cond.notify_all()
            orig_confirmation(t, m)

        table[MSG_CHANNEL_OPEN_CONFIRMATION] = on_confirmation
        table[MSG_REQUEST_SUCCESS] = on_success
        table[MSG_REQUEST_FAILURE] = on_failure
        table[MSG_CHANNEL_OPEN_FAILURE] = on_open_failure
        self.transport._handler_table = table
        self.channel_replies = []
        ctable = dict(self.transport._channel_handler_table)
        orig_chan_success = ctable[MSG_CHANNEL_SUCCESS]
        orig_chan_failure = ctable[MSG_CHANNEL_FAILURE]

        def on_chan_success(chan, m):
            with self._replies_cond:
                self.channel_replies.append((chan.get_id(), True))
                self._replies_cond.notify_all()
            orig_chan_success(chan, m)

        def on_chan_failure(chan, m):
            with self._replies_cond:
                self.channel_replies.append((chan.get_id(), False))
                self._replies_cond.notify_all()
            orig_chan_failure(chan, m)

        self.closed_by_peer = []
        orig_close = ctable[MSG_CHANNEL_CLOSE]

        def on_close(chan, m):
            with self._replies_cond:
                self.closed_by_peer.append(chan.get_id())
                self._replies_cond.notify_all()
            orig_close(chan, m)

        ctable[MSG_CHANNEL_CLOSE] = on_close
        ctable[MSG_CHANNEL_SUCCESS] = on_chan_success
        ctable[MSG_CHANNEL_FAILURE] = on_chan_failure
        self.transport._channel_handler_table = ctable
        self.forwarded = queue.Queue()
        self.transport._tcp_handler = lambda chan, origin, server: self.forwarded.put((chan, origin, server))
        self.transport.start_client(timeout=timeout)
        try:
            self.transport.auth_publickey(user, _load_key(key_path))
        except Exception:
            self.close()
            raise

    def global_request(self, name, data=b"", want_reply=True, timeout=WAIT):
        """Sends a global request with raw data; returns the success reply's
        data (bytes), False for a failure reply, or None when no reply was
        wanted. Raises when a wanted reply does not come in time."""
        m = self.paramiko.Message()
        m.add_byte(bytes([MSG_GLOBAL_REQUEST]))
        m.add_string(name)
        m.add_boolean(want_reply)
        m.add_bytes(data)
        t = self.transport
        if want_reply:
            t.completion_event = threading.Event()
        t._send_user_message(m)
        if not want_reply:
            return None
        if not t.completion_event.wait(timeout):
            raise AssertionError("no reply to global request %r" % name)
        if t.global_response is None:
            return False
        return t.global_response.get_remainder()

    def channel_request(self, chan, name, data=b"", want_reply=True):
        """Sends a channel request with raw data on chan."""
        m = self.paramiko.Message()
        m.add_byte(bytes([MSG_CHANNEL_REQUEST]))
        m.add_int(chan.remote_chanid)
        m.add_string(name)
        m.add_boolean(want_reply)
        m.add_bytes(data)
        self.transport._send_user_message(m)

    def wait_channel_replies(self, count, timeout=WAIT):
        deadline = time.monotonic() + timeout
        with self._replies_cond:
            while len(self.channel_replies) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self._replies_cond.wait(left)
            return list(self.channel_replies)

    def forward(self, bind_addr, bind_port=0, want_reply=True):
        """Sends "tcpip-forward"; returns the allocated port, False on a
        failure reply, None without a reply."""
        r = self.global_request("tcpip-forward", encode_forward(bind_addr, bind_port), want_reply)
        if r is None or r is False:
            return r
        if len(r) != 4:
            raise AssertionError("success reply carries %r, not one uint32" % r)
        return int.from_bytes(r, "big")

    def send_metadata(self, doc, window=None):
        """Opens a "tunnel-request" channel (with window as its receive
        window when given) and writes doc in one write; returns the
        channel."""
        chan = self.transport.open_channel("tunnel-request", window_size=window, timeout=WAIT)
        if doc:
            chan.sendall(doc if isinstance(doc, bytes) else doc.encode("utf-8"))
        return chan

    def next_forwarded(self, timeout=WAIT):
        try:
            return self.forwarded.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError("no forwarded-tcpip channel arrived")

    def wait_replies(self, count, timeout=WAIT):
        deadline = time.monotonic() + timeout
        with self._replies_cond:
            while len(self.replies) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self._replies_cond.wait(left)
            return list(self.replies)

    def close(self):
        try:
            self.transport.close()
        except Exception:
            pass
        try:
            self.sock.close()
        except OSError:
            pass


def paramiko_module():
    import paramiko

    return paramiko


def _load_key(path):
    import paramiko

    for cls in (paramiko.Ed25519Key, paramiko.ECDSAKey, paramiko.RSAKey):
        try:
            return cls.from_private_key_file(path)
        except Exception:
            continue
    raise AssertionError("cannot load key %s" % path)


def encode_string(b):
    if isinstance(b, str):
        b = b.encode("utf-8")
    return len(b).to_bytes(4, "big") + b


def encode_forward(bind_addr, bind_port):
    return encode_string(bind_addr) + int(bind_port).to_bytes(4, "big")


def sanitized(pid):
    """Whether pid runs under a sanitizer: AddressSanitizer's quarantine
    keeps freed memory on purpose, and ThreadSanitizer's shadow grows with
    the heap, so RSS growth then says little about what the program keeps."""
    try:
        with open("/proc/%d/maps" % pid, encoding="ascii", errors="replace") as f:
            maps = f.read()
    except OSError:
        return False
    return "asan" in maps or "tsan" in maps


def wait_until(predicate, timeout=WAIT, interval=0.05):
    """Polls predicate until it holds or timeout passes; returns its last
    value."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(interval)


# --- --help and --version -----------------------------------------------------

_ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


def project_version():
    """The version of CMakeLists.txt's project(), the one both programs print."""
    import re

    m = re.search(r"project\(\s*\w+\s+VERSION\s+([0-9.]+)", read_text(os.path.join(_ROOT, "CMakeLists.txt")))
    return m.group(1)


def settings_read_by(main_cpp):
    """{variable: default as --help shows it} of the envOr, envInt and
    envRequired calls of a program's main (relative to the project root)."""
    import re

    text = read_text(os.path.join(_ROOT, main_cpp))
    found = {}
    for name, value in re.findall(r'envOr\("([A-Z_]+)",\s*"([^"]*)"\)', text):
        found[name] = value or "empty"
    for name, value in re.findall(r'envInt\("([A-Z_]+)",\s*(-?\d+)\)', text):
        found[name] = value
    for name in re.findall(r'envRequired\("([A-Z_]+)"\)', text):
        found[name] = "required"
    return found


def help_table(text):
    """[(setting, default, meaning)] of the table that --help prints."""
    import re

    lines = text.splitlines()
    head = next(i for i, l in enumerate(lines) if re.match(r"^Setting\s+Default\s+Meaning$", l))
    rows = []
    for line in lines[head + 1:]:
        if not line.strip():
            break
        rows.append(tuple(re.split(r"\s{2,}", line, maxsplit=2)))
    return rows


def check_info_arguments(test, program, name, main_cpp, fatal_without_env):
    """--help and --version of a real program: what each prints on standard
    output, exit status 0, nothing on standard error, no environment
    needed; any other argument is ignored (the program starts as usual and
    ends with fatal_without_env, the message of an empty environment)."""
    import subprocess

    require_program(test, program)
    version = project_version()
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TZ": "UTC"}
    rows = [
        # (arguments, what standard output holds: "version" or "help")
        (["--version"], "version"),
        (["--help"], "help"),
        (["-x", "--version", "--help"], "version"),
        (["--help", "--version"], "help"),
    ]
    for args, kind in rows:
        with test.subTest(args=args):
            r = subprocess.run([program] + args, env=env, capture_output=True, text=True, timeout=WAIT,
                               stdin=subprocess.DEVNULL)
            test.assertEqual(r.returncode, 0, r.stderr)
            test.assertEqual(r.stderr, "")
            if kind == "version":
                test.assertEqual(r.stdout, "%s %s\n" % (name, version))
                continue
            test.assertTrue(r.stdout.startswith("%s %s\n" % (name, version)), r.stdout)
            table = help_table(r.stdout)
            test.assertEqual({s: d for s, d, _ in table}, settings_read_by(main_cpp),
                             "every variable the program reads, with its default")
            for setting, _, meaning in table:
                test.assertTrue(meaning.strip(), "no meaning for %s" % setting)
    for args in (["--helpme"], ["help"], ["-h", "-V"]):
        with test.subTest(args=args):
            r = subprocess.run([program] + args, env=env, capture_output=True, text=True, timeout=WAIT,
                               stdin=subprocess.DEVNULL)
            test.assertEqual(r.returncode, 1, r.stderr)
            test.assertEqual(r.stdout, "")
            messages = [message_of(l) for l in r.stderr.splitlines()]
            test.assertEqual(messages[-1], fatal_without_env, r.stderr)
