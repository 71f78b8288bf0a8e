#!/usr/bin/python3
"""The tunnel against OpenSSH on this machine's loopback, in one command.

Starts, in one work directory: the stand-in Swarm manager, tunnel-server
and the local services the way the integration tests do (demo/stack.py),
and a private OpenSSH sshd; then runs each workload through a tunnel-client
tunnel and through an `ssh -N -R` tunnel, alternating the two, several
times, next to the limits of the machine measured in the same run. Prints
medians, ratios and a markdown table. See bench/README.md.

  /usr/bin/python3 bench/run.py [--quick] [--reps N] [--only WORKLOAD]
                                [--build DIR] [--install] [--cpus LIST]

Runs as root (the stand-in manager and sshd need it; so does the delayed
link between two network namespaces, which is left out of --quick). Every process is
started here and ended by its PID. Exits non-zero only when something is
broken (a program missing, a component not starting, a workload failing),
never because a goal is missed.
"""

import argparse
import os
import pwd
import re
import resource
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "demo"))

import stack  # noqa: E402  (puts tests/interop on the path too)
import sshd_fixture  # noqa: E402

import bench_util as bu  # noqa: E402
import burst  # noqa: E402
import netns_link  # noqa: E402

SSH = "/usr/bin/ssh"
SSHD = "/usr/sbin/sshd"
IPERF3 = "/usr/bin/iperf3"
WRK = "/usr/bin/wrk"
SOCAT = "/usr/bin/socat"
OPENSSL = "/usr/bin/openssl"
GXX = "/usr/bin/g++"

# Program -> the Debian package that brings it.
PACKAGES = {
    IPERF3: "iperf3",
    WRK: "wrk",
    SOCAT: "socat",
    "/usr/bin/time": "time",
    SSHD: "openssh-server",
    SSH: "openssh-client",
    "/usr/bin/ssh-keygen": "openssh-client",
    "/usr/bin/python3": "python3",
    OPENSSL: "openssl",
    GXX: "g++",
}

WORKLOADS = ("limits", "bulk", "streams", "long", "netns", "requests", "scale", "startup", "burst")
# Parallel streams through one tunnel in the streams workload.
STREAMS = 8
CIPHERS = ("aes128-gcm@openssh.com", "chacha20-poly1305@openssh.com")
DELAY_MS = 10  # each way: a 20 ms round trip
# socat moves at most this much per read and write (its default is 8 KiB,
# far below what a relay built for bulk traffic uses).
SOCAT_BUFFER = 131072
# The stand-in manager's time per docker command in the route burst.
ROUTE_DELAY_MS = 300


_T0 = time.monotonic()


def log(text=""):
    if text and not text.startswith("\n"):
        text = "[%5.1f s] %s" % (time.monotonic() - _T0, text)
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


class Failure(Exception):
    """Something is broken: the run stops with a non-zero status."""


# --- the two systems ---------------------------------------------------------


class Ours:
    """tunnel-server (with its route publisher on the stand-in manager) and
    any number of tunnel-client processes, each a tunnel to one local port."""

    name = "ours"

    def __init__(self, workdir, build, pool):
        server = os.path.join(build, "tunnel-server")
        client = os.path.join(build, "tunnel-client")
        for p in (server, client):
            if not os.access(p, os.X_OK):
                raise Failure("missing %s: build it with `cmake -S . -B %s -G Ninja -DCMAKE_BUILD_TYPE=Release"
                              " && ninja -C %s`" % (p, build, build))
        self.console = stack.Console(False)
        self.stack = stack.Stack(workdir, server, client, self.console, tunnel_ports=pool)
        self.stack.start_manager()
        self.stack.start_server()
        bu.record("tunnel-server", self.stack.server.argv, self._server_env_text())
        self.server_pid = self.stack.server.pid
        self.used = set()
        self.clients = []
        self.host_pub = stack.public_key(self.stack.server_host_key + ".pub")
        self.ssh_port = self.stack.ssh_port
        self._seq = 0

    def _server_env_text(self):
        return "SSH_PORT=%d PORT_RANGE_START=%d PORT_RANGE_END=%d SSH_HOST_KEY=... AUTHORIZED_KEYS=... " \
               "TRAEFIK_SSH_HOST=127.0.0.1:%d (stand-in manager) ..." % (
                   self.stack.ssh_port, self.stack.port_range[0], self.stack.port_range[1],
                   self.stack.ssh_manager_port)

    def next_port(self):
        """The port the server gives the next tunnel: the lowest free one."""
        for p in range(self.stack.port_range[0], self.stack.port_range[1] + 1):
            if p not in self.used:
                return p
        raise Failure("the tunnel port pool is exhausted")

    def spawn_client(self, target_port, via_port=None, domain=None, cipher=None, host="127.0.0.1", wrap=None):
        """Starts a tunnel-client to target_port through host:via_port
        (default: the server's SSH port on 127.0.0.1), offering only cipher
        when given, its argv passed through wrap when given; returns the
        Child at once."""
        port = via_port or self.ssh_port
        self._seq += 1
        domain = domain or "t%d.bench.test" % self._seq
        known_hosts = os.path.join(self.stack.client_dir, "known_hosts_%s_%d" % (host, port))
        if not os.path.exists(known_hosts):
            stack.write_file(known_hosts, "[%s]:%d %s\n" % (host, port, self.host_pub))
        env = stack.base_env()
        env.update({
            "TUNNEL_SERVER": "%s:%d" % (host, port),
            "TUNNEL_DOMAIN": domain,
            "TUNNEL_KEY": self.stack.client_key,
            "TUNNEL_PORT": str(target_port),
            "TUNNEL_KNOWN_HOSTS": known_hosts,
        })
        if cipher:
            env["TUNNEL_CIPHERS"] = cipher
        argv = [self.stack.client_bin]
        child = stack.Child(self.console, domain, wrap(argv) if wrap else argv, env)
        self.clients.append(child)
        bu.record("tunnel-client" + (" (cipher)" if cipher else "") + (" (netns)" if wrap else ""), child.argv,
                  "TUNNEL_SERVER=%s:%d TUNNEL_DOMAIN=%s TUNNEL_PORT=%d TUNNEL_KEY=... TUNNEL_KNOWN_HOSTS=...%s"
                  % (host, port, domain, target_port, (" TUNNEL_CIPHERS=" + cipher) if cipher else ""))
        return child

    def tunnel(self, target_port, via_port=None, cipher=None, host="127.0.0.1", wrap=None):
        """A tunnel-client relaying to target_port, once its tunnel is up:
        (Tunnel, public port)."""
        mark = self.stack.server.count()
        child = self.spawn_client(target_port, via_port, cipher=cipher, host=host, wrap=wrap)
        if child.wait_for(lambda l: "Reverse tunnel established" in l) is None:
            raise Failure("tunnel-client did not set up its tunnel\n%s\n%s"
                          % (child.describe(), self.stack.server.describe()))
        line = self.stack.server.wait_for(lambda l: "Allocated port" in l, start=mark)
        port = int(re.search(r"Allocated port (\d+)", line).group(1))
        self.used.add(port)
        return Tunnel(self, child, port), port

    def server_pids(self):
        return [self.server_pid]

    def stop(self):
        for c in self.clients:
            c.stop()
        self.stack.stop()


class OpenSSH:
    """A private sshd on a loopback port and any number of `ssh -N -R`
    processes, each a tunnel to one local port."""

    name = "OpenSSH"

    def __init__(self, workdir, client_key, pool, listen=()):
        self.dir = os.path.join(workdir, "openssh")
        os.makedirs(self.dir, mode=0o700)
        self.host_key, host_pub = stack.keygen(self.dir, "host_key")
        self.host_pub = stack.public_key(host_pub)
        self.client_key = client_key
        authorized = os.path.join(self.dir, "authorized_keys")
        stack.write_file(authorized, stack.public_key(client_key + ".pub") + "\n")
        self.user = pwd.getpwuid(os.geteuid()).pw_name
        self.console = stack.Console(False)
        config = os.path.join(self.dir, "sshd_config")
        pid_file = os.path.join(self.dir, "sshd.pid")
        extra = ["PermitRootLogin prohibit-password", "AllowTcpForwarding remote", "GatewayPorts no",
                 "MaxStartups 1000", "MaxSessions 1000", "X11Forwarding no", "AllowAgentForwarding no",
                 "PermitTTY no", "UseDNS no"] + ["ListenAddress %s" % a for a in listen]

        def start(port):
            lines = sshd_fixture.config_lines(port, self.host_key, authorized, pid_file, "ERROR",
                                              ["HOME=%s" % self.dir], extra)
            stack.write_file(config, "\n".join(lines) + "\n")
            child = stack.Child(self.console, "sshd", [SSHD, "-D", "-e", "-f", config], stack.base_env())
            if stack.wait_port(port, stack.WAIT, child.alive):
                return child, None
            child.stop()
            return None, child.describe()

        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        try:
            self.ssh_port, self.sshd = sshd_fixture.start_on_free_port(start, pick=stack.free_port)
        except AssertionError as e:
            raise Failure(str(e))
        bu.record("sshd" + (" (netns)" if listen else ""), self.sshd.argv, "config: " + "; ".join(
            sshd_fixture.config_lines(self.ssh_port, "HOST_KEY", "AUTHORIZED_KEYS", "PID_FILE", "ERROR",
                                      ["HOME=DIR"], extra)))
        self.first_port = stack.free_port_range(pool)
        self.pool = pool
        self.used = set()
        self.clients = []

    def next_port(self):
        for p in range(self.first_port, self.first_port + self.pool):
            if p not in self.used:
                return p
        raise Failure("the OpenSSH forward port pool is exhausted")

    def spawn_client(self, target_port, via_port=None, cipher=None, remote_port=None, host="127.0.0.1", wrap=None):
        port = via_port or self.ssh_port
        remote_port = remote_port or self.next_port()
        known_hosts = os.path.join(self.dir, "known_hosts_%s_%d" % (host, port))
        if not os.path.exists(known_hosts):
            stack.write_file(known_hosts, "[%s]:%d %s\n" % (host, port, self.host_pub))
        argv = [SSH, "-v", "-N", "-T", "-F", "none", "-p", str(port), "-i", self.client_key,
                "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes", "-o", "UserKnownHostsFile=" + known_hosts,
                "-o", "StrictHostKeyChecking=yes", "-o", "ExitOnForwardFailure=yes",
                "-o", "ServerAliveInterval=30"]
        if cipher:
            argv += ["-c", cipher]
        argv += ["-R", "127.0.0.1:%d:127.0.0.1:%d" % (remote_port, target_port), "%s@%s" % (self.user, host)]
        if wrap:
            argv = wrap(argv)
        child = stack.Child(self.console, "ssh", argv, stack.base_env())
        self.clients.append(child)
        bu.record("ssh -R" + (" -c" if cipher else "") + (" (netns)" if wrap else ""), argv)
        self.used.add(remote_port)
        return child, remote_port

    def tunnel(self, target_port, via_port=None, cipher=None, host="127.0.0.1", wrap=None):
        child, port = self.spawn_client(target_port, via_port, cipher, host=host, wrap=wrap)
        if child.wait_for(lambda l: "remote forward success" in l) is None:
            raise Failure("ssh -R did not set up its forward\n%s\n%s" % (child.describe(), self.sshd.describe()))
        return Tunnel(self, child, port), port

    def server_pids(self):
        """The sshd processes serving connections (not the listener)."""
        return bu.descendants(self.sshd.pid)

    def stop(self):
        for c in self.clients:
            c.stop()
        self.sshd.stop()


class Tunnel:
    """One client process of a system and the public port of its tunnel."""

    def __init__(self, system, child, port):
        self.system = system
        self.child = child
        self.port = port

    def cipher(self):
        """The negotiated cipher when the client logs it (ssh -v does)."""
        for line in self.child.lines:
            m = re.search(r"kex: server->client cipher: (\S+)", line)
            if m:
                return m.group(1)
        return None

    def cpu_meter(self):
        """Starts counting the CPU of both sides of this tunnel (and, with
        --profile, profiling our programs)."""
        return bu.CpuMeter(self.system.server_pids(), [self.child.pid], profile=isinstance(self.system, Ours))

    def stop(self):
        self.child.stop()
        self.system.used.discard(self.port)


# --- the benchmark -----------------------------------------------------------


class Bench:
    def __init__(self, args):
        self.args = args
        self.quick = args.quick
        self.reps = 1 if args.quick else args.reps
        self.seconds = 2 if args.quick else 10
        self.idle = 1000 if args.quick else 10000
        # Clients of one server, each with its own tunnel (200 rather than
        # 1,000 keeps the full run within its time).
        self.clients = 20 if args.quick else 200
        self.burst = 1000
        # Clients connecting at once to a server whose manager takes
        # ROUTE_DELAY_MS per docker command.
        self.route_burst = 20 if args.quick else 200
        self.results = bu.Results()
        self.children = []
        self.workdir = tempfile.mkdtemp(prefix="tunnel-bench-")
        self.tools = bu.build_tools(HERE, os.path.join(args.build, "bench-tools"))
        self.ours = None
        self.ssh = None
        self.link = None
        self.iperf_tests = {}  # iperf3 server's pid -> tests started on it

    def iperf_run(self, port, seconds, reverse, streams=1, server=None, host="127.0.0.1"):
        """One iperf3 test once the server (default: the local service) has
        finished the previous one (it prints its listening line again
        then)."""
        server = server or self.iperf
        done = self.iperf_tests.get(server.pid, 0)
        bu.wait_lines(server, "Server listening on", done + 1, stack.WAIT)
        self.iperf_tests[server.pid] = done + 1
        r = bu.iperf(IPERF3, port, seconds, reverse, streams, host)
        if r.retries:
            log("iperf3 to port %d: started again %d time(s), the server turned the first away" % (port, r.retries))
        return r

    def cpu_rows(self, row, who, meter, amount, unit, scale, goal=None, combined=True):
        """Records the CPU both sides of a tunnel spent in one load, per
        amount of work (scale turns seconds into unit): both sides together
        in row `row` (with goal) and each side in the CPU table; returns the
        three figures."""
        server, client = meter.stop("%s %s" % (who, row))
        per = max(amount, 1e-12)
        s, c = server / per * scale, client / per * scale
        if combined:
            self.results.add(row, who, s + c, unit, better="lower", goal=goal)
        self.results.cpu(row, who, s, c, unit)
        return s + c, s, c

    def tunnel_iperf(self, row, who, t, goal, cpu_row, port, seconds, reverse, **iperf):
        """One iperf3 test through tunnel t: its rate in row (with goal) and
        both sides' CPU per GB in cpu_row."""
        meter = t.cpu_meter()
        r = self.iperf_run(port, seconds, reverse, **iperf)
        self.results.add(row, who, r.gbit, "Gbit/s", goal=goal)
        cpu, s, c = self.cpu_rows(cpu_row, who, meter, r.bytes / 1e9, "CPU s", 1)
        log("%s %s: %.2f Gbit/s, %.2f CPU s/GB (server %.2f, client %.2f)" % (row, who, r.gbit, cpu, s, c))
        return r

    # processes of our own
    def spawn(self, prefix, argv):
        child = stack.Child(stack.Console(False), prefix, argv, stack.base_env())
        self.children.append(child)
        return child

    def local_service(self, prefix, argv, port):
        child = self.spawn(prefix, argv)
        if not stack.wait_port(port, stack.WAIT, child.alive):
            raise Failure("%s did not start\n%s" % (prefix, child.describe()))
        bu.record(prefix, argv)
        return child

    def start(self):
        pool = self.clients + 16
        self.ours = Ours(os.path.join(self.workdir, "ours"), self.args.build, pool)
        self.ssh = OpenSSH(self.workdir, self.ours.stack.client_key, pool)
        self.iperf_port = stack.free_port()
        self.iperf = self.local_service("iperf3 -s", [IPERF3, "-s", "--forceflush", "-p", str(self.iperf_port)], self.iperf_port)
        self.http_port = stack.free_port()
        self.http = self.local_service("tiny_server http", [self.tools["tiny_server"], "http", str(self.http_port), "8"],
                                       self.http_port)
        self.echo_port = stack.free_port()
        self.echo = self.local_service("tiny_server echo", [self.tools["tiny_server"], "echo", str(self.echo_port)],
                                       self.echo_port)

    def stop(self):
        if self.link:
            self.link.down()
        for child in reversed(self.children):
            child.stop()
        for system in (self.ssh, self.ours):
            if system:
                system.stop()
        shutil.rmtree(self.workdir, ignore_errors=True)

    def order(self, rep):
        """Ours first on even repetitions, OpenSSH first on odd ones."""
        return ("ours", "OpenSSH") if rep % 2 == 0 else ("OpenSSH", "ours")

    def run(self, only):
        self.start()
        for rep in range(self.reps):
            log("\n=== repetition %d of %d ===" % (rep + 1, self.reps))
            for name in WORKLOADS:
                if only and name != only:
                    continue
                getattr(self, "w_" + name)(rep)

    # --- limits
    def w_limits(self, rep):
        seconds = 1 if self.quick else 3
        for cipher in ("aes-128-gcm", "chacha20-poly1305"):
            v = bu.openssl_speed(OPENSSL, cipher, seconds)
            self.results.add("limit: openssl %s, 1 core, 16 KiB" % cipher, "limit", v, "MB/s")
            log("openssl speed %s: %.0f MB/s" % (cipher, v))
        for reverse in (False, True):
            d = "reverse" if reverse else "forward"
            r = self.iperf_run(self.iperf_port, self.seconds, reverse)
            self.results.add("limit: iperf3 direct (%s)" % d, "limit", r.gbit, "Gbit/s")
            log("iperf3 direct %s: %.2f Gbit/s" % (d, r.gbit))
        chain = self.socat_chain(self.iperf_port)
        try:
            for reverse in (False, True):
                d = "reverse" if reverse else "forward"
                r = self.iperf_run(chain, self.seconds, reverse)
                self.results.add("limit: iperf3 via two socat relays (%s)" % d, "limit", r.gbit, "Gbit/s")
                # The plaintext chain has the tunnel's topology: the bound for every bulk row.
                for cipher in ("default ciphers",) + CIPHERS:
                    self.results.add("bulk %s, %s" % (d, cipher), "limit", r.gbit, "Gbit/s")
                log("iperf3 via two socat relays %s: %.2f Gbit/s" % (d, r.gbit))
        finally:
            self.stop_local()

    def socat_chain(self, target):
        """Two socat relays in series in front of target; the first's port."""
        b = stack.free_port()
        a = stack.free_port()
        self.local_service("socat relay 2", [SOCAT, "-b", str(SOCAT_BUFFER), "TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr,fork" % b,
                                              "TCP:127.0.0.1:%d" % target], b)
        self.local_service("socat relay 1", [SOCAT, "-b", str(SOCAT_BUFFER), "TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr,fork" % a,
                                              "TCP:127.0.0.1:%d" % b], a)
        return a

    def delay_line(self, target):
        port = stack.free_port()
        self.local_service("delay_line", [self.tools["delay_line"], str(port), str(target), str(DELAY_MS), "1024"],
                           port)
        return port

    def stop_local(self, keep=3):
        """Stops the helpers started after the three local services."""
        while len(self.children) > keep:
            self.children.pop().stop()

    # --- bulk and cost
    def w_bulk(self, rep):
        # Each side's default cipher is measured without a cipher setting
        # (that run is both its default row and its row for that cipher);
        # the other cipher is set: TUNNEL_CIPHERS for ours, -c for ssh.
        default_ssh = bu.ssh_default_cipher(SSH)
        ours_default = bu.ours_default_cipher()
        log("ours negotiates %s without a setting (its client's first choice here); OpenSSH's default is %s"
            % (ours_default, default_ssh))
        runs = {"ours": [], "OpenSSH": []}
        try:
            for cipher in CIPHERS:
                setting = None if cipher == ours_default else cipher
                t, port = self.ours.tunnel(self.iperf_port, cipher=setting)
                runs["ours"].append((cipher, setting, t, port))
                setting = None if cipher == default_ssh else cipher
                t, port = self.ssh.tunnel(self.iperf_port, cipher=setting)
                if t.cipher() and t.cipher() != cipher:
                    raise Failure("ssh negotiated %s, not %s" % (t.cipher(), cipher))
                runs["OpenSSH"].append((cipher, setting, t, port))
            for d in ("forward", "reverse"):
                self.results.share("bulk %s: ours (default ciphers) / two socat relays" % d,
                                   "bulk %s, default ciphers" % d, "limit: iperf3 via two socat relays (%s)" % d, 0.85)
            for reverse in (False, True):
                d = "reverse" if reverse else "forward"
                for who in self.order(rep):
                    for cipher, setting, t, port in runs[who]:
                        meter = t.cpu_meter()
                        r = self.iperf_run(port, self.seconds, reverse)
                        cpu_per_gb, s, c = self.cpu_rows("CPU per GB moved, bulk %s, %s" % (d, cipher), who, meter,
                                                         r.bytes / 1e9, "CPU s", 1, goal=("ratio", 0.5))
                        log("bulk %s %s %s (%s): %.2f Gbit/s, %.2f CPU s/GB (server %.2f, client %.2f)"
                            % (d, who, cipher, "set" if setting else "default", r.gbit, cpu_per_gb, s, c))
                        self.results.add("bulk %s, %s" % (d, cipher), who, r.gbit, "Gbit/s", goal=("ratio", 1.5))
                        if setting is None:
                            self.results.add("bulk %s, default ciphers" % d, who, r.gbit, "Gbit/s",
                                             goal=("ratio", 2.0))
        finally:
            for side in runs.values():
                for _, _, t, _ in side:
                    t.stop()

    # --- several streams through one tunnel
    def w_streams(self, rep):
        # One tunnel of each kind carries STREAMS iperf3 streams at once; the
        # limit is the same streams through the two socat relays, which fork
        # a process per connection.
        seconds = 1 if self.quick else self.seconds
        ours, ours_port = self.ours.tunnel(self.iperf_port)
        theirs, ssh_port = self.ssh.tunnel(self.iperf_port)
        try:
            chain = self.socat_chain(self.iperf_port)
            for reverse in (False, True):
                d = "reverse" if reverse else "forward"
                row = "bulk %s, %d streams at once through one tunnel, default ciphers" % (d, STREAMS)
                for who in self.order(rep):
                    t, port = (ours, ours_port) if who == "ours" else (theirs, ssh_port)
                    self.tunnel_iperf(row, who, t, ("ratio", 3.0), "CPU per GB moved, %d streams %s" % (STREAMS, d),
                                      port, seconds, reverse, streams=STREAMS)
                r = self.iperf_run(chain, seconds, reverse, streams=STREAMS)
                self.results.add(row, "limit", r.gbit, "Gbit/s")
                log("%s two socat relays: %.2f Gbit/s" % (row, r.gbit))
        finally:
            ours.stop()
            theirs.stop()
            self.stop_local()

    # --- long path
    def w_long(self, rep):
        ours_line = self.delay_line(self.ours.ssh_port)
        ssh_line = self.delay_line(self.ssh.ssh_port)
        plain_line = self.delay_line(self.iperf_port)
        ours, ours_port = self.ours.tunnel(self.iperf_port, via_port=ours_line)
        theirs, ssh_port = self.ssh.tunnel(self.iperf_port, via_port=ssh_line)
        try:
            for reverse in (False, True):
                d = "reverse" if reverse else "forward"
                row = "long path (20 ms RTT) %s, default ciphers" % d
                for who in self.order(rep):
                    t, port = (ours, ours_port) if who == "ours" else (theirs, ssh_port)
                    self.tunnel_iperf(row, who, t, ("ratio", 5.0), "CPU per GB moved, long path %s" % d,
                                      port, self.seconds, reverse)
                # Plain TCP through the line is acknowledged by the line at
                # loopback speed: a figure for scale, not a bound.
                r = self.iperf_run(plain_line, self.seconds, reverse)
                self.results.add(row, "limit", r.gbit, "Gbit/s")
                log("%s plain TCP through the delay line: %.2f Gbit/s" % (row, r.gbit))
        finally:
            ours.stop()
            theirs.stop()
            self.stop_local()

    # --- long path over a delayed link between two network namespaces
    def w_netns(self, rep):
        rows = ["long path over a delayed link between namespaces (20 ms RTT) %s, default ciphers" % d
                for d in ("forward", "reverse")]
        if self.quick:
            if rep == 0:
                log("delayed link between namespaces: left out of --quick")
            return
        why = netns_link.unavailable()
        if why:
            log("delayed link between namespaces: skipped (%s)" % why)
            for row in rows:
                for side in ("ours", "OpenSSH"):
                    self.results.missing(row, side, "skipped: " + why, "Gbit/s")
            return
        saved = os.sched_getaffinity(0)
        emulator, others = netns_link.split_cpus(saved)
        if emulator is None:
            log("delayed link: too few CPUs to give the emulator its own; it shares CPUs %s"
                % bu.cpu_list_text(saved))
        self.link = netns_link.Link(os.path.join(self.workdir, "link-%d" % rep), DELAY_MS, emulator)
        ssh = iperf = ours = theirs = None
        try:
            self.link.up()
            link = self.link
            # Everything but the emulator keeps off the emulator's CPUs.
            os.sched_setaffinity(0, others)
            bu.set_affinity(self.ours.server_pids(), others)
            log("delayed link: %s here, %s in namespace %s, wirefilter -d %d; emulator on CPUs %s, the rest on %s"
                % (link.here, link.there, link.ns, DELAY_MS, bu.cpu_list_text(emulator or saved),
                   bu.cpu_list_text(others)))
            bu.record("delayed link", ["wirefilter", "-v", "SWITCH_A:SWITCH_B", "-d", str(DELAY_MS)],
                      "vde_switch -s SWITCH_A -t TAP_A, vde_switch -s SWITCH_B -t TAP_B, pinned with taskset -c %s "
                      "in namespace %s; TAP_A moved to this namespace (%s/24), TAP_B %s/24; static ARP entries"
                      % (bu.cpu_list_text(emulator or saved), link.ns, link.here, link.there))
            port = stack.free_port()
            iperf = self.spawn("iperf3 -s (netns)", link.wrap([IPERF3, "-s", "--forceflush", "-p", str(port)]))
            if bu.wait_lines(iperf, "Server listening on", 1, stack.WAIT) < 1 or not link.wait_reachable(port):
                raise Failure("iperf3 -s across the delayed link did not answer\n" + iperf.describe())
            bu.record("iperf3 -s (netns)", iperf.argv)
            ssh = OpenSSH(os.path.join(self.workdir, "netns-%d" % rep), self.ours.stack.client_key, 4,
                          listen=[link.here])
            ours, ours_port = self.ours.tunnel(port, host=link.here, wrap=link.wrap)
            theirs, ssh_port = ssh.tunnel(port, host=link.here, wrap=link.wrap)
            for reverse, row in zip((False, True), rows):
                d = "reverse" if reverse else "forward"
                for who in self.order(rep):
                    t, tport = (ours, ours_port) if who == "ours" else (theirs, ssh_port)
                    self.tunnel_iperf(row, who, t, ("ratio", 1.5) if reverse else None,
                                      "CPU per GB moved, delayed link %s" % d, tport, self.seconds, reverse,
                                      server=iperf)
                r = self.iperf_run(port, self.seconds, reverse, server=iperf, host=link.there)
                self.results.add(row, "limit", r.gbit, "Gbit/s")
                self.results.share("delayed link %s: ours / plain TCP between the namespaces" % d, row, row, 0.95)
                log("%s plain TCP between the namespaces: %.2f Gbit/s" % (row, r.gbit))
        finally:
            for t in (ours, theirs):
                if t:
                    t.stop()
            if ssh:
                ssh.stop()
            if iperf:
                iperf.stop()
                self.children.remove(iperf)
            self.link.down()
            self.link = None
            os.sched_setaffinity(0, saved)
            bu.set_affinity(self.ours.server_pids(), saved)

    # --- short requests
    def w_requests(self, rep):
        ours, ours_port = self.ours.tunnel(self.http_port)
        theirs, ssh_port = self.ssh.tunnel(self.http_port)
        try:
            for close in (True, False):
                kind = "HTTP, new connection each" if close else "HTTP, keep-alive"
                for who in self.order(rep) + ("limit",):
                    port = {"ours": ours_port, "OpenSSH": ssh_port, "limit": self.http_port}[who]
                    t = {"ours": ours, "OpenSSH": theirs}.get(who)
                    meter = t.cpu_meter() if t else None
                    w = bu.wrk(WRK, port, self.seconds, close)
                    if meter and w.requests:
                        # Both sides of the tunnel, per request answered.
                        cpu_us, s, c = self.cpu_rows("%s: CPU per request, both sides" % kind, who, meter,
                                                     w.requests, "CPU µs", 1e6, goal=("ratio", 0.5))
                        log("%s %s: %.1f CPU µs per request (server %.1f, client %.1f)" % (kind, who, cpu_us, s, c))
                    self.results.add("%s: requests/s" % kind, who, w.rps, "req/s",
                                     goal=("ratio", 3.0 if close else 2.0))
                    self.results.add("%s: p50 latency" % kind, who, w.p50, "ms", better="lower")
                    self.results.add("%s: p99 latency" % kind, who, w.p99, "ms", better="lower",
                                     goal=("ratio", 1 / 3) if close else None)
                    if w.errors:
                        self.results.add("%s: socket errors" % kind, who, w.errors, "", better="lower")
                    log("%s %s: %.0f req/s, p50 %.2f ms, p99 %.2f ms, %d errors"
                        % (kind, who, w.rps, w.p50, w.p99, w.errors))
            self.one_request_alone(rep, ours, ours_port, theirs, ssh_port)
        finally:
            ours.stop()
            theirs.stop()

    def one_request_alone(self, rep, ours, ours_port, theirs, ssh_port):
        # One connection, one request at a time: the latency of a request
        # that waits for nothing else, against the service's own.
        seconds = 1 if self.quick else 5
        for close in (True, False):
            kind = "one request alone (1 connection), %s" % ("new connection each" if close else "keep-alive")
            for who in self.order(rep) + ("limit",):
                port = {"ours": ours_port, "OpenSSH": ssh_port, "limit": self.http_port}[who]
                t = {"ours": ours, "OpenSSH": theirs}.get(who)
                meter = t.cpu_meter() if t else None
                w = bu.wrk(WRK, port, seconds, close, connections=1, threads=1)
                self.results.add("%s: p50 latency" % kind, who, w.p50, "ms", better="lower", goal=("limit", 2.0))
                self.results.add("%s: p99 latency" % kind, who, w.p99, "ms", better="lower")
                if meter and w.requests:
                    cpu_us, s, c = self.cpu_rows("%s: CPU per request, both sides" % kind, who, meter, w.requests,
                                                 "CPU µs", 1e6)
                    log("%s %s: p50 %.3f ms, p99 %.3f ms, %.0f req/s, %.1f CPU µs per request (server %.1f, "
                        "client %.1f)" % (kind, who, w.p50, w.p99, w.rps, cpu_us, s, c))
                else:
                    log("%s %s: p50 %.3f ms, p99 %.3f ms, %.0f req/s" % (kind, who, w.p50, w.p99, w.rps))
                if w.errors:
                    self.results.add("%s: socket errors" % kind, who, w.errors, "", better="lower")

    # --- scale and memory
    def w_scale(self, rep):
        # A fresh tunnel for each side: stopping its client ends whatever
        # connections it still holds to the echo service. Ours gets a fresh
        # server too, as sshd serves each connection from new processes: a
        # long-running server's allocator holds memory freed by the earlier
        # workloads, which new connections would reuse unseen.
        fresh = Ours(os.path.join(self.workdir, "scale-%d" % rep), self.args.build, self.clients + 8)
        try:
            self.scale(rep, fresh)
        finally:
            fresh.stop()

    def scale(self, rep, ours):
        for who in self.order(rep):
            system = ours if who == "ours" else self.ssh
            t, port = system.tunnel(self.echo_port)
            try:
                self.idle_connections(who, system, t, port)
                b = bu.connect_burst(port, self.burst, stack.WAIT)
                self.results.add("burst of %d connects: > 900 ms" % self.burst, who, b.slow, "conns",
                                 better="lower", goal=("abs", 0))
                self.results.add("burst of %d connects: failed" % self.burst, who, b.failed, "conns",
                                 better="lower", goal=("abs", 0))
                log("burst %s: %d slow (> 900 ms), %d failed, slowest %.0f ms"
                    % (who, b.slow, b.failed, b.slowest * 1000))
            finally:
                t.stop()
            self.echo_settle()
        b = bu.connect_burst(self.echo_port, self.burst, stack.WAIT)
        self.results.add("burst of %d connects: > 900 ms" % self.burst, "limit", b.slow, "conns")
        self.echo_settle()
        self.clients_memory(rep, ours)

    def echo_settle(self, quiet=1.0, timeout=30):
        """Waits until the echo service's connection count stays put for
        quiet seconds; returns it."""
        deadline = time.monotonic() + timeout
        last, since = None, time.monotonic()
        while time.monotonic() < deadline:
            count = bu.last_count(self.echo) or 0
            if count != last:
                last, since = count, time.monotonic()
            elif count == 0 or time.monotonic() - since >= quiet:
                return count
            time.sleep(0.05)
        return last or 0

    def idle_connections(self, who, system, t, port):
        n = self.idle
        base = self.echo_settle()
        rss_server0, rss_client0 = bu.rss_kib(system.server_pids()), bu.rss_kib([t.child.pid])
        opened = time.monotonic()
        conns = bu.open_idle(port, n, stack.WAIT)
        opened = time.monotonic() - opened
        arrived = self.echo_wait_count(base + len(conns), 60 if not self.quick else 20) - base
        time.sleep(1.0)
        # sshd forks no process per channel: the list is the same one.
        rss_server1, rss_client1 = bu.rss_kib(system.server_pids()), bu.rss_kib([t.child.pid])
        alive = bu.echo_all(conns, stack.WAIT)
        bu.close_all(conns)
        per = max(arrived, 1)
        srv = (rss_server1 - rss_server0) / per
        cli = (rss_client1 - rss_client0) / per
        self.results.add("%d idle connections: alive (echo a byte)" % n, who, alive, "conns", better="higher",
                         goal=("abs", n))
        self.results.add("%d connections opened one after another: time" % n, who, opened, "s", better="lower")
        self.results.add("idle connection: server RSS per connection", who, srv, "KiB", better="lower",
                         goal=("ratio", 1.0))
        self.results.add("idle connection: client RSS per connection", who, cli, "KiB", better="lower",
                         goal=("ratio", 1.0))
        log("%d idle %s: %d connected in %.1f s, %d reached the service, %d echoed; server %.1f KiB/conn, "
            "client %.1f KiB/conn" % (n, who, len(conns), opened, arrived, alive, srv, cli))
        # Closed connections should end at the local service too.
        time.sleep(1.0)
        left = self.echo_settle() - base
        self.results.add("closed connections still open at the service after 1 s", who, left, "conns",
                         better="lower", goal=("abs", 0))
        if left:
            log("%s: %d of the closed connections are still open at the local service" % (who, left))

    def echo_wait_count(self, want, timeout):
        deadline = time.monotonic() + timeout
        last, since = None, time.monotonic()
        while time.monotonic() < deadline:
            c = bu.last_count(self.echo) or 0
            if c >= want:
                return c
            if c != last:
                last, since = c, time.monotonic()
            elif time.monotonic() - since > 5:
                return c  # no more are coming
            time.sleep(0.1)
        return bu.last_count(self.echo) or 0

    def clients_memory(self, rep, ours):
        k = self.clients
        for who in self.order(rep):
            if who == "ours":
                before = bu.rss_kib(ours.server_pids())
                labels = bu.count_lines(ours.stack.server, "Traefik labels added")
                mark = ours.stack.server.count()
                children = []
                for i in range(k):
                    children.append(ours.spawn_client(self.echo_port, domain="c%d.bench.test" % i))
                try:
                    for c in children:
                        if c.wait_for(lambda l: "Reverse tunnel established" in l) is None:
                            raise Failure("a tunnel-client did not connect\n" + c.describe())
                    # The route publisher's label updates end before the count.
                    bu.wait_lines(ours.stack.server, "Traefik labels added", labels + k, 120)
                    time.sleep(1.0)
                    after = bu.rss_kib(ours.server_pids())
                    ports = [int(m.group(1)) for m in (re.search(r"Allocated port (\d+)", l)
                                                       for l in list(ours.stack.server.lines)[mark:]) if m]
                    relayed = bu.one_request_each(ports, stack.WAIT)
                finally:
                    for c in children:
                        c.stop()
                self.clients_rows("ours", k, (after - before) / k, relayed)
                log("%d clients ours: server RSS +%.0f KiB per client, %d relayed a request"
                    % (k, (after - before) / k, relayed))
            else:
                before = bu.pss_kib([self.ssh.sshd.pid] + self.ssh.server_pids())
                children = []
                try:
                    for i in range(k):
                        children.append(self.ssh.spawn_client(self.echo_port))
                        if i % 10 == 9:
                            time.sleep(0.05)
                    for c, _ in children:
                        if c.wait_for(lambda l: "remote forward success" in l) is None:
                            raise Failure("an ssh -R did not connect\n" + c.describe())
                    time.sleep(1.0)
                    after = bu.pss_kib([self.ssh.sshd.pid] + self.ssh.server_pids())
                    relayed = bu.one_request_each([port for _, port in children], stack.WAIT)
                finally:
                    for c, port in children:
                        c.stop()
                        self.ssh.used.discard(port)
                self.clients_rows("OpenSSH", k, (after - before) / k, relayed)
                log("%d clients OpenSSH: sshd PSS +%.0f KiB per client, %d relayed a request"
                    % (k, (after - before) / k, relayed))
            self.echo_settle()

    def clients_rows(self, who, k, per, relayed):
        self.results.add("%d connected clients: server memory per client" % k, who, per, "KiB", better="lower",
                         goal=("abs", 256))
        self.results.add("%d tunnels from %d clients: each relays one request" % (k, k), who, relayed, "tunnels",
                         goal=("abs", k))

    # --- start-up
    def w_startup(self, rep):
        runs = 3 if not self.quick else 1
        for _ in range(runs):
            for who in self.order(rep):
                if who == "ours":
                    port = self.ours.next_port()
                    t0 = time.monotonic()
                    child = self.ours.spawn_client(self.echo_port)
                    system = self.ours
                else:
                    t0 = time.monotonic()
                    child, port = self.ssh.spawn_client(self.echo_port)
                    system = self.ssh
                up = bu.poll_port(port, True, stack.WAIT, child.alive)
                if up is None:
                    raise Failure("%s tunnel on port %d did not open\n%s" % (who, port, child.describe()))
                t1 = time.monotonic()
                os.kill(child.pid, signal.SIGTERM)
                down = bu.poll_port(port, False, stack.WAIT)
                t2 = time.monotonic()
                child.stop()
                system.used.discard(port)
                if down is None:
                    raise Failure("%s tunnel port %d stayed open after the client ended" % (who, port))
                self.results.add("start-up: client start to port open", who, (t1 - t0) * 1000, "ms", better="lower",
                                 goal=("ratio", 0.5))
                self.results.add("shut-down: SIGTERM to port closed", who, (t2 - t1) * 1000, "ms", better="lower",
                                 goal=("ratio", 1.0))
                log("start-up %s: %.0f ms to open, %.0f ms to close" % (who, (t1 - t0) * 1000, (t2 - t1) * 1000))

    # --- route burst
    def w_burst(self, rep):
        # A server of its own on a manager that takes ROUTE_DELAY_MS per
        # command: first one client alone, then the burst.
        n = self.route_burst
        s = burst.SlowManagerStack(os.path.join(self.workdir, "burst-%d" % rep),
                                   os.path.join(self.args.build, "tunnel-server"),
                                   os.path.join(self.args.build, "tunnel-client"), n + 50)
        try:
            self.route_burst_on(s, n)
        except burst.Broken as e:
            raise Failure(str(e))
        finally:
            s.stop()

    def route_burst_on(self, s, n):
        s.start_manager()
        s.set_delay_ms(ROUTE_DELAY_MS)
        bu.record("docker over ssh", s.one_command_argv("N"),
                  "on the stand-in manager, %d ms per docker command" % ROUTE_DELAY_MS)
        # One command's own time, through OpenSSH's client: the bar for one
        # route.
        command = statistics.median(s.one_command(i) for i in range(3))
        s.start_server()
        bu.record("tunnel-server (burst)", s.server.argv, "as tunnel-server above, TRAEFIK_SSH_HOST the slow manager, "
                  "PORT_RANGE of %d ports" % s.tunnel_ports)
        row_one = "one client alone: forward reply to route published (%d ms per command)" % ROUTE_DELAY_MS
        self.results.add(row_one, "limit", command * 1000, "ms", better="lower", goal=("limit", 1.0))
        alone = "alone.bench.test"
        for _ in range(3):
            one = burst.publish_burst(s, [alone], self.echo_port, 60)
            self.results.add(row_one, "ours", one.after_last_forward() * 1000, "ms", better="lower",
                             goal=("limit", 1.0))
            log("route, one client: published %.0f ms after its forward reply; one docker service update over "
                "ssh takes %.0f ms" % (one.after_last_forward() * 1000, command * 1000))
            for c in s.clients:
                c.stop()
            s.clients = []
            # Gone before the next measurement starts: its removal is not
            # counted in the next one.
            if not burst.wait_withdrawn(s, alone, stack.WAIT):
                raise Failure("the lone client's route was not withdrawn\n" + s.server.text())

        domains = ["burst-%03d.bench.test" % i for i in range(n)]
        r = burst.publish_burst(s, domains, self.echo_port, 60 + 1.5 * n)
        name = "route burst of %d clients (%d ms per command)" % (n, ROUTE_DELAY_MS)
        self.results.add("%s: last forward reply to every route published" % name, "ours",
                         r.after_last_forward(), "s", better="lower", goal=("abs", 5))
        # At most one command per ten tunnels: 20 for 200.
        self.results.add("%s: docker service update commands" % name, "ours", r.updates, "commands",
                         better="lower", goal=("abs", max(1, n // 10)))
        self.results.add("%s: clients started to last forward reply" % name, "ours", r.last_forward - r.started,
                         "s", better="lower")
        last_line = max(r.established.values()) if len(r.established) == n else None
        log("route burst of %d: started in %.2f s; forward replies from %.2f to %.2f s (last client line %s); "
            "every route published at %.2f s, %.2f s after the last forward reply; %d docker service update "
            "commands (%d docker calls)"
            % (n, r.spawned - r.started, min(r.forwards.values()) - r.started, r.last_forward - r.started,
               "%.2f s" % (last_line - r.started) if last_line else "missing", r.all_published - r.started,
               r.after_last_forward(), r.updates, r.calls))


def check_packages(install, netns):
    """Stops when a package is missing; netns: the delayed link's packages
    are needed too (the quick pass leaves that workload out)."""
    packages = dict(PACKAGES)
    if netns:
        packages.update(netns_link.PACKAGES)
    missing = sorted({pkg for prog, pkg in packages.items() if not os.access(prog, os.X_OK)})
    command = "apt-get install -y " + " ".join(sorted(set(PACKAGES.values()) | set(netns_link.PACKAGES.values())))
    log("packages: %s" % command)
    if missing and install:
        log("installing: apt-get install -y %s" % " ".join(missing))
        subprocess.run(["apt-get", "update"], check=False)
        subprocess.run(["apt-get", "install", "-y"] + missing, check=True)
        missing = sorted({pkg for prog, pkg in packages.items() if not os.access(prog, os.X_OK)})
    if missing:
        raise Failure("missing packages: %s; run: apt-get install -y %s (or this script with --install)"
                      % (", ".join(missing), " ".join(missing)))


def raise_fd_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = 65536
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(want, hard), max(want, hard)))
    except (ValueError, OSError):
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="every workload once, seconds long (for CI)")
    parser.add_argument("--reps", type=int, default=3, help="repetitions of every workload (default 3)")
    parser.add_argument("--only", choices=WORKLOADS + ("cost",), help="run one workload (cost is part of bulk)")
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "release"),
                        help="build tree with tunnel-server and tunnel-client (default build/release)")
    parser.add_argument("--install", action="store_true", help="apt-get install the missing packages first")
    parser.add_argument("--profile", metavar="DIR",
                        help="record a perf profile of each side of ours for every load with a CPU row, "
                             "with a summary by binary and symbol, into DIR")
    parser.add_argument("--cpus", metavar="LIST",
                        help="run every program and load on these CPUs only (taskset list, e.g. 0,1)")
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    if args.profile:
        bu.PROFILE_DIR = os.path.abspath(args.profile)
        os.makedirs(bu.PROFILE_DIR, exist_ok=True)
    only = "bulk" if args.only == "cost" else args.only
    if os.geteuid() != 0:
        log("run as root: the stand-in Swarm manager and the private sshd need it")
        return 1
    if args.cpus:
        # Every process started from here on inherits the mask.
        try:
            os.sched_setaffinity(0, bu.parse_cpu_list(args.cpus))
        except (ValueError, OSError) as e:
            log("--cpus %s: %s" % (args.cpus, e))
            return 2
    # A SIGTERM ends the run through the finally below, which removes the
    # delayed link's namespace and taps and ends every process.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    bench = None
    try:
        check_packages(args.install, not args.quick and only in (None, "netns"))
        limit = raise_fd_limit()
        log(bu.machine_text())
        log("open files limit: %d" % limit)
        bench = Bench(args)
        # Each process holds at most one end of each idle connection.
        if bench.idle + 200 > limit:
            bench.idle = max(limit - 200, 100)
            log("idle connections lowered to %d by the open files limit" % bench.idle)
        started = time.monotonic()
        bench.run(only)
        log("\nfinished in %.0f s" % (time.monotonic() - started))
    except Failure as e:
        log("\nFAILED: %s" % e)
        return 1
    except Exception:  # a workload broke: show where, clean up, fail
        traceback.print_exc()
        return 1
    finally:
        if bench:
            bench.stop()
    sys.stdout.write("\n" + bu.commands_text() + "\n\n" + bench.results.text() + "\n\n" + bu.machine_text() + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
