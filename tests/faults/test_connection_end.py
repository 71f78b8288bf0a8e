"""The end of an SSH connection, against the real programs:

- A tunnel-client whose domain holds a colon writes its metadata document
  and then fails its reverse listen at once and closes the connection: what
  it wrote before closing still reaches the server, which logs "Tunnel
  metadata received" for it.
- 200 authenticated clients (raw peers from tests/hostile/rawssh.py, cheaper
  than 200 processes) vanish the way a killed process does, their sockets
  closed without a word: the server's descriptors and its sockets in
  CLOSE_WAIT come back to the baseline within a few seconds, with
  keep-alive at 15 s and off.

Prints FIGURE lines with the counts and how long the server took.

Usage: /usr/bin/python3 test_connection_end.py --server PATH --client PATH
"""

import os
import resource
import sys
import time
import unittest

import faults_util as fu
from faults_util import su, WAIT

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "hostile"))
import rawssh  # noqa: E402

CLIENTS = 200
# What "within a few seconds" means here; the keep-alive interval (15 s)
# is well past it.
SETTLE = 5.0
TCP_CLOSE_WAIT = "08"


def close_wait_count(port):
    """Sockets in CLOSE_WAIT whose local port is port (IPv4 and IPv6)."""
    count = 0
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table, encoding="ascii") as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if fields[3] == TCP_CLOSE_WAIT and int(fields[1].rsplit(":", 1)[1], 16) == port:
                        count += 1
        except OSError:
            continue
    return count


class ColonDomainTest(unittest.TestCase):
    def setUp(self):
        fu.require_rig(self)
        self.rig = fu.Rig(self, pool_size=1)
        self.rig.start_server()
        self.echo = su.EchoTarget(self)

    def test_metadata_written_before_the_close_arrives(self):
        domain = "app:8080.example.org"
        mark = self.rig.server.mark_log()
        client = self.rig.start_client(domain, self.echo.port)
        fu.wait_client(client, "Tunnel error: ")
        self.rig.wait_server("Tunnel metadata received: domain=%s (conn=" % domain, mark)
        self.rig.wait_server(lambda m: m.startswith("SSH connection closed from "), mark)


class VanishedClientsTest(unittest.TestCase):
    def setUp(self):
        fu.require_rig(self)
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft < CLIENTS + 200:
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, CLIENTS + 500), hard))

    def run_case(self, keepalive):
        rig = fu.Rig(self, pool_size=1, manager=False)
        rig.start_server(TRAEFIK_SSH_HOST=su._swarm_fixture()["host"], SSH_KEEPALIVE_INTERVAL=str(keepalive))
        pid = rig.server.pid
        # The connections of the start-up's remote commands may still be
        # closing (a graceful close waits up to 2 s for the manager's end).
        base = fu.steady_fds(pid, quiet=2.5)
        key = rawssh.UserKey(rig.keys.client_key)
        mark = rig.server.mark_log()
        peers = []
        try:
            for _ in range(CLIENTS):
                c = rawssh.RawClient(rig.ssh_port, timeout=WAIT)
                peers.append(c)
                c.handshake()
                self.assertEqual(rawssh.MSG_USERAUTH_SUCCESS, c.login("tunnel", key))
            held = fu.fd_count(pid)
        finally:
            for c in peers:
                c.close()
        closed_at = time.monotonic()
        settled = su.wait_until(
            lambda: fu.fd_count(pid) <= base + 2 and close_wait_count(rig.ssh_port) == 0, SETTLE + 1, 0.05
        )
        took = time.monotonic() - closed_at
        fds, waiting = fu.fd_count(pid), close_wait_count(rig.ssh_port)
        logged = len([m for m in rig.server.messages(mark) if m.startswith("SSH connection closed from ")])
        fu.figure(keepalive_s=keepalive, clients=CLIENTS, fds_base=base, fds_held=held, fds_after=fds,
                  close_wait_after=waiting, settle_s=took, closed_lines=logged)
        self.assertGreaterEqual(held, base + CLIENTS)
        self.assertTrue(settled, "fds %d (baseline %d), %d in CLOSE_WAIT after %.1f s" % (fds, base, waiting, took))
        self.assertLessEqual(took, SETTLE)
        self.assertTrue(rig.server.alive())

    def test_keepalive_15s(self):
        self.run_case(15)

    def test_keepalive_off(self):
        self.run_case(0)


if __name__ == "__main__":
    fu.main()
