"""A pool port already taken by another program: the server reports the
failed listen, the port goes back to the pool, the forward is refused with
the documented client line, and the tunnel comes up once the port is free
again. The pool hands out its lowest free port each time, so while the
taken port is the lowest, every attempt picks it again.

Usage: /usr/bin/python3 test_busy_port.py --server PATH --client PATH
"""

import re
import socket
import unittest

import faults_util as fu
from faults_util import su, WAIT

DOMAIN = "busy.example.org"
DENIED = "Tunnel error: reverse listen: ssh: tcpip-forward request denied by peer (reconnecting in 1s)"


class BusyPortTest(unittest.TestCase):
    def setUp(self):
        fu.require_rig(self)
        self.rig = fu.Rig(self, pool_size=2)
        self.echo = su.EchoTarget(self)

    def test_taken_port_is_reported(self):
        rig = self.rig
        taken = rig.pool_start
        squatter = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(squatter.close)
        squatter.bind(("0.0.0.0", taken))
        squatter.listen(1)
        rig.start_server()

        mark = rig.server.mark_log()
        client = rig.start_client(DOMAIN, self.echo.port)
        want = "failed to listen on 0.0.0.0:%d: bind: address already in use" % taken
        rig.wait_server(want, mark)
        fu.wait_client(client, DENIED)
        # The next attempt takes the same port again.
        first = rig.server.messages(mark).index(want)
        rig.wait_server(want, mark + first + 1)
        attempts = [m for m in rig.server.messages(mark) if m.startswith("failed to listen on ")]
        self.assertEqual({want}, set(attempts))
        self.assertFalse([m for m in rig.server.messages(mark) if fu.ALLOCATED.match(m)])
        self.assertFalse([m for m in rig.server.messages(mark) if m.startswith("port allocation failed")])

        # The program goes away: the next attempt gets the tunnel.
        squatter.close()
        port, _ = rig.wait_allocated(mark, 2 * WAIT)
        fu.wait_client(client, "Reverse tunnel established: ", timeout=2 * WAIT)
        self.assertEqual(taken, port)
        self.assertTrue(fu.wait_echo(port, b"after the squatter"))
        denied = [m for m in client.messages() if m == DENIED]
        fu.figure(busy_port_refusals=len(denied))
        self.assertTrue(all(re.match(r"^failed to listen on 0\.0\.0\.0:%d: " % taken, m) for m in attempts))


if __name__ == "__main__":
    fu.main()
