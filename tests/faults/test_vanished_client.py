"""A tunnel-client whose packets vanish: it dials the server through a
relay of our own, which then swallows everything in both directions and
keeps both sockets open, so neither side sees the connection end.

The client must notice through its keep-alive (every 30 s, given up after
three unanswered: about two minutes; the interval is not a setting) and
reconnect once the relay passes bytes again. The server must notice the
silent connection, free its port and withdraw its route; it has no
keep-alive and no read time-out of its own after authentication, so it
never does: that case is an expected failure until it gets one.

Both take minutes whatever the settings, so they run only with
TUNNEL_FAULT_LONG=1. TUNNEL_FAULT_DEAD_PEER_SECONDS (default 150) bounds
the wait for the server.

Usage: /usr/bin/python3 test_vanished_client.py --server PATH --client PATH
"""

import os
import time
import unittest

import faults_util as fu
from faults_util import su, WAIT

DOMAIN = "vanished.example.org"
KEEPALIVE_GIVE_UP = 4 * 30
DEAD_PEER_SECONDS = float(os.environ.get("TUNNEL_FAULT_DEAD_PEER_SECONDS", "150"))
WHY_LONG = "takes minutes (client keep-alive 30 s x 3, not a setting): set TUNNEL_FAULT_LONG=1"


@unittest.skipUnless(fu.LONG, WHY_LONG)
class VanishedClientTest(unittest.TestCase):
    def setUp(self):
        fu.require_rig(self)
        self.rig = fu.Rig(self, pool_size=2)
        self.rig.start_server()
        self.echo = su.EchoTarget(self)
        self.relay = fu.Relay(self, self.rig.ssh_port)

    def tunnel_through_relay(self):
        rig = self.rig
        mark = rig.server.mark_log()
        client = rig.start_client(DOMAIN, self.echo.port, server_port=self.relay.port)
        fu.wait_client(client, "Reverse tunnel established: ")
        port, conn = rig.wait_allocated(mark)
        rig.wait_server("Added Swarm labels: %s -> " % DOMAIN, mark)
        self.assertTrue(fu.wait_echo(port, b"before"))
        return client, port, conn

    def server_noticed(self, conn, start):
        return [m for m in self.rig.server.messages(start)
                if m == "SSH connection closed from %s" % conn or ("conn=%s)" % conn in m and "Cleaned up" in m)]

    def test_client_reconnects_after_silence(self):
        rig = self.rig
        client, port, conn = self.tunnel_through_relay()
        srv_mark = rig.server.mark_log()
        cli_mark = len(client.lines())
        dropped_at = time.monotonic()
        self.relay.drop()

        fu.wait_client(client, "Tunnel error: ", cli_mark, KEEPALIVE_GIVE_UP + WAIT)
        client_detect = time.monotonic() - dropped_at
        self.relay.restore()
        fu.wait_client(client, "Reverse tunnel established: ", cli_mark, 2 * WAIT)
        port2, conn2 = rig.wait_allocated(srv_mark)
        self.assertNotEqual(conn, conn2)
        self.assertTrue(fu.wait_echo(port2, b"after"))
        rig.wait_server("Added Swarm labels: %s -> " % DOMAIN, srv_mark)

        noticed = self.server_noticed(conn, srv_mark)
        fu.figure(vanished_client_client_detect_s=client_detect,
                  vanished_client_detect_s="none" if not noticed else time.monotonic() - dropped_at,
                  old_port=port, new_port=port2)
        # The new connection's tunnel took over the domain from the silent
        # one, whose SSH connection the server still holds.
        self.assertTrue(rig.server.alive())

    @unittest.expectedFailure
    def test_server_drops_silent_connection(self):
        rig = self.rig
        client, port, conn = self.tunnel_through_relay()
        mark = rig.server.mark_log()
        dropped_at = time.monotonic()
        self.relay.drop()
        # The client machine is gone for good: nothing comes back.
        client.stop()
        noticed = su.wait_until(lambda: self.server_noticed(conn, mark), DEAD_PEER_SECONDS, 0.5)
        fu.figure(vanished_client_detect_s=time.monotonic() - dropped_at if noticed else "none",
                  waited_s=time.monotonic() - dropped_at)
        self.assertTrue(noticed, "the server still holds the silent connection %s after %.0f s" %
                        (conn, DEAD_PEER_SECONDS))
        self.assertEqual([], rig.tunnel_labels(DOMAIN))


if __name__ == "__main__":
    fu.main()
