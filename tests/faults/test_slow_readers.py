"""Visitors that send and never read, through one tunnel to a local service
that sends a lot and never reads either: each side of the tunnel holds what
the other side's channel window lets through, so the memory of the server
and of the client must stay bounded however many such visitors come.

40 visitors connect, then 80 more (120 in all); each sends up to a few MiB
and reads nothing, while the service pushes data at every connection and
reads nothing. Once the data stops moving, the resident size of
tunnel-server and of tunnel-client is taken; then every visitor closes and
it is taken again. Prints the figures; the bound judged is generous (a
window of several MiB per channel took the server past 500 MiB here).

Usage: /usr/bin/python3 test_slow_readers.py --server PATH --client PATH
"""

import resource
import selectors
import socket
import time
import unittest

import faults_util as fu
from faults_util import WAIT

DOMAIN = "slow.example.org"
STAGES = (40, 120)
# What each visitor sends at most (it stops earlier when nothing moves).
VISITOR_SENDS = 12 << 20
# The data stops moving once no byte went anywhere for this long.
QUIET_SECONDS = 2.0
PUMP_SECONDS = 60.0
# Growth of each program's resident size with 120 visitors at most.
RSS_BOUND_KIB = 192 * 1024
RSS_BOUND_SANITIZED_KIB = 768 * 1024

# The local service: for every connection, pushes blocks until the
# connection stops taking them or SERVICE_SENDS bytes are out; reads
# nothing (asyncio stops reading a stream nobody reads from).
_FLOOD_SCRIPT = r"""
SENDS = int(sys.argv[1])
BLOCK = b"s" * 65536
async def serve(reader, writer):
    sent = 0
    try:
        while sent < SENDS:
            writer.write(BLOCK)
            sent += len(BLOCK)
            await asyncio.wait_for(writer.drain(), 600)
        await asyncio.sleep(600)
    except Exception:
        pass
    writer.close()
"""
SERVICE_SENDS = 64 << 20


class FloodService(fu.ScriptedService):
    """Sends SERVICE_SENDS bytes on each connection and never reads."""

    def __init__(self, test):
        super().__init__(test, "flood service", _FLOOD_SCRIPT, SERVICE_SENDS)


def pump(visitors, pids):
    """Sends from every visitor (never reading) until each has sent
    VISITOR_SENDS or nothing moved anywhere for QUIET_SECONDS; returns the
    bytes sent. "Anywhere" includes the two programs' CPU time, so a tunnel
    still relaying towards readers that do not read counts as moving."""
    sel = selectors.DefaultSelector()
    sent = {}
    for s in visitors:
        sent[s] = 0
        sel.register(s, selectors.EVENT_WRITE)
    block = b"v" * 65536
    deadline = time.monotonic() + PUMP_SECONDS
    last_move = time.monotonic()
    last_cpu = sum(fu.cpu_seconds(p) for p in pids)
    while time.monotonic() < deadline and sel.get_map():
        for key, _ in sel.select(0.2):
            s = key.fileobj
            try:
                n = s.send(block)
            except BlockingIOError:
                continue
            except OSError:
                sel.unregister(s)
                continue
            sent[s] += n
            last_move = time.monotonic()
            if sent[s] >= VISITOR_SENDS:
                sel.unregister(s)
        cpu = sum(fu.cpu_seconds(p) for p in pids)
        if cpu - last_cpu > 0.02:
            last_move = time.monotonic()
        last_cpu = cpu
        if time.monotonic() - last_move > QUIET_SECONDS:
            break
    # The programs may still be moving what was sent last.
    while time.monotonic() < deadline:
        time.sleep(0.5)
        cpu = sum(fu.cpu_seconds(p) for p in pids)
        if cpu - last_cpu < 0.02:
            break
        last_cpu = cpu
    sel.close()
    return sum(sent.values())


class SlowReadersTest(unittest.TestCase):
    def setUp(self):
        fu.require_rig(self)
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft < 4 * max(STAGES) + 200:
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4 * max(STAGES) + 500), hard))
        self.rig = fu.Rig(self, pool_size=1)
        self.service = FloodService(self)

    def test_memory_stays_bounded(self):
        rig = self.rig
        srv = rig.start_server()
        mark = srv.mark_log()
        client = rig.start_client(DOMAIN, self.service.port)
        fu.wait_client(client, "Reverse tunnel established: ")
        port, _ = rig.wait_allocated(mark)
        rig.wait_server("Added Swarm labels: %s -> " % DOMAIN, mark)
        pids = (srv.pid, client.pid)
        base = {"server": fu.rss_kib(srv.pid), "client": fu.rss_kib(client.pid)}
        srv_fds = fu.steady_fds(srv.pid)

        visitors = []
        self.addCleanup(lambda: [s.close() for s in visitors])
        growth = {}
        for count in STAGES:
            while len(visitors) < count:
                s = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
                s.setblocking(False)
                visitors.append(s)
            # Every visitor has its channel before the figures are taken.
            self.assertTrue(fu.su.wait_until(lambda: fu.fd_count(srv.pid) >= srv_fds + count, WAIT),
                            "the server did not take every visitor")
            moved = pump(visitors, pids)
            rss = {"server": fu.rss_kib(srv.pid), "client": fu.rss_kib(client.pid)}
            growth = {k: rss[k] - base[k] for k in rss}
            fu.figure(visitors=count, sent_mib=moved / 1048576.0, server_rss_kib=rss["server"],
                      server_growth_kib=growth["server"], client_rss_kib=rss["client"],
                      client_growth_kib=growth["client"], server_rss_kib_idle=base["server"],
                      client_rss_kib_idle=base["client"])
            self.assertTrue(srv.alive() and client.alive())

        for s in visitors:
            s.close()
        visitors.clear()
        fu.settle_fds(srv.pid, srv_fds + 2, 2 * WAIT)
        time.sleep(1.0)
        after = {"server": fu.rss_kib(srv.pid), "client": fu.rss_kib(client.pid)}
        fu.figure(visitors=0, server_rss_kib_after_close=after["server"],
                  client_rss_kib_after_close=after["client"], server_fds=fu.fd_count(srv.pid),
                  server_fds_idle=srv_fds)

        # Every relay ended with its visitor, though both directions were
        # stuck: the visitor's reset and a window the service never opens.
        self.assertLessEqual(fu.fd_count(srv.pid), srv_fds + 2, "the server kept the visitors' relays")
        for name, pid in (("server", srv.pid), ("client", client.pid)):
            with self.subTest(name):
                bound = RSS_BOUND_SANITIZED_KIB if fu.sanitized(pid) else RSS_BOUND_KIB
                self.assertLess(growth[name], bound, "the %s holds what its readers do not read" % name)
        # A visitor that reads still gets the service's data.
        self.assertTrue(srv.alive() and client.alive())
        with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as s:
            self.assertEqual(len(fu.su.recv_exactly(s, 1 << 20)), 1 << 20)


if __name__ == "__main__":
    fu.main()
