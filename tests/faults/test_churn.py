"""Many short connections through one tunnel: an asyncio driver opens about
1,000 connections a second for TUNNEL_FAULT_CHURN_SECONDS (default 10),
each sending a few bytes to a local service that sends them back and
closes. Every connection must complete and the open descriptors of the
server and of the client must come back to where they were (within a small
slack) once the churn is over. A second run, with glibc's mmap threshold
fixed so that freed buffers go back to the system, holds the resident
memory to its baseline too. Prints the counts, the rate reached and the
figures before and after.

Usage: /usr/bin/python3 test_churn.py --server PATH --client PATH
"""

import asyncio
import collections
import os
import resource
import time
import unittest

import faults_util as fu
from faults_util import WAIT

SECONDS = float(os.environ.get("TUNNEL_FAULT_CHURN_SECONDS", "10"))
RATE = 1000
IN_FLIGHT = 256
SIZE = 16
# The baseline is taken after a warm-up at the full rate: the programs keep
# the memory of their busiest moment (freed blocks stay with the allocator
# and the buffer pool), so only growth beyond it is a leak.
WARM_UP_SECONDS = 3.0
FD_SLACK = 2
RSS_SLACK_KIB = 16 * 1024
TUNABLES = os.environ.get("TUNNEL_FAULT_TUNABLES", "glibc.malloc.mmap_threshold=65536")
# The sanitizers keep freed blocks in quarantine on purpose.
RSS_SLACK_SANITIZED_KIB = 512 * 1024


async def churn(port, seconds, rate):
    """Opens connections to port at rate for seconds (never more than
    IN_FLIGHT at once); returns (completed, failed, error kinds, elapsed,
    the sorted times from connect to the echo)."""
    loop = asyncio.get_running_loop()
    slots = asyncio.Semaphore(IN_FLIGHT)
    counts = {"ok": 0, "failed": 0}
    kinds = collections.Counter()
    latencies = []

    async def one(i):
        writer = None
        t0 = loop.time()
        try:
            msg = (b"%016d" % i)[-SIZE:]
            reader, writer = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), WAIT)
            writer.write(msg)
            data = await asyncio.wait_for(reader.readexactly(SIZE), WAIT)
            if data == msg:
                counts["ok"] += 1
                latencies.append(loop.time() - t0)
            else:
                counts["failed"] += 1
                kinds["wrong bytes"] += 1
        except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError) as e:
            counts["failed"] += 1
            kinds[type(e).__name__] += 1
        finally:
            if writer is not None:
                writer.close()
                try:
                    await asyncio.wait_for(writer.wait_closed(), WAIT)
                except (OSError, asyncio.TimeoutError):
                    pass
            slots.release()

    tasks = set()
    began = loop.time()
    launched = 0
    while loop.time() - began < seconds:
        due = min(int((loop.time() - began) * rate) + 1, int(seconds * rate))
        while launched < due:
            await slots.acquire()
            t = asyncio.ensure_future(one(launched))
            tasks.add(t)
            t.add_done_callback(tasks.discard)
            launched += 1
        await asyncio.sleep(0.001)
    if tasks:
        await asyncio.wait(list(tasks), timeout=2 * WAIT)
    return counts["ok"], counts["failed"], dict(kinds), loop.time() - began, sorted(latencies)


def figures(pid):
    return fu.fd_count(pid), fu.rss_kib(pid)


class ChurnTest(unittest.TestCase):
    def setUp(self):
        fu.require_rig(self)
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft < 4 * IN_FLIGHT + 200:
            resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 4 * IN_FLIGHT + 500), hard))
        self.rig = fu.Rig(self, pool_size=1)
        self.echo = fu.RequestEcho(self, SIZE)

    def run_churn(self, tunables):
        """A tunnel under churn with the programs' allocator tuned by
        tunables (None: as deployed); returns the figures."""
        rig = self.rig
        env = {"GLIBC_TUNABLES": tunables} if tunables else {}
        srv = rig.start_server(**env)
        mark = srv.mark_log()
        client = rig.start_client("churn.example.org", self.echo.port, **env)
        fu.wait_client(client, "Reverse tunnel established: ")
        port, _ = rig.wait_allocated(mark)
        rig.wait_server("Added Swarm labels: churn.example.org -> ", mark)

        idle = {"srv": fu.rss_kib(srv.pid), "cli": fu.rss_kib(client.pid)}
        ok, failed, kinds, _, _ = asyncio.run(churn(port, WARM_UP_SECONDS, RATE))
        self.assertEqual(0, failed, kinds)
        time.sleep(1.0)
        srv_fd0, srv_rss0 = figures(srv.pid)
        cli_fd0, cli_rss0 = figures(client.pid)

        cpu0 = (fu.cpu_seconds(srv.pid), fu.cpu_seconds(client.pid), fu.cpu_seconds(self.echo.process.pid),
                sum(os.times()[:2]))
        ok, failed, kinds, elapsed, lat = asyncio.run(churn(port, SECONDS, RATE))
        cpu = (fu.cpu_seconds(srv.pid) - cpu0[0], fu.cpu_seconds(client.pid) - cpu0[1],
               fu.cpu_seconds(self.echo.process.pid) - cpu0[2], sum(os.times()[:2]) - cpu0[3])

        srv_fd1 = fu.settle_fds(srv.pid, srv_fd0 + FD_SLACK, 2 * WAIT)
        cli_fd1 = fu.settle_fds(client.pid, cli_fd0 + FD_SLACK, 2 * WAIT)
        time.sleep(1.0)
        srv_rss1 = fu.rss_kib(srv.pid)
        cli_rss1 = fu.rss_kib(client.pid)
        fu.figure(churn_conns=ok + failed, failed=failed, fd_before=srv_fd0, fd_after=srv_fd1,
                  rss_kib_before=srv_rss0, rss_kib_after=srv_rss1, rate_per_s=(ok + failed) / elapsed,
                  seconds=elapsed, client_fd_before=cli_fd0, client_fd_after=cli_fd1,
                  client_rss_kib_before=cli_rss0, client_rss_kib_after=cli_rss1, rss_kib_idle=idle["srv"],
                  client_rss_kib_idle=idle["cli"], allocator=tunables or "default",
                  p50_ms=1000.0 * lat[len(lat) // 2] if lat else 0.0,
                  p99_ms=1000.0 * lat[len(lat) * 99 // 100] if lat else 0.0,
                  max_ms=1000.0 * lat[-1] if lat else 0.0, server_cpu_s=cpu[0], client_cpu_s=cpu[1],
                  service_cpu_s=cpu[2], driver_cpu_s=cpu[3])
        if kinds:
            print("failures by kind: %r" % kinds, flush=True)

        self.assertEqual(0, failed, kinds)
        self.assertGreater(ok, 0)
        self.assertLessEqual(srv_fd1, srv_fd0 + FD_SLACK, "the server kept descriptors")
        self.assertLessEqual(cli_fd1, cli_fd0 + FD_SLACK, "the client kept descriptors")
        self.assertTrue(srv.alive() and client.alive())
        self.assertTrue(fu.wait_echo(port, b"x" * SIZE))
        return {"server": (srv.pid, srv_rss0, srv_rss1), "client": (client.pid, cli_rss0, cli_rss1)}

    def test_connections_complete_and_descriptors_come_back(self):
        # As deployed. The resident size is printed, not judged: freed
        # relay buffers (just over 128 KiB each) stay with glibc's
        # allocator once its mmap threshold has risen past them.
        self.run_churn(None)

    def test_memory_comes_back(self):
        # With a fixed mmap threshold, freed relay buffers go back to the
        # system, so the resident size follows the memory in use.
        for name, (pid, before, after) in self.run_churn(TUNABLES).items():
            with self.subTest(name):
                slack = RSS_SLACK_SANITIZED_KIB if fu.sanitized(pid) else RSS_SLACK_KIB
                self.assertLessEqual(after, before + slack, "the %s's memory grew" % name)

if __name__ == "__main__":
    fu.main()
