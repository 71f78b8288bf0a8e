"""The route-burst pieces of bench/run.py: a stand-in Swarm manager that
takes a set time per docker command, a tunnel-server publishing routes on
it, many tunnel-client processes started at once, and the times from the
server's forward replies to the routes appearing in the manager's labels.

The manager is demo/stack.py's private sshd, but its docker is the route
tests' stand-in (tests/labels/fake_docker.py): it records every call in
state/calls.jsonl and first sleeps for the milliseconds in state/delay_ms,
as a real manager takes its time per command.

Standard library only; run with Debian's /usr/bin/python3.
"""

import json
import os
import pwd
import re
import shutil
import subprocess
import threading
import time

import stack
import sshd_fixture  # noqa: E402  (on the path through stack)

HERE = os.path.dirname(os.path.abspath(__file__))
FAKE_DOCKER = os.path.join(os.path.dirname(HERE), "tests", "labels", "fake_docker.py")
SSH = "/usr/bin/ssh"

ALLOCATED = re.compile(r"Allocated port (\d+) for forwarding \(conn=([^)]+)\)")
METADATA = re.compile(r"Tunnel metadata received: domain=(\S+) \(conn=([^)]+)\)")
ADD_FAILED = "failed to add Traefik labels"
ESTABLISHED = "Reverse tunnel established"


class Broken(Exception):
    """Something did not work (not a figure that missed its goal)."""


class TimedChild(stack.Child):
    """A Child that also keeps when each of its lines arrived here
    (time.monotonic()), in times, at the same index as the line."""

    def __init__(self, *args, **kwargs):
        self.times = []
        super().__init__(*args, **kwargs)

    def add(self, line):
        # One reader thread: a line is never visible before its time.
        self.times.append(time.monotonic())
        super().add(line)

    def first(self, text, start=0):
        """(arrival time, line) of the first line from index start holding
        text, or None."""
        lines = self.lines
        for i in range(start, len(lines)):
            if text in lines[i]:
                return self.times[i], lines[i]
        return None


class SlowManagerStack(stack.Stack):
    """The manager and tunnel-server of demo/stack.py, with the route
    tests' docker stand-in on the manager, and tunnel-client processes
    started here. Start with start_manager(), set_delay_ms(), start_server()."""

    def __init__(self, workdir, server_bin, client_bin, tunnel_ports):
        super().__init__(workdir, server_bin, client_bin, stack.Console(False), tunnel_ports=tunnel_ports)
        self.state_dir = os.path.join(self.manager_dir, "state")
        self.labels_path = os.path.join(self.state_dir, "labels.json")
        self.calls_path = os.path.join(self.state_dir, "calls.jsonl")
        self.clients = []
        self.host_pub = None

    def _spawn(self, prefix, argv, env, render=None):
        child = TimedChild(self.console, prefix, argv, env, cwd=self.dir, render=render)
        self.children.append(child)
        return child

    def start_manager(self):
        """A private sshd on 127.0.0.1 letting the server's manager key in,
        with bin/docker (fake_docker.py) first on its PATH."""
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)  # sshd's privilege-separation directory
        bin_dir = os.path.join(self.manager_dir, "bin")
        home = os.path.join(self.manager_dir, "home")
        for d in (bin_dir, self.state_dir, home):
            os.makedirs(d, mode=0o755)
        docker = os.path.join(bin_dir, "docker")
        shutil.copyfile(FAKE_DOCKER, docker)
        os.chmod(docker, 0o755)
        stack.write_file(os.path.join(self.state_dir, "services"), stack.SERVICE + "\n", 0o644)
        stack.write_file(self.labels_path, json.dumps({stack.SERVICE: {}}) + "\n", 0o644)
        stack.write_file(self.calls_path, "", 0o644)
        config = os.path.join(self.manager_dir, "sshd_config")
        pid_file = os.path.join(self.manager_dir, "sshd.pid")
        # A HOME of its own and SHLVL=1: the commands do not depend on the
        # local user's shell set-up.
        set_env = ['"PATH=%s:/usr/bin:/bin"' % bin_dir, '"HOME=%s"' % home, "SHLVL=1"]
        extra = ["PermitRootLogin prohibit-password", "X11Forwarding no", "AllowTcpForwarding no",
                 "AllowAgentForwarding no", "PermitTTY no"]

        def start(port):
            lines = sshd_fixture.config_lines(port, self.manager_host_key, self.manager_authorized_keys,
                                                    pid_file, self.manager_log_level, set_env, extra)
            stack.write_file(config, "\n".join(lines) + "\n")
            child = self._spawn("manager", [stack.SSHD, "-D", "-e", "-f", config], stack.base_env())
            if stack.wait_port(port, stack.WAIT, child.alive):
                return child, None
            child.stop()
            self.children.remove(child)
            return None, child.describe()

        try:
            self.ssh_manager_port, self.manager = sshd_fixture.start_on_free_port(start, pick=stack.free_port)
        except AssertionError as e:
            raise Broken("the manager's %s" % e) from None
        self.manager_known_hosts = os.path.join(self.server_dir, "manager_known_hosts")
        stack.write_file(self.manager_known_hosts, "[127.0.0.1]:%d %s\n"
                         % (self.ssh_manager_port, stack.public_key(self._manager_host_pub)))

    def start_server(self):
        try:
            super().start_server()
        except RuntimeError as e:
            raise Broken(str(e)) from None
        self.host_pub = stack.public_key(self.server_host_key + ".pub")

    def set_delay_ms(self, ms):
        """Every later docker call first sleeps ms milliseconds."""
        stack.write_file(os.path.join(self.state_dir, "delay_ms"), "%d\n" % ms, 0o644)

    def calls(self):
        """The docker calls so far, each the list of its arguments."""
        with open(self.calls_path, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]

    def read_labels(self):
        """The service's labels, or None while the file cannot be read."""
        try:
            with open(self.labels_path, encoding="utf-8") as f:
                return json.load(f).get(stack.SERVICE, {})
        except (OSError, ValueError):
            return None

    def one_command_argv(self, value):
        """ssh running one `docker service update` on the manager, logged in
        as the server is (its key, user and known-hosts file)."""
        return [SSH, "-F", "none", "-p", str(self.ssh_manager_port), "-i", self.server_manager_key,
                "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes",
                "-o", "UserKnownHostsFile=" + self.manager_known_hosts, "-o", "StrictHostKeyChecking=yes",
                "%s@127.0.0.1" % pwd.getpwuid(os.geteuid()).pw_name,
                "docker service update --label-add bench.probe=%s %s" % (value, stack.SERVICE)]

    def one_command(self, value):
        """Seconds one such command took, from starting ssh to its end."""
        argv = self.one_command_argv(value)
        t0 = time.monotonic()
        r = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           timeout=stack.WAIT)
        took = time.monotonic() - t0
        if r.returncode != 0:
            raise Broken("docker service update over ssh failed (status %d): %s"
                         % (r.returncode, r.stdout.decode(errors="replace")))
        return took

    def spawn_client(self, domain, target_port):
        """A tunnel-client announcing domain, relaying to target_port;
        returns its TimedChild at once."""
        known_hosts = self.client_known_hosts
        env = stack.base_env()
        env.update({
            "TUNNEL_SERVER": "127.0.0.1:%d" % self.ssh_port,
            "TUNNEL_DOMAIN": domain,
            "TUNNEL_KEY": self.client_key,
            "TUNNEL_PORT": str(target_port),
            "TUNNEL_KNOWN_HOSTS": known_hosts,
        })
        child = TimedChild(self.console, domain, [self.client_bin], env)
        self.clients.append(child)
        return child

    def stop(self):
        """The server first (it would start removing every route as the
        clients go), then the clients, then the rest; each by its PID."""
        if self.server is not None:
            self.stop_child(self.server)
        stoppers = [threading.Thread(target=c.stop) for c in self.clients]
        for t in stoppers:
            t.start()
        for t in stoppers:
            t.join(30)
        self.clients = []
        super().stop()


def published(labels, want):
    """The domains of want ({domain: port, or None for any}) whose route is
    in labels: a router whose rule is Host(`domain`), naming a service whose
    port label is that port."""
    routers = {}
    for key, value in labels.items():
        if key.startswith("traefik.http.routers.") and key.endswith(".rule"):
            routers[value] = key[len("traefik.http.routers."):-len(".rule")]
    done = set()
    for domain, port in want.items():
        router = routers.get("Host(`%s`)" % domain)
        if router is None:
            continue
        service = labels.get("traefik.http.routers.%s.service" % router)
        if not service:
            continue
        got = labels.get("traefik.http.services.%s.loadbalancer.server.port" % service)
        if got is not None and (port is None or got == str(port)):
            done.add(domain)
    return done


class BurstResult:
    def __init__(self):
        self.started = 0.0  # the first client started
        self.spawned = 0.0  # the last client started
        self.forwards = {}  # connection -> arrival of the server's "Allocated port" line for it
        self.established = {}  # domain -> arrival of its client's "Reverse tunnel established"
        self.all_published = None  # when the poll first saw every route
        self.updates = 0  # docker service update calls from the start to all_published
        self.calls = 0  # every docker call in that time

    @property
    def last_forward(self):
        return max(self.forwards.values())

    def after_last_forward(self):
        return self.all_published - self.last_forward


def publish_burst(s, domains, target_port, timeout, poll=0.05):
    """Starts one tunnel-client per domain on s at once and waits (at most
    timeout seconds) until every one's route is published: each router's
    rule and its service's port in the labels, polled every poll seconds.
    Raises Broken when a client or the server ends, a route fails to be
    added or the time runs out."""
    r = BurstResult()
    mark_lines = s.server.count()
    mark_calls = len(s.calls())
    r.started = time.monotonic()
    children = {d: s.spawn_client(d, target_port) for d in domains}
    r.spawned = time.monotonic()
    deadline = r.started + timeout
    conn_domain, conn_port = {}, {}
    seen = mark_lines
    wanted = set(domains)
    while True:
        now = time.monotonic()
        lines, times = s.server.lines, s.server.times
        end = len(lines)
        for i in range(seen, end):
            line = lines[i]
            m = METADATA.search(line)
            if m and m.group(1) in wanted:
                conn_domain[m.group(2)] = m.group(1)
            m = ALLOCATED.search(line)
            if m:
                conn_port[m.group(2)] = (int(m.group(1)), times[i])
            if ADD_FAILED in line:
                raise Broken("the server could not publish a route: %s" % line)
        seen = end
        r.forwards = {c: at for c, (_, at) in conn_port.items()}
        if len(r.forwards) >= len(domains):
            # Each domain's port as the server's lines tell it (any port
            # when they do not).
            want = {d: None for d in domains}
            want.update({d: conn_port[c][0] for c, d in conn_domain.items() if c in conn_port})
            labels = s.read_labels()
            if labels is not None and len(published(labels, want)) == len(domains):
                r.all_published = now
                calls = s.calls()[mark_calls:]
                r.calls = len(calls)
                r.updates = sum(1 for c in calls if c[:2] == ["service", "update"])
                break
        if not s.server.alive():
            raise Broken("tunnel-server ended during the burst\n" + s.server.describe())
        dead = [c for c in children.values() if not c.alive()]
        if dead:
            raise Broken("%d tunnel-client(s) ended during the burst\n%s" % (len(dead), dead[0].describe()))
        if now > deadline:
            labels = s.read_labels() or {}
            done = published(labels, {d: None for d in domains})
            raise Broken("after %.0f s: %d of %d forwards replied, %d of %d routes published\n%s"
                         % (timeout, len(r.forwards), len(domains), len(done), len(domains),
                            "\n".join(s.server.lines[-20:])))
        time.sleep(poll)
    for d, c in children.items():
        hit = c.first(ESTABLISHED)
        if hit is not None:
            r.established[d] = hit[0]
    return r


def wait_withdrawn(s, domain, timeout):
    """Waits until domain's route is gone from the labels; whether it went."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        labels = s.read_labels()
        if labels is not None and not published(labels, {domain: None}):
            return True
        time.sleep(0.05)
    return False
