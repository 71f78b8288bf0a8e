"""A real delayed link for bench/run.py: this network namespace and one of
its own, joined by two tap devices and an emulated wire between them.

    this namespace                          the link's namespace
    tap A (ADDR.1) -- vde_switch A --+      vde_switch B -- tap B (ADDR.2)
                                     |           |
                                     +- wirefilter -d DELAY -+

Each vde_switch owns one tap; wirefilter relays the frames between the two
switches, holding each for DELAY ms in each direction. All three run in the
link's namespace (so the datagram queues between them follow its sysctls,
not this machine's), on CPUs of their own; tap A is made there too and
moved here once its switch holds it. Both ends know the other's MAC address
(static ARP entries), so no ARP exchange crosses the delay.

Needs root, /dev/net/tun, iproute2, util-linux's taskset and Debian's vde2
and vde-wirefilter. Everything made here is removed by down(), which run.py
calls in a finally block and on SIGTERM.

Standard library only; run with Debian's /usr/bin/python3.
"""

import os
import signal
import socket
import subprocess
import time

IP = "/usr/sbin/ip"
TASKSET = "/usr/bin/taskset"
VDE_SWITCH = "/usr/bin/vde_switch"
WIREFILTER = "/usr/bin/wirefilter"

# Program -> the Debian package that brings it.
PACKAGES = {IP: "iproute2", TASKSET: "util-linux", VDE_SWITCH: "vde2", WIREFILTER: "vde-wirefilter"}

# Datagrams queued between the emulator's processes; the kernel's default
# of 10 drops frames of a bulk stream before the delay is even applied.
DGRAM_QUEUE = 1024


def unavailable():
    """Why the link cannot be made here, or None."""
    if os.geteuid() != 0:
        return "not root"
    if not os.path.exists("/dev/net/tun"):
        return "no /dev/net/tun"
    missing = sorted({pkg for prog, pkg in PACKAGES.items() if not os.access(prog, os.X_OK)})
    if missing:
        return "missing packages: apt-get install -y " + " ".join(missing)
    return None


def split_cpus(cpus):
    """(emulator CPUs, CPUs for everything else) out of this machine's
    CPUs, the rest being cpus (the CPUs the benchmark runs on): the
    emulator gets the two highest CPUs outside cpus, or, when cpus is every
    CPU, the two highest of them. (None, cpus) when too few are left."""
    every = set(range(os.cpu_count() or 1))
    outside = sorted(every - set(cpus))
    if len(outside) >= 1:
        return set(outside[-2:]), set(cpus)
    if len(cpus) >= 4:
        emulator = set(sorted(cpus)[-2:])
        return emulator, set(cpus) - emulator
    return None, set(cpus)


def _run(argv, check=True):
    r = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       timeout=30)
    if check and r.returncode != 0:
        raise RuntimeError("%s: %s" % (" ".join(argv), r.stdout.decode(errors="replace").strip()))
    return r


def _free_subnet():
    """A 10.203.N prefix no interface or route of this namespace uses."""
    used = _run([IP, "-o", "-4", "addr"]).stdout.decode() + _run([IP, "-4", "route"]).stdout.decode()
    start = os.getpid() % 250
    for i in range(250):
        prefix = "10.203.%d" % ((start + i) % 250 + 1)
        if prefix + "." not in used:
            return prefix
    raise RuntimeError("no free 10.203.N.0/24 subnet for the delayed link")


class Link:
    def __init__(self, workdir, delay_ms, emulator_cpus):
        tag = os.getpid() % 100000
        self.ns = "tbench%d" % tag
        self.tap_here, self.tap_there = "tbh%d" % tag, "tbt%d" % tag
        self.dir = workdir
        self.delay_ms = delay_ms
        self.cpus = emulator_cpus
        self.procs = []  # (Popen, log path)
        self.made_ns = False
        self.moved_tap = False
        self.here = self.there = None
        self.mac_here, self.mac_there = "02:74:62:%02x:00:01" % (tag % 256), "02:74:62:%02x:00:02" % (tag % 256)

    def wrap(self, argv):
        """argv run in the link's namespace."""
        return [IP, "netns", "exec", self.ns] + list(argv)

    def _pinned(self, argv):
        return ([TASKSET, "-c", ",".join(str(c) for c in sorted(self.cpus))] if self.cpus else []) + list(argv)

    def _start(self, name, argv):
        # Both programs read commands from standard input and end on its
        # end: it stays an open pipe until down().
        log = os.path.join(self.dir, name + ".log")
        with open(log, "wb") as out:
            p = subprocess.Popen(self.wrap(self._pinned(argv)), stdin=subprocess.PIPE, stdout=out,
                                 stderr=subprocess.STDOUT, start_new_session=True)
        self.procs.append((p, log))
        return p

    def _log(self, path):
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                return f.read()[-2000:]
        except OSError:
            return ""

    def up(self):
        """Makes the link; on failure removes what it made and raises."""
        try:
            self._up()
        except BaseException:
            self.down()
            raise

    def _up(self):
        os.makedirs(self.dir, exist_ok=True)
        prefix = _free_subnet()
        self.here, self.there = prefix + ".1", prefix + ".2"
        _run([IP, "netns", "add", self.ns])
        self.made_ns = True
        n = [IP, "-n", self.ns]
        _run(n + ["link", "set", "lo", "up"])
        _run(self.wrap(["/usr/sbin/sysctl", "-qw", "net.unix.max_dgram_qlen=%d" % DGRAM_QUEUE]), check=False)
        for tap in (self.tap_here, self.tap_there):
            _run(n + ["tuntap", "add", "dev", tap, "mode", "tap"])
        sock_a, sock_b = os.path.join(self.dir, "switch-a"), os.path.join(self.dir, "switch-b")
        self._start("vde_switch-a", [VDE_SWITCH, "-s", sock_a, "-t", self.tap_here])
        self._start("vde_switch-b", [VDE_SWITCH, "-s", sock_b, "-t", self.tap_there])
        for sock in (sock_a, sock_b):
            self._wait(lambda: os.path.exists(os.path.join(sock, "ctl")), "vde_switch made no %s/ctl" % sock)
        # The switch holds tap A open; the device moves here with it.
        _run(n + ["link", "set", self.tap_here, "netns", str(os.getpid())])
        self.moved_tap = True
        here = [IP]
        for cmd, mac, addr, peer, peer_mac, tap in ((here, self.mac_here, self.here, self.there, self.mac_there,
                                                     self.tap_here),
                                                    (n, self.mac_there, self.there, self.here, self.mac_here,
                                                     self.tap_there)):
            _run(cmd + ["link", "set", tap, "address", mac])
            _run(cmd + ["addr", "add", addr + "/24", "dev", tap])
            _run(cmd + ["link", "set", tap, "up"])
            _run(cmd + ["neigh", "replace", peer, "lladdr", peer_mac, "dev", tap, "nud", "permanent"])
        self._start("wirefilter", [WIREFILTER, "-v", "%s:%s" % (sock_a, sock_b), "-d", str(self.delay_ms)])
        _, wf_log = self.procs[-1]
        self._wait(lambda: "starting" in self._log(wf_log), "wirefilter did not start")
        for p, log in self.procs:
            if p.poll() is not None:
                raise RuntimeError("%s ended at once:\n%s" % (" ".join(p.args), self._log(log)))

    def _wait(self, ready, what, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if ready():
                return
            for p, log in self.procs:
                if p.poll() is not None:
                    raise RuntimeError("%s ended:\n%s" % (" ".join(p.args), self._log(log)))
            time.sleep(0.05)
        raise RuntimeError(what + "\n" + "\n".join(self._log(log) for _, log in self.procs))

    def wait_reachable(self, port, timeout=15):
        """Waits until the far end's port takes a connection across the
        link; returns whether it did."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                with socket.create_connection((self.there, port), timeout=1):
                    return True
            except OSError:
                time.sleep(0.1)
        return False

    def pids(self):
        return [p.pid for p, _ in self.procs]

    def down(self):
        """Ends the emulator's processes (by PID) and removes the taps and
        the namespace; safe to call more than once."""
        for p, _ in reversed(self.procs):
            if p.poll() is None:
                try:
                    p.stdin.close()
                except OSError:
                    pass
                try:
                    p.wait(2)
                except subprocess.TimeoutExpired:
                    try:
                        os.kill(p.pid, signal.SIGTERM)
                        p.wait(5)
                    except (ProcessLookupError, subprocess.TimeoutExpired):
                        try:
                            os.kill(p.pid, signal.SIGKILL)
                        except ProcessLookupError:
                            pass
                        p.wait(5)
        self.procs = []
        if self.moved_tap:
            _run([IP, "link", "del", self.tap_here], check=False)
            self.moved_tap = False
        if self.made_ns:
            # Removes tap B, and tap A if it never moved.
            _run([IP, "netns", "del", self.ns], check=False)
            self.made_ns = False
