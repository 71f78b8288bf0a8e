"""A pool port already taken by another program: the server reports the
failed listen and tries the next free pool port, so the tunnel comes up at
once on another port with no refusal on the client. The busy port is kept
out only while that forward request is served: once the program goes it
is handed out again, and when the clients leave the whole pool is free.
The pool hands out its lowest free port each time, so the taken port (the
lowest) is always tried first.

Usage: /usr/bin/python3 test_busy_port.py --server PATH --client PATH
"""

import socket
import time
import unittest

import faults_util as fu
from faults_util import su

DOMAINS = ["busy.example.org", "second.example.org", "third.example.org", "fourth.example.org"]


class BusyPortTest(unittest.TestCase):
    def setUp(self):
        fu.require_rig(self)
        self.rig = fu.Rig(self, pool_size=2)
        self.echo = su.EchoTarget(self)

    def tunnel(self, domain):
        """A client for domain and the pool port it got, once its tunnel
        works end to end."""
        rig = self.rig
        mark = rig.server.mark_log()
        client = rig.start_client(domain, self.echo.port)
        fu.wait_client(client, "Reverse tunnel established: ")
        port, conn = rig.wait_allocated(mark)
        rig.wait_server("Added Swarm labels: %s -> " % domain, mark)
        self.assertTrue(fu.wait_echo(port, domain.encode()))
        return client, port, conn

    def leave(self, client, conn):
        """Stops client and waits for the server's clean-up of conn."""
        mark = self.rig.server.mark_log()
        client.stop()
        self.rig.wait_server("SSH connection closed from %s" % conn, mark)

    def test_taken_port_is_skipped(self):
        rig = self.rig
        taken, other = rig.pool_start, rig.pool_end
        squatter = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(squatter.close)
        # Reuse as the server does: a closed connection of an earlier
        # suite on this port may linger in TIME_WAIT, and a listener
        # still keeps the server out.
        squatter.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        squatter.bind(("0.0.0.0", taken))
        squatter.listen(1)
        rig.start_server()

        mark = rig.server.mark_log()
        started = time.monotonic()
        first = rig.start_client(DOMAINS[0], self.echo.port)
        fu.wait_client(first, "Reverse tunnel established: ")
        up = time.monotonic() - started
        port, conn = rig.wait_allocated(mark)
        self.assertEqual(other, port)
        rig.wait_server("Added Swarm labels: %s -> " % DOMAINS[0], mark)
        self.assertTrue(fu.wait_echo(port, b"beside the squatter"))
        messages = rig.server.messages(mark)
        want = "failed to listen on 0.0.0.0:%d: bind: address already in use" % taken
        failed = [m for m in messages if m.startswith("failed to listen on ")]
        self.assertEqual([want], failed, rig.server.describe())
        allocated = [i for i, m in enumerate(messages) if fu.ALLOCATED.match(m)]
        self.assertLess(messages.index(want), allocated[0])
        self.assertFalse([m for m in messages if m.startswith("port allocation failed")])
        refusals = [m for m in first.messages() if m.startswith("Tunnel error: ")]
        self.assertEqual([], refusals, first.describe())

        # The program goes away: the busy port was not lost, the next
        # client gets it.
        squatter.close()
        second, port2, conn2 = self.tunnel(DOMAINS[1])
        self.assertEqual(taken, port2)

        # Both leave: the whole pool is free again, lowest port first.
        self.leave(first, conn)
        self.leave(second, conn2)
        self.assertEqual([], rig.tunnel_labels(DOMAINS[0]))
        self.assertEqual([], rig.tunnel_labels(DOMAINS[1]))
        _, port3, _ = self.tunnel(DOMAINS[2])
        _, port4, _ = self.tunnel(DOMAINS[3])
        self.assertEqual([taken, other], [port3, port4])
        after = rig.server.messages(mark)
        self.assertEqual([want], [m for m in after if m.startswith("failed to listen on ")])
        self.assertFalse([m for m in after if m.startswith("port allocation failed")])
        fu.figure(busy_port_refusals=len(refusals), busy_port_failed_listens=len(failed), busy_port_tunnel_up_s=up)


if __name__ == "__main__":
    fu.main()
