"""SIGTERM while 200 SSH connections sit half-way through their handshake
(version line and KEXINIT sent, then silence): the server logs its
shut-down line and exits with status 0, five times over.

Usage: /usr/bin/python3 test_sigterm_handshakes.py --server PATH --client PATH
"""

import os
import resource
import select
import signal
import socket
import struct
import time
import unittest

import faults_util as fu
from faults_util import WAIT

CONNECTIONS = 200
ROUNDS = 5


def name_list(*names):
    text = ",".join(names).encode()
    return struct.pack(">I", len(text)) + text


def kexinit_packet():
    """An unencrypted binary packet holding a KEXINIT that the server can
    answer (RFC 4253 sections 6 and 7.1)."""
    payload = bytes([20]) + os.urandom(16)
    payload += name_list("curve25519-sha256", "kex-strict-c-v00@openssh.com")
    payload += name_list("ssh-ed25519")
    payload += name_list("aes128-ctr") * 2
    payload += name_list("hmac-sha2-256-etm@openssh.com") * 2
    payload += name_list("none") * 2
    payload += name_list() * 2
    payload += b"\x00" + struct.pack(">I", 0)
    pad = 8 - (5 + len(payload)) % 8
    if pad < 4:
        pad += 8
    return struct.pack(">IB", 1 + len(payload) + pad, pad) + payload + b"\x00" * pad


class SigtermHandshakesTest(unittest.TestCase):
    def setUp(self):
        fu.require_rig(self)
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft < CONNECTIONS + 200:
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, CONNECTIONS + 500), hard))
        self.rig = fu.Rig(self, pool_size=1)

    def half_open(self, port):
        """CONNECTIONS sockets that sent their version and KEXINIT and have
        read the server's version line and the start of its KEXINIT."""
        hello = b"SSH-2.0-faults_0.1\r\n" + kexinit_packet()
        socks = []
        for _ in range(CONNECTIONS):
            s = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
            s.sendall(hello)
            socks.append(s)
        got = {s: b"" for s in socks}
        deadline = time.monotonic() + WAIT
        waiting = set(socks)
        while waiting and time.monotonic() < deadline:
            ready, _, _ = select.select(list(waiting), [], [], 1.0)
            for s in ready:
                data = s.recv(4096)
                got[s] += data
                if not data or len(got[s].split(b"\r\n", 1)[-1]) >= 6 and b"\r\n" in got[s]:
                    waiting.discard(s)
        # Whatever follows the version line is the server's KEXINIT.
        split = [got[s].split(b"\r\n", 1) for s in socks]
        return socks, [p[0] for p in split], sum(1 for p in split if len(p) == 2 and p[1])

    def test_sigterm_with_handshakes_in_flight(self):
        rig = self.rig
        statuses = []
        seen_kexinit = []
        for round_no in range(ROUNDS):
            with self.subTest(round=round_no):
                srv = rig.start_server()
                socks, versions, kexinits = self.half_open(rig.ssh_port)
                seen_kexinit.append(kexinits)
                try:
                    self.assertEqual(CONNECTIONS, sum(1 for v in versions if v.startswith(b"SSH-2.0-")),
                                     versions[:3])
                    self.assertEqual(CONNECTIONS, kexinits)
                    mark = srv.mark_log()
                    os.kill(srv.pid, signal.SIGTERM)
                    status = srv.wait_exit(WAIT)
                    statuses.append(status)
                    self.assertEqual(0, status, srv.describe())
                    self.assertIn("Received signal terminated, shutting down", srv.messages(mark))
                finally:
                    for s in socks:
                        s.close()
        fu.figure(sigterm_rounds=len(statuses), sigterm_exit_zero=statuses.count(0),
                  sigterm_handshakes=CONNECTIONS, server_kexinit_seen_min=min(seen_kexinit))


if __name__ == "__main__":
    fu.main()
