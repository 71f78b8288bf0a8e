"""METRICS_ADDR of the real tunnel-server and tunnel-client: /metrics and
/healthz through curl, values that move with real traffic (an SSH
connection, a tunnel, bytes through a relay, an authentication failure, a
route command run on the stand-in Swarm manager), every scrape clean by
`promtool check metrics`, the client's /healthz turning 503 when it loses
the server, settings that fail start-up, and hostile HTTP clients as a
table.

Builds on tests/labels/labels_util.py (the stand-in manager: a private sshd
with tests/labels/fake_docker.py) and tests/interop/interop_util.py. Every
wait is bounded; every process is started here and ended by its PID. Run
with Debian's /usr/bin/python3.

Usage: /usr/bin/python3 test_metrics.py --server PATH --client PATH [unittest args]
"""

import http.server
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "labels"))
sys.path.insert(0, os.path.join(HERE, "..", "hostile"))

import labels_util as lu  # noqa: E402
import rawssh  # noqa: E402
from labels_util import util  # noqa: E402

SERVER = None
CLIENT = None
PROBE = os.path.join(HERE, "..", "..", "deploy", "healthcheck.sh")
CURL = "/usr/bin/curl"
PROMTOOL = "/usr/bin/promtool"
CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8"
DOMAIN = "app.example.org"
# The responder's bounds (metrics::HttpLimits).
MAX_CONNECTIONS = 16
READ_TIMEOUT = 5


def curl(port, path, *extra, host="127.0.0.1"):
    """(status, headers text, body) of one request by curl."""
    result = subprocess.run(
        [CURL, "-sS", "--max-time", "10", "-D", "-", *extra, "http://%s:%d%s" % (host, port, path)],
        capture_output=True, timeout=util.WAIT, stdin=subprocess.DEVNULL)
    if result.returncode != 0:
        raise AssertionError("curl failed: %s" % result.stderr.decode(errors="replace"))
    # Bytes: text mode would turn the CR LF that ends the head into LF.
    head, _, body = result.stdout.decode().partition("\r\n\r\n")
    status = int(head.split(" ", 2)[1])
    return status, head, body


def probe(addr):
    """(exit status, output) of the images' health probe for METRICS_ADDR
    addr (None: unset)."""
    env = {"PATH": "/usr/bin:/bin"}
    if addr is not None:
        env["METRICS_ADDR"] = addr
    result = subprocess.run(["/bin/bash", PROBE], env=env, capture_output=True, text=True,
                            timeout=util.WAIT, stdin=subprocess.DEVNULL)
    return result.returncode, result.stdout


def samples(text):
    """{'name{labels}': value} of an exposition text."""
    out = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            key, _, value = line.rpartition(" ")
            out[key] = float(value)
    return out


def raw_request(port, data, timeout=10):
    """Sends data on a new connection; returns what comes back until the
    server closes (b"" when it closes without answering)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        got = b""
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                got += chunk
        except ConnectionResetError:
            pass
        return got


def closed_within(sock, seconds):
    """Whether the server closes sock (end of stream or reset) within
    seconds, sending nothing."""
    sock.settimeout(seconds)
    try:
        return sock.recv(1) == b""
    except ConnectionResetError:
        return True
    except socket.timeout:
        return False


class Backend(http.server.BaseHTTPRequestHandler):
    """The local service: a fixed body."""

    def do_GET(self):
        body = b"hello through the tunnel\n"
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class MetricsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.keys = util.make_temp_dir_for_class(cls)
        cls.manager_key, cls.manager_pub = util.keygen(cls.keys, "manager_user", "ed25519")
        cls.host_key, cls.host_pub = util.keygen(cls.keys, "tunnel_host", "ed25519")
        cls.client_key, cls.client_pub = util.keygen(cls.keys, "tunnel_client", "ed25519")
        cls.stranger_key, _ = util.keygen(cls.keys, "stranger", "ed25519")
        cls.fenced_key, cls.fenced_pub = util.keygen(cls.keys, "fenced", "ed25519")

    def setUp(self):
        util.require_program(self, SERVER)
        util.require_program(self, CLIENT)
        util.require_program(self, CURL)
        util.require_program(self, PROMTOOL)
        self.dir = util.make_temp_dir(self)
        self.authorized_keys = os.path.join(self.dir, "authorized_keys")
        # The fenced key is listed, but only for an address no test uses.
        util.write_text(self.authorized_keys, util.read_text(self.client_pub) +
                        'from="192.0.2.1" ' + util.read_text(self.fenced_pub))

    # --- the programs -------------------------------------------------------

    def server_env(self, ssh_port, pool_port, metrics_addr, manager=None):
        env = {
            "PATH": "/usr/bin:/bin",
            "SSH_PORT": str(ssh_port),
            "SSH_HOST_KEY": self.host_key,
            "AUTHORIZED_KEYS": self.authorized_keys,
            "PORT_RANGE_START": str(pool_port),
            "PORT_RANGE_END": str(pool_port),
            "TRAEFIK_SSH_USER": lu.current_user(),
            "TRAEFIK_SSH_KEY": self.manager_key,
            # Without a manager: an address where nothing listens (start-up
            # only warns).
            "TRAEFIK_SSH_HOST": manager.address if manager else "127.0.0.1:1",
            "TRAEFIK_SSH_KNOWN_HOSTS": manager.known_hosts if manager else os.devnull,
            "METRICS_ADDR": metrics_addr,
        }
        return env

    def start(self, argv, env):
        proc = util.LoggedProcess(argv, env=env)
        self.addCleanup(proc.stop)
        return proc

    def start_server(self, manager=None):
        """tunnel-server with a one-port pool; (process, ssh port, pool
        port, metrics port)."""
        ssh_port, pool_port, metrics_port = util.free_port(), util.free_port(), util.free_port()
        env = self.server_env(ssh_port, pool_port, "127.0.0.1:%d" % metrics_port, manager)
        proc = self.start([SERVER], env)
        self.assertIsNotNone(proc.wait_log("Metrics server listening on 127.0.0.1:%d" % metrics_port),
                             proc.describe())
        return proc, ssh_port, pool_port, metrics_port

    def client_env(self, ssh_port, local_port, metrics_addr):
        known_hosts = os.path.join(self.dir, "tunnel_known_hosts")
        util.write_text(known_hosts, util.known_hosts_line("[127.0.0.1]:%d" % ssh_port, [self.host_pub]))
        return {
            "PATH": "/usr/bin:/bin",
            "TUNNEL_SERVER": "127.0.0.1:%d" % ssh_port,
            "TUNNEL_DOMAIN": DOMAIN,
            "TUNNEL_KEY": self.client_key,
            "TUNNEL_KNOWN_HOSTS": known_hosts,
            "TUNNEL_PORT": str(local_port),
            "METRICS_ADDR": metrics_addr,
        }

    def scrape(self, port):
        """The samples of /metrics, after checking its headers and running
        promtool over the text."""
        status, head, body = curl(port, "/metrics")
        self.assertEqual(status, 200, head)
        self.assertIn("Content-Type: " + CONTENT_TYPE, head)
        check = subprocess.run([PROMTOOL, "check", "metrics"], input=body, capture_output=True,
                               text=True, timeout=util.WAIT)
        self.assertEqual((check.returncode, check.stdout + check.stderr), (0, ""), body)
        return samples(body)

    def wait_value(self, port, key, predicate, what):
        """Scrapes until predicate holds for the sample key; returns them all."""
        deadline = time.monotonic() + util.WAIT
        while True:
            got = self.scrape(port)
            if predicate(got.get(key)):
                return got
            if time.monotonic() > deadline:
                self.fail("%s: %s is %r" % (what, key, got.get(key)))
            time.sleep(0.05)

    def wait_health(self, port, status):
        deadline = time.monotonic() + util.WAIT
        while True:
            got = curl(port, "/healthz")
            if got[0] == status or time.monotonic() > deadline:
                return got
            time.sleep(0.05)

    # --- the tests ----------------------------------------------------------

    def test_series_move_with_real_traffic(self):
        lu.require_sshd(self)
        util.require_program(self, util.SSH)
        manager = lu.SwarmManager(self, os.path.join(self.dir, "manager"), [self.manager_pub])
        # Every manager command takes a second: the server's start-up is
        # still checking the service when the metrics answer, and a route
        # change stays pending long enough to be seen.
        manager.set_delay_ms(1000)
        server, ssh_port, pool_port, sport = self.start_server(manager)
        status, _, body = curl(sport, "/healthz")
        self.assertEqual((status, body), (503, "unavailable: SSH listener not up\n"))
        self.assertEqual(self.wait_health(sport, 200)[2], "ok: SSH listener up\n")
        # The images' probe, with a wildcard address as the stack sets it.
        self.assertEqual(probe("0.0.0.0:%d" % sport), (0, "HTTP/1.1 200 OK: ok: SSH listener up\n"))
        self.assertEqual(probe(None)[0], 0)
        self.assertIsNotNone(server.wait_log("SSH server listening on"), server.describe())
        s = "tunnel_server_"
        before = self.scrape(sport)
        self.assertEqual(before[s + "pool_ports_free"], 1)
        self.assertEqual(before[s + "tunnels"], 0)
        self.assertEqual(before[s + "ssh_connections"], 0)

        # A connection that never speaks is unauthenticated while it lasts.
        idle = socket.create_connection(("127.0.0.1", ssh_port), timeout=util.WAIT)
        self.wait_value(sport, s + "unauthenticated_connections", lambda v: v == 1, "idle connection")
        idle.close()
        self.wait_value(sport, s + "unauthenticated_connections", lambda v: v == 0, "idle connection gone")

        # Logins that fail, each counted under its reason and no other.
        known_hosts = os.path.join(self.dir, "ssh_known_hosts")
        util.write_text(known_hosts, util.known_hosts_line("[127.0.0.1]:%d" % ssh_port, [self.host_pub]))
        counted = {}
        for key, reason in ((self.stranger_key, "unknown_key"), (self.fenced_key, "key_refused")):
            with self.subTest(reason):
                refused = util.run_quiet([util.SSH, "-F", "/dev/null", "-o", "BatchMode=yes", "-o", "IdentitiesOnly=yes",
                                          "-o", "UserKnownHostsFile=%s" % known_hosts, "-i", key,
                                          "-p", str(ssh_port), "tunnel@127.0.0.1", "true"])
                self.assertNotEqual(refused.returncode, 0)
                counted[reason] = 1
                got = self.wait_value(sport, s + 'auth_failures_total{reason="%s"}' % reason, lambda v: v == 1,
                                      reason)
                failures = {k: v for k, v in got.items() if k.startswith(s + "auth_failures_total") and v}
                self.assertEqual(failures, {s + 'auth_failures_total{reason="%s"}' % r: 1 for r in counted})

        # The local service and the real client, with its own metrics.
        backend = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Backend)
        threading.Thread(target=backend.serve_forever, daemon=True).start()
        self.addCleanup(backend.server_close)
        self.addCleanup(backend.shutdown)
        cport = util.free_port()
        client = self.start([CLIENT], self.client_env(ssh_port, backend.server_address[1], "127.0.0.1:%d" % cport))
        self.assertIsNotNone(client.wait_log("Metrics server listening on 127.0.0.1:%d" % cport), client.describe())
        self.assertIsNotNone(client.wait_log("Reverse tunnel established"), client.describe())
        c = "tunnel_client_"
        self.assertEqual(self.wait_health(cport, 200)[2], "ok: tunnel up\n")
        got = self.scrape(cport)
        self.assertEqual(got[c + "connected"], 1)
        self.assertEqual(got[c + 'route_state{state="unknown"}'], 1)
        self.assertEqual(got[c + "reconnects_total"], 0)

        # The route is queued and its command runs on the manager.
        self.wait_value(sport, s + "label_changes_pending", lambda v: v == 1, "route change pending")
        self.assertIsNotNone(server.wait_log("Added Swarm labels: %s" % DOMAIN), server.describe())
        got = self.wait_value(sport, s + "label_changes_pending", lambda v: v == 0, "route change done")
        self.assertEqual(got[s + 'route_commands_total{outcome="ok"}'], 1)
        self.assertEqual(got[s + "route_command_duration_seconds_count"], 1)
        # The stand-in's delay puts the command above the one-second bucket.
        self.assertEqual(got[s + 'route_command_duration_seconds_bucket{le="1"}'], 0)
        self.assertGreaterEqual(got[s + "route_command_duration_seconds_sum"], 1)
        self.assertEqual(got[s + "ssh_connections"], 1)
        self.assertEqual(got[s + "tunnels"], 1)
        self.assertEqual(got[s + "pool_ports_free"], 0)
        # The server tells the client, whose route state follows.
        self.assertIsNotNone(client.wait_log("Route published: https://%s/" % DOMAIN), client.describe())
        got = self.wait_value(cport, c + 'route_state{state="published"}', lambda v: v == 1, "route published")
        self.assertEqual([k for k, v in got.items() if k.startswith(c + "route_state") and v],
                         [c + 'route_state{state="published"}'])

        # A visitor on the tunnel port: every byte each way is counted on
        # both sides.
        request = b"GET / HTTP/1.0\r\nHost: " + DOMAIN.encode() + b"\r\n\r\n"
        response = raw_request(pool_port, request)
        self.assertIn(b"hello through the tunnel", response)
        want = {'relayed_bytes_total{direction="in"}': len(request),
                'relayed_bytes_total{direction="out"}': len(response), "relayed_connections_total": 1}
        for port, prefix in ((sport, s), (cport, c)):
            for key, value in want.items():
                self.wait_value(port, prefix + key, lambda v, value=value: v == value, "relay")

        # The client loses the server.
        server.stop()
        status, _, body = self.wait_health(cport, 503)
        self.assertEqual(status, 503)
        self.assertEqual(body, "unavailable: not connected to the tunnel server\n")
        got = self.wait_value(cport, c + "reconnects_total", lambda v: v >= 1, "reconnect")
        self.assertEqual(got[c + "connected"], 0)
        status, out = probe("127.0.0.1:%d" % cport)
        self.assertEqual(status, 1, out)
        self.assertTrue(out.startswith("HTTP/1.1 503 Service Unavailable: "), out)

    def test_settings_that_fail_startup(self):
        busy = socket.socket()
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        self.addCleanup(busy.close)
        taken = busy.getsockname()[1]
        rows = [
            ("server", "localhost:9100", 'Invalid METRICS_ADDR="localhost:9100": host "localhost" is not an IP address'),
            ("server", "127.0.0.1:65536", 'Invalid METRICS_ADDR="127.0.0.1:65536": invalid port "65536"'),
            ("client", "9100", 'Invalid METRICS_ADDR="9100": address 9100: missing port in address'),
            ("client", "[::1:9100", 'Invalid METRICS_ADDR="[::1:9100": address [::1:9100: missing \']\' in address'),
            ("server", "127.0.0.1:%d" % taken,
             "Metrics server error: listen on 127.0.0.1:%d: bind: address already in use" % taken),
            ("client", "127.0.0.1:%d" % taken,
             "Metrics server error: listen on 127.0.0.1:%d: bind: address already in use" % taken),
        ]
        for program, addr, message in rows:
            with self.subTest(program=program, addr=addr):
                if program == "server":
                    env = self.server_env(util.free_port(), util.free_port(), addr)
                    proc = self.start([SERVER], env)
                else:
                    proc = self.start([CLIENT], self.client_env(util.free_port(), 9, addr))
                self.assertEqual(proc.wait_exit(), 1, proc.describe())
                self.assertIn(message, proc.messages(), proc.describe())

    def test_client_on_ipv6_loopback_before_it_connects(self):
        if not util.ipv6_loopback_available():
            if util.IN_CI:
                self.fail("no IPv6 loopback (CI=true)")
            self.skipTest("no IPv6 loopback")
        port = util.free_port("::1")
        # A server address where nothing listens: the client never connects.
        client = self.start([CLIENT], self.client_env(util.free_port(), 9, "[::1]:%d" % port))
        self.assertIsNotNone(client.wait_log("Metrics server listening on [::1]:%d" % port), client.describe())
        status, _, body = curl(port, "/healthz", "-g", host="[::1]")
        self.assertEqual((status, body), (503, "unavailable: not connected to the tunnel server\n"))
        status, _, body = curl(port, "/metrics", "-g", host="[::1]")
        self.assertEqual(status, 200)
        got = samples(body)
        self.assertEqual(got["tunnel_client_connected"], 0)
        self.assertEqual(got['tunnel_client_route_state{state="unknown"}'], 1)

    def test_hostile_http_clients(self):
        server, _, _, port = self.start_server()
        self.assertEqual(self.wait_health(port, 200)[0], 200)
        oversized = b"GET /metrics HTTP/1.1\r\nX-Filler: " + b"a" * 9000 + b"\r\n\r\n"
        rows = [
            ("POST", b"POST /metrics HTTP/1.1\r\nContent-Length: 4\r\n\r\nabcd", 405),
            ("PUT on health", b"PUT /healthz HTTP/1.1\r\n\r\n", 405),
            ("unknown path", b"GET /admin HTTP/1.1\r\n\r\n", 404),
            ("not HTTP", b"hello\r\n\r\n", 400),
            ("HTTP/2 preface", b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 400),
            ("oversized header", oversized, 431),
            ("HEAD has no body", b"HEAD /metrics HTTP/1.1\r\n\r\n", 200),
        ]
        for name, data, status in rows:
            with self.subTest(name):
                got = raw_request(port, data)
                head, _, body = got.partition(b"\r\n\r\n")
                self.assertTrue(head.startswith(b"HTTP/1.1 %d " % status), got[:200])
                self.assertIn(b"Connection: close", head)
                length = int(re.search(rb"Content-Length: (\d+)", head).group(1))
                self.assertEqual(len(body), 0 if name.startswith("HEAD") else length)
        with self.subTest("allowed methods named"):
            status, head, _ = curl(port, "/metrics", "-X", "DELETE")
            self.assertEqual(status, 405)
            self.assertIn("Allow: GET, HEAD", head)

        with self.subTest("slowloris"):
            # A header line a second: the request never ends, and the
            # connection is closed at the read deadline without an answer.
            with socket.create_connection(("127.0.0.1", port), timeout=util.WAIT) as s:
                s.sendall(b"GET /metrics HTTP/1.1\r\n")
                closed = False
                for i in range(READ_TIMEOUT * 3):
                    if closed_within(s, 1):
                        closed = True
                        break
                    try:
                        s.sendall(b"X-Slow-%d: 1\r\n" % i)
                    except OSError:
                        closed = True
                        break
                self.assertTrue(closed, "the slow request was never cut off")

        with self.subTest("many connections"):
            held = [socket.create_connection(("127.0.0.1", port), timeout=util.WAIT)
                    for _ in range(MAX_CONNECTIONS + 4)]
            try:
                # Those beyond the cap are closed at once, well before the
                # read deadline would close the others.
                early = [closed_within(s, 0.2) for s in held]
                deadline = time.monotonic() + READ_TIMEOUT / 2
                while sum(early) < 4 and time.monotonic() < deadline:
                    early = [e or closed_within(s, 0.1) for e, s in zip(early, held)]
                self.assertEqual(sum(early), 4, early)
                # The held ones go at the read deadline; then scrapes work.
                for s, e in zip(held, early):
                    if not e:
                        self.assertTrue(closed_within(s, READ_TIMEOUT * 3))
                self.assertEqual(curl(port, "/metrics")[0], 200)
            finally:
                for s in held:
                    s.close()
        self.assertTrue(server.alive(), server.describe())

    def test_auth_failure_reason_not_chosen_by_peer(self):
        # The reason of a failed login is the server's finding. Words a peer
        # sends (a method name, its disconnect description) land in the
        # error text too; matching them there lets any stranger count
        # itself under the reason of its choice, such as key_refused, which
        # says a listed key was turned away.
        self.maxDiff = None
        _, ssh_port, _, port = self.start_server()
        self.assertEqual(self.wait_health(port, 200)[0], 200)
        rows = [
            # (what the peer sends after asking for user authentication)
            ("method", b"key refused"),
            ("method", b"unknown public key"),
            ("method", b"too many authentication failures"),
            ("disconnect", b"key refused"),
        ]
        s = "tunnel_server_auth_failures_total"
        for how, words in rows:
            with self.subTest(how=how, words=words):
                peer = rawssh.RawClient(ssh_port, timeout=util.WAIT)
                self.addCleanup(peer.close)
                peer.handshake()
                peer.service_request()
                method = words if how == "method" else b"none"
                peer.send_packet(bytes([rawssh.MSG_USERAUTH_REQUEST]) + rawssh.string(b"tunnel") +
                                 rawssh.string(b"ssh-connection") + rawssh.string(method))
                self.assertEqual(peer.auth_reply(), rawssh.MSG_USERAUTH_FAILURE)
                if how == "disconnect":
                    peer.send_packet(bytes([rawssh.MSG_DISCONNECT]) + rawssh.u32(2) + rawssh.string(words) +
                                     rawssh.string(b""))
                peer.close()
        deadline = time.monotonic() + util.WAIT
        while True:
            got = {k: v for k, v in self.scrape(port).items() if k.startswith(s)}
            if sum(got.values()) >= len(rows) or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        self.assertEqual(got, {s + '{reason="%s"}' % r: len(rows) if r == "other" else 0
                               for r in ("unknown_key", "key_refused", "bad_signature", "too_many_tries", "timeout",
                                         "other")})

    def test_probe_answered_while_another_peer_holds_connections(self):
        # A peer that keeps more idle connections open than the responder
        # serves at once (opening a new one as each is closed) must not
        # starve the images' probe: three failed probes in a row and Swarm
        # replaces the task, with every tunnel on it.
        _, _, _, port = self.start_server()
        self.assertEqual(self.wait_health(port, 200)[0], 200)
        stop = threading.Event()
        deadline = time.monotonic() + util.WAIT
        holding = threading.Condition()
        connected = set()

        def hold(index):
            while not stop.is_set() and time.monotonic() < deadline:
                try:
                    s = socket.create_connection(("127.0.0.1", port), timeout=READ_TIMEOUT * 2,
                                                 source_address=("127.0.0.2", 0))
                except OSError:
                    time.sleep(0.01)
                    continue
                with holding:
                    connected.add(index)
                    holding.notify_all()
                with s:
                    closed_within(s, READ_TIMEOUT * 2)

        holders = [threading.Thread(target=hold, args=(i,), daemon=True) for i in range(MAX_CONNECTIONS + 4)]
        for t in holders:
            t.start()
        try:
            # Every holder has a connection open or queued before the probes.
            with holding:
                self.assertTrue(holding.wait_for(lambda: len(connected) == len(holders),
                                                 max(0.0, deadline - time.monotonic())),
                                "%d of %d holders connected" % (len(connected), len(holders)))
            for attempt in range(3):
                with self.subTest(attempt=attempt):
                    self.assertEqual(probe("127.0.0.1:%d" % port), (0, "HTTP/1.1 200 OK: ok: SSH listener up\n"))
        finally:
            stop.set()
            for t in holders:
                t.join(READ_TIMEOUT * 3)


def main():
    util.run_suite(sys.modules[__name__], "server", "client")


if __name__ == "__main__":
    main()
