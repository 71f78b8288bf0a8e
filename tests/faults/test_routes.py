"""The routes the tunnel-server keeps on its Swarm service, seen from the
stand-in manager (its labels and the docker calls it got), the ports that
clients get and the bytes that go through them:

- a restart clears the tunnel routes a killed run left, in one command,
  before the SSH port opens, and keeps every other label;
- a removal that fails while the manager is down is retried, and the port
  stays out of the pool while labels may still name it;
- SIGTERM and SIGINT withdraw the live routes in one command and exit 0
  within Docker's stop grace period, even with the manager hanging;
- domains that share a tunnel key: another domain is served without a
  route and leaves the first one's route and port alone; the same domain
  from another connection takes the route over, and the old port closes
  only once the route names the new one;
- a hung manager holds up no other client's replies, and the routes go
  out soon after the hang ends;
- a command that ran and then timed out (TRAEFIK_SSH_COMMAND_TIMEOUT) is
  sent again;
- changes that come while a command runs go out together in the next one,
  and a tunnel that came and went meanwhile is never sent;
- the client is told on its metadata channel when its route is published
  (with or without Basic authentication), refused (a domain no rule can
  carry, a manager that refuses the command, a command that timed out and
  is sent again) or removed (taken over by a reconnect elsewhere); a
  client that never reads the channel costs the server at most a window
  and one line, and its tunnel works.

Usage: /usr/bin/python3 test_routes.py --server PATH --client PATH
"""

import json
import os
import queue
import re
import signal
import socket
import threading
import time
import unittest

import faults_util as fu
from faults_util import cu, lu, su, WAIT

SERVICE = lu.SERVICE
ENTRYPOINT = "websecure"
RESOLVER = "letsencryptresolver"
TUNNEL_PREFIXES = tuple("traefik.http.%s.tunnel-" % kind for kind in ("routers", "services", "middlewares"))

# Docker's stop grace period: a server that has not exited by then is killed.
GRACE = 10.0
# The manager's first retry after a failure waits 1 s, each next one twice
# as long, never more than 30 s.
RETRY_MAX = 30.0


# --- labels and docker calls -----------------------------------------------


def htpasswd(user):
    return re.compile(r"%s:\$2[aby]\$\d\d\$[./A-Za-z0-9]{53}" % re.escape(user))


def route_pairs(domain, port, auth_user=None):
    """domain's route as (label, value) in the order the server adds them;
    the Basic-auth value, a bcrypt hash, as a pattern."""
    key = fu.cu_key(domain)
    router = "traefik.http.routers.tunnel-%s-router" % key
    service = "tunnel-%s-service" % key
    pairs = [
        (router + ".rule", "Host(`%s`)" % domain),
        (router + ".entrypoints", ENTRYPOINT),
        (router + ".tls", "true"),
        (router + ".tls.certresolver", RESOLVER),
        (router + ".service", service),
        ("traefik.http.services.%s.loadbalancer.server.port" % service, str(port)),
    ]
    if auth_user:
        pairs.append(("traefik.http.middlewares.tunnel-%s-auth.basicauth.users" % key, htpasswd(auth_user)))
        pairs.append((router + ".middlewares", "tunnel-%s-auth" % key))
    return pairs


def value_matches(want, got):
    return want.fullmatch(got) is not None if isinstance(want, re.Pattern) else want == got


def heads(domain):
    key = fu.cu_key(domain)
    return (
        "traefik.http.routers.tunnel-%s-router." % key,
        "traefik.http.services.tunnel-%s-service." % key,
        "traefik.http.middlewares.tunnel-%s-auth." % key,
    )


def labels_of(labels, domain):
    """The labels of domain's tunnel key."""
    h = heads(domain)
    return {k: v for k, v in labels.items() if k.startswith(h)}


def tunnel_labels(labels):
    return {k: v for k, v in labels.items() if k.startswith(TUNNEL_PREFIXES)}


def route_problem(labels, domain, port, auth_user=None):
    """None when labels hold exactly domain's route to port, else what
    differs."""
    got = labels_of(labels, domain)
    want = dict(route_pairs(domain, port, auth_user))
    if set(got) != set(want):
        return "route of %s: labels %r, want %r" % (domain, sorted(got), sorted(want))
    bad = [k for k in want if not value_matches(want[k], got[k])]
    if bad:
        return "route of %s to %d: wrong values %r" % (domain, port, {k: got[k] for k in bad})
    return None


def updates(calls):
    return [c for c in calls if c[:2] == ["service", "update"]]


def changes(call):
    """An update call's changes in order: ("add", label, value), ("rm",
    label, None), or (flag, argument, None) for anything else."""
    args = call[2:-1]
    out = []
    for flag, arg in zip(args[0::2], args[1::2]):
        if flag == "--label-add":
            key, _, value = arg.partition("=")
            out.append(("add", key, value))
        elif flag == "--label-rm":
            out.append(("rm", arg, None))
        else:
            out.append((flag, arg, None))
    return out


def touches(call, domain):
    h = heads(domain)
    return any(label.startswith(h) for _, label, _ in changes(call))


def domains_of(call, domains):
    return [d for d in domains if touches(call, d)]


def assert_single_add(test, call, domain, port, auth_user=None):
    """call is the per-tunnel command: domain's labels added in order, on
    the service, and nothing else."""
    want = route_pairs(domain, port, auth_user)
    got = changes(call)
    test.assertEqual(call[-1], SERVICE, call)
    test.assertEqual([(op, k) for op, k, _ in got], [("add", k) for k, _ in want], call)
    for (_, _, value), (k, w) in zip(got, want):
        test.assertTrue(value_matches(w, value), "%s=%r in %r" % (k, value, call))


def assert_removes(test, call, labels, domains):
    """call only removes labels: every one of labels, and no label but
    those of domains' tunnels."""
    got = changes(call)
    test.assertEqual(call[-1], SERVICE, call)
    test.assertEqual({op for op, _, _ in got}, {"rm"}, call)
    removed = {k for _, k, _ in got}
    test.assertEqual(set(labels) - removed, set(), "labels left out of %r" % call)
    own = tuple(h for d in domains for h in heads(d))
    test.assertEqual({k for k in removed if not k.startswith(own)}, set(), "other labels removed by %r" % call)


def assert_each_label_once(test, calls):
    for call in updates(calls):
        labels = [k for _, k, _ in changes(call)]
        test.assertEqual(len(labels), len(set(labels)), "a label twice in one command: %r" % call)


def wait_labels(manager, predicate, timeout=WAIT):
    """Polls the service's labels until predicate holds; returns whether it
    did."""
    return bool(su.wait_until(lambda: predicate(manager.labels()), timeout, 0.05))


def wait_calls(manager, predicate, timeout=WAIT):
    """Polls the docker calls until predicate(calls) gives a true value;
    returns it (or the last false one)."""
    return su.wait_until(lambda: predicate(manager.calls()), timeout, 0.05)


def hung_pid(manager):
    try:
        return int(su.read_text(os.path.join(manager.state, "hung.pid")))
    except (FileNotFoundError, ValueError):
        return None


def pid_alive(pid):
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False


def connect_refused(port):
    """Whether a connect to loopback port is refused, or reset by a
    listener closing under it (else it is accepted and closed at once)."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5):
            return False
    except (ConnectionRefusedError, ConnectionResetError):
        return True


# --- a paramiko tunnel client that echoes ------------------------------------


def published(domain, basic_auth=False):
    return {"route": "published", "url": "https://%s/" % domain, "basic_auth": basic_auth}


def removed(domain):
    return {"route": "removed", "url": "https://%s/" % domain}


def refused(reason):
    return {"route": "refused", "reason": reason}


class StatusLines:
    """The route status lines a paramiko metadata channel receives, read
    only when asked (until then the channel is a client that never reads);
    raw keeps every byte."""

    def __init__(self, chan):
        self.chan = chan
        self.raw = b""
        self._buf = b""

    def next(self, timeout=WAIT):
        """The next line, decoded, or None when none ends within timeout."""
        deadline = time.monotonic() + timeout
        while b"\n" not in self._buf:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            self.chan.settimeout(min(left, 0.5))
            try:
                chunk = self.chan.recv(65536)
            except socket.timeout:
                continue
            if not chunk:
                return None
            self.raw += chunk
            self._buf += chunk
        line, _, self._buf = self._buf.partition(b"\n")
        return json.loads(line)

    def arrived(self, timeout=WAIT):
        """Whether bytes have reached the channel within timeout, left
        unread: the window the client grants stays as it was."""
        deadline = time.monotonic() + timeout
        while not self.chan.recv_ready():
            if time.monotonic() >= deadline:
                return False
            time.sleep(0.01)
        return True

    def drain(self, quiet=1.0, timeout=WAIT):
        """Every line until none comes for quiet seconds."""
        lines = []
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            line = self.next(quiet)
            if line is None:
                break
            lines.append(line)
        return lines


class Tunnel:
    """One paramiko connection to the rig's server: open() sends the
    metadata (with Basic-auth credentials when given) and asks for a
    forward; every forwarded channel is echoed and counted in served;
    status reads the route status lines of the metadata channel."""

    def __init__(self, test, rig, domain, auth=None):
        self.domain = domain
        self.auth = auth
        self.port = None
        self.metadata = None
        self.served = 0
        self.client = su.TunnelClient(rig.ssh_port, rig.keys.client_key)
        self._closed = threading.Event()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()
        test.addCleanup(self.close)

    def open(self, window=None):
        """The forward's reply: the port, or False when it was refused.
        window: the metadata channel's receive window."""
        doc = {"domain": self.domain}
        if self.auth:
            doc["auth_user"], doc["auth_pass"] = self.auth
        # Kept open, as tunnel-client keeps its own.
        self.metadata = self.client.send_metadata(json.dumps(doc, separators=(",", ":")), window)
        self.status = StatusLines(self.metadata)
        self.port = self.client.forward(self.domain)
        return self.port

    def open_when_free(self, timeout=WAIT):
        """Sends the metadata once, then asks for a forward until one is
        granted or timeout passes; returns the last reply."""
        self.open()
        deadline = time.monotonic() + timeout
        while self.port is False and time.monotonic() < deadline:
            time.sleep(0.2)
            self.port = self.client.forward(self.domain)
        return self.port

    @property
    def auth_user(self):
        return self.auth[0] if self.auth else None

    def _serve(self):
        # Ends with close(); each wait is short.
        while not self._closed.is_set():
            try:
                chan, _, _ = self.client.forwarded.get(timeout=0.2)
            except queue.Empty:
                continue
            self.served += 1
            threading.Thread(target=self._echo, args=(chan,), daemon=True).start()

    @staticmethod
    def _echo(chan):
        chan.settimeout(WAIT)
        try:
            while True:
                data = chan.recv(65536)
                if not data:
                    break
                chan.sendall(data)
        except Exception:
            pass
        finally:
            chan.close()

    def close(self):
        self._closed.set()
        self.client.close()


class RoutesTest(unittest.TestCase):
    def setUp(self):
        fu.require_rig(self)
        cu.require_paramiko(self)
        self.echo = su.EchoTarget(self)
        self.barriers = 0

    def rig(self, pool_size, **server_env):
        rig = fu.Rig(self, pool_size=pool_size)
        rig.start_server(**server_env)
        return rig

    def tunnel(self, rig, domain, auth=None):
        """A Tunnel that is open: its forward succeeded and its route is on
        the service."""
        t = Tunnel(self, rig, domain, auth)
        port = t.open()
        self.assertIsInstance(port, int, "the forward for %s was refused\n%s" % (domain, rig.server.describe()))
        self.wait_route(rig, t)
        return t

    def wait_route(self, rig, t, timeout=WAIT):
        if not wait_labels(rig.manager, lambda l: route_problem(l, t.domain, t.port, t.auth_user) is None, timeout):
            self.fail("%s\ncalls: %r\n%s" % (route_problem(rig.manager.labels(), t.domain, t.port, t.auth_user),
                                            rig.manager.calls(), rig.server.describe()))

    def assert_relays(self, t, payload):
        before = t.served
        self.assertEqual(fu.echo_once(t.port, payload), payload, "no echo through %s's port %d" % (t.domain, t.port))
        self.assertGreater(t.served, before, "port %d relayed to another client than %s's" % (t.port, t.domain))

    def barrier(self, rig):
        """A route of its own comes and goes: every change of the server's
        queued before it has gone out by then."""
        self.barriers += 1
        t = self.tunnel(rig, "barrier%d.example.test" % self.barriers)
        t.close()
        if not wait_labels(rig.manager, lambda l: not labels_of(l, t.domain)):
            self.fail("the barrier's route stayed\n" + rig.server.describe())

    # --- restart ------------------------------------------------------------

    def test_restart_clears_routes_of_killed_run(self):
        rig = fu.Rig(self, pool_size=3)
        unrelated = {
            "traefik.enable": "true",
            "traefik.http.routers.dashboard.rule": "Host(`dash.test`)",
            "traefik.http.routers.dashboard.service": "api@internal",
            "com.example.keep": "1",
            "com.example.tunnel-note": "kept",
        }
        rig.manager.set_labels(unrelated)
        rig.start_server()
        self.tunnel(rig, "plain.example.test")
        self.tunnel(rig, "guarded.example.test", auth=("alice", "s3cret"))
        left = rig.manager.labels()
        stale = tunnel_labels(left)
        self.assertEqual(len(stale), 6 + 8, left)
        self.assertEqual({k: v for k, v in left.items() if k not in stale}, unrelated)

        # Killed: nothing is withdrawn.
        rig.server.stop(signal.SIGKILL)
        self.assertEqual(rig.manager.labels(), left)

        mark = len(rig.manager.calls())
        rig.start_server()
        at_listening = rig.manager.labels()
        calls = rig.manager.calls()[mark:]
        self.assertEqual({}, tunnel_labels(at_listening),
                         "tunnel routes of the killed run still there when the SSH port opened\ncalls: %r" % calls)
        self.assertEqual(at_listening, unrelated)
        read = ["service", "inspect", "--format", "{{json .Spec.Labels}}", SERVICE]
        self.assertIn(read, calls)
        ups = updates(calls)
        self.assertEqual(len(ups), 1, "the stale routes go in one command: %r" % calls)
        self.assertLess(calls.index(read), calls.index(ups[0]), calls)
        assert_removes(self, ups[0], stale, ["plain.example.test", "guarded.example.test"])

        # A new client of the new run gets its own route only.
        client = rig.start_client("fresh.example.test", self.echo.port)
        fu.wait_client(client, "Reverse tunnel established: fresh.example.test -> ")
        self.assertTrue(wait_labels(rig.manager, lambda l: len(labels_of(l, "fresh.example.test")) == 6),
                        rig.server.describe())
        now = rig.manager.labels()
        port = int(now[route_pairs("fresh.example.test", 0)[5][0]])
        self.assertIsNone(route_problem(now, "fresh.example.test", port))
        self.assertEqual(set(tunnel_labels(now)), set(labels_of(now, "fresh.example.test")), now)
        self.assertEqual({k: v for k, v in now.items() if k not in tunnel_labels(now)}, unrelated)
        self.assertTrue(fu.wait_echo(port, b"fresh"))

    # --- manager down -------------------------------------------------------

    def test_removal_retried_while_manager_down(self):
        rig = self.rig(pool_size=2)
        pool = {rig.pool_start, rig.pool_end}
        first = self.tunnel(rig, "first.example.test")
        p1 = first.port
        rule = route_pairs(first.domain, p1)[0][0]

        def attempts(calls):
            return [c for c in updates(calls) if ("rm", rule, None) in changes(c)]

        rig.manager.set_down(True)
        mark = rig.server.mark_log()
        first.close()
        rig.wait_server(lambda m: m.startswith("WARN"), mark)
        down_since = time.monotonic()

        # The labels may still name p1: it stays out of the pool.
        second = Tunnel(self, rig, "second.example.test")
        p2 = second.open()
        self.assertIsInstance(p2, int, rig.server.describe())
        self.assertNotEqual(p2, p1, "port %d given out while the manager's labels still name it" % p1)
        self.assertEqual({p2}, pool - {p1})
        third = Tunnel(self, rig, "third.example.test")
        self.assertIs(third.open(), False, "a forward got a port of a full pool")
        third.close()

        # Retried, with pauses that grow: a few attempts, not a busy loop.
        time.sleep(max(0.0, down_since + 4.0 - time.monotonic()))
        tries = len(attempts(rig.manager.calls()))
        self.assertGreaterEqual(tries, 2, "the removal was not retried: %r" % rig.manager.calls())
        self.assertLessEqual(tries, 6, "retried without pausing: %r" % rig.manager.calls())
        self.assertEqual(route_problem(rig.manager.labels(), first.domain, p1), None)

        rig.manager.set_down(False)
        up = time.monotonic()
        gone = wait_labels(rig.manager, lambda l: not labels_of(l, first.domain), RETRY_MAX + 5)
        self.assertTrue(gone, "first's route still there %.1f s after the manager came back" % (time.monotonic() - up))
        fu.figure(routes_removal_after_up_s=time.monotonic() - up)
        self.wait_route(rig, second)

        # Now p1 can be given out again.
        fourth = Tunnel(self, rig, "fourth.example.test")
        self.assertEqual(fourth.open_when_free(), p1, rig.server.describe())
        self.wait_route(rig, fourth)
        self.assertTrue(fu.wait_echo(p1, b"again"))

    # --- signals ------------------------------------------------------------

    def test_signal_withdraws_live_routes(self):
        rows = [
            ("SIGTERM", signal.SIGTERM, "terminated", False),
            ("SIGINT", signal.SIGINT, "interrupt", False),
            ("SIGTERM, manager hanging", signal.SIGTERM, "terminated", True),
        ]
        for name, sig, word, hang in rows:
            with self.subTest(name):
                rig = self.rig(pool_size=2)
                mark = rig.server.mark_log()
                plain = rig.start_client("plain.example.test", self.echo.port)
                fu.wait_client(plain, "Reverse tunnel established: ")
                guarded = rig.start_client("guarded.example.test", self.echo.port,
                                           TUNNEL_AUTH_USER="bob", TUNNEL_AUTH_PASS="pass-word")
                fu.wait_client(guarded, "Reverse tunnel established: ")
                self.assertTrue(wait_labels(rig.manager, lambda l: len(labels_of(l, "plain.example.test")) == 6
                                            and len(labels_of(l, "guarded.example.test")) == 8),
                                rig.server.describe())
                # Each client was told, and says so.
                fu.wait_client(plain, lambda m: m == "Route published: https://plain.example.test/")
                fu.wait_client(guarded, lambda m: m == "Route published: https://guarded.example.test/ "
                                                       "(Basic authentication)")
                live = tunnel_labels(rig.manager.labels())
                n = len(rig.manager.calls())
                if hang:
                    rig.manager.hang_next()
                signalled = time.monotonic()
                os.kill(rig.server.pid, sig)
                status = rig.server.wait_exit(GRACE + 5)
                took = time.monotonic() - signalled
                self.assertEqual(status, 0, rig.server.describe())
                self.assertLess(took, GRACE, "exited %.1f s after the signal" % took)
                self.assertTrue([m for m in rig.server.messages(mark) if re.search(r"signal %s" % word, m)],
                                rig.server.describe())
                fu.figure(**{"routes_exit_%s%s_s" % (signal.Signals(sig).name.lower(), "_hung" if hang else ""): took})
                if hang:
                    continue
                ups = updates(rig.manager.calls()[n:])
                self.assertEqual(len(ups), 1, "the live routes go in one command: %r" % ups)
                assert_removes(self, ups[0], live, ["plain.example.test", "guarded.example.test"])
                self.assertEqual({}, tunnel_labels(rig.manager.labels()))

    # --- shared tunnel keys -------------------------------------------------

    def test_key_shared_with_another_domain(self):
        rows = [
            ("dot and dash", "a.b.example.test", None, "a-b.example.test"),
            ("dot and colon, with auth", "app.example.com", ("carol", "open-sesame"), "app:example.com"),
        ]
        for name, domain, auth, other in rows:
            with self.subTest(name):
                self.assertEqual(fu.cu_key(domain), fu.cu_key(other))
                rig = self.rig(pool_size=4)
                first = self.tunnel(rig, domain, auth)
                before = labels_of(rig.manager.labels(), domain)
                n = len(rig.manager.calls())
                mark = rig.server.mark_log()

                second = Tunnel(self, rig, other)
                p2 = second.open()
                self.assertIsInstance(p2, int, "the colliding forward was refused\n" + rig.server.describe())
                self.assertNotEqual(p2, first.port)
                self.assert_relays(second, b"second")
                self.barrier(rig)
                self.assertEqual(labels_of(rig.manager.labels(), domain), before,
                                 "the first domain's route changed\ncalls: %r" % rig.manager.calls()[n:])
                self.assertEqual([c for c in updates(rig.manager.calls()[n:]) if touches(c, domain)], [])

                # The first tunnel keeps its port and gets its visitors.
                third = self.tunnel(rig, "third.example.test")
                self.assertNotIn(third.port, (first.port, p2))
                self.assert_relays(first, b"first")
                rig.wait_server(lambda m: m.startswith("WARN") and domain in m and other in m, mark)

                second.close()
                self.assertTrue(su.wait_until(lambda: su.port_free(p2)), "the second port stayed open")
                self.barrier(rig)
                self.assertEqual(labels_of(rig.manager.labels(), domain), before)
                self.assert_relays(first, b"first after")

    def test_same_domain_from_another_connection_takes_over(self):
        rig = self.rig(pool_size=3)
        domain = "same.example.test"
        first = self.tunnel(rig, domain)
        p1 = first.port
        # Slow commands leave time to see the order of the two steps.
        rig.manager.set_delay_ms(1500)
        second = Tunnel(self, rig, domain)
        p2 = second.open()
        self.assertIsInstance(p2, int, rig.server.describe())
        self.assertNotEqual(p2, p1)

        # The old port keeps accepting until the route names the new one.
        closed = False
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline:
            if connect_refused(p1):
                closed = True
                self.assertIsNone(route_problem(rig.manager.labels(), domain, p2),
                                  "port %d closed while the route did not name port %d yet" % (p1, p2))
                break
            time.sleep(0.05)
        self.assertTrue(closed, "port %d still accepts after the route moved to %d" % (p1, p2))
        rig.manager.set_delay_ms(0)
        self.assertIsNone(route_problem(rig.manager.labels(), domain, p2))
        self.assert_relays(second, b"second")

        # The first connection is still up and answered, and was told its
        # route went; the second, that its own is there.
        self.assertTrue(first.client.transport.is_active())
        self.assertIs(first.client.global_request("keepalive@openssh.com"), False)
        self.assertEqual(first.status.drain(), [published(domain), removed(domain)])
        self.assertEqual(second.status.drain(), [published(domain)])

        first.close()
        self.barrier(rig)
        self.assertIsNone(route_problem(rig.manager.labels(), domain, p2),
                          "the first connection's end took the second's route")
        self.assert_relays(second, b"second after")

    # --- hung manager -------------------------------------------------------

    def test_hung_manager_holds_up_no_other_client(self):
        rig = self.rig(pool_size=2)
        rig.manager.hang_next()
        hung_tunnel = Tunnel(self, rig, "hung.example.test")
        self.assertIsInstance(hung_tunnel.open(), int)
        self.assertTrue(su.wait_until(lambda: hung_pid(rig.manager)), "the fake docker did not start hanging")
        pid = hung_pid(rig.manager)
        hung_at = len(rig.manager.calls())

        other = Tunnel(self, rig, "answered.example.test")
        began = time.monotonic()
        port = other.open()
        forward_s = time.monotonic() - began
        self.assertIsInstance(port, int)
        self.assertLess(forward_s, 1.0, "the forward's reply took %.1f s" % forward_s)
        began = time.monotonic()
        try:
            reply = other.client.global_request("keepalive@openssh.com", timeout=5)
        except AssertionError:
            self.fail("no reply to a keep-alive within 5 s while another tunnel's command hangs")
        keepalive_s = time.monotonic() - began
        self.assertIs(reply, False)
        self.assertLess(keepalive_s, 1.0, "the keep-alive's reply took %.1f s" % keepalive_s)
        self.assertTrue(pid_alive(pid), "the hang ended early")
        self.assertTrue(fu.wait_echo(port, b"answered"))
        fu.figure(routes_forward_reply_s=forward_s, routes_keepalive_reply_s=keepalive_s)

        rig.manager.kill_hung()
        ended = time.monotonic()
        both = lambda l: (route_problem(l, hung_tunnel.domain, hung_tunnel.port) is None
                          and route_problem(l, other.domain, other.port) is None)
        self.assertTrue(wait_labels(rig.manager, both, 10.0),
                        "routes not published after the hang ended\ncalls: %r\n%s"
                        % (rig.manager.calls(), rig.server.describe()))
        fu.figure(routes_published_after_hang_s=time.monotonic() - ended)
        after = updates(rig.manager.calls()[hung_at:])
        self.assertLessEqual(len(after), 2, after)

    # --- command time-out ---------------------------------------------------

    def test_command_timed_out_after_it_ran(self):
        timeout = 3
        rig = self.rig(pool_size=1, TRAEFIK_SSH_COMMAND_TIMEOUT=str(timeout))
        domain = "slow.example.test"

        def sent(op):
            def times(calls):
                return [c for c in updates(calls) if touches(c, domain) and any(x[0] == op for x in changes(c))]
            return times

        def two_sends(op, since):
            """Waits for a first and a second command of op for domain;
            returns the time between them."""
            count = lambda calls: len(sent(op)(calls[since:]))
            self.assertTrue(wait_calls(rig.manager, lambda c: count(c) >= 1), rig.server.describe())
            first_seen = time.monotonic()
            again = wait_calls(rig.manager, lambda c: count(c) >= 2, timeout + 15)
            self.assertTrue(again, "%s not sent again within %d s of a command that timed out\ncalls: %r\n%s"
                            % (op, timeout + 15, rig.manager.calls(), rig.server.describe()))
            return time.monotonic() - first_seen

        rig.manager.hang_after_next()
        t = Tunnel(self, rig, domain)
        port = t.open()
        self.assertIsInstance(port, int)
        gap = two_sends("add", 0)
        # Sent again after the time-out, not before.
        self.assertGreater(gap, timeout - 1, "sent again %.1f s after the first" % gap)
        self.wait_route(rig, t)
        self.assertEqual(t.status.drain(), [
            refused("the route command failed on the Swarm manager; the server keeps trying"),
            published(domain),
        ])
        self.assert_relays(t, b"slow")
        rig.manager.kill_hung()

        rig.manager.hang_after_next()
        n = len(rig.manager.calls())
        t.close()
        gap = two_sends("rm", n)
        self.assertGreater(gap, timeout - 1, "sent again %.1f s after the first" % gap)
        self.assertTrue(wait_labels(rig.manager, lambda l: not labels_of(l, domain)))
        rig.manager.kill_hung()

        # The port is free again.
        after = Tunnel(self, rig, "after.example.test")
        self.assertEqual(after.open_when_free(), port, rig.server.describe())
        self.wait_route(rig, after)

    # --- what the client is told -------------------------------------------

    def test_status_lines_published_and_refused(self):
        rig = self.rig(pool_size=4)
        tick = "tick`.status.test"
        rows = [
            ("published", "plain.status.test", None, None, [published("plain.status.test")]),
            ("published with Basic auth", "guarded.status.test", ("erin", "pw-status-9"), None,
             [published("guarded.status.test", True)]),
            ("a domain with a backtick", tick, None, None,
             [refused('add labels for %s: domain not allowed in a route: it holds the character "`"' % tick)]),
            ("the manager refuses the command", "turned.status.test", None, "fail",
             [refused("the Swarm manager refused the route command")]),
        ]
        for name, domain, auth, manager, want in rows:
            with self.subTest(name):
                if manager == "fail":
                    rig.manager.fail_next()
                t = Tunnel(self, rig, domain, auth)
                self.assertIsInstance(t.open(), int, rig.server.describe())
                got = t.status.drain()
                self.assertEqual(got, want, rig.server.describe())
                # The tunnel works whatever became of its route.
                self.assert_relays(t, b"status")
                for secret in (b"pw-status-9", b"$2"):
                    self.assertNotIn(secret, t.status.raw)
                if want[0]["route"] == "published":
                    self.wait_route(rig, t)
                else:
                    self.assertEqual({}, labels_of(rig.manager.labels(), domain))

    def test_client_that_never_reads_its_status_lines(self):
        # A client as the metadata protocol describes it: it writes its
        # document and never reads the channel. Refused forwards each get a
        # line, far more than the channel's window holds.
        rig = fu.Rig(self, pool_size=2)
        quiet = "quiet.status.test"
        su.write_text(rig.keys.authorized_keys,
                      'permitlisten="%s:*" %s\n' % (quiet, su.public_key_text(rig.keys.client_pub)))
        rig.start_server()
        t = Tunnel(self, rig, quiet)
        # The smallest window paramiko grants.
        self.assertIsInstance(t.open(window=32768), int, rig.server.describe())
        self.wait_route(rig, t)
        # The manager has the labels a moment before the server has its
        # answer and writes the line: the refusals follow that line.
        self.assertTrue(t.status.arrived(), "no status line\n" + rig.server.describe())
        refusals = 1000
        for i in range(refusals):
            self.assertIs(t.client.forward("n%d.status.test" % i), False)
        # The connection is served as before.
        self.assertIs(t.client.global_request("keepalive@openssh.com", timeout=5), False)
        self.assert_relays(t, b"quiet")
        self.wait_route(rig, t)
        # What the server kept for it: what the window took, and the latest
        # line waiting behind it.
        lines = t.status.drain()
        self.assertEqual(lines[0], published(quiet))
        self.assertLess(len(lines), refusals // 2, "every line was kept for a client that does not read")
        want_last = "the forward was refused: permitlisten does not permit n%d.status.test:0" % (refusals - 1)
        self.assertEqual(lines[-1], refused(want_last))
        fu.figure(routes_status_lines_kept=len(lines), routes_status_lines_sent=refusals + 1)

    # --- batches ------------------------------------------------------------

    def test_changes_batched_while_a_command_runs(self):
        rig = self.rig(pool_size=10)

        def own_call(t, since):
            """The first update from since on that touches t's tunnel."""
            calls = wait_calls(rig.manager, lambda c: [u for u in updates(c[since:]) if touches(u, t.domain)])
            self.assertTrue(calls, "no command for %s\n%s" % (t.domain, rig.server.describe()))
            return calls[0]

        # Alone, a tunnel with Basic auth: its 8 labels in order.
        guarded = self.tunnel(rig, "guarded.batch.test", auth=("dora", "pw-1"))
        assert_single_add(self, own_call(guarded, 0), guarded.domain, guarded.port, "dora")

        rig.manager.set_delay_ms(1000)
        first = Tunnel(self, rig, "c1.batch.test")
        later = [Tunnel(self, rig, "c%d.batch.test" % i) for i in range(2, 6)]
        lone = Tunnel(self, rig, "lone.batch.test")
        added = Tunnel(self, rig, "added.batch.test")
        brief = Tunnel(self, rig, "brief.batch.test")

        with self.subTest("four adds while a command runs go in the next one"):
            n = len(rig.manager.calls())
            self.assertIsInstance(first.open(), int)
            call = own_call(first, n)
            threads = [threading.Thread(target=t.open) for t in later]
            for th in threads:
                th.start()
            for th in threads:
                th.join(WAIT)
            for t in [first] + later:
                self.assertIsInstance(t.port, int)
                self.wait_route(rig, t)
            assert_single_add(self, call, first.domain, first.port)
            ups = updates(rig.manager.calls()[n:])
            names = [t.domain for t in later]
            batches = [u for u in ups if domains_of(u, names)]
            self.assertEqual(len(batches), 1, "the four adds went in %d commands: %r" % (len(batches), batches))
            batch = batches[0]
            self.assertEqual(domains_of(batch, [first.domain] + names), names)
            want = {}
            for t in later:
                want.update(route_pairs(t.domain, t.port))
            got = changes(batch)
            self.assertEqual(sorted(k for _, k, _ in got), sorted(want), batch)
            self.assertTrue(all(op == "add" and value_matches(want[k], v) for op, k, v in got), batch)

        with self.subTest("an add and a removal in one command; a tunnel that came and went is never sent"):
            n = len(rig.manager.calls())
            self.assertIsInstance(lone.open(), int)
            call = own_call(lone, n)
            guarded_labels = set(labels_of(rig.manager.labels(), guarded.domain))
            guarded.close()
            self.assertIsInstance(added.open(), int)
            self.assertIsInstance(brief.open(), int)
            brief.close()
            self.wait_route(rig, lone)
            self.wait_route(rig, added)
            self.assertTrue(wait_labels(rig.manager, lambda l: not labels_of(l, guarded.domain)))
            assert_single_add(self, call, lone.domain, lone.port)
            ups = updates(rig.manager.calls()[n:])
            mixed = [u for u in ups if domains_of(u, [guarded.domain, added.domain])]
            self.assertEqual(len(mixed), 1, mixed)
            got = changes(mixed[0])
            removed = {k for op, k, _ in got if op == "rm"}
            self.assertEqual(guarded_labels - removed, set(), mixed[0])
            self.assertTrue(all(k.startswith(heads(guarded.domain)) for k in removed), mixed[0])
            self.assertEqual(sorted(k for op, k, _ in got if op == "add"),
                             sorted(k for k, _ in route_pairs(added.domain, added.port)), mixed[0])
            self.assertEqual([u for u in ups if touches(u, brief.domain)], [])
            self.assertEqual({}, labels_of(rig.manager.labels(), brief.domain))

        assert_each_label_once(self, rig.manager.calls())


if __name__ == "__main__":
    fu.main()
