"""OpenSSH's ssh as a tunnel client: a remote forward of app.example.org gets
a pool port and relays bytes to the local target and back; a plain command
sees its session channel confirmed and closed at once; the route publisher
sees the tunnel added and removed; the clean-up lines come before the
connection's closing line. Against the harness (with its recording route
publisher) and against the real tunnel-server binary.

Run: /usr/bin/python3 test_openssh_client.py --harness PATH --server PATH
"""

import os
import re
import signal
import socket
import unittest

import server_util as su

DOMAIN = "app.example.org"


def ssh_argv(keys, port, *extra):
    return [
        su.SSH,
        "-F",
        "/dev/null",
        "-o",
        "BatchMode=yes",
        "-o",
        "IdentitiesOnly=yes",
        "-o",
        "StrictHostKeyChecking=yes",
        "-o",
        "UserKnownHostsFile=" + keys.known_hosts(port),
        "-o",
        "ExitOnForwardFailure=yes",
        "-o",
        "ConnectTimeout=%d" % int(su.WAIT),
        "-i",
        keys.client_key,
        "-p",
        str(port),
    ] + list(extra)


class OpenSSHTunnelTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = su.make_temp_dir_for_class(cls)
        cls.keys = su.Keys(cls.dir)

    def setUp(self):
        su.require_program(self, su.SSH)

    def start_ssh_forward(self, srv, target_port):
        proc = su.Process(
            ssh_argv(self.keys, srv.ssh_port, "-N", "-R", "%s:0:127.0.0.1:%d" % (DOMAIN, target_port), "tunnel@127.0.0.1")
        )
        self.addCleanup(proc.stop, signal.SIGKILL)
        line = proc.err.wait_for(lambda l: l.startswith("Allocated port "))
        self.assertIsNotNone(line, "ssh printed no allocated port\n" + proc.describe() + "\n" + srv.describe())
        m = re.match(r"Allocated port (\d+) for remote forward to 127\.0\.0\.1:%d" % target_port, line)
        self.assertIsNotNone(m, line)
        return proc, int(m.group(1))

    def relay_round_trips(self, port, srv):
        for size in (1, 5, 100000):
            payload = os.urandom(size)
            with socket.create_connection(("127.0.0.1", port), timeout=su.WAIT) as s:
                s.sendall(payload)
                got = su.recv_exactly(s, size)
            self.assertEqual(got, payload, "round trip of %d bytes\n%s" % (size, srv.describe()))

    def check_forward(self, srv, pool_start, pool_end):
        target = su.EchoTarget(self)
        proc, port = self.start_ssh_forward(srv, target.port)
        self.assertGreaterEqual(port, pool_start)
        self.assertLessEqual(port, pool_end)
        conn_line = srv.wait_log("SSH connection from ")
        self.assertIsNotNone(conn_line, srv.describe())
        conn_key = re.match(r"SSH connection from (\S+) \(tunnel\)$", conn_line).group(1)
        self.assertRegex(conn_key, r"^127\.0\.0\.1:\d+$")
        self.assertIsNotNone(srv.wait_log("Allocated port %d for forwarding (conn=%s)" % (port, conn_key)))
        self.relay_round_trips(port, srv)
        mark = srv.mark_log()
        status = proc.stop(signal.SIGTERM)
        self.assertIsNotNone(status)
        closed = srv.wait_log("SSH connection closed from %s" % conn_key, mark)
        self.assertIsNotNone(closed, srv.describe())
        msgs = srv.messages(mark)
        cleaned = [m for m in msgs if m.startswith("Cleaned up tunnel ")]
        # No metadata was sent, so the tunnel is the connection's only entry.
        self.assertEqual(
            cleaned, ["Cleaned up tunnel app-example-org (port %d, conn=%s)" % (port, conn_key)], srv.describe()
        )
        self.assertLess(
            msgs.index(cleaned[0]), msgs.index("SSH connection closed from %s" % conn_key), "clean-up after close"
        )
        # The port is free again: another program can take it.
        self.assertTrue(su.wait_until(lambda: su.port_free(port)), "port %d still taken" % port)
        return port, conn_key

    def test_remote_forward_through_harness(self):
        start = su.free_port_range(3)
        srv = su.start_harness(self, self.keys, start, start + 2)
        port, conn_key = self.check_forward(srv, start, start + 2)
        out = srv.settled_out_lines()
        self.assertIn("ADD key=app-example-org domain=%s port=%d user= pass=" % (DOMAIN, port), out)
        self.assertIn("REMOVE key=app-example-org", out)
        self.assertNotIn("REMOVE key=%s-meta" % conn_key, out)
        self.assertEqual(len([l for l in out if l.startswith("REMOVE ")]), 1, out)
        free, keys = srv.wait_status(3, [])
        self.assertEqual((free, keys), (3, []))

    def test_remote_forward_through_server(self):
        start = su.free_port_range(3)
        ssh_port = su.free_port()
        env = su.server_env(
            SSH_PORT=str(ssh_port),
            SSH_HOST_KEY=self.keys.host_key,
            AUTHORIZED_KEYS=self.keys.authorized_keys,
            PORT_RANGE_START=str(start),
            PORT_RANGE_END=str(start + 2),
        )
        srv = su.run_server(self, env, ssh_port)
        self.check_forward(srv, start, start + 2)
        self.assertTrue(srv.alive(), srv.describe())

    def check_session(self, srv):
        proc = su.Process(ssh_argv(self.keys, srv.ssh_port, "tunnel@127.0.0.1", "true"))
        self.addCleanup(proc.stop, signal.SIGKILL)
        status = proc.wait(su.WAIT)
        self.assertIsNotNone(status, "ssh did not end after its session was closed\n" + proc.describe())
        proc.stop()
        # Authentication passed and the channel was confirmed and closed
        # (not refused, which ssh reports as an open failure).
        self.assertIsNotNone(srv.wait_log("SSH connection from "), srv.describe())
        err = proc.err.text()
        self.assertNotIn("open failed", err)
        self.assertNotIn("Permission denied", err)
        self.assertIsNotNone(srv.wait_log("SSH connection closed from "), srv.describe())

    def test_session_closed_at_once_harness(self):
        start = su.free_port_range(1)
        srv = su.start_harness(self, self.keys, start, start)
        self.check_session(srv)

    def test_session_closed_at_once_server(self):
        start = su.free_port_range(1)
        ssh_port = su.free_port()
        env = su.server_env(
            SSH_PORT=str(ssh_port),
            SSH_HOST_KEY=self.keys.host_key,
            AUTHORIZED_KEYS=self.keys.authorized_keys,
            PORT_RANGE_START=str(start),
            PORT_RANGE_END=str(start),
        )
        srv = su.run_server(self, env, ssh_port)
        self.check_session(srv)

    def test_local_forward_refused(self):
        # ssh -W opens a direct-tcpip channel; the server refuses the type.
        start = su.free_port_range(1)
        srv = su.start_harness(self, self.keys, start, start)
        proc = su.Process(ssh_argv(self.keys, srv.ssh_port, "-W", "127.0.0.1:9", "tunnel@127.0.0.1"))
        self.addCleanup(proc.stop, signal.SIGKILL)
        self.assertIsNotNone(proc.wait(su.WAIT), proc.describe())
        proc.stop()
        self.assertIn("unsupported channel type", proc.err.text(), proc.describe())


if __name__ == "__main__":
    su.main()
