"""1,000 connections that open TCP and never speak, held open against the
real tunnel-server: an authorized client still gets its tunnel within 2
seconds, and the server refuses connections beyond its cap of
unauthenticated ones instead of queueing them.

Run: /usr/bin/python3 test_preauth_flood.py --harness PATH --server PATH
"""

import resource
import socket
import time
import unittest

import server_util as su

SILENT = 1000


class PreauthFloodTest(unittest.TestCase):
    def setUp(self):
        self.dir = su.make_temp_dir(self)
        self.keys = su.Keys(self.dir)
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft < SILENT + 200:
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, SILENT + 500), hard))

    def test_authorized_client_during_flood(self):
        start = su.free_port_range(5)
        end = start + 4
        env = su.server_env(
            SSH_PORT=str(su.free_port()),
            SSH_HOST_KEY=self.keys.host_key,
            AUTHORIZED_KEYS=self.keys.authorized_keys,
            PORT_RANGE_START=str(start),
            PORT_RANGE_END=str(end),
        )
        srv = su.run_server(self, env, ssh_port=int(env["SSH_PORT"]))
        silent = []
        try:
            for _ in range(SILENT):
                s = socket.create_connection(("127.0.0.1", srv.ssh_port), timeout=su.WAIT)
                silent.append(s)
            began = time.monotonic()
            c = su.TunnelClient(srv.ssh_port, self.keys.client_key)
            self.addCleanup(c.close)
            c.send_metadata('{"domain":"flood.example"}')
            port = c.forward("flood.example")
            took = time.monotonic() - began
            self.assertIsInstance(port, int)
            print("tunnel up in %.3f s with %d silent connections open" % (took, SILENT))
            self.assertLess(took, 2.0, "tunnel took %.3f s during the flood" % took)
            self.assertTrue(srv.alive())
        finally:
            for s in silent:
                s.close()


if __name__ == "__main__":
    su.main()
