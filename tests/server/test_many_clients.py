"""100 tunnel clients at once against the harness, with a pool of exactly
100 ports: each connection sends its metadata, gets its own tunnel and
relays traffic through it; then all disconnect together. Afterwards every
port is back in the pool (100 new tunnels can be made again), every
registry entry is gone, and each route was added and removed once.

Run: /usr/bin/python3 test_many_clients.py --harness PATH --server PATH
"""

import concurrent.futures
import os
import socket
import unittest

import server_util as su

CLIENTS = 100
WORKERS = 25


class ManyClientsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = su.make_temp_dir_for_class(cls)
        cls.keys = su.Keys(cls.dir)

    def open_tunnel(self, i, tag):
        c = su.TunnelClient(self.srv.ssh_port, self.keys.client_key)
        c.send_metadata('{"domain":"%s%d.example","auth_user":"u%d","auth_pass":"p%d"}' % (tag, i, i, i))
        port = c.forward("bind%d.example" % i)
        return c, port

    def traffic(self, c, port, i):
        """Two connections through the tunnel, bytes both ways; returns the
        forwarded channels' (addr, port) fields."""
        seen = []
        for n in range(2):
            payload = os.urandom(2048 + i + n)
            with socket.create_connection(("127.0.0.1", port), timeout=su.WAIT) as s:
                chan, _, server = c.next_forwarded()
                seen.append(server)
                s.sendall(payload)
                got = su.recv_exactly(chan, len(payload))
                chan.sendall(got[::-1])
                back = su.recv_exactly(s, len(payload))
                chan.close()
            if got != payload or back != payload[::-1]:
                raise AssertionError("client %d: relay mangled the bytes" % i)
        return seen

    def round(self, tag):
        with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
            opened = list(pool.map(lambda i: self.open_tunnel(i, tag), range(CLIENTS)))
        clients = [c for c, _ in opened]
        for c in clients:
            self.addCleanup(c.close)
        ports = [p for _, p in opened]
        return clients, ports

    def test_hundred_clients(self):
        start = su.free_port_range(CLIENTS)
        self.srv = su.start_harness(self, self.keys, start, start + CLIENTS - 1)
        pool_ports = set(range(start, start + CLIENTS))

        clients, ports = self.round("c")
        self.assertTrue(all(isinstance(p, int) for p in ports), ports)
        self.assertEqual(set(ports), pool_ports, "each client gets its own port of the pool")

        with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
            seen = list(pool.map(lambda i: self.traffic(clients[i], ports[i], i), range(CLIENTS)))
        for i, fields in enumerate(seen):
            self.assertEqual(fields, [("bind%d.example" % i, ports[i])] * 2)

        free, keys = self.srv.status()
        self.assertEqual(free, 0)
        want_keys = {"c%d-example" % i for i in range(CLIENTS)} | {
            "127.0.0.1:%d-meta" % c.local_port for c in clients
        }
        self.assertEqual(set(keys), want_keys)
        adds = [l for l in self.srv.out_lines() if l.startswith("ADD ")]
        self.assertEqual(len(adds), CLIENTS)
        for i in range(CLIENTS):
            self.assertIn("ADD key=c%d-example domain=c%d.example port=%d user=u%d pass=p%d"
                          % (i, i, ports[i], i, i), adds)

        # The pool is exhausted: one more forward fails.
        extra = su.TunnelClient(self.srv.ssh_port, self.keys.client_key)
        self.addCleanup(extra.close)
        self.assertIs(extra.forward("extra.example"), False)
        extra.close()

        mark = self.srv.mark_log()
        mark_out = self.srv.mark_out()
        with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
            list(pool.map(lambda c: c.close(), clients))
        closed = lambda: len([m for m in self.srv.messages(mark) if m.startswith("SSH connection closed from ")])
        self.assertTrue(su.wait_until(lambda: closed() >= CLIENTS + 1, timeout=su.WAIT * 2),
                        "only %d connections ended" % closed())
        free, keys = self.srv.wait_status(CLIENTS, [])
        self.assertEqual((free, keys), (CLIENTS, []))
        removes = [l for l in self.srv.out_lines(mark_out) if l.startswith("REMOVE ")]
        self.assertEqual(sorted(removes), sorted("REMOVE key=" + k for k in want_keys if not k.endswith("-meta")))
        cleaned = [m for m in self.srv.messages(mark) if m.startswith("Cleaned up tunnel ")]
        self.assertEqual(len(cleaned), 2 * CLIENTS)
        for p in sorted(pool_ports):
            self.assertTrue(su.wait_until(lambda: su.port_free(p)), "port %d still taken" % p)

        # Every port can be taken again.
        clients2, ports2 = self.round("d")
        self.assertEqual(set(ports2), pool_ports)
        with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
            list(pool.map(lambda c: c.close(), clients2))
        free, keys = self.srv.wait_status(CLIENTS, [])
        self.assertEqual((free, keys), (CLIENTS, []))
        self.assertTrue(self.srv.alive())


if __name__ == "__main__":
    su.main()
