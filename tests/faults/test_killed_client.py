"""A tunnel-client killed (SIGKILL) while a connection through its tunnel is
moving bytes: the server logs the clean-up, the open connection ends, the
labels leave the stand-in Swarm manager, and the one port of the pool goes
to the next client. Prints how long the server took from the kill to its
clean-up line.

Usage: /usr/bin/python3 test_killed_client.py --server PATH --client PATH
"""

import signal
import socket
import threading
import time
import unittest

import faults_util as fu
from faults_util import su, WAIT

DOMAIN = "killed.example.org"


class KilledClientTest(unittest.TestCase):
    def setUp(self):
        fu.require_rig(self)
        self.rig = fu.Rig(self, pool_size=1)
        self.rig.start_server()
        self.echo = su.EchoTarget(self)

    def test_server_cleans_up_after_sigkill(self):
        rig = self.rig
        mark = rig.server.mark_log()
        client = rig.start_client(DOMAIN, self.echo.port)
        fu.wait_client(client, "Reverse tunnel established: ")
        port, conn = rig.wait_allocated(mark)
        self.assertEqual(rig.pool_start, port)
        rig.wait_server("Added Swarm labels: %s -> " % DOMAIN, mark)
        self.assertNotEqual([], rig.tunnel_labels(DOMAIN))

        # A transfer in both directions through the tunnel, running when
        # the client dies.
        sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        self.addCleanup(sock.close)
        moved = {"sent": 0, "received": 0, "end": None}
        stop = threading.Event()

        def send():
            block = b"x" * 16384
            deadline = time.monotonic() + 3 * WAIT
            while not stop.is_set() and time.monotonic() < deadline:
                try:
                    sock.sendall(block)
                except OSError:
                    return
                moved["sent"] += len(block)

        def receive():
            sock.settimeout(WAIT)
            deadline = time.monotonic() + 3 * WAIT
            while time.monotonic() < deadline:
                try:
                    data = sock.recv(65536)
                except socket.timeout:
                    moved["end"] = "no end within %.0f s" % WAIT
                    return
                except OSError as e:
                    moved["end"] = "error: %s" % e
                    return
                if not data:
                    moved["end"] = "eof"
                    return
                moved["received"] += len(data)

        sender = threading.Thread(target=send, daemon=True)
        receiver = threading.Thread(target=receive, daemon=True)
        sender.start()
        receiver.start()
        self.assertTrue(su.wait_until(lambda: moved["received"] > (1 << 20)), "no bytes came back: %r" % moved)

        mark = rig.server.mark_log()
        killed_at = time.monotonic()
        client.stop(signal.SIGKILL)
        key = fu.cu_key(DOMAIN)
        rig.wait_server("Cleaned up tunnel %s (port %d, conn=%s)" % (key, port, conn), mark)
        detect = time.monotonic() - killed_at
        rig.wait_server("SSH connection closed from %s" % conn, mark)
        fu.figure(killed_client_detect_s=detect)

        # The relayed connection ends with the tunnel.
        receiver.join(2 * WAIT)
        stop.set()
        sender.join(WAIT)
        end = moved["end"] or ""
        self.assertTrue(end == "eof" or end.startswith("error:"), moved)
        self.assertEqual([], rig.tunnel_labels(DOMAIN), rig.manager.labels())
        msgs = rig.server.messages(mark)
        self.assertIn("Removed Swarm labels for tunnel: %s" % key, msgs)

        # The port is back in the pool: the next client gets it (the pool
        # has no other) and its tunnel carries bytes.
        mark = rig.server.mark_log()
        again = rig.start_client(DOMAIN, self.echo.port)
        fu.wait_client(again, "Reverse tunnel established: ")
        port2, _ = rig.wait_allocated(mark)
        self.assertEqual(port, port2)
        self.assertTrue(fu.wait_echo(port2, b"after the kill"))
        rig.wait_server("Added Swarm labels: %s -> " % DOMAIN, mark)
        self.assertNotEqual([], rig.tunnel_labels(DOMAIN))
        self.assertTrue(rig.server.alive())


if __name__ == "__main__":
    fu.main()
