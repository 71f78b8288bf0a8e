"""The whole system on loopback, started piece by piece: a stand-in Swarm
manager (a private OpenSSH sshd whose PATH finds the docker stand-in),
tunnel-server, caddy driven by the label watcher in place of Traefik, a
sample web service and any number of tunnel-client processes. Further
tunnel-servers, each its own Swarm service on the same manager, can join
behind the same proxy. The demo (demo.py) and the end-to-end test both
build on this module.

Every key, known-hosts and authorized-keys file is generated into the
work directory given by the caller. Each child runs in its own session (a
Ctrl-C at the terminal reaches only the orchestrator), dies with the
orchestrator, has its output collected line by line and, when the console
echoes, printed with a prefix naming the component. Every wait is bounded;
processes are ended by their PID only.

Run with Debian's /usr/bin/python3; standard library only.
"""

import ctypes
import fcntl
import json
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
# Key generation, the private-sshd config and its start-up retries are
# the test suites' own.
sys.path.insert(0, os.path.join(HERE, "..", "tests", "interop"))

import interop_util as util  # noqa: E402
import label_watcher  # noqa: E402
import sshd_fixture  # noqa: E402

PYTHON = "/usr/bin/python3"
SSHD = "/usr/sbin/sshd"
SSH_KEYGEN = "/usr/bin/ssh-keygen"
CADDY = "/usr/bin/caddy"
CURL = "/usr/bin/curl"

SERVICE = "quillmere_tunnel-server"

# Bound on one wait for a component; generous for the sanitizer build on a
# small machine. Nothing asserts on speed.
WAIT = float(os.environ.get("TUNNEL_E2E_WAIT", "60"))

# caddy lines that only restate what the generated Caddyfile asks for.
def why_not_runnable(server, client):
    """None when the whole stack can run here with these programs, else
    why not: a program missing, or no root for the private sshd."""
    missing = [p for p in (server, client, SSHD, SSH_KEYGEN, CADDY, CURL) if not p or not os.access(p, os.X_OK)]
    if missing:
        return "missing programs: %s" % ", ".join(str(p) for p in missing)
    if os.geteuid() != 0:
        return "the stand-in Swarm manager (a private sshd) needs root"
    return None


CADDY_NOISE = (
    "automatic HTTP->HTTPS redirects are disabled",
    "YOUR SERVER MAY BE VULNERABLE TO ABUSE",
    "using provided configuration",
)


class Console:
    """Where component output goes: kept by each Child, and printed as
    "[prefix] line" when echo is on."""

    def __init__(self, echo):
        self.echo = echo
        self._lock = threading.Lock()

    def line(self, prefix, text):
        if not self.echo:
            return
        with self._lock:
            sys.stdout.write("[%s] %s\n" % (prefix, text))
            sys.stdout.flush()

    def block(self, text):
        """Prints several lines at once, not interleaved with component output."""
        with self._lock:
            sys.stdout.write(text)
            sys.stdout.flush()


def _die_with_parent():
    # PR_SET_PDEATHSIG: a child outliving a killed orchestrator would hold
    # its ports; the kernel sends it SIGTERM instead.
    try:
        ctypes.CDLL("libc.so.6", use_errno=True).prctl(1, signal.SIGTERM)
    except OSError:
        pass


class Lines(util.Lines):
    """Lines collected from a component, with waiters bounded by WAIT."""

    def __init__(self):
        super().__init__(WAIT)


class Child(Lines):
    """A component process; standard output and error are merged and
    collected. render, when given, rewrites a line for the console (None
    drops it from the console, never from the collected lines)."""

    def __init__(self, console, prefix, argv, env, cwd=None, render=None):
        super().__init__()
        self.prefix = prefix
        self.argv = argv
        self._console = console
        self._render = render
        self.proc = subprocess.Popen(
            argv,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            env=env,
            cwd=cwd,
            start_new_session=True,
            preexec_fn=_die_with_parent,
        )
        self.pid = self.proc.pid
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        for raw in iter(self.proc.stdout.readline, b""):
            line = raw.decode("utf-8", "replace").rstrip("\r\n")
            self.add(line)
            shown = self._render(line) if self._render else line
            if shown is not None:
                self._console.line(self.prefix, shown)
        self.proc.stdout.close()
        self.close()

    def alive(self):
        return self.proc.poll() is None

    def stop(self, timeout=10.0):
        """SIGTERM by PID, SIGKILL when it lingers; returns the exit status."""
        if self.proc.poll() is None:
            try:
                os.kill(self.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                os.kill(self.pid, signal.SIGKILL)
                self.proc.wait(timeout)
        self._thread.join(timeout)
        return self.proc.returncode

    def describe(self):
        return "--- %s (pid %d): %s ---\n%s" % (self.prefix, self.pid, " ".join(self.argv), self.text())


class FileTail(Lines):
    """Follows a log file that another process appends to."""

    def __init__(self, console, prefix, path):
        super().__init__()
        self.prefix = prefix
        self._console = console
        self._path = path
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        offset = 0
        pending = b""
        while True:
            stopping = self._stop.is_set()
            try:
                with open(self._path, "rb") as f:
                    f.seek(offset)
                    chunk = f.read()
            except FileNotFoundError:
                chunk = b""
            offset += len(chunk)
            pending += chunk
            *complete, pending = pending.split(b"\n")
            for raw in complete:
                line = raw.decode("utf-8", "replace")
                self.add(line)
                self._console.line(self.prefix, line)
            if stopping:
                break
            self._stop.wait(0.2)
        self.close()

    def stop(self):
        self._stop.set()
        self._thread.join(5)


def render_caddy(line):
    """caddy's JSON log line as "caddy LEVEL: message (fields)"."""
    try:
        entry = json.loads(line)
    except ValueError:
        return "caddy: " + line
    if not isinstance(entry, dict) or "msg" not in entry:
        return "caddy: " + line
    msg = str(entry["msg"])
    if any(n in msg for n in CADDY_NOISE):
        return None
    extra = ", ".join(
        "%s=%s" % (k, v) for k, v in entry.items() if k not in ("level", "ts", "msg", "logger")
    )
    return "caddy %s: %s%s" % (entry.get("level", "?"), msg, " (%s)" % extra if extra else "")


def port_free(port, host="127.0.0.1"):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        try:
            s.bind((host, port))
        except OSError:
            return False
    return True


def free_port(preferred=0, host="127.0.0.1"):
    """preferred when it is free on host, else one of the ports this process
    holds below the ephemeral range (interop_util.free_port)."""
    if preferred and port_free(preferred, host):
        return preferred
    return util.free_port(host)


def free_port_range(count):
    """The first of count consecutive ports that are free on every address
    (the tunnel server listens on all of them)."""
    return util.reserve_port_range(count, lambda p: port_free(p, "0.0.0.0"))


def wait_port(port, timeout=WAIT, alive=lambda: True):
    """Waits until 127.0.0.1:port takes connections; returns whether it did."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and alive():
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def keygen(directory, name):
    """An unencrypted ed25519 key made by ssh-keygen: (private, public) paths."""
    return util.keygen(directory, name, "ed25519")


public_key = util.public_key_text
write_file = util.write_text


def base_env():
    """A small environment for the components: nothing of the caller's
    tunnel settings leaks in; the sanitizer options and RELAY_LOOPS do."""
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8"}
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TZ", "RELAY_LOOPS"):
        if name in os.environ:
            env[name] = os.environ[name]
    return env


def curl(https_port, host, path="/", user=None, password=None, output=None, timeout=WAIT):
    """One HTTPS request through the proxy the way the demo tells a user to
    make it (curl -k --resolve). Returns (status, body): status None when
    no HTTP answer came (the error text is then the body); body is empty
    when output (a file object) takes it."""
    argv = [
        CURL, "-sS", "-k", "--max-time", "%g" % timeout,
        "--resolve", "%s:%d:127.0.0.1" % (host, https_port),
        "-w", "%{stderr}\nSTATUS %{http_code}\n",
    ]
    if user is not None:
        argv += ["-u", "%s:%s" % (user, password)]
    argv.append("https://%s:%d%s" % (host, https_port, path))
    r = subprocess.run(
        argv, stdin=subprocess.DEVNULL, stdout=output or subprocess.PIPE,
        stderr=subprocess.PIPE, timeout=timeout + 10,
    )
    err = r.stderr.decode("utf-8", "replace")
    status = None
    for line in err.splitlines():
        if line.startswith("STATUS ") and line[7:].strip() not in ("", "000"):
            status = int(line[7:])
    if status is None:
        return None, err.strip()
    return status, (r.stdout if output is None else b"")


def wait_status(https_port, host, expected, user=None, password=None, timeout=WAIT):
    """Repeats a request until its status is expected (the proxy follows the
    labels with a short delay); returns the last (status, body)."""
    deadline = time.monotonic() + timeout
    while True:
        result = curl(https_port, host, "/", user, password, timeout=min(10.0, timeout))
        if result[0] == expected or time.monotonic() >= deadline:
            return result
        time.sleep(0.2)


class Server:
    """One tunnel-server of the stack: its Swarm service, SSH port, tunnel
    port range (first, last) and process (a Child)."""

    def __init__(self, service, ssh_port, port_range, child):
        self.service = service
        self.ssh_port = ssh_port
        self.port_range = port_range
        self.child = child


class Stack:
    """The system's components in one work directory. Start them in the
    order manager, server, web, proxy; then clients and further servers.
    stop() ends them all."""

    def __init__(self, workdir, server_bin, client_bin, console, https_port=0, web_port=0,
                 ssh_port=0, tunnel_ports=8, manager_log_level="ERROR"):
        self.dir = workdir
        self.server_bin = os.path.abspath(server_bin)
        self.client_bin = os.path.abspath(client_bin)
        self.console = console
        self.https_port = free_port(https_port)
        self.http_port = free_port()
        self.admin = "127.0.0.1:%d" % free_port()
        self.web_port = free_port(web_port)
        # tunnel-server listens on every address.
        self.ssh_port = free_port(ssh_port, "0.0.0.0")
        self.tunnel_ports = tunnel_ports
        self.manager_log_level = manager_log_level
        self.children = []  # in start order
        self.tails = []
        self.manager_dir = os.path.join(workdir, "manager")
        self.server_dir = os.path.join(workdir, "server")
        self.client_dir = os.path.join(workdir, "client")
        self.proxy_dir = os.path.join(workdir, "proxy")
        self.web_dir = os.path.join(workdir, "web")
        for d in (self.manager_dir, self.server_dir, self.client_dir, self.proxy_dir, self.web_dir):
            os.makedirs(d, mode=0o700)
        self.labels_path = os.path.join(self.manager_dir, "labels.json")
        self.server = None
        self.caddy = None
        self.watcher = None
        self.web = None
        self.manager = None
        self.manager_log = None
        self._make_keys()

    def _make_keys(self):
        self.manager_host_key, manager_host_pub = keygen(self.manager_dir, "manager_host_key")
        self.server_manager_key, server_manager_pub = keygen(self.server_dir, "manager_key")
        self.server_host_key, server_host_pub = keygen(self.server_dir, "host_key")
        self.client_key, client_pub = keygen(self.client_dir, "id_ed25519")
        self.manager_authorized_keys = os.path.join(self.manager_dir, "authorized_keys")
        write_file(self.manager_authorized_keys, public_key(server_manager_pub) + " tunnel-server\n")
        self.server_authorized_keys = os.path.join(self.server_dir, "authorized_keys")
        write_file(self.server_authorized_keys, public_key(client_pub) + " tunnel-client\n")
        self._manager_host_pub = manager_host_pub
        self.client_known_hosts = os.path.join(self.client_dir, "known_hosts")
        write_file(self.client_known_hosts, "[127.0.0.1]:%d %s\n" % (self.ssh_port, public_key(server_host_pub)))

    def _spawn(self, prefix, argv, env, render=None):
        child = Child(self.console, prefix, argv, env, cwd=self.dir, render=render)
        self.children.append(child)
        return child

    def start_all(self):
        self.start_manager()
        self.start_server()
        self.start_web()
        self.start_proxy()

    def start_manager(self):
        """The Swarm manager stand-in: sshd on 127.0.0.1 that lets the
        server's manager key in and runs demo/standin/docker."""
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)  # sshd's privilege-separation directory
        write_file(self.labels_path, json.dumps({SERVICE: {}}, indent=1) + "\n", 0o644)
        docker_log = os.path.join(self.manager_dir, "docker.log")
        write_file(docker_log, "", 0o644)
        self.manager_log = FileTail(self.console, "manager", docker_log)
        self.tails.append(self.manager_log)
        standin = os.path.join(HERE, "standin")
        config = os.path.join(self.manager_dir, "sshd_config")
        pid_file = os.path.join(self.manager_dir, "sshd.pid")
        # bash started by sshd reads ~/.bashrc unless it thinks it is nested
        # (SHLVL): the commands must not depend on, or wait for, whatever
        # the local user's shell set-up does.
        set_env = ['"PATH=%s:/usr/bin:/bin"' % standin, '"DOCKER_STANDIN_STATE=%s"' % self.labels_path,
                   '"DOCKER_STANDIN_LOG=%s"' % docker_log, "SHLVL=1"]
        extra = ["PermitRootLogin prohibit-password", "X11Forwarding no", "AllowTcpForwarding no",
                 "AllowAgentForwarding no", "PermitTTY no"]

        def start(port):
            lines = sshd_fixture.config_lines(port, self.manager_host_key, self.manager_authorized_keys,
                                              pid_file, self.manager_log_level, set_env, extra)
            write_file(config, "\n".join(lines) + "\n")
            # The readiness probe below makes sshd log a closed connection:
            # keep the console quiet until it is over.
            ready = threading.Event()
            child = self._spawn("manager", [SSHD, "-D", "-e", "-f", config], base_env(),
                                render=lambda l, ready=ready: "sshd: " + l if ready.is_set() else None)
            if wait_port(port, WAIT, child.alive):
                time.sleep(0.2)
                ready.set()
                return child, None
            child.stop()
            self.children.remove(child)
            return None, child.describe()

        try:
            self.ssh_manager_port, self.manager = sshd_fixture.start_on_free_port(start, pick=free_port)
        except AssertionError as e:
            raise RuntimeError("the manager's %s" % e) from None
        self.manager_known_hosts = os.path.join(self.server_dir, "manager_known_hosts")
        write_file(self.manager_known_hosts, "[127.0.0.1]:%d %s\n"
                   % (self.ssh_manager_port, public_key(self._manager_host_pub)))

    def start_server(self):
        self.port_range, self.server = self._run_server(
            SERVICE, self.ssh_port, self.server_host_key, self.server_manager_key, "server")

    def _run_server(self, service, ssh_port, host_key, manager_key, prefix):
        """Starts a tunnel-server for service; returns (port range, Child)
        once it listens."""
        start = free_port_range(self.tunnel_ports)
        port_range = (start, start + self.tunnel_ports - 1)
        env = base_env()
        env.update({
            "SSH_PORT": str(ssh_port),
            "SSH_HOST_KEY": host_key,
            "AUTHORIZED_KEYS": self.server_authorized_keys,
            "PORT_RANGE_START": str(port_range[0]),
            "PORT_RANGE_END": str(port_range[1]),
            "TRAEFIK_SSH_HOST": "127.0.0.1:%d" % self.ssh_manager_port,
            "TRAEFIK_SSH_USER": pwd.getpwuid(os.geteuid()).pw_name,
            "TRAEFIK_SSH_KEY": manager_key,
            "TRAEFIK_SSH_KNOWN_HOSTS": self.manager_known_hosts,
            "SWARM_SERVICE_NAME": service,
        })
        child = self._spawn(prefix, [self.server_bin], env)
        if child.wait_for(lambda l: "SSH server listening on" in l) is None:
            raise RuntimeError("tunnel-server %s did not start\n%s" % (service, child.describe()))
        return port_range, child

    def add_server(self, service):
        """Another tunnel-server, as operators run one: its own Swarm service
        (created on the manager now, which the proxy then reads too), its
        own SSH port, host key and manager key, the same client keys. The
        clients' known_hosts learns its host key. Returns its Server; end it
        with stop_child(server.child)."""
        directory = os.path.join(self.dir, "server-" + service)
        os.makedirs(directory, mode=0o700)
        manager_key, manager_pub = keygen(directory, "manager_key")
        host_key, host_pub = keygen(directory, "host_key")
        with open(self.manager_authorized_keys, "a", encoding="utf-8") as f:
            f.write(public_key(manager_pub) + " tunnel-server " + service + "\n")
        ssh_port = free_port(0, "0.0.0.0")
        with open(self.client_known_hosts, "a", encoding="utf-8") as f:
            f.write("[127.0.0.1]:%d %s\n" % (ssh_port, public_key(host_pub)))
        self.create_service(service)
        port_range, child = self._run_server(service, ssh_port, host_key, manager_key, "server " + service)
        return Server(service, ssh_port, port_range, child)

    def create_service(self, service):
        """A service without labels in the docker stand-in's store, kept
        with the lock and the atomic replace the stand-in itself uses."""
        with open(self.labels_path + ".lock", "a") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            with open(self.labels_path, encoding="utf-8") as f:
                store = json.load(f)
            store.setdefault(service, {})
            tmp = self.labels_path + ".tmp"
            write_file(tmp, json.dumps(store, indent=1, sort_keys=True) + "\n", 0o644)
            os.replace(tmp, self.labels_path)

    def start_web(self):
        """The sample local service: python's http.server on the web directory."""
        index = os.path.join(self.web_dir, "index.html")
        if not os.path.exists(index):
            write_file(index, self.index_text(), 0o644)
        self.web = self._spawn("web", [PYTHON, "-u", "-m", "http.server", str(self.web_port),
                                       "--bind", "127.0.0.1", "--directory", self.web_dir], base_env())
        if not wait_port(self.web_port, WAIT, self.web.alive):
            raise RuntimeError("the web service did not start\n" + self.web.describe())

    @staticmethod
    def index_text():
        return ("<!doctype html>\n<title>Quillmere demo</title>\n"
                "<p>Hello from the local service, through the tunnel!</p>\n")

    def start_proxy(self):
        """caddy with a Caddyfile of no routes, then the label watcher, which
        takes over the file and reloads caddy as the labels change."""
        caddyfile = os.path.join(self.proxy_dir, "Caddyfile")
        write_file(caddyfile, label_watcher.render([], self.admin, self.https_port, self.http_port), 0o644)
        env = base_env()
        home = os.path.join(self.proxy_dir, "home")
        env.update({"HOME": home, "XDG_DATA_HOME": os.path.join(home, "data"),
                    "XDG_CONFIG_HOME": os.path.join(home, "config")})
        self.caddy = self._spawn("proxy", [CADDY, "run", "--config", caddyfile, "--adapter", "caddyfile"],
                                 env, render=render_caddy)
        admin_port = int(self.admin.rsplit(":", 1)[1])
        if not (wait_port(admin_port, WAIT, self.caddy.alive) and wait_port(self.https_port, WAIT, self.caddy.alive)):
            raise RuntimeError("caddy did not start\n" + self.caddy.describe())
        self.watcher = self._spawn("proxy", [
            PYTHON, "-u", os.path.join(HERE, "label_watcher.py"),
            # Every service of the manager, as Traefik's Swarm provider.
            "--labels", self.labels_path, "--caddyfile", caddyfile,
            "--admin", self.admin, "--https-port", str(self.https_port),
            "--http-port", str(self.http_port), "--caddy", CADDY,
        ], env)
        if self.watcher.wait_for(lambda l: "caddy reloaded" in l) is None:
            raise RuntimeError("the label watcher did not load caddy\n" + self.watcher.describe())

    def start_client(self, domain, user="", password="", prefix="client", server=None, wait=True):
        """A tunnel-client for domain, relaying to the web service, connected
        to server (a Server of add_server; the first server when None);
        returns its Child once its tunnel is up (at once when wait is
        false)."""
        env = base_env()
        env.update({
            "TUNNEL_SERVER": "127.0.0.1:%d" % (server.ssh_port if server else self.ssh_port),
            "TUNNEL_DOMAIN": domain,
            "TUNNEL_KEY": self.client_key,
            "TUNNEL_PORT": str(self.web_port),
            "TUNNEL_KNOWN_HOSTS": self.client_known_hosts,
        })
        if user:
            env["TUNNEL_AUTH_USER"] = user
        if password:
            env["TUNNEL_AUTH_PASS"] = password
        child = self._spawn(prefix, [self.client_bin], env)
        if wait and child.wait_for(lambda l: "Reverse tunnel established" in l) is None:
            raise RuntimeError("tunnel-client for %s did not set up its tunnel\n%s\n%s"
                               % (domain, child.describe(), (server.child if server else self.server).describe()))
        return child

    def stop_child(self, child):
        status = child.stop()
        if child in self.children:
            self.children.remove(child)
        return status

    def labels(self, service=SERVICE):
        """A service's labels as the docker stand-in keeps them."""
        with open(self.labels_path, encoding="utf-8") as f:
            return json.load(f).get(service, {})

    def services(self):
        """The names of the services the docker stand-in knows."""
        with open(self.labels_path, encoding="utf-8") as f:
            return sorted(json.load(f))

    def wait_labels(self, predicate, timeout=WAIT, service=SERVICE):
        """Waits until predicate(labels) holds; returns the last labels seen."""
        deadline = time.monotonic() + timeout
        while True:
            labels = self.labels(service)
            if predicate(labels) or time.monotonic() >= deadline:
                return labels
            time.sleep(0.1)

    def dead(self):
        """The components that ended although nobody stopped them."""
        return [c for c in self.children if not c.alive()]

    def describe(self):
        parts = [c.describe() for c in self.children]
        if self.manager_log is not None:
            parts.append("--- docker stand-in log ---\n" + self.manager_log.text())
        return "\n".join(parts)

    def stop(self):
        """Ends every component, last started first, each by its PID."""
        for child in reversed(self.children):
            child.stop()
        self.children = []
        for tail in self.tails:
            tail.stop()
        self.tails = []


def remove_dir(path):
    shutil.rmtree(path, ignore_errors=True)
