"""OpenSSH's ssh -R against ssh_conn_server: the bind address and port the
server sees are the ones ssh sent, the port it allocates is the one ssh
reports, and connections to that port reach the target through
"forwarded-tcpip" channels (one, several at once, and one whose target
refuses).

Usage: /usr/bin/python3 test_openssh_forward.py --server PATH --client PATH
"""

import socket
import threading

import conn_util
from conn_util import util


class OpenSSHRemoteForwardTest(conn_util.ConnTestCase):
    def forward(self, server, spec):
        """Starts ssh with one -R spec; returns (ssh, FORWARD fields,
        forward port) once ssh reports the allocated port."""
        mark = server.mark()
        ssh = self.start_ssh(server.port, [spec])
        fwd, port = server.forward_listen(mark)
        self.assertIsNotNone(port, ssh.describe() + "\n" + server.describe())
        allocated = ssh.err.wait_for(lambda l: "Allocated port %d for remote forward" % port in l)
        self.assertIsNotNone(allocated, ssh.describe() + "\n" + server.describe())
        return ssh, conn_util.fields(fwd), port

    def test_bind_address_and_port_as_sent(self):
        target = self.start_target()
        server = self.start_server()
        t = target.port
        rows = [
            # (-R spec, bind address ssh sends, port ssh sends)
            ("app.example:0:127.0.0.1:%d" % t, "app.example", "0"),
            ("0:127.0.0.1:%d" % t, "localhost", "0"),
            ("*:0:127.0.0.1:%d" % t, "", "0"),
            ("127.0.0.1:0:127.0.0.1:%d" % t, "127.0.0.1", "0"),
            ("[::1]:0:127.0.0.1:%d" % t, "::1", "0"),
        ]
        for spec, bind, port in rows:
            with self.subTest(spec=spec):
                mark = server.mark()
                ssh, fwd, fport = self.forward(server, spec)
                self.assertEqual(fwd.get("bind"), bind, server.describe())
                self.assertEqual(fwd.get("port"), port, server.describe())
                payload = ("through %s\n" % spec).encode() * 100
                self.assertEqual(conn_util.echo_round_trip(fport, payload), payload)
                done = server.wait_line("RELAY-DONE ", mark)
                self.assertIsNotNone(done, server.describe())
                self.assertEqual(conn_util.fields(done).get("to_channel"), str(len(payload) + 5))
                self.assertEqual(conn_util.fields(done).get("to_tcp"), str(len(payload)))
                ssh.stop()
                closed = server.wait_line("CLOSED ", mark)
                self.assertIsNotNone(closed, "no CLOSED after ssh went away\n" + server.describe())

    def test_concurrent_connections(self):
        target = self.start_target()
        server = self.start_server()
        ssh, _, fport = self.forward(server, "app.example:0:127.0.0.1:%d" % target.port)
        results = {}

        def one(i):
            payload = bytes([i]) * (1 << 20) + b"end %d\n" % i
            try:
                results[i] = conn_util.echo_round_trip(fport, payload) == payload
            except OSError as e:
                results[i] = "error: %s" % e

        threads = [threading.Thread(target=one, args=(i,), daemon=True) for i in range(8)]
        for th in threads:
            th.start()
        for th in threads:
            th.join(conn_util.BULK_WAIT)
        self.assertEqual(results, {i: True for i in range(8)}, server.describe() + ssh.describe())

    def test_refused_target_closes_the_connection(self):
        # Two forwards of one ssh: nothing listens on the first one's
        # target, so ssh refuses its channel and the server drops the
        # accepted TCP connection; the connection and its other forward go
        # on working.
        closed_port = util.free_port()
        target = self.start_target()
        server = self.start_server()
        mark = server.mark()
        ssh = self.start_ssh(
            server.port,
            [
                "dead.example:0:127.0.0.1:%d" % closed_port,
                "live.example:0:127.0.0.1:%d" % target.port,
            ],
        )
        ports = {}
        for bind in ("dead.example", "live.example"):
            line = server.wait_line("FORWARD-LISTEN ", mark, contains="bind=" + bind)
            self.assertIsNotNone(line, ssh.describe() + "\n" + server.describe())
            ports[bind] = int(line.split()[1])
        for port in ports.values():
            self.assertIsNotNone(
                ssh.err.wait_for(lambda l: "Allocated port %d for remote forward" % port in l),
                ssh.describe(),
            )
        with socket.create_connection(("127.0.0.1", ports["dead.example"]), timeout=util.WAIT) as s:
            try:
                data = s.recv(16)
            except ConnectionResetError:
                data = b""
        self.assertEqual(data, b"")
        failed = server.wait_line("OPEN-FAILED ", mark)
        self.assertEqual(
            failed, "OPEN-FAILED ssh: rejected: connect failed (Connection refused)", server.describe()
        )
        payload = b"still here\n"
        self.assertEqual(conn_util.echo_round_trip(ports["live.example"], payload), payload)
        self.assertTrue(ssh.alive(), ssh.describe())

    def abort_midway(self, server, port, describe):
        """Reads part of a long download, then drops the connection: the
        relay must end (its channel closed with data still in flight) and
        the forward must go on working."""
        mark = server.mark()
        with socket.create_connection(("127.0.0.1", port), timeout=util.WAIT) as s:
            s.sendall(b"source %d 7\n" % (256 * conn_util.MIB))
            got = 0
            while got < 8 * conn_util.MIB:
                data = s.recv(1 << 20)
                self.assertTrue(data, describe())
                got += len(data)
        done = server.wait_line("RELAY-DONE ", mark)
        self.assertIsNotNone(done, "relay did not end after the abort\n" + describe())
        payload = b"after the abort\n"
        try:
            echoed = conn_util.echo_round_trip(port, payload)
        except OSError as e:
            self.fail("echo after the abort failed: %s\n%s" % (e, describe()))
        self.assertEqual(echoed, payload, describe())

    def test_abort_midway_openssh_client(self):
        target = self.start_target()
        server = self.start_server()
        ssh, _, port = self.forward(server, "app.example:0:127.0.0.1:%d" % target.port)
        self.abort_midway(server, port, lambda: server.describe() + "\n" + ssh.describe())
        self.assertTrue(ssh.alive(), ssh.describe())

    def test_abort_midway_library_client(self):
        target = self.start_target()
        server = self.start_server()
        mark = server.mark()
        client = self.start_client(
            server.port,
            ["--remote-forward", "app.example:0", "--target", "127.0.0.1:%d" % target.port],
        )
        _, port = server.forward_listen(mark)
        self.assertIsNotNone(port, client.describe() + "\n" + server.describe())
        self.assertIsNotNone(client.out.wait_for(lambda l: l.startswith("LISTENER ")), client.describe())
        self.abort_midway(server, port, lambda: server.describe() + "\n" + client.describe())
        self.assertTrue(client.alive(), client.describe())


if __name__ == "__main__":
    conn_util.main()
