"""tunnel-server under an open-files limit of 64 (soft and hard, since it
raises the soft limit to the hard one at start): TCP connections to the SSH
port and to a tunnel port until its accepts fail. The server keeps to its
pause between failed accepts instead of spinning (its CPU time over the
exhausted seconds is printed and held to a generous bound), and once the
connections close a new client gets a tunnel and the old one still works.

Usage: /usr/bin/python3 test_fd_limit.py --server PATH --client PATH
"""

import resource
import socket
import time
import unittest

import faults_util as fu
from faults_util import util, WAIT

LIMIT = 64
MAX_CONNECTIONS = 300
EXHAUSTED_SECONDS = 3.0


class FdLimitTest(unittest.TestCase):
    def setUp(self):
        fu.require_rig(self)
        util.require_program(self, "/usr/bin/prlimit")
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft < 2 * MAX_CONNECTIONS + 200:
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 2 * MAX_CONNECTIONS + 500), hard))
        self.rig = fu.Rig(self, pool_size=2)
        # A local service that answers and closes: connections queued on
        # the tunnel port end as soon as they are served.
        self.echo = fu.RequestEcho(self, 4)

    def fill(self, srv, port, until, socks):
        """Connects to port until until() holds, the server ends or
        MAX_CONNECTIONS are open; returns how many it opened."""
        opened = 0
        while opened < MAX_CONNECTIONS and not until() and srv.alive():
            try:
                socks.append(socket.create_connection(("127.0.0.1", port), timeout=WAIT))
            except OSError:
                break
            opened += 1
            # Let the server take it before judging.
            time.sleep(0.01)
        return opened

    def test_descriptor_exhaustion_and_recovery(self):
        rig = self.rig
        srv = rig.start_server(prefix=["/usr/bin/prlimit", "--nofile=%d:%d" % (LIMIT, LIMIT)])
        mark = srv.mark_log()
        first = rig.start_client("first.example.org", self.echo.port)
        fu.wait_client(first, "Reverse tunnel established: ")
        first_port, _ = rig.wait_allocated(mark)
        rig.wait_server("Added Swarm labels: first.example.org -> ", mark)
        self.assertTrue(fu.wait_echo(first_port))
        baseline = fu.steady_fds(srv.pid)

        socks = []
        try:
            mark = srv.mark_log()

            def ssh_accept_failed():
                return any(m.startswith("accept error: ") for m in srv.messages(mark))

            to_ssh = self.fill(srv, rig.ssh_port, ssh_accept_failed, socks)
            self.assertTrue(srv.alive(), "the server died when its descriptors ran out after %d connections\n%s"
                            % (to_ssh, srv.describe()))
            self.assertTrue(ssh_accept_failed(), "no accept error after %d connections\n%s" % (to_ssh, srv.describe()))
            err = [m for m in srv.messages(mark) if m.startswith("accept error: ")][0]
            self.assertEqual("accept error: Too many open files", err)
            at_limit = fu.fd_count(srv.pid)
            # Connections queue on the tunnel port too, each with its
            # request; the server cannot take them now.
            to_tunnel = 0
            for _ in range(20):
                s = socket.create_connection(("127.0.0.1", first_port), timeout=WAIT)
                s.sendall(b"ping")
                socks.append(s)
                to_tunnel += 1
            time.sleep(0.2)
            self.assertLessEqual(fu.fd_count(srv.pid), LIMIT)

            cpu0 = fu.cpu_seconds(srv.pid)
            lines0 = len(srv.messages())
            t0 = time.monotonic()
            time.sleep(EXHAUSTED_SECONDS)
            cpu = fu.cpu_seconds(srv.pid) - cpu0
            wall = time.monotonic() - t0
            log_lines = len(srv.messages()) - lines0
            share = cpu / wall
            fu.figure(fd_limit_cpu_s=cpu, fd_limit_wall_s=wall, fd_limit_cpu_pct=100.0 * share,
                      fd_limit_log_lines=log_lines, fd_limit_conns_ssh=to_ssh, fd_limit_conns_tunnel=to_tunnel,
                      fd_baseline=baseline, fd_at_limit=at_limit)
            self.assertLess(share, 0.5, "the server spun while out of descriptors")
            self.assertTrue(srv.alive(), srv.describe())
        finally:
            for s in socks:
                s.close()

        # Recovery: the queued connections are taken and end, descriptors
        # come back, and tunnels work again.
        settled = fu.settle_fds(srv.pid, baseline + 2, 2 * WAIT)
        self.assertLessEqual(settled, baseline + 2, "descriptors did not come back")
        mark = srv.mark_log()
        second = rig.start_client("second.example.org", self.echo.port)
        fu.wait_client(second, "Reverse tunnel established: ")
        second_port, _ = rig.wait_allocated(mark)
        self.assertTrue(fu.wait_echo(second_port, b"sec2"))
        self.assertTrue(fu.wait_echo(first_port, b"fst2"))
        rig.wait_server("Added Swarm labels: second.example.org -> ", mark)


if __name__ == "__main__":
    fu.main()
