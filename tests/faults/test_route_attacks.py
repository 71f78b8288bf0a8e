"""Hostile and unlucky clients against the routes the tunnel-server keeps on
its Swarm service, with the real server, the stand-in manager and paramiko
clients:

- a Basic-authentication user name that no command can carry (a NUL) must
  not cost the routes of the clients whose changes share its command;
- a restart while the manager cannot show the labels of the killed run
  removes them as soon as it can, before any other change;
- a tunnel replaced twice before the first replacement was sent still
  closes once the route names the newest;
- a long domain does not make the server log long lines, and one too
  long for any command holds up no other client's route.

Usage: /usr/bin/python3 test_route_attacks.py --server PATH --client PATH
"""

import os
import signal
import time
import unittest

import faults_util as fu
from faults_util import cu, su, WAIT
import test_routes as tr


class RouteAttacksTest(unittest.TestCase):
    def setUp(self):
        fu.require_rig(self)
        cu.require_paramiko(self)

    def rig(self, pool_size, **server_env):
        rig = fu.Rig(self, pool_size=pool_size)
        rig.start_server(**server_env)
        return rig

    def tunnel(self, rig, domain, auth=None):
        t = tr.Tunnel(self, rig, domain, auth)
        port = t.open()
        self.assertIsInstance(port, int, "the forward for %s was refused\n%s" % (domain, rig.server.describe()))
        self.wait_route(rig, t)
        return t

    def wait_route(self, rig, t, timeout=WAIT):
        if not tr.wait_labels(rig.manager, lambda l: tr.route_problem(l, t.domain, t.port, t.auth_user) is None,
                              timeout):
            self.fail("%s\ncalls: %r\n%s" % (tr.route_problem(rig.manager.labels(), t.domain, t.port, t.auth_user),
                                            rig.manager.calls(), rig.server.describe()))

    def hold_queue(self, rig, domain="hold.example.test"):
        """A tunnel whose command hangs on the manager: changes made until
        the hang is killed go out together in the next command."""
        rig.manager.hang_next()
        t = tr.Tunnel(self, rig, domain)
        self.assertIsInstance(t.open(), int, rig.server.describe())
        self.assertTrue(su.wait_until(lambda: tr.hung_pid(rig.manager)), "the fake docker did not start hanging")
        return t

    # --- a batch shared with a hostile client ------------------------------

    def test_unsendable_auth_user_costs_no_other_route(self):
        rig = self.rig(pool_size=4)
        hold = self.hold_queue(rig)
        good = tr.Tunnel(self, rig, "good.example.test")
        self.assertIsInstance(good.open(), int)
        # A user name the metadata document may carry but no remote command
        # can: sshd refuses a command string with a NUL in it.
        bad = tr.Tunnel(self, rig, "bad.example.test", auth=("mal\u0000lory", "pw"))
        self.assertIsInstance(bad.open(), int)
        # The password is hashed off the loop (tens of milliseconds): by
        # then all three wait for the next command.
        time.sleep(2.0)
        rig.manager.kill_hung()
        self.wait_route(rig, good)
        self.wait_route(rig, hold)

    # --- restart --------------------------------------------------------------

    def test_restart_with_labels_unread_removes_them_once_read(self):
        rig = self.rig(pool_size=2)
        old = self.tunnel(rig, "old.example.test")
        named = old.port
        rig.server.stop(signal.SIGKILL)
        old.close()
        self.assertIsNone(tr.route_problem(rig.manager.labels(), old.domain, named))

        # The new run cannot read the labels the killed one left; it serves
        # (tunnels work without routes while the manager fails) and reads
        # them again until it can, before any other change.
        rig.manager.set_down(True)
        rig.start_server()
        meanwhile = tr.Tunnel(self, rig, "meanwhile.example.test")
        self.assertIsInstance(meanwhile.open(), int, rig.server.describe())
        meanwhile.close()
        rig.manager.set_down(False)
        gone = lambda: not any("tunnel-old-example-test-" in k for k in rig.manager.labels())
        self.assertTrue(su.wait_until(gone, timeout=tr.RETRY_MAX + WAIT),
                        "the killed run's labels stay\n%s" % rig.server.describe())
        self.tunnel(rig, "new.example.test")

    # --- shared tunnel keys -------------------------------------------------

    def test_tunnel_replaced_twice_before_sent_closes(self):
        rig = self.rig(pool_size=5)
        domain = "same.example.test"
        first = self.tunnel(rig, domain)
        self.hold_queue(rig)
        # Two takeovers queued behind the hung command: only the newest is
        # ever sent.
        mark = rig.server.mark_log()
        second = tr.Tunnel(self, rig, domain)
        self.assertIsInstance(second.open(), int)
        third = tr.Tunnel(self, rig, domain)
        self.assertIsInstance(third.open(), int)
        for t in (second, third):
            rig.wait_server(lambda m, t=t: "(port %d, " % t.port in m and "replaces port" in m, mark)
        rig.manager.kill_hung()
        self.wait_route(rig, third)
        for t in (first, second):
            self.assertTrue(su.wait_until(lambda t=t: tr.connect_refused(t.port)),
                            "port %d of a replaced tunnel still accepts; the route names %d\n%s"
                            % (t.port, third.port, rig.server.describe()))
        self.assertEqual(fu.echo_once(third.port, b"third"), b"third")

    # --- the log ------------------------------------------------------------

    def test_long_domain_logged_cut(self):
        self.maxDiff = None
        rig = self.rig(pool_size=1)
        # Letters, digits, "-" and "." only: a domain the server publishes.
        domain = ".".join("label%04d" % i for i in range(300)) + ".example.test"
        key = fu.cu_key(domain)
        mark = rig.server.mark_log()
        t = tr.Tunnel(self, rig, domain, auth=("frank", "pw-frank"))
        self.assertIsInstance(t.open(), int, rig.server.describe())
        # Published, or refused for its length: either way said once.
        rig.wait_server(lambda m: m.startswith(("Traefik labels added for label0000",
                                                "WARN: failed to add Traefik labels for label0000")), mark)
        t.close()
        self.assertTrue(tr.wait_labels(rig.manager, lambda l: not tr.labels_of(l, domain)), rig.server.describe())
        # The connection's last line comes after its clean-up's.
        rig.wait_server(lambda m: m.startswith("SSH connection closed from"), mark)
        long_lines = [m for m in rig.server.messages(mark) if domain[:129] in m or key[:129] in m]
        self.assertEqual([], [m[:200] + "...(%d bytes)" % len(m) for m in long_lines],
                         "lines that quote more than 128 bytes of the client's domain")

    def test_unsendable_domain_holds_up_no_other_route(self):
        rig = self.rig(pool_size=5)
        # Domains of a forward without a metadata document, of allowed
        # characters but so long that the command of each is more than a
        # manager takes (a shell's argument, the manager command's limit).
        hostile = su.TunnelClient(rig.ssh_port, rig.keys.client_key)
        self.addCleanup(hostile.close)
        mark = rig.server.mark_log()
        for i in range(3):
            domain = "h%d.%s.example.test" % (i, ".".join("label%05d" % j for j in range(2000)))
            self.assertIsInstance(hostile.forward(domain), int, rig.server.describe())
        good = tr.Tunnel(self, rig, "good.example.test")
        self.assertIsInstance(good.open(), int)
        self.wait_route(rig, good, WAIT + 10)
        published = rig.wait_server(lambda m: m.startswith("Traefik labels added for good.example.test"), mark)
        lines = rig.server.messages(mark)
        waited = [m[:300] for m in lines[: lines.index(published)] if m.startswith("WARN: route update failed")]
        self.assertEqual([], waited, "the good route waited behind commands that could never run")


if __name__ == "__main__":
    fu.main()
