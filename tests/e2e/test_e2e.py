"""End-to-end: tunnel-client -> tunnel-server -> labels on the (stand-in)
Swarm service -> the label watcher -> caddy, and HTTPS requests through
caddy reaching the local service. The components are the demo's
(demo/stack.py), started once for the suite; each test starts its own
clients and stops them, and a second tunnel-server (another Swarm service
on the same manager, behind the same proxy) when it needs one.

Run with Debian's /usr/bin/python3:
  test_e2e.py --server PATH --client PATH [unittest arguments]
TUNNEL_QUICK=1 moves 100 MiB instead of 256 MiB in the large download.
TUNNEL_E2E_VERBOSE=1 prints every component's output as it comes.
With CI=true a missing program or a missing root is a failure, not a skip.
"""

import argparse
import hashlib
import os
import re
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "demo"))

import stack  # noqa: E402

SERVER = None
CLIENT = None
IN_CI = os.environ.get("CI", "").lower() == "true"
VERBOSE = os.environ.get("TUNNEL_E2E_VERBOSE", "") == "1"
BIG_MIB = 100 if os.environ.get("TUNNEL_QUICK", "") == "1" else 256

AUTH_LABEL = "traefik.http.middlewares.tunnel-%s-auth.basicauth.users"
RULE_LABEL = "traefik.http.routers.tunnel-%s-router.rule"
PORT_LABEL = "traefik.http.services.tunnel-%s-service.loadbalancer.server.port"

SECOND_SERVICE = "quillmere_tunnel-server-2"


def tunnel_key(domain):
    return domain.replace(".", "-")


def keys_of(labels, domain):
    """The label keys that belong to domain's tunnel."""
    names = ("tunnel-%s-router" % tunnel_key(domain), "tunnel-%s-service" % tunnel_key(domain),
             "tunnel-%s-auth" % tunnel_key(domain))
    return sorted(k for k in labels if any(".%s." % n in k for n in names))


class EndToEnd(unittest.TestCase):
    stack = None

    @classmethod
    def setUpClass(cls):
        why = stack.why_not_runnable(SERVER, CLIENT)
        if why:
            if IN_CI:
                raise AssertionError(why + " (CI=true: this is a failure)")
            raise unittest.SkipTest(why)
        cls.workdir = tempfile.mkdtemp(prefix="tunnel-e2e-")
        cls.addClassCleanup(stack.remove_dir, cls.workdir)
        cls.stack = stack.Stack(cls.workdir, SERVER, CLIENT, stack.Console(VERBOSE), manager_log_level="INFO")
        cls.addClassCleanup(cls.stack.stop)
        try:
            cls.stack.start_all()
        except Exception:
            print(cls.stack.describe(), file=sys.stderr)
            raise

    def assert_all_alive(self):
        self.assertEqual([], [c.prefix for c in self.stack.dead()], "a component died\n" + self.stack.describe())

    def setUp(self):
        self.assert_all_alive()
        # Runs after the test's own clean-ups (its clients stopped).
        self.addCleanup(self.assert_all_alive)

    def run(self, result=None):
        # On failure, every component's output tells what happened.
        before = len(result.failures) + len(result.errors) if result else 0
        outcome = super().run(result)
        if result and len(result.failures) + len(result.errors) > before and self.stack:
            print("\n" + self.stack.describe(), file=sys.stderr)
        return outcome

    def client(self, domain, user="", password="", server=None):
        child = self.stack.start_client(domain, user, password, prefix="client " + domain, server=server)
        self.addCleanup(self.stack.stop_child, child)
        return child

    def get(self, domain, user=None, password=None):
        return stack.curl(self.stack.https_port, domain, "/", user, password)

    def wait_route(self, domain, user=None, password=None):
        status, body = stack.wait_status(self.stack.https_port, domain, 200, user, password)
        self.assertEqual(200, status, "no route to %s: %r" % (domain, body))
        return body

    def assert_served(self, domain, user=None, password=None):
        body = self.wait_route(domain, user, password)
        self.assertEqual(stack.Stack.index_text().encode(), body)

    def assert_no_route(self, domain, user=None, password=None):
        status, body = stack.wait_status(self.stack.https_port, domain, 404, user, password)
        self.assertEqual((404, b"no route"), (status, body))

    def assert_served_by(self, service, port_range, domain, user=None, password=None):
        """domain's route is on service's labels alone, with a port of that
        server's range, and the proxy sends it to that port only."""
        key = tunnel_key(domain)
        labels = self.stack.wait_labels(lambda l: PORT_LABEL % key in l, service=service)
        port = int(labels.get(PORT_LABEL % key, "0"))
        self.assertTrue(port_range[0] <= port <= port_range[1], "port %d of %s" % (port, service))
        for other in self.stack.services():
            if other != service:
                self.assertEqual([], keys_of(self.stack.labels(other), domain), "labels left on " + other)
        # The watcher's line for each caddy reload lists every route with
        # its upstreams: the latest must send domain to that port alone.
        one_upstream = re.compile(r"[:,] %s -> 127\.0\.0\.1:%d( \(basicauth\))?(,|$)" % (re.escape(domain), port))
        latest = self.latest_reload(one_upstream.search)
        self.assertRegex(latest, one_upstream, "the proxy does not send %s to port %d alone" % (domain, port))
        self.assert_served(domain, user, password)

    def latest_reload(self, predicate):
        """The watcher's latest "caddy reloaded" line once predicate holds for
        it, or the latest when the wait ends first."""
        deadline = time.monotonic() + stack.WAIT
        while True:
            reloads = [l for l in self.stack.watcher.text().splitlines() if "caddy reloaded" in l]
            latest = reloads[-1] if reloads else ""
            if predicate(latest) or time.monotonic() >= deadline:
                return latest
            time.sleep(0.1)

    def test_two_servers_share_the_proxy_and_a_route_moves_between_them(self):
        # Each server is its own Swarm service on the one manager.
        first = (stack.SERVICE, self.stack.port_range)
        second_server = self.stack.add_server(SECOND_SERVICE)
        self.addCleanup(self.stack.stop_child, second_server.child)
        # Runs after the clients' clean-ups: the second server drops their
        # routes before it stops.
        self.addCleanup(self.stack.wait_labels, lambda l: not any(k.startswith("traefik.http.") for k in l),
                        service=SECOND_SERVICE)
        second = (SECOND_SERVICE, second_server.port_range)

        self.client("on-first.e2e.test")
        self.client("on-second.e2e.test", "u2", "p2", server=second_server)
        self.assert_served_by(*first, "on-first.e2e.test")
        self.assert_served_by(*second, "on-second.e2e.test", "u2", "p2")

        # A client moves: it stops on the first server and starts on the
        # second with the same domain; its route follows it.
        domain, user, password = "moves.e2e.test", "mover", "pass of the mover"
        mover = self.client(domain, user, password)
        self.assert_served_by(*first, domain, user, password)
        self.stack.stop_child(mover)
        self.assertEqual([], keys_of(self.stack.wait_labels(lambda l: not keys_of(l, domain)), domain))
        self.assert_no_route(domain, user, password)
        self.client(domain, user, password, server=second_server)
        self.assert_served_by(*second, domain, user, password)
        status, _ = self.get(domain)
        self.assertEqual(401, status)
        # The others stayed where they were.
        self.assert_served_by(*first, "on-first.e2e.test")
        self.assert_served_by(*second, "on-second.e2e.test", "u2", "p2")

    def test_route_with_basic_auth_follows_the_client(self):
        domain, user, password = "app.e2e.test", "demo", "s3cret pass'$`word"
        client = self.client(domain, user, password)

        labels = self.stack.wait_labels(lambda l: AUTH_LABEL % tunnel_key(domain) in l)
        self.assertEqual("Host(`%s`)" % domain, labels.get(RULE_LABEL % tunnel_key(domain)))
        self.assertRegex(labels.get(AUTH_LABEL % tunnel_key(domain), ""), r"^demo:\$2a\$10\$")

        self.assert_served(domain, user, password)
        for case, (u, p) in {
            "no credentials": (None, None),
            "wrong password": (user, password + "x"),
            "wrong user": ("demo2", password),
            "empty password": (user, ""),
        }.items():
            with self.subTest(case):
                status, _ = self.get(domain, u, p)
                self.assertEqual(401, status)

        # The client goes: its labels go, and the proxy has no route.
        self.stack.stop_child(client)
        labels = self.stack.wait_labels(lambda l: not keys_of(l, domain))
        self.assertEqual([], keys_of(labels, domain))
        self.assert_no_route(domain, user, password)

        # It comes back: so does the route, with the same credentials.
        self.client(domain, user, password)
        self.assert_served(domain, user, password)
        status, _ = self.get(domain)
        self.assertEqual(401, status)

    def test_route_without_credentials_is_open(self):
        domain = "open.e2e.test"
        self.client(domain)
        self.assert_served(domain)
        labels = self.stack.labels()
        self.assertEqual([], [k for k in keys_of(labels, domain) if "basicauth" in k or "middlewares" in k])
        # Credentials nobody asked for change nothing.
        status, _ = self.get(domain, "someone", "anything")
        self.assertEqual(200, status)

    def test_routes_do_not_leak_between_tunnels(self):
        self.client("one.e2e.test", "u1", "p1")
        self.client("two.e2e.test", "u2", "p2")
        self.assert_served("one.e2e.test", "u1", "p1")
        self.assert_served("two.e2e.test", "u2", "p2")
        status, _ = self.get("one.e2e.test", "u2", "p2")
        self.assertEqual(401, status)
        self.assert_no_route("three.e2e.test")

    def test_large_download_arrives_intact(self):
        size = BIG_MIB << 20
        path = os.path.join(self.stack.web_dir, "big.bin")
        expected = hashlib.sha256()
        with open(path, "wb") as f:
            for _ in range(BIG_MIB):
                block = os.urandom(1 << 20)
                expected.update(block)
                f.write(block)
        self.addCleanup(os.unlink, path)

        domain = "big.e2e.test"
        self.client(domain)
        self.wait_route(domain)
        got, received = self.download(domain, "/big.bin")
        self.assertEqual(size, received)
        self.assertEqual(expected.hexdigest(), got)

    def download(self, domain, path):
        """Streams path through the proxy into sha256; returns (hex, bytes)."""
        r, w = os.pipe()
        digest = hashlib.sha256()
        count = [0]

        def drain():
            with os.fdopen(r, "rb") as f:
                for chunk in iter(lambda: f.read(1 << 20), b""):
                    digest.update(chunk)
                    count[0] += len(chunk)

        reader = threading.Thread(target=drain)
        reader.start()
        try:
            with os.fdopen(w, "wb") as out:
                status, body = stack.curl(self.stack.https_port, domain, path, output=out, timeout=stack.WAIT * 3)
        finally:
            reader.join(stack.WAIT)
        self.assertEqual(200, status, body)
        return digest.hexdigest(), count[0]


def main():
    global SERVER, CLIENT
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--server")
    parser.add_argument("--client")
    args, rest = parser.parse_known_args()
    SERVER, CLIENT = args.server, args.client
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
