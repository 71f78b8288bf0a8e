"""The demo's stand-ins on their own: how the label watcher reads Traefik
labels (what it serves, what it refuses, and that it fails closed), and the
docker stand-in's label semantics. No network, no root.

Run with Debian's /usr/bin/python3.
"""

import json
import os
import subprocess
import sys
import tempfile
import unittest

DEMO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "demo")
sys.path.insert(0, DEMO)

import label_watcher as lw  # noqa: E402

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


if __name__ == "__main__":
    unittest.main(verbosity=2)
