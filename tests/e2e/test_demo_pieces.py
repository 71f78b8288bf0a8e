"""The demo's pieces: how the label watcher reads Traefik labels (what it
serves, what it refuses, and that it fails closed), the docker stand-in's
label semantics and the pauses before a dead client is started again, with
no network and no root; and, given the programs and root, the demo itself
(demo/demo.py) on loopback, whose client is killed and comes back with its
route.

Run with Debian's /usr/bin/python3:
  test_demo_pieces.py [--server PATH --client PATH] [unittest arguments]
With CI=true a missing program or a missing root is a failure, not a skip.
"""

import argparse
import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import unittest

DEMO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "demo")
sys.path.insert(0, DEMO)

import demo  # noqa: E402
import label_watcher as lw  # noqa: E402
import stack  # noqa: E402

SERVER = None
CLIENT = None
IN_CI = os.environ.get("CI", "").lower() == "true"

HASH = "$2a$10$" + "N9qo8uLOickgx2ZMRZoMye" + "IjZAgcfl7p92ldGxad68LJZdL17lhWy"
HASH2 = "$2y$10$" + "a" * 53


def tunnel_labels(key, domain, port, users=None, **override):
    """The label set the tunnel server writes for one tunnel."""
    r, s, m = "tunnel-%s-router" % key, "tunnel-%s-service" % key, "tunnel-%s-auth" % key
    labels = {
        "traefik.http.routers.%s.rule" % r: "Host(`%s`)" % domain,
        "traefik.http.routers.%s.entrypoints" % r: "websecure",
        "traefik.http.routers.%s.tls" % r: "true",
        "traefik.http.routers.%s.tls.certresolver" % r: "letsencryptresolver",
        "traefik.http.routers.%s.service" % r: s,
        "traefik.http.services.%s.loadbalancer.server.port" % s: str(port),
    }
    if users is not None:
        labels["traefik.http.middlewares.%s.basicauth.users" % m] = users
        labels["traefik.http.routers.%s.middlewares" % r] = m
    for k, v in override.items():
        name = k.replace("__", ".")
        full = "traefik.http.routers.%s.%s" % (r, name)
        if v is None:
            labels.pop(full, None)
        else:
            labels[full] = v
    return labels


def served(labels):
    routes, skipped = lw.interpret(labels, "websecure")
    return [(r.host, r.ports[0], tuple(u for u, _ in r.users)) for r in routes if len(r.ports) == 1], skipped


def served_by_services(store):
    """What the proxy serves for the labels of several services: (host,
    upstream ports, users) per route, and the skipped lines."""
    routes, skipped = lw.interpret_services(store, "websecure")
    return [(r.host, tuple(r.ports), tuple(u for u, _ in r.users)) for r in routes], skipped


class WatcherInterpretsLabels(unittest.TestCase):
    def test_served_label_sets(self):
        rows = [
            ("open tunnel", tunnel_labels("a-test", "a.test", 10001), [("a.test", 10001, ())]),
            ("basic auth", tunnel_labels("a-test", "a.test", 10001, "demo:" + HASH),
             [("a.test", 10001, ("demo",))]),
            ("two users", tunnel_labels("a-test", "a.test", 10001, "u1:%s,u2:%s" % (HASH, HASH2)),
             [("a.test", 10001, ("u1", "u2"))]),
            ("host in upper case", tunnel_labels("a-test", "A.Test", 10001), [("a.test", 10001, ())]),
            ("several hosts", tunnel_labels("a-test", "a.test", 10001, rule="Host(`a.test`) || Host(`b.test`, `c.test`)"),
             [("a.test", 10001, ()), ("b.test", 10001, ()), ("c.test", 10001, ())]),
            ("no entry points: all of them", tunnel_labels("a-test", "a.test", 10001, entrypoints=None),
             [("a.test", 10001, ())]),
            ("resolver implies tls", tunnel_labels("a-test", "a.test", 10001, tls=None), [("a.test", 10001, ())]),
            ("two tunnels", {**tunnel_labels("a-test", "a.test", 10001), **tunnel_labels("b-test", "b.test", 10002, "x:" + HASH)},
             [("a.test", 10001, ()), ("b.test", 10002, ("x",))]),
            ("no labels", {}, []),
            ("other labels only", {"com.docker.stack.namespace": "quillmere"}, []),
        ]
        for name, labels, want in rows:
            with self.subTest(name):
                got, skipped = served(labels)
                self.assertEqual(want, got)
                self.assertEqual([], skipped)

    def test_refused_label_sets_fail_closed(self):
        base = ("a-test", "a.test", 10001)
        rows = [
            ("empty host", tunnel_labels("a-test", "", 10001), "unusable host name"),
            ("host that would break the Caddyfile", tunnel_labels("a-test", "a.test {", 10001), "unusable host name"),
            ("path rule", tunnel_labels(*base, rule="Host(`a.test`) && PathPrefix(`/x`)"), "unsupported rule"),
            ("no rule", tunnel_labels(*base, rule=None), "no rule"),
            ("other entry point", tunnel_labels(*base, entrypoints="web"), "do not include websecure"),
            ("tls off", tunnel_labels(*base, tls="false", **{"tls__certresolver": None}), "not a TLS router"),
            ("undefined service", tunnel_labels(*base, service="nope"), "service nope is not defined"),
            ("undefined middleware", tunnel_labels(*base, middlewares="nope"), "middleware nope is not defined"),
            ("not bcrypt", tunnel_labels(*base, users="demo:$apr1$abc$def"), "not bcrypt"),
            ("user with a brace", tunnel_labels(*base, users="{$HOME}:" + HASH), "user name"),
            ("users empty", tunnel_labels(*base, users=""), "lists no users"),
        ]
        for name, labels, reason in rows:
            with self.subTest(name):
                got, skipped = served(labels)
                # An auth middleware that cannot be enforced must not leave
                # the route open.
                self.assertEqual([], got)
                self.assertEqual(1, len(skipped), skipped)
                self.assertIn(reason, skipped[0])

    def test_unknown_middleware_kind_is_refused(self):
        labels = tunnel_labels("a-test", "a.test", 10001, "demo:" + HASH)
        labels["traefik.http.middlewares.tunnel-a-test-auth.ipwhitelist.sourcerange"] = "10.0.0.0/8"
        got, skipped = served(labels)
        self.assertEqual([], got)
        self.assertIn("unsupported kind", skipped[0])

    def test_same_host_goes_to_the_higher_priority(self):
        labels = {**tunnel_labels("a", "a.test", 10001), **tunnel_labels("b", "a.test", 10002)}
        labels["traefik.http.routers.tunnel-b-router.priority"] = "100"
        got, skipped = served(labels)
        self.assertEqual([("a.test", 10002, ())], got)
        self.assertEqual(1, len(skipped))

    def test_caddyfile(self):
        routes, _ = lw.interpret(tunnel_labels("a-test", "a.test", 10001, "demo:" + HASH), "websecure")
        text = lw.render(routes, "127.0.0.1:2019", 8443, 8080)
        self.assertIn("https://a.test:8443 {\n\ttls internal\n\tbasicauth {\n\t\tdemo %s\n\t}\n"
                      "\treverse_proxy 127.0.0.1:10001\n}" % HASH, text)
        self.assertIn('respond "no route" 404', text)
        self.assertIn("admin 127.0.0.1:2019", text)
        self.assertEqual(text, lw.render(routes, "127.0.0.1:2019", 8443, 8080), "output must be stable")
        with tempfile.NamedTemporaryFile("w", suffix=".Caddyfile") as f:
            f.write(text)
            f.flush()
            if os.access("/usr/bin/caddy", os.X_OK):
                r = subprocess.run(["/usr/bin/caddy", "adapt", "--config", f.name, "--adapter", "caddyfile"],
                                   capture_output=True, text=True, timeout=60)
                self.assertEqual(0, r.returncode, r.stderr)

    def test_caddyfile_balances_over_the_servers_of_a_service(self):
        store = {"a": tunnel_labels("x-test", "x.test", 10001), "b": tunnel_labels("x-test", "x.test", 10002)}
        routes, _ = lw.interpret_services(store, "websecure")
        text = lw.render(routes, "127.0.0.1:2019", 8443, 8080)
        self.assertIn("\treverse_proxy 127.0.0.1:10001 127.0.0.1:10002 {\n\t\tlb_policy round_robin\n\t}\n}", text)
        with tempfile.NamedTemporaryFile("w", suffix=".Caddyfile") as f:
            f.write(text)
            f.flush()
            if os.access("/usr/bin/caddy", os.X_OK):
                r = subprocess.run(["/usr/bin/caddy", "adapt", "--config", f.name, "--adapter", "caddyfile"],
                                   capture_output=True, text=True, timeout=60)
                self.assertEqual(0, r.returncode, r.stderr)

    def test_comment_cannot_end_early(self):
        self.assertEqual("# a?b", lw.comment("a\nb"))


class WatcherMergesServices(unittest.TestCase):
    """Several Swarm services feed one proxy: Traefik's provider puts their
    routers, services and middlewares in one name space."""

    def test_label_sets_of_several_services(self):
        auth = "demo:" + HASH
        rows = [
            ("a route on each", {"a": tunnel_labels("a-test", "a.test", 10001),
                                 "b": tunnel_labels("b-test", "b.test", 10002, auth)},
             [("a.test", (10001,), ()), ("b.test", (10002,), ("demo",))], []),
            ("a service with no labels", {"a": tunnel_labels("a-test", "a.test", 10001), "b": {}},
             [("a.test", (10001,), ())], []),
            # What two tasks of one service, or a route left behind by one
            # server while another publishes it, come to: requests are
            # balanced over both ports, only one of which has the tunnel.
            ("one route from both, alike but for the port",
             {"a": tunnel_labels("x-test", "x.test", 10001), "b": tunnel_labels("x-test", "x.test", 10002)},
             [("x.test", (10001, 10002), ())], []),
            ("one route from both, with the same users' value",
             {"a": tunnel_labels("x-test", "x.test", 10001, auth), "b": tunnel_labels("x-test", "x.test", 10002, auth)},
             [("x.test", (10001, 10002), ("demo",))], []),
            ("one router name for two hosts: both dropped",
             {"a": tunnel_labels("a-b-test", "a-b.test", 10001), "b": tunnel_labels("a-b-test", "a.b-test", 10002),
              "c": tunnel_labels("c-test", "c.test", 10003)},
             [("c.test", (10003,), ())],
             ["router tunnel-a-b-test-router is defined differently by services a, b: dropped"]),
            ("one middleware name, other hashes: the router loses it",
             {"a": tunnel_labels("x-test", "x.test", 10001, auth),
              "b": tunnel_labels("x-test", "x.test", 10001, "demo:" + HASH2)},
             [], ["middleware tunnel-x-test-auth is defined differently by services a, b: dropped",
                  "router tunnel-x-test-router skipped: middleware tunnel-x-test-auth is not defined"]),
            ("one service name, other settings: dropped",
             {"a": tunnel_labels("x-test", "x.test", 10001),
              "b": {**tunnel_labels("x-test", "x.test", 10002),
                    "traefik.http.services.tunnel-x-test-service.loadbalancer.passhostheader": "false"}},
             [], ["service tunnel-x-test-service is defined differently by services a, b: dropped",
                  "router tunnel-x-test-router skipped: service tunnel-x-test-service is not defined"]),
        ]
        for name, store, want, skipped_want in rows:
            with self.subTest(name):
                got, skipped = served_by_services(store)
                self.assertEqual(want, got)
                self.assertEqual(skipped_want, skipped)

    def test_router_without_service_takes_its_own_services_only(self):
        a = tunnel_labels("a-test", "a.test", 10001)
        del a["traefik.http.routers.tunnel-a-test-router.service"]
        store = {"a": a, "b": tunnel_labels("b-test", "b.test", 10002)}
        got, skipped = served_by_services(store)
        self.assertEqual([("a.test", (10001,), ()), ("b.test", (10002,), ())], got)
        self.assertEqual([], skipped)

    def test_reads_the_services_asked_for(self):
        with tempfile.TemporaryDirectory(prefix="tunnel-watcher-") as d:
            path = os.path.join(d, "labels.json")
            with open(path, "w") as f:
                json.dump({"a": {"k": "1"}, "b": {"k": 2}, "c": {}}, f)
            self.assertEqual({"a": {"k": "1"}, "b": {"k": "2"}, "c": {}}, lw.read_labels(path))
            self.assertEqual({"b": {"k": "2"}, "x": {}}, lw.read_labels(path, ["b", "x"]))
            with open(path, "w") as f:
                json.dump({"a": ["not labels"]}, f)
            self.assertIsNone(lw.read_labels(path))
            self.assertEqual({}, lw.read_labels(os.path.join(d, "absent.json")))


class DockerStandIn(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tunnel-standin-")
        self.addCleanup(subprocess.run, ["rm", "-rf", self.dir])
        self.state = os.path.join(self.dir, "labels.json")
        with open(self.state, "w") as f:
            json.dump({"svc": {"keep": "1", "old": "x"}}, f)
        self.log = os.path.join(self.dir, "docker.log")

    def docker(self, *args):
        env = {"PATH": "/usr/bin:/bin", "DOCKER_STANDIN_STATE": self.state, "DOCKER_STANDIN_LOG": self.log}
        return subprocess.run(["/usr/bin/python3", os.path.join(DEMO, "standin", "docker")] + list(args),
                              env=env, capture_output=True, text=True, timeout=30)

    def labels(self):
        with open(self.state) as f:
            return json.load(f)["svc"]

    def test_commands(self):
        rows = [
            (("service", "inspect", "--format", "{{.Spec.Name}}", "svc"), 0, "svc\n", {"keep": "1", "old": "x"}),
            (("service", "inspect", "--format", "{{.Spec.Name}}", "nope"), 1, "", {"keep": "1", "old": "x"}),
            (("service", "update", "--label-add", "old=y", "--label-add", "a=b=c", "svc"), 0, "svc\n",
             {"keep": "1", "old": "y", "a": "b=c"}),
            (("service", "update", "--label-add", "q=it's $x `y`", "svc"), 0, "svc\n",
             {"keep": "1", "old": "y", "a": "b=c", "q": "it's $x `y`"}),
            (("service", "update", "--label-rm", "a", "--label-rm", "q", "--label-rm", "absent", "svc"), 0, "svc\n",
             {"keep": "1", "old": "y"}),
            (("service", "update", "--label-add", "z=1", "nope"), 1, "", {"keep": "1", "old": "y"}),
            (("service", "update", "--bogus", "svc"), 125, "", {"keep": "1", "old": "y"}),
            (("service", "update", "--label-add", "z=1"), 125, "", {"keep": "1", "old": "y"}),
            (("ps",), 125, "", {"keep": "1", "old": "y"}),
        ]
        for args, status, out, labels in rows:
            with self.subTest(" ".join(args)):
                r = self.docker(*args)
                self.assertEqual(status, r.returncode, r.stderr)
                self.assertEqual(out, r.stdout)
                self.assertEqual(labels, self.labels())
        with open(self.log) as f:
            self.assertEqual(len(rows), len(f.read().splitlines()))


class ClientRestarts(unittest.TestCase):
    def test_pauses_and_limit(self):
        # (times of the deaths in seconds, pause after each; None: the
        # demo stops).
        rows = [
            ("one death", [0], [1]),
            ("pauses grow while it keeps dying", [0, 2, 5, 10], [1, 2, 4, 8]),
            ("then stay at the longest", [0, 2, 5, 10, 20], [1, 2, 4, 8, 8]),
            ("one death too many within the window", [0, 2, 5, 10, 20, 30], [1, 2, 4, 8, 8, None]),
            ("deaths older than the window are forgotten", [0, 2, 5, 10, 20, 65], [1, 2, 4, 8, 8, 4]),
            ("a quiet window starts over", [0, 2, 100, 101], [1, 2, 1, 2]),
        ]
        for name, deaths, pauses in rows:
            with self.subTest(name):
                budget = demo.RestartBudget(delays=(1, 2, 4, 8), limit=5, window=60.0)
                self.assertEqual(pauses, [budget.next_delay(t) for t in deaths])


class DemoRun(unittest.TestCase):
    """demo.py as a newcomer runs it: up, the printed curl command answers,
    the client killed by its PID is started again and its route comes back,
    and SIGTERM stops everything."""

    def setUp(self):
        why = stack.why_not_runnable(SERVER, CLIENT)
        if why:
            if IN_CI:
                self.fail(why + " (CI=true: this is a failure)")
            self.skipTest(why)

    def test_client_killed_comes_back_with_its_route(self):
        demo_py = os.path.join(DEMO, "demo.py")
        env = stack.base_env()
        env["TUNNEL_E2E_WAIT"] = "%g" % stack.WAIT
        run = stack.util.Process([stack.PYTHON, "-u", demo_py, "--server", SERVER, "--client", CLIENT,
                                  "--https-port", "0", "--ssh-port", "0", "--web-port", "0"], env=env)
        self.addCleanup(run.stop)
        out = run.out

        def wait_line(pattern, start=0, timeout=stack.WAIT):
            line = out.wait_for(lambda l: re.search(pattern, l), timeout=timeout, start=start)
            self.assertIsNotNone(line, "no line matching %r\n%s" % (pattern, run.describe()))
            return re.search(pattern, line)

        # Start-up waits for each component in turn.
        first = int(wait_line(r"To watch a reconnect: kill (\d+) ", timeout=stack.WAIT * 4).group(1))
        m = wait_line(r"curl -k -u (\S+?):(\S+) --resolve (\S+):(\d+):127\.0\.0\.1 https://")
        user, password, domain, port = m.group(1), m.group(2), m.group(3), int(m.group(4))
        self.assertEqual(200, stack.curl(port, domain, user=user, password=password)[0])
        workdir = wait_line(r"Work directory: (\S+)").group(1)

        mark = out.count()
        os.kill(first, signal.SIGKILL)
        wait_line(r"^\[demo\] client \(pid %d\) was killed by SIGKILL; its route goes away; "
                  r"starting it again in 1s$" % first, start=mark)
        second = int(wait_line(r"^\[demo\] client started again \(pid (\d+)\)$", start=mark).group(1))
        self.assertNotEqual(first, second)
        wait_line(r"^\[client\] .*Reverse tunnel established", start=mark)
        wait_line(r"^\[demo\] checked: the route is back", start=mark)
        self.assertEqual(200, stack.wait_status(port, domain, 200, user, password)[0])
        self.assertTrue(run.alive(), run.describe())

        run.proc.send_signal(signal.SIGTERM)
        self.assertEqual(0, run.wait(stack.WAIT), run.describe())
        wait_line(r"^\[demo\] stopped every component; removed ", start=mark)
        self.assertFalse(os.path.exists(workdir), workdir)


def main():
    global SERVER, CLIENT
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--server")
    parser.add_argument("--client")
    args, rest = parser.parse_known_args()
    SERVER = os.path.abspath(args.server) if args.server else None
    CLIENT = os.path.abspath(args.client) if args.client else None
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
