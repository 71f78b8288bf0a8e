"""Long transfers through one "forwarded-tcpip" channel in each direction
with forced re-keys: 1 GiB (256 MiB with TUNNEL_QUICK=1) uploaded to a
target that hashes it and downloaded from a target that produces it, first
through OpenSSH's ssh -R (RekeyLimit=64M) against ssh_conn_server
(--rekey-bytes 64M), then through ssh_conn_client --remote-forward against
ssh_conn_server, both with re-keys every 64 MiB. The hashes must match and
the server must have gone through the re-keys the byte limit forces.

The tools relay with the library's relay. Against OpenSSH it stays on the
connection's loop (the programs' default); between the tools both run with
relay loops (RELAY_LOOPS=2), so a busy direction moves to a loop of its own.

Usage: /usr/bin/python3 test_bulk_transfer.py --server PATH --client PATH
"""

import os

import conn_util

SIZE = conn_util.BULK_BYTES


class BulkTransferTest(conn_util.ConnTestCase):
    def transfer_both_ways(self, server, port, describe):
        mark = server.mark()
        reply, expected = conn_util.upload(port, SIZE, 1)
        self.assertEqual(reply, expected, "upload hash\n" + describe())
        up = server.wait_line("RELAY-DONE ", mark, timeout=conn_util.BULK_WAIT)
        self.assertIsNotNone(up, describe())
        self.assertEqual(conn_util.fields(up).get("to_channel"), str(SIZE + len("sha256\n")))

        mark = server.mark()
        digest, length, expected = conn_util.download(port, SIZE, 2)
        self.assertEqual(length, SIZE, "download length\n" + describe())
        self.assertEqual(digest, expected, "download hash\n" + describe())
        down = server.wait_line("RELAY-DONE ", mark, timeout=conn_util.BULK_WAIT)
        self.assertIsNotNone(down, describe())
        self.assertEqual(conn_util.fields(down).get("to_tcp"), str(SIZE))
        # Each direction alone crosses the limit SIZE / 64 MiB times; allow
        # half of that for re-keys that a peer's traffic in the other
        # direction merges.
        kex = int(conn_util.fields(down).get("kex", "0"))
        self.assertGreaterEqual(kex, SIZE // conn_util.REKEY_BYTES, describe())
        return kex

    def test_openssh_client(self):
        target = self.start_target()
        server = self.start_server(extra=["--rekey-bytes", conn_util.REKEY])
        mark = server.mark()
        ssh = self.start_ssh(
            server.port,
            ["app.example:0:127.0.0.1:%d" % target.port],
            options=["RekeyLimit=%s" % conn_util.REKEY],
        )
        _, port = server.forward_listen(mark)
        self.assertIsNotNone(port, ssh.describe() + "\n" + server.describe())
        self.assertIsNotNone(
            ssh.err.wait_for(lambda l: "Allocated port %d for remote forward" % port in l),
            ssh.describe(),
        )
        self.transfer_both_ways(server, port, lambda: server.describe() + "\n" + ssh.describe())
        self.assertTrue(ssh.alive(), ssh.describe())
        self.assertEqual(target.errors, [])

    def relay_loops(self, count):
        """Runs the tools started from here on with count relay loops."""
        before = os.environ.get("RELAY_LOOPS")
        os.environ["RELAY_LOOPS"] = str(count)

        def restore():
            if before is None:
                os.environ.pop("RELAY_LOOPS", None)
            else:
                os.environ["RELAY_LOOPS"] = before

        self.addCleanup(restore)

    def test_library_client(self):
        self.relay_loops(2)
        target = self.start_target()
        server = self.start_server(extra=["--rekey-bytes", conn_util.REKEY])
        mark = server.mark()
        client = self.start_client(
            server.port,
            [
                "--rekey-bytes",
                conn_util.REKEY,
                "--remote-forward",
                "app.example:0",
                "--target",
                "127.0.0.1:%d" % target.port,
            ],
        )
        _, port = server.forward_listen(mark)
        self.assertIsNotNone(port, client.describe() + "\n" + server.describe())
        listener = client.out.wait_for(lambda l: l.startswith("LISTENER "))
        self.assertEqual(listener, "LISTENER app.example:%d" % port, client.describe())
        self.transfer_both_ways(server, port, lambda: server.describe() + "\n" + client.describe())
        # The client's side of the count, which its own limit also drives.
        done = client.out.wait_for(lambda l: l.startswith("RELAY-DONE ") and "to_channel=%d" % SIZE in l)
        self.assertIsNotNone(done, client.describe())
        self.assertGreaterEqual(int(conn_util.fields(done)["kex"]), SIZE // conn_util.REKEY_BYTES)
        self.assertTrue(client.alive(), client.describe())
        self.assertEqual(target.errors, [])


if __name__ == "__main__":
    conn_util.main()
