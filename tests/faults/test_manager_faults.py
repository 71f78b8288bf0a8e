"""The Swarm manager failing under a running tunnel-server: refusing
connections (a closed port), accepting TCP and never speaking, and a
`docker` that never ends. The dial time-out (15 s) and the command
time-out (60 s, the default of TRAEFIK_SSH_COMMAND_TIMEOUT) are kept, so
the three cases run side by side and the whole file takes about one
command time-out.
Meanwhile tunnels keep coming up: each client's forward works while its
own route waits, and a second client's forward works while the first
one's `docker service update` hangs.

Usage: /usr/bin/python3 test_manager_faults.py --server PATH --client PATH
"""

import os
import re
import socket
import time
import unittest

import faults_util as fu
from faults_util import lu, su, WAIT

SERVICE = lu.SERVICE
DIAL_TIMEOUT = 15
COMMAND_TIMEOUT = 60


class ManagerFaultsTest(unittest.TestCase):
    def setUp(self):
        fu.require_rig(self)
        self.echo = su.EchoTarget(self)

    def silent_manager(self):
        """A loopback port that completes TCP connections (the kernel's
        backlog) and never sends a byte."""
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.bind(("127.0.0.1", 0))
        sock.listen(64)
        self.addCleanup(sock.close)
        return "127.0.0.1:%d" % sock.getsockname()[1]

    def closed_manager(self):
        """A loopback port bound but not listening: connects are refused."""
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.bind(("127.0.0.1", 0))
        self.addCleanup(sock.close)
        return "127.0.0.1:%d" % sock.getsockname()[1]

    def assert_forward_works(self, rig, client, domain, mark):
        fu.wait_client(client, "Reverse tunnel established: %s -> " % domain)
        port, _ = rig.wait_allocated(mark)
        self.assertTrue(fu.wait_echo(port, domain.encode()), "no echo through %s's port %d" % (domain, port))
        return port

    def test_manager_faults(self):
        began = time.monotonic()
        # Started first: the longest waits run while the others are checked.
        silent = fu.Rig(self, pool_size=2, manager=False)
        silent_host = self.silent_manager()
        silent.start_server(wait_listening=False, TRAEFIK_SSH_HOST=silent_host,
                            TRAEFIK_SSH_KNOWN_HOSTS=os.path.join(silent.dir, "none"))

        hang = fu.Rig(self, pool_size=2)
        hang.start_server()
        hang.manager.hang_next()
        mark = hang.server.mark_log()
        first = hang.start_client("first.example.org", self.echo.port)
        first_port = self.assert_forward_works(hang, first, "first.example.org", mark)
        self.assertTrue(su.wait_until(lambda: os.path.exists(os.path.join(hang.manager.state, "hung.pid"))),
                        "the fake docker did not start hanging")
        hang_began = time.monotonic()

        with self.subTest("a second tunnel while the first route hangs"):
            mark2 = hang.server.mark_log()
            second = hang.start_client("second.example.org", self.echo.port)
            second_port = self.assert_forward_works(hang, second, "second.example.org", mark2)
            self.assertNotEqual(first_port, second_port)
            # Still hanging: no outcome of the first route yet.
            self.assertFalse([m for m in hang.server.messages(mark) if "first.example.org" in m and
                              ("labels" in m or "Labels" in m)], hang.server.describe())
            self.assertTrue(fu.wait_echo(first_port, b"first still"))

        with self.subTest("manager refuses connections"):
            closed = fu.Rig(self, pool_size=1, manager=False)
            host = self.closed_manager()
            closed.start_server(TRAEFIK_SSH_HOST=host, TRAEFIK_SSH_KNOWN_HOSTS=os.path.join(closed.dir, "none"))
            check = closed.wait_server("WARN: could not verify service ")
            self.assertEqual("WARN: could not verify service %s (may not exist yet): SSH dial %s: dial tcp %s: "
                             "connect: connection refused" % (SERVICE, host, host), check)
            m = closed.server.mark_log()
            c = closed.start_client("refused.example.org", self.echo.port)
            self.assert_forward_works(closed, c, "refused.example.org", m)
            warn = closed.wait_server("WARN: failed to add Traefik labels for refused.example.org: ", m)
            self.assertIn("SSH dial %s: " % host, warn)
            self.assertIn("connection refused", warn)

        with self.subTest("manager accepts TCP and stays silent"):
            silent.wait_listening(DIAL_TIMEOUT + WAIT)
            check = silent.wait_server("WARN: could not verify service ")
            self.assertEqual("WARN: could not verify service %s (may not exist yet): SSH dial %s: "
                             "ssh: handshake failed: i/o timeout" % (SERVICE, silent_host), check)
            m = silent.server.mark_log()
            c = silent.start_client("silent.example.org", self.echo.port)
            # The forward works at once; only its route waits for the dial.
            self.assert_forward_works(silent, c, "silent.example.org", m)
            self.assertFalse([x for x in silent.server.messages(m) if "Traefik labels" in x])
            warn = silent.wait_server("WARN: failed to add Traefik labels for silent.example.org: ", m,
                                      DIAL_TIMEOUT + WAIT)
            self.assertEqual("WARN: failed to add Traefik labels for silent.example.org: add labels for "
                             "silent.example.org: SSH dial %s: ssh: handshake failed: i/o timeout" % silent_host,
                             warn)
            # A second tunnel on the same server comes up while the first's
            # route is refused.
            m2 = silent.server.mark_log()
            c2 = silent.start_client("silent2.example.org", self.echo.port)
            self.assert_forward_works(silent, c2, "silent2.example.org", m2)

        with self.subTest("docker never ends"):
            warn = hang.wait_server("WARN: failed to add Traefik labels for first.example.org: ", mark,
                                    COMMAND_TIMEOUT + WAIT)
            hung_for = time.monotonic() - hang_began
            self.assertRegex(warn, "^" + re.escape(
                "WARN: failed to add Traefik labels for first.example.org: add labels for first.example.org: "
                "remote cmd failed: command timed out after 60s (output: ") + r".*\)$")
            self.assertGreater(hung_for, COMMAND_TIMEOUT - 5)
            # The second route, queued behind the hung command, goes out;
            # the first may have been applied before the time-out, so it is
            # sent again rather than taken for absent.
            hang.wait_server("Added Swarm labels: second.example.org -> %s:%d" % (SERVICE, second_port), mark2)
            hang.wait_server("Added Swarm labels: first.example.org -> %s:%d" % (SERVICE, first_port), mark)
            self.assertNotEqual([], hang.tunnel_labels("second.example.org"))
            self.assertNotEqual([], hang.tunnel_labels("first.example.org"))
            self.assertTrue(fu.wait_echo(first_port, b"first after"))
            self.assertTrue(fu.wait_echo(second_port, b"second after"))
            fu.figure(manager_hang_warn_s=hung_for, manager_faults_total_s=time.monotonic() - began)

        for rig in (silent, hang):
            self.assertTrue(rig.server.alive(), rig.server.describe())


if __name__ == "__main__":
    fu.main()
