"""A tunnel-client whose packets vanish: it dials the server through a
relay of our own, which then swallows everything in both directions and
keeps both sockets open, so neither side sees the connection end.

The server must notice the silent connection through its keep-alive
probes (SSH_KEEPALIVE_INTERVAL seconds apart, the connection closed once
three in a row went unanswered: three to four intervals) and run its usual
clean-up: the closed line, the port back in the pool, the labels gone.
With an interval of 2 s this takes seconds and runs by default.

The client must notice through its own keep-alive (every 30 s, given up
after three unanswered: about two minutes; the interval is not a setting)
and reconnect once the relay passes bytes again. That takes minutes
whatever the settings, so it runs only with TUNNEL_FAULT_LONG=1.

Usage: /usr/bin/python3 test_vanished_client.py --server PATH --client PATH
"""

import time
import unittest

import faults_util as fu
from faults_util import su, WAIT

DOMAIN = "vanished.example.org"
NEXT_DOMAIN = "after-vanished.example.org"
HEALTHY_DOMAIN = "healthy.example.org"
KEEPALIVE_GIVE_UP = 4 * 30
# The server's interval in the default case, and the bound on its
# detection: four intervals plus a generous margin for a loaded machine.
SERVER_INTERVAL = 2
SERVER_DETECT_BOUND = 20.0
# Long enough for three probes in a row and the tick after them.
HEALTHY_SECONDS = 5 * SERVER_INTERVAL
# The server's default interval, in the long case.
SERVER_DEFAULT_INTERVAL = 15
WHY_LONG = "takes minutes (client keep-alive 30 s x 3, not a setting): set TUNNEL_FAULT_LONG=1"


class VanishedClientBase(unittest.TestCase):
    POOL_SIZE = 1
    SERVER_ENV = {}

    def setUp(self):
        fu.require_rig(self)
        self.rig = fu.Rig(self, pool_size=self.POOL_SIZE)
        self.rig.start_server(**self.SERVER_ENV)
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

    def closed_line(self, conn, start):
        """Whether the server has logged the end of conn since start."""
        return "SSH connection closed from %s" % conn in self.rig.server.messages(start)


class ServerDropsSilentClientTest(VanishedClientBase):
    # Two pool ports: the silent client's and a healthy one's, so a new
    # client gets a tunnel only once the silent one's port is back.
    POOL_SIZE = 2
    SERVER_ENV = {"SSH_KEEPALIVE_INTERVAL": str(SERVER_INTERVAL)}

    def test_server_drops_silent_connection(self):
        rig = self.rig
        client, port, conn = self.tunnel_through_relay()
        # A client that answers the probes, dialing the server directly.
        mark = rig.server.mark_log()
        healthy = rig.start_client(HEALTHY_DOMAIN, self.echo.port)
        fu.wait_client(healthy, "Reverse tunnel established: ")
        healthy_since = time.monotonic()
        healthy_port, healthy_conn = rig.wait_allocated(mark)
        rig.wait_server("Added Swarm labels: %s -> " % HEALTHY_DOMAIN, mark)

        mark = rig.server.mark_log()
        dropped_at = time.monotonic()
        self.relay.drop()
        # The client machine is gone for good: nothing comes back.
        client.stop()
        noticed = su.wait_until(lambda: self.closed_line(conn, mark), SERVER_DETECT_BOUND, 0.1)
        detect = time.monotonic() - dropped_at
        fu.figure(vanished_client_detect_s=detect if noticed else "none", keepalive_interval_s=SERVER_INTERVAL)
        self.assertTrue(noticed, "the server still holds the silent connection %s after %.0f s\n%s" %
                        (conn, SERVER_DETECT_BOUND, rig.server.describe()))
        messages = rig.server.messages(mark)
        self.assertTrue([m for m in messages if m.startswith("Cleaned up tunnel ") and ("conn=%s)" % conn) in m],
                        rig.server.describe())
        self.assertEqual([], rig.tunnel_labels(DOMAIN))
        self.assertTrue(rig.server.alive())

        # The port is back: a new client gets it (the only free one) and
        # its route.
        mark = rig.server.mark_log()
        nxt = rig.start_client(NEXT_DOMAIN, self.echo.port)
        fu.wait_client(nxt, "Reverse tunnel established: ")
        port2, conn2 = rig.wait_allocated(mark)
        self.assertEqual(port, port2)
        self.assertNotEqual(conn, conn2)
        rig.wait_server("Added Swarm labels: %s -> " % NEXT_DOMAIN, mark)
        self.assertTrue(fu.wait_echo(port2, b"after"))
        self.assertEqual([], rig.tunnel_labels(DOMAIN))
        self.assertFalse([m for m in rig.server.messages(mark) if m.startswith("port allocation failed")])

        # The answering client outlived more probes than it takes to drop
        # a silent one, and still has its tunnel and route.
        rest = HEALTHY_SECONDS - (time.monotonic() - healthy_since)
        if rest > 0:
            time.sleep(rest)
        self.assertFalse([m for m in rig.server.messages() if m == "SSH connection closed from %s" % healthy_conn],
                         rig.server.describe())
        self.assertTrue(fu.wait_echo(healthy_port, b"still here"))
        self.assertTrue(rig.tunnel_labels(HEALTHY_DOMAIN))


@unittest.skipUnless(fu.LONG, WHY_LONG)
class ClientReconnectsTest(VanishedClientBase):
    # The server keeps its default interval.
    POOL_SIZE = 2

    def test_client_reconnects_after_silence(self):
        rig = self.rig
        client, port, conn = self.tunnel_through_relay()
        srv_mark = rig.server.mark_log()
        cli_mark = len(client.lines())
        dropped_at = time.monotonic()
        self.relay.drop()

        fu.wait_client(client, "Tunnel error: ", cli_mark, KEEPALIVE_GIVE_UP + WAIT)
        client_detect = time.monotonic() - dropped_at
        server_noticed = self.closed_line(conn, srv_mark)
        self.relay.restore()
        fu.wait_client(client, "Reverse tunnel established: ", cli_mark, 2 * WAIT)
        port2, conn2 = rig.wait_allocated(srv_mark)
        self.assertNotEqual(conn, conn2)
        self.assertTrue(fu.wait_echo(port2, b"after"))
        rig.wait_server("Added Swarm labels: %s -> " % DOMAIN, srv_mark)

        fu.figure(vanished_client_client_detect_s=client_detect, server_noticed_first=int(server_noticed),
                  keepalive_interval_s=SERVER_DEFAULT_INTERVAL, old_port=port, new_port=port2)
        # The server's probes (15 s x 3) give up well before the client's
        # (30 s x 3): the silent connection was gone before the new one came.
        self.assertTrue(server_noticed, rig.server.describe())
        self.assertTrue(rig.server.alive())


if __name__ == "__main__":
    fu.main()
