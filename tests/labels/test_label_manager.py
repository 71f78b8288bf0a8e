"""The LabelManager against a fake Swarm manager (a private sshd with a fake
docker): the service check, the add command with six and eight label
arguments and the remove command with six and eight keys in table order,
every transition of the label-state tables (also as a model-checked random
walk), the log lines, tricky texts that must arrive as one unchanged
argument, unsafe domains that publish nothing, and the redaction of the
Basic-authentication value.

Usage: /usr/bin/python3 test_label_manager.py --tool PATH [--server PATH] [unittest args]
"""

import os
import random
import time
import unittest
import warnings

import labels_util as lu
from labels_util import util

warnings.filterwarnings("ignore", category=DeprecationWarning)

try:
    import bcrypt  # Debian's python3-bcrypt: a bcrypt of its own
except ImportError:  # pragma: no cover
    bcrypt = None

SERVICE = lu.SERVICE


def add_args(key, domain, port, htpasswd=None, entrypoint="websecure", resolver="letsencryptresolver"):
    """The fake docker's argv for an add, rows in table order."""
    router = "tunnel-%s-router" % key
    service = "tunnel-%s-service" % key
    labels = [
        "traefik.http.routers.%s.rule=Host(`%s`)" % (router, domain),
        "traefik.http.routers.%s.entrypoints=%s" % (router, entrypoint),
        "traefik.http.routers.%s.tls=true" % router,
        "traefik.http.routers.%s.tls.certresolver=%s" % (router, resolver),
        "traefik.http.routers.%s.service=%s" % (router, service),
        "traefik.http.services.%s.loadbalancer.server.port=%d" % (service, port),
    ]
    if htpasswd is not None:
        labels += [
            "traefik.http.middlewares.tunnel-%s-auth.basicauth.users=%s" % (key, htpasswd),
            "traefik.http.routers.%s.middlewares=tunnel-%s-auth" % (router, key),
        ]
    argv = ["service", "update"]
    for label in labels:
        argv += ["--label-add", label]
    return argv + [SERVICE]


def remove_keys(key, with_auth):
    router = "tunnel-%s-router" % key
    keys = [
        "traefik.http.routers.%s.rule" % router,
        "traefik.http.routers.%s.entrypoints" % router,
        "traefik.http.routers.%s.tls" % router,
        "traefik.http.routers.%s.tls.certresolver" % router,
        "traefik.http.routers.%s.service" % router,
        "traefik.http.services.tunnel-%s-service.loadbalancer.server.port" % key,
    ]
    if with_auth:
        keys += [
            "traefik.http.middlewares.tunnel-%s-auth.basicauth.users" % key,
            "traefik.http.routers.%s.middlewares" % router,
        ]
    return keys


def remove_args(key, with_auth):
    argv = ["service", "update"]
    for k in remove_keys(key, with_auth):
        argv += ["--label-rm", k]
    return argv + [SERVICE]


def htpasswd_of(argv):
    """The Basic-authentication value an add command carried, or None."""
    for word in argv:
        if ".basicauth.users=" in word:
            return word.split(".basicauth.users=", 1)[1]
    return None


class LabelManagerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.keys = util.make_temp_dir_for_class(cls)
        cls.key, cls.pub = util.keygen(cls.keys, "manager_user", "ed25519")

    def setUp(self):
        lu.require_sshd(self)
        self.dir = util.make_temp_dir(self)
        self.manager = lu.SwarmManager(self, os.path.join(self.dir, "manager"), [self.pub])
        self.tool = lu.RouteTool(self)
        self.tool.target(self.manager, self.key)
        self.tool.ok(self, "set", "command_ms", "3000")
        self.tool.ok(self, "set", "backoff_ms", "100")
        self.tool.ok(self, "manager")

    # Steps, each returning (ok, text, logs, new calls of the fake docker).
    def run_step(self, *words):
        before = len(self.manager.calls())
        ok, text, logs = self.tool.step(*words)
        return ok, text, logs, self.manager.calls()[before:]

    def add(self, key, domain, port=10000, user="", password=""):
        return self.run_step("add", key, domain, port, user, password)

    def remove(self, key):
        return self.run_step("remove", key)

    def settle(self):
        """Waits for the retries a failed step left queued; returns their
        (logs, calls)."""
        ok, text, logs, calls = self.run_step("settle")
        self.assertTrue(ok, text)
        return logs, calls

    def assert_verifies(self, htpasswd, user, password):
        if bcrypt is None:
            if util.IN_CI:
                self.fail("python3-bcrypt is missing (CI=true)")
            return
        self.assertTrue(htpasswd.startswith(user + ":$2a$10$"), htpasswd)
        self.assertTrue(bcrypt.checkpw(password.encode(), htpasswd[len(user) + 1 :].encode()))

    def test_service_check(self):
        rows = [
            (SERVICE, "Verified Swarm service: %s" % SERVICE),
            ("unknown-service", None),
        ]
        for service, want in rows:
            with self.subTest(service=service):
                self.tool.ok(self, "set", "service", service)
                _, logs = self.tool.ok(self, "new")
                if want:
                    self.assertEqual(logs[0], want)
                else:
                    self.assertEqual(
                        logs[0],
                        "WARN: could not verify service %s (may not exist yet): remote cmd failed: "
                        "Process exited with status 1 (output: Error: no such service: %s\\x0a)"
                        % (service, service),
                    )
                self.assertEqual(
                    logs[1],
                    "Label manager ready (host=%s, service=%s, ep=websecure, resolver=letsencryptresolver)"
                    % (self.manager.address, service),
                )
                self.assertEqual(len(logs), 2)
                self.assertEqual(
                    self.manager.calls()[-1], ["service", "inspect", "--format", "{{.Spec.Name}}", service]
                )

    def test_add_and_remove_without_credentials(self):
        rows = [("", ""), ("bob", ""), ("", "pw")]
        for user, password in rows:
            with self.subTest(user=user, password=password):
                ok, text, logs, calls = self.add("app-example-org", "app.example.org", 10001, user, password)
                self.assertTrue(ok, text)
                self.assertEqual(calls, [add_args("app-example-org", "app.example.org", 10001)])
                self.assertEqual(logs, ["Added Swarm labels: app.example.org -> %s:10001" % SERVICE])
                self.assertEqual(len(self.manager.labels()), 6)
                ok, text, logs, calls = self.remove("app-example-org")
                self.assertTrue(ok, text)
                self.assertEqual(calls, [remove_args("app-example-org", False)])
                self.assertEqual(logs, ["Removed Swarm labels for tunnel: app-example-org"])
                self.assertEqual(self.manager.labels(), {})

    def test_add_and_remove_with_credentials(self):
        ok, text, logs, calls = self.add("app-example-org", "app.example.org", 10002, "bob", "s3cret")
        self.assertTrue(ok, text)
        self.assertEqual(len(calls), 1)
        htpasswd = htpasswd_of(calls[0])
        self.assertEqual(calls[0], add_args("app-example-org", "app.example.org", 10002, htpasswd))
        self.assert_verifies(htpasswd, "bob", "s3cret")
        self.assertEqual(
            logs,
            [
                "BasicAuth middleware tunnel-app-example-org-auth added for app.example.org",
                "Added Swarm labels: app.example.org -> %s:10002" % SERVICE,
            ],
        )
        self.assertEqual(len(self.manager.labels()), 8)
        for line in logs:
            self.assertNotIn("$2a$", line)
            self.assertNotIn("s3cret", line)
        # A second Add with the same password draws a new salt.
        ok, text, _, calls2 = self.add("app-example-org", "app.example.org", 10002, "bob", "s3cret")
        self.assertTrue(ok, text)
        self.assertNotEqual(htpasswd_of(calls2[0]), htpasswd)
        self.assert_verifies(htpasswd_of(calls2[0]), "bob", "s3cret")
        ok, text, logs, calls = self.remove("app-example-org")
        self.assertTrue(ok, text)
        self.assertEqual(calls, [remove_args("app-example-org", True)])
        self.assertEqual(
            logs,
            [
                "Removing BasicAuth middleware tunnel-app-example-org-auth",
                "Removed Swarm labels for tunnel: app-example-org",
            ],
        )
        self.assertEqual(self.manager.labels(), {})

    def test_password_length_limit(self):
        ok, text, logs, calls = self.add("d-example", "d.example", 10003, "bob", "p" * 72)
        self.assertTrue(ok, text)
        self.assert_verifies(htpasswd_of(calls[0]), "bob", "p" * 72)
        ok, text, logs, calls = self.add("e-example", "e.example", 10003, "bob", "p" * 73)
        self.assertFalse(ok)
        self.assertEqual(
            text, "generate htpasswd for e.example: bcrypt hash: bcrypt: password length exceeds 72 bytes"
        )
        self.assertEqual((logs, calls), ([], []))
        # Nothing was published or marked.
        ok, text, logs, calls = self.remove("e-example")
        self.assertEqual((ok, logs, calls), (True, [], []))

    def test_remove_of_unknown_key_runs_nothing(self):
        ok, text, logs, calls = self.remove("never-added")
        self.assertEqual((ok, text, logs, calls), (True, "", [], []))

    def test_failed_add_with_credentials_leaves_only_the_mark(self):
        self.manager.fail_next()
        ok, text, logs, calls = self.add("k", "k.example", 10004, "bob", "pw")
        self.assertFalse(ok)
        self.assertTrue(text.startswith("add labels for k.example: remote cmd failed: Process exited with status 1"), text)
        # Logged before the command, also when it then fails.
        self.assertEqual(logs, ["BasicAuth middleware tunnel-k-auth added for k.example"])
        self.assertEqual(len(calls), 1)
        # A later Add without credentials publishes with the mark: the next
        # Remove sends all eight keys.
        ok, text, logs, calls = self.add("k", "k.example", 10004)
        self.assertTrue(ok, text)
        self.assertEqual(calls, [add_args("k", "k.example", 10004)])
        ok, text, logs, calls = self.remove("k")
        self.assertTrue(ok, text)
        self.assertEqual(calls, [remove_args("k", True)])
        self.assertEqual(logs[0], "Removing BasicAuth middleware tunnel-k-auth")
        # Mark only, then removed: nothing is there, nothing is sent, and
        # the mark goes with it (the docker refusal left nothing behind).
        self.manager.fail_next()
        ok, _, _, _ = self.add("k", "k.example", 10004, "bob", "pw")
        self.assertFalse(ok)
        ok, text, logs, calls = self.remove("k")
        self.assertEqual((ok, logs, calls), (True, [], []))
        ok, text, logs, calls = self.add("k", "k.example", 10004)
        self.assertTrue(ok, text)
        ok, text, logs, calls = self.remove("k")
        self.assertEqual(calls, [remove_args("k", False)])

    def test_failed_remove_is_retried_with_every_key(self):
        # A pause long enough that the second half's add always comes first.
        self.tool.ok(self, "set", "backoff_ms", "1500")
        self.tool.ok(self, "manager")
        ok, text, _, _ = self.add("k", "k.example", 10005, "bob", "pw")
        self.assertTrue(ok, text)
        self.manager.fail_next()
        ok, text, logs, calls = self.remove("k")
        self.assertFalse(ok)
        self.assertTrue(text.startswith("remove labels for k: remote cmd failed: Process exited with status 1"), text)
        self.assertEqual(calls, [remove_args("k", True)])
        self.assertEqual(logs[0], "Removing BasicAuth middleware tunnel-k-auth")
        self.assertTrue(logs[1].startswith("WARN: route update failed (1 tunnel(s)), next try in 1s: "), logs)
        # Tried again after a pause, with the two authentication keys too:
        # nothing of the tunnel stays behind on the service.
        logs, calls = self.settle()
        self.assertEqual(calls, [remove_args("k", True)])
        self.assertEqual(logs[-2:], ["Removing BasicAuth middleware tunnel-k-auth", "Removed Swarm labels for tunnel: k"])
        self.assertEqual(self.manager.labels(), {})
        # Published again before a retry: the removal gives way.
        ok, text, _, _ = self.add("k", "k.example", 10005)
        self.assertTrue(ok, text)
        self.manager.set_down(True)
        ok, _, _, _ = self.remove("k")
        self.assertFalse(ok)
        self.manager.set_down(False)
        ok, text, _, calls = self.add("k", "k.example", 10006)
        self.assertTrue(ok, text)
        self.assertEqual(calls, [add_args("k", "k.example", 10006)])
        logs, more = self.settle()
        self.assertEqual(more, [])
        self.assertEqual(sorted(self.manager.labels()), sorted(remove_keys("k", False)))
        self.assertEqual(self.manager.labels()["traefik.http.services.tunnel-k-service.loadbalancer.server.port"],
                         "10006")

    def test_add_without_credentials_keeps_earlier_authentication(self):
        ok, text, _, _ = self.add("k", "k.example", 10006, "bob", "pw")
        self.assertTrue(ok, text)
        ok, text, _, calls = self.add("k", "k.example", 10006)
        self.assertTrue(ok, text)
        self.assertEqual(calls, [add_args("k", "k.example", 10006)])
        self.assertEqual(len(self.manager.labels()), 8)
        ok, text, _, calls = self.remove("k")
        self.assertEqual(calls, [remove_args("k", True)])

    def test_basicauth_line_comes_before_the_command(self):
        self.manager.hang_next()
        start = self.tool.err.count()
        word = self.tool._word
        self.tool.proc.stdin.write(
            (" ".join(word(w) for w in ("add", "k", "k.example", 10007, "bob", "pw")) + "\n").encode()
        )
        self.tool.proc.stdin.flush()
        pid_file = os.path.join(self.manager.state, "hung.pid")
        deadline = time.monotonic() + util.WAIT
        while not os.path.exists(pid_file) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertTrue(os.path.exists(pid_file), "the command never started")
        # The command is running (and hangs): the line is already there,
        # and no result yet.
        line = self.tool.err.wait_for(lambda l: "BasicAuth middleware" in l, util.WAIT, start)
        self.assertIsNotNone(line)
        self.assertIn("BasicAuth middleware tunnel-k-auth added for k.example", line)
        self.assertFalse(any(l.startswith("RESULT ") for l in self.tool.err.lines[start:]))
        result = self.tool.err.wait_for(lambda l: l.startswith("RESULT "), util.WAIT, start)
        self.assertIsNotNone(result)
        self.assertTrue(result.startswith("RESULT err "))
        text = bytes.fromhex(result[len("RESULT err x") :]).decode()
        self.assertTrue(text.startswith("add labels for k.example: remote cmd failed: command timed out after 3s"), text)
        self.assertNotIn("$2a$", text)

    def test_redaction_of_the_basicauth_value(self):
        password = "hunter2-$(x)-'q'"
        self.manager.fail_next(5)
        ok, text, logs, calls = self.add("k", "k.example", 10008, "bob", password)
        self.assertFalse(ok)
        htpasswd = htpasswd_of(calls[0])
        self.assertIsNotNone(htpasswd)
        hash_part = htpasswd.split(":", 1)[1]
        # The fake docker echoed its arguments, the value among them.
        self.assertIn("traefik.http.middlewares.tunnel-k-auth.basicauth.users=[REDACTED]", text)
        self.assertTrue(text.startswith("add labels for k.example: remote cmd failed: Process exited with status 5 (output: "), text)
        self.assertNotIn(hash_part, text)
        self.assertNotIn(hash_part[7:29], text)  # not even the salt
        self.assertNotIn(password, text)
        for line in logs:
            self.assertNotIn(hash_part, line)
            self.assertNotIn(password, line)

    def test_tricky_texts_arrive_unchanged(self):
        users = ["o'neil", "a b", "$(touch pwned)", "`touch pwned`", "x'\"$HOME\\", "caf\u00e9 \u20ac", "a=b"]
        for i, user in enumerate(users):
            with self.subTest(user=user):
                key = "u%d-example" % i
                password = "p'w $(x) `y`"
                ok, text, _, calls = self.add(key, "u%d.example" % i, 10010 + i, user, password)
                self.assertTrue(ok, text)
                htpasswd = htpasswd_of(calls[0])
                self.assertEqual(calls[0], add_args(key, "u%d.example" % i, 10010 + i, htpasswd))
                self.assert_verifies(htpasswd, user, password)
        self.assertFalse(os.path.exists(os.path.join(os.path.expanduser("~"), "pwned")))
        # The entry point and resolver reach the label as they are too.
        self.tool.ok(self, "set", "entrypoint", "web secure'$(x)`y`")
        self.tool.ok(self, "set", "resolver", "le 'r'")
        self.tool.ok(self, "manager")
        ok, text, _, calls = self.add("e-example", "e.example", 10020)
        self.assertTrue(ok, text)
        self.assertEqual(
            calls[0], add_args("e-example", "e.example", 10020, None, "web secure'$(x)`y`", "le 'r'")
        )
        # What would make a rule match no host, or a users value with a
        # user the client never named, is refused before any command: the
        # tunnel works without a route.
        refused = [
            ("port-10021", "", "", "", "domain not allowed in a route: it is empty"),
            ("u7-example", "u7.example", "a:b", "pw", 'user name not allowed: it holds the character ":"'),
            ("u8-example", "u8.example", "bob,eve", "pw", 'user name not allowed: it holds the character ","'),
        ]
        for key, domain, user, password, why in refused:
            with self.subTest(domain=domain, user=user):
                ok, text, _, calls = self.add(key, domain, 10021, user, password)
                self.assertFalse(ok)
                self.assertIn(why, text)
                self.assertEqual([], calls)

    def test_unsafe_domains_publish_nothing(self):
        rows = [
            ("a-example", "a`.example"),
            ("a-example", "a.example`) || Host(`evil.example"),
            ("a-example", "a.example,b.example"),
            ("a-example", "it's.example"),
            ("a-example", "a b.example"),
            ("a-example", "$(touch pwned).example"),
            ("a-example", "x=y.example"),
            ("a-example", "(x).example"),
            ("a-example", "caf\u00e9.example"),
            ("a'b", "a.example"),
            ("a b", "a.example"),
            ("a$(x)", "a.example"),
            ("a`x`", "a.example"),
        ]
        for key, domain in rows:
            for user, password in (("", ""), ("bob", "pw")):
                with self.subTest(key=key, domain=domain, auth=bool(user)):
                    ok, text, logs, calls = self.add(key, domain, 10030, user, password)
                    self.assertFalse(ok)
                    self.assertTrue(text.startswith("add labels for "), text)
                    self.assertIn("not allowed", text)
                    self.assertIn("holds the character", text)
                    self.assertEqual((logs, calls), ([], []))
                    ok, text, logs, calls = self.remove(key)
                    self.assertEqual((ok, logs, calls), (True, [], []))
        self.assertEqual(self.manager.labels(), {})

    def test_unreachable_manager(self):
        self.tool.ok(self, "set", "host", "127.0.0.1:%d" % util.free_port())
        self.tool.ok(self, "set", "dial_ms", "3000")
        _, logs = self.tool.ok(self, "new")
        self.assertTrue(
            logs[0].startswith(
                "WARN: could not verify service %s (may not exist yet): SSH dial 127.0.0.1:" % SERVICE
            ),
            logs,
        )
        self.assertTrue(logs[1].startswith("Label manager ready (host=127.0.0.1:"), logs)
        ok, text, logs, _ = self.add("k", "k.example", 10040)
        self.assertFalse(ok)
        self.assertTrue(text.startswith("add labels for k.example: SSH dial 127.0.0.1:"), text)

    def test_state_tables_random_walk(self):
        """A model of the two sets, checked against the commands and log lines
        of every step of a seeded walk over two keys that steers towards
        (state, event) pairs not seen yet, until all of them were seen."""
        events = ["add", "add_fails", "add_auth", "add_auth_fails", "add_long", "remove", "remove_fails"]
        rng = random.Random(7)
        labels, auth = set(), set()
        seen = set()

        def state(k):
            return (k in labels, k in auth)

        for step in range(300):
            if len(seen) == 4 * len(events):
                break
            unseen = [(k, e) for k in ("k1", "k2") for e in events if (state(k), e) not in seen]
            if unseen and rng.random() < 0.7:
                key, event = rng.choice(unseen)
            else:
                key, event = rng.choice(["k1", "k2"]), rng.choice(events)
            seen.add((state(key), event))
            fail = event.endswith("_fails")
            desc = "step %d: %s %s from %s" % (step, event, key, state(key))
            with self.subTest(step=desc):
                if fail:
                    self.manager.fail_next()
                if event.startswith("remove"):
                    ok, text, logs, calls = self.remove(key)
                    if key not in labels:
                        self.assertEqual((ok, logs, calls), (True, [], []))
                        # Nothing can be there: a mark alone goes too.
                        auth.discard(key)
                        if fail:
                            os.unlink(os.path.join(self.manager.state, "fail_next"))
                        continue
                    with_auth = key in auth
                    self.assertEqual(calls, [remove_args(key, with_auth)])
                    expect_logs = ["Removing BasicAuth middleware tunnel-%s-auth" % key] if with_auth else []
                    if fail:
                        self.assertFalse(ok)
                        self.assertEqual(logs[:-1], expect_logs)
                        self.assertTrue(logs[-1].startswith("WARN: route update failed"), logs)
                        # The retry sends the same keys and succeeds.
                        logs, calls = self.settle()
                        self.assertEqual(calls, [remove_args(key, with_auth)])
                    else:
                        self.assertTrue(ok, text)
                    auth.discard(key)
                    labels.discard(key)
                    expect_logs.append("Removed Swarm labels for tunnel: %s" % key)
                    self.assertEqual(logs, expect_logs)
                    continue
                domain = key + ".example"
                with_auth = event.startswith("add_auth")
                password = "x" * 73 if event == "add_long" else "pw"
                user = "u" if with_auth or event == "add_long" else ""
                ok, text, logs, calls = self.add(key, domain, 10050, user, password if user else "")
                if event == "add_long":
                    self.assertFalse(ok)
                    self.assertEqual((logs, calls), ([], []))
                    continue
                htpasswd = htpasswd_of(calls[0]) if calls else None
                self.assertEqual(calls, [add_args(key, domain, 10050, htpasswd if with_auth else None)])
                expect_logs = []
                if with_auth:
                    auth.add(key)
                    expect_logs.append("BasicAuth middleware tunnel-%s-auth added for %s" % (key, domain))
                if fail:
                    self.assertFalse(ok)
                else:
                    self.assertTrue(ok, text)
                    labels.add(key)
                    expect_logs.append("Added Swarm labels: %s -> %s:10050" % (domain, SERVICE))
                self.assertEqual(logs, expect_logs)
        # Every event from every one of the four states.
        self.assertEqual(len(seen), 4 * len(events), sorted(seen))

if __name__ == "__main__":
    lu.main()
