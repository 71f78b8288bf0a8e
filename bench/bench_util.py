"""The measuring pieces of bench/run.py: building the helper tools, the load
generators (iperf3, wrk, openssl speed) and their output, process CPU and
memory from /proc, many loopback connections at once, the commands run, and
the results with their medians, ratios and goals.

Standard library only; run with Debian's /usr/bin/python3.
"""

import json
import os
import platform
import re
import selectors
import shlex
import signal
import socket
import statistics
import subprocess
import time

CLK_TCK = os.sysconf("SC_CLK_TCK")

# --- commands ----------------------------------------------------------------

_commands = {}


def record(label, argv, note=""):
    """Remembers the first command run under label, for the report."""
    if label not in _commands:
        _commands[label] = shlex.join(argv) + (("\n      " + note) if note else "")


def commands_text():
    lines = ["commands (first of each kind; ports and paths vary per run):"]
    for label, text in _commands.items():
        lines.append("  %-22s %s" % (label + ":", text))
    return "\n".join(lines)


def run(label, argv, timeout):
    record(label, argv)
    r = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=timeout)
    return r


def build_tools(source_dir, out_dir):
    """Compiles the C++ helpers next to this file into out_dir (again only
    when a source is newer); returns {name: path}."""
    os.makedirs(out_dir, exist_ok=True)
    tools = {}
    for name in ("delay_line", "tiny_server"):
        src = os.path.join(source_dir, name + ".cpp")
        out = os.path.join(out_dir, name)
        argv = ["/usr/bin/g++", "-O2", "-std=c++20", "-Wall", "-Wextra", "-pthread", src, "-o", out]
        record("build " + name, argv)
        if not os.path.exists(out) or os.path.getmtime(out) < os.path.getmtime(src):
            r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300)
            if r.returncode != 0:
                raise RuntimeError("building %s failed:\n%s" % (name, r.stdout.decode(errors="replace")))
        tools[name] = out
    return tools


def machine_text():
    model = "?"
    flags = ""
    with open("/proc/cpuinfo", encoding="utf-8") as f:
        for line in f:
            if line.startswith("model name") and model == "?":
                model = line.split(":", 1)[1].strip()
            if line.startswith("flags") and not flags:
                flags = line
    aes = "aes" in flags.split() and "pclmulqdq" in flags.split()
    versions = []
    for argv in (["/usr/bin/ssh", "-V"], ["/usr/bin/openssl", "version"], ["/usr/bin/iperf3", "--version"],
                 ["/usr/bin/wrk", "-v"]):
        try:
            r = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=10)
            versions.append(r.stdout.decode(errors="replace").strip().splitlines()[0])
        except (OSError, IndexError, subprocess.TimeoutExpired):
            pass
    commit = subprocess.run(["git", "-C", os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                             "describe", "--always", "--dirty"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    pinned = sorted(os.sched_getaffinity(0))
    return "\n".join([
        "machine: %d cores, %s%s" % (os.cpu_count(), model, " (AES-NI, PCLMULQDQ)" if aes else ""),
        "cores used: %s" % ("all %d" % len(pinned) if len(pinned) == os.cpu_count() else
                            "%d of %d, CPUs %s (every program and load pinned there)"
                            % (len(pinned), os.cpu_count(), cpu_list_text(pinned))),
        "load average: %s" % " ".join(open("/proc/loadavg", encoding="utf-8").read().split()[:3]),
        "kernel: %s %s" % (platform.system(), platform.release()),
        "tools: " + "; ".join(versions),
        "tree: " + (commit.stdout.decode().strip() or "?"),
    ])


def parse_cpu_list(text):
    """The CPUs of a list like 0,1 or 0-3,8: a set of ints."""
    cpus = set()
    for part in text.split(","):
        part = part.strip()
        if not part:
            continue
        if "-" in part:
            a, b = part.split("-", 1)
            cpus.update(range(int(a), int(b) + 1))
        else:
            cpus.add(int(part))
    if not cpus:
        raise ValueError("no CPUs in %r" % text)
    return cpus


def cpu_list_text(cpus):
    return ",".join(str(c) for c in sorted(cpus))


def set_affinity(pids, cpus):
    """Pins every thread of pids to cpus (a process's affinity is per
    thread, and threads already running keep theirs)."""
    for pid in pids:
        try:
            tids = [int(t) for t in os.listdir("/proc/%d/task" % pid)]
        except OSError:
            continue
        for tid in tids:
            try:
                os.sched_setaffinity(tid, cpus)
            except OSError:
                pass


def aes_hardware():
    with open("/proc/cpuinfo", encoding="utf-8") as f:
        for line in f:
            if line.startswith("flags"):
                words = line.split()
                return "aes" in words and "pclmulqdq" in words
    return False


def ours_default_cipher():
    """The cipher our client offers first, and so the one negotiated
    between our client and server: AES-GCM when the CPU has AES and carry-less
    multiply instructions, ChaCha20-Poly1305 otherwise."""
    return "aes128-gcm@openssh.com" if aes_hardware() else "chacha20-poly1305@openssh.com"


def ssh_default_cipher(ssh):
    """The first cipher of ssh's own list (sshd accepts all of its defaults)."""
    r = subprocess.run([ssh, "-G", "-F", "none", "127.0.0.1"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                       timeout=10)
    for line in r.stdout.decode().splitlines():
        if line.startswith("ciphers "):
            return line.split()[1].split(",")[0]
    return "?"


# --- load generators ---------------------------------------------------------


def openssl_speed(openssl, cipher, seconds):
    """Single-core AEAD throughput at 16 KiB buffers, MB/s (10^6 bytes)."""
    r = run("openssl speed", [openssl, "speed", "-evp", cipher, "-bytes", "16384", "-seconds", str(seconds), "-mr"],
            seconds * 10 + 30)
    for line in r.stdout.decode().splitlines():
        if line.startswith("+F:"):
            return float(line.split(":")[3]) / 1e6
    raise RuntimeError("openssl speed printed no result:\n" + r.stdout.decode() + r.stderr.decode())


class IperfResult:
    def __init__(self, bits_per_second, nbytes, retries):
        self.gbit = bits_per_second / 1e9
        self.bytes = nbytes
        self.retries = retries  # starts the server turned away before this test


# The server takes one test at a time and turns a new one away while the
# previous one is still closing. Through a relay the one byte saying so can
# be lost with the connection (the server resets it), and the client then
# reports the control socket closed instead of busy.
# iperf3 -s closes and reopens its listener after every test (the port
# probe at start-up counts as one), so a start may also find it closed, or
# have its control connection reset before the first message.
_RETRY = ("busy", "control socket has closed unexpectedly", "Connection refused",
          "unable to receive control message: Connection reset by peer")


def iperf(iperf3, port, seconds, reverse, streams=1, host="127.0.0.1"):
    """streams TCP streams at once to host:port for seconds (from the
    server when reverse); what the receiving end counted, summed."""
    argv = [iperf3, "-c", host, "-p", str(port), "-t", str(seconds), "-J"]
    if streams > 1:
        argv += ["-P", str(streams)]
    if reverse:
        argv.append("-R")
    retries = 0
    for attempt in range(40):
        r = run("iperf3 -c" + (" -P" if streams > 1 else "") + (" -R" if reverse else ""), argv, seconds + 60)
        try:
            doc = json.loads(r.stdout.decode())
        except ValueError:
            raise RuntimeError("iperf3 printed no result:\n" + r.stdout.decode() + r.stderr.decode())
        error = doc.get("error", "")
        # Only a test turned away at its start is tried again; one that
        # broke after moving data is an error.
        moved = doc.get("intervals") or doc.get("end", {}).get("sum_received", {}).get("bytes", 0)
        if not any(t in error for t in _RETRY) or moved:
            break
        retries += 1
        time.sleep(0.25)
    if "error" in doc:
        raise RuntimeError("iperf3 to port %d: %s" % (port, doc["error"]))
    got = doc["end"]["sum_received"]
    return IperfResult(got["bits_per_second"], got["bytes"], retries)


class WrkResult:
    def __init__(self, rps, p50, p99, errors, requests):
        self.rps, self.p50, self.p99, self.errors = rps, p50, p99, errors
        self.requests = requests  # answered in the whole run


_UNITS = {"us": 1e-3, "ms": 1.0, "s": 1e3, "m": 60e3}


def _ms(text):
    m = re.match(r"([\d.]+)(us|ms|s|m)$", text)
    return float(m.group(1)) * _UNITS[m.group(2)]


def wrk(wrk_bin, port, seconds, close, connections=50, threads=8):
    argv = [wrk_bin, "-t", str(threads), "-c", str(connections), "-d", "%ds" % seconds, "--latency"]
    if close:
        argv += ["-H", "Connection: close"]
    argv.append("http://127.0.0.1:%d/" % port)
    r = run("wrk -c %d" % connections + (" (close)" if close else " (keep-alive)"), argv, seconds + 60)
    out = r.stdout.decode()
    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
    if not m:
        raise RuntimeError("wrk printed no result:\n" + out + r.stderr.decode())
    lat = dict(re.findall(r"^\s+(50|99)%\s+(\S+)$", out, re.M))
    errors = 0
    e = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    if e:
        errors += sum(int(x) for x in e.groups())
    n = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if n:
        errors += int(n.group(1))
    total = re.search(r"(\d+) requests in ", out)
    return WrkResult(float(m.group(1)), _ms(lat["50"]), _ms(lat["99"]), errors, int(total.group(1)) if total else 0)


# --- processes ---------------------------------------------------------------


def _stat_fields(pid):
    with open("/proc/%d/stat" % pid, encoding="utf-8") as f:
        text = f.read()
    # The command name may hold blanks and parentheses.
    return text[text.rindex(")") + 2:].split()


def descendants(pid):
    """Every live process below pid."""
    children = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            ppid = int(_stat_fields(int(name))[1])
        except (OSError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(name))
    out, todo = [], [pid]
    while todo:
        for c in children.get(todo.pop(), []):
            out.append(c)
            todo.append(c)
    return out


def cpu_seconds(pids):
    """User plus system CPU time of pids (every thread), in seconds."""
    total = 0
    for pid in pids:
        try:
            f = _stat_fields(pid)
        except OSError:
            continue
        total += int(f[11]) + int(f[12])
    return total / CLK_TCK


# With a directory (--profile), each CpuMeter of our programs also records
# a call-graph profile of each side over the same load.
PROFILE_DIR = None
PERF = "/usr/bin/perf"


class Profile:
    """perf record of some processes from now until save()."""

    def __init__(self, pids):
        self.path = os.path.join(PROFILE_DIR, "perf-%d-%d.data" % (os.getpid(), time.monotonic_ns()))
        self.proc = subprocess.Popen([PERF, "record", "-q", "-F", "999", "-g", "-o", self.path,
                                      "-p", ",".join(str(p) for p in pids)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def save(self, name):
        """Ends the recording; keeps it as NAME.data with a summary by
        binary and by symbol in NAME.txt."""
        self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        base = os.path.join(PROFILE_DIR, re.sub(r"[^A-Za-z0-9_.-]+", "_", name).strip("_"))
        if not os.path.exists(self.path):
            return
        os.replace(self.path, base + ".data")
        with open(base + ".txt", "w", encoding="utf-8") as out:
            for sort in ("pid", "dso", "dso,sym"):
                out.write("== by %s\n" % sort)
                out.flush()
                subprocess.run([PERF, "report", "-i", base + ".data", "--stdio", "--no-children", "-g", "none",
                                "--sort", sort, "--percent-limit", "0.5"],
                               stdout=out, stderr=subprocess.DEVNULL, timeout=300)


class CpuMeter:
    """The CPU seconds a tunnel's two sides spend over one load: started
    when made, read by stop(). With profile (and PROFILE_DIR set) each side
    is profiled over the same time, saved by stop(name)."""

    def __init__(self, server_pids, client_pids, profile=False):
        self.server_pids, self.client_pids = list(server_pids), list(client_pids)
        self.profiles = []
        if profile and PROFILE_DIR and os.path.exists(PERF):
            self.profiles = [("server", Profile(self.server_pids)), ("client", Profile(self.client_pids))]
            time.sleep(0.2)  # perf attaches before the load starts
        self._server0, self._client0 = cpu_seconds(self.server_pids), cpu_seconds(self.client_pids)

    def stop(self, name=None):
        """(server, client) CPU seconds since the start."""
        got = (cpu_seconds(self.server_pids) - self._server0, cpu_seconds(self.client_pids) - self._client0)
        for side, p in self.profiles:
            p.save("%s %s" % (name or "load", side))
        self.profiles = []
        return got


def _status_kib(pid, path, key):
    try:
        with open("/proc/%d/%s" % (pid, path), encoding="utf-8") as f:
            for line in f:
                if line.startswith(key):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def rss_kib(pids):
    return sum(_status_kib(p, "status", "VmRSS:") for p in pids)


def pss_kib(pids):
    return sum(_status_kib(p, "smaps_rollup", "Pss:") for p in pids)


def last_count(child):
    """The last "connections N" line of the echo service."""
    for line in reversed(child.lines[-50:]):
        if line.startswith("connections "):
            return int(line.split()[1])
    return None


def count_lines(child, text):
    return sum(1 for l in list(child.lines) if text in l)


def wait_lines(child, text, want, timeout):
    """Waits until child printed want lines holding text; returns how many."""
    deadline = time.monotonic() + timeout
    while True:
        n = count_lines(child, text)
        if n >= want or time.monotonic() > deadline:
            return n
        time.sleep(0.1)


# --- connections -------------------------------------------------------------


def poll_port(port, want_open, timeout, alive=lambda: True, interval=0.001):
    """Tries 127.0.0.1:port until a connect succeeds (want_open) or is
    refused (not want_open); returns the time it did, or None."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and alive():
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.settimeout(1.0)
        try:
            s.connect(("127.0.0.1", port))
            is_open = True
        except OSError:
            is_open = False
        finally:
            s.close()
        if is_open == want_open:
            return time.monotonic()
        time.sleep(interval if want_open else interval * 5)
    return None


def open_idle(port, n, timeout):
    """n connections to 127.0.0.1:port, one after another; the sockets
    that connected."""
    out = []
    deadline = time.monotonic() + timeout * 4
    for _ in range(n):
        if time.monotonic() > deadline:
            break
        s = connect_local(port)
        if s is not None:
            out.append(s)
    return out


def connect_local(port):
    """A connection to 127.0.0.1:port, or None when it is refused."""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(10)
    try:
        s.connect(("127.0.0.1", port))
    except OSError:
        s.close()
        return None
    return s


def echo_all(conns, timeout):
    """Writes one byte on every connection; how many got it back."""
    sel = selectors.DefaultSelector()
    for s in conns:
        try:
            s.setblocking(False)
            s.send(b"x")
            sel.register(s, selectors.EVENT_READ)
        except OSError:
            pass
    good = 0
    pending = len(sel.get_map())
    deadline = time.monotonic() + timeout
    while pending and time.monotonic() < deadline:
        for key, _ in sel.select(0.5):
            try:
                data = key.fileobj.recv(16)
            except OSError:
                data = b""
            if data == b"x":
                good += 1
            sel.unregister(key.fileobj)
            pending -= 1
    sel.close()
    return good


def one_request_each(ports, timeout):
    """One connection to each of ports, one byte written on each and its
    echo awaited (all at once); how many came back."""
    conns = []
    for port in ports:
        s = connect_local(port)
        if s is not None:
            conns.append(s)
    try:
        return echo_all(conns, timeout)
    finally:
        close_all(conns)


def close_all(conns):
    for s in conns:
        try:
            s.close()
        except OSError:
            pass


class BurstResult:
    def __init__(self, slow, failed, slowest):
        self.slow, self.failed, self.slowest = slow, failed, slowest


def connect_burst(port, n, timeout, slow_after=0.9):
    """n non-blocking connects to 127.0.0.1:port issued back to back; how
    many took longer than slow_after seconds (a dropped SYN is sent again
    after one second), how many failed, and the slowest."""
    sel = selectors.DefaultSelector()
    started = {}
    socks = []
    for _ in range(n):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        socks.append(s)
        started[s] = time.monotonic()
        s.connect_ex(("127.0.0.1", port))
        sel.register(s, selectors.EVENT_WRITE)
    took = []
    failed = 0
    pending = n
    deadline = time.monotonic() + timeout
    while pending and time.monotonic() < deadline:
        for key, _ in sel.select(0.5):
            s = key.fileobj
            if s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR):
                failed += 1
            else:
                took.append(time.monotonic() - started[s])
            sel.unregister(s)
            pending -= 1
    failed += pending
    sel.close()
    close_all(socks)
    return BurstResult(sum(1 for t in took if t > slow_after), failed, max(took) if took else 0.0)


# --- results -----------------------------------------------------------------


def _times(target):
    """1/3 for 0.333..., 2 for 2.0: how a goal's factor reads."""
    if 0 < target < 1 and abs(1 / target - round(1 / target)) < 1e-6:
        return "1/%d" % round(1 / target)
    return "%g" % target


class Row:
    """One measurement: its values per side (ours, OpenSSH, limit) and its
    goal, one of None (no goal), ("ratio", x) (ours / OpenSSH against x),
    ("abs", x) (ours against x) or ("limit", x) (ours / the row's own limit
    against x); better says which way is better."""

    def __init__(self, name, unit, better, goal):
        self.name, self.unit, self.better, self.goal = name, unit, better, goal
        self.values = {"ours": [], "OpenSSH": [], "limit": []}
        self.missing = {}  # side -> why it has no value

    def median(self, side):
        v = self.values[side]
        return statistics.median(v) if v else None

    def ratio(self):
        o, t = self.median("ours"), self.median("OpenSSH")
        if o is None or t is None or t == 0:
            return None
        return o / t

    def _verdict(self, value, target):
        if value is None:
            return None
        return value >= target if self.better == "higher" else value <= target

    def goal_text(self):
        """The goal and whether the medians meet it."""
        if self.goal is None:
            return ""
        kind, target = self.goal
        sign = "≥" if self.better == "higher" else "≤"
        if kind == "limit":
            o, l = self.median("ours"), self.median("limit")
            ok = self._verdict(o / l if o is not None and l else None, target)
            want = "%s %s× the limit" % (sign, _times(target))
        elif kind == "abs":
            ok = self._verdict(self.median("ours"), target)
            want = "%s %g" % ("=" if self.better == "higher" else "≤", target)
            if self.unit:
                want += " " + self.unit
        else:
            ok = self._verdict(self.ratio(), target)
            want = "%s %s× OpenSSH" % (sign, _times(target))
        if ok is None:
            return want + " (no figure)"
        return "%s (%s)" % (want, "met" if ok else "missed")


class ShareRow(Row):
    """A figure of one row as a share of a machine limit in another: per
    side, the median of `of` over the median limit of `limit_row`; the goal
    is ours against target."""

    def __init__(self, name, results, of, limit_row, target):
        super().__init__(name, "", "higher", ("abs", target))
        self.results, self.of, self.limit_row = results, of, limit_row

    def share(self, side):
        row, lim = self.results.rows.get(self.of), self.results.rows.get(self.limit_row)
        if row is None or lim is None:
            return None
        v, l = row.median(side), lim.median("limit")
        if v is None or not l:
            return None
        return v / l

    def limit(self):
        lim = self.results.rows.get(self.limit_row)
        return lim.median("limit") if lim else None

    def median(self, side):
        return self.share(side) if side != "limit" else None

    def goal_text(self):
        ok = self._verdict(self.share("ours"), self.goal[1])
        want = "≥ %.2f of the limit" % self.goal[1]
        return want + (" (no figure)" if ok is None else " (%s)" % ("met" if ok else "missed"))


def fmt(v):
    if v is None:
        return "—"
    if float(v).is_integer() and abs(v) < 1e6:
        return "%d" % v
    if abs(v) >= 100:
        return "%.0f" % v
    if abs(v) >= 10:
        return "%.1f" % v
    return "%.2f" % v


class Results:
    def __init__(self):
        self.rows = {}
        # name -> (unit, {side: ([server values], [client values])})
        self.cpu_rows = {}

    def cpu(self, name, side, server, client, unit):
        """One load's CPU per unit of work on each side of a tunnel, for
        the table of the two programs' shares."""
        _, sides = self.cpu_rows.setdefault(name, (unit, {}))
        s, c = sides.setdefault(side, ([], []))
        s.append(server)
        c.append(client)

    def cpu_text(self):
        if not self.cpu_rows:
            return ""
        lines = ["CPU of each program (medians; server side: tunnel-server or the connection's sshd processes;"
                 " client side: tunnel-client or ssh):", "",
                 "| workload | ours: server | ours: client | OpenSSH: server | OpenSSH: client |",
                 "| --- | --- | --- | --- | --- |"]
        for name, (unit, sides) in self.cpu_rows.items():
            cells = []
            for side in ("ours", "OpenSSH"):
                for values in sides.get(side, ([], [])):
                    cells.append(fmt(statistics.median(values)) + " " + unit if values else "—")
            lines.append("| %s | %s |" % (name, " | ".join(cells)))
        return "\n".join(lines)

    def missing(self, name, side, why, unit, better="higher"):
        """Marks side of row name as not measurable, saying why."""
        row = self.rows.get(name)
        if row is None:
            row = self.rows[name] = Row(name, unit, better, None)
        row.missing[side] = why

    def share(self, name, of, limit_row, target):
        """Adds (once) a row showing row `of` as a share of the limit
        measured in row `limit_row`; the goal is ours >= target."""
        if name not in self.rows:
            self.rows[name] = ShareRow(name, self, of, limit_row, target)

    def add(self, name, side, value, unit, better="higher", goal=None):
        row = self.rows.get(name)
        if row is None:
            row = self.rows[name] = Row(name, unit, better, goal)
        elif goal is not None:
            row.goal = goal  # the row may have been opened by a limit without one
        row.values[side].append(value)

    def text(self):
        lines = ["medians (every value in brackets):"]
        for row in self.rows.values():
            if isinstance(row, ShareRow):
                parts = ["%s %s" % (side, fmt(row.share(side))) for side in ("ours", "OpenSSH")
                         if row.share(side) is not None]
                lines.append("  %s: %s of %s (limit %s)" % (row.name, "; ".join(parts), row.limit_row,
                                                             fmt(row.limit())))
                continue
            parts = []
            for side in ("ours", "OpenSSH", "limit"):
                v = row.values[side]
                if v:
                    parts.append("%s %s %s [%s]" % (side, fmt(row.median(side)), row.unit,
                                                      ", ".join(fmt(x) for x in v)))
            r = row.ratio()
            if r is not None:
                parts.append("ratio %.2f" % r)
            lines.append("  %s: %s" % (row.name, "; ".join(parts)))
        lines.append("")
        lines.append("| workload | ours | OpenSSH | ratio | goal |")
        lines.append("| --- | --- | --- | --- | --- |")
        for row in self.rows.values():
            if isinstance(row, ShareRow):
                lim = self.rows.get(row.limit_row)
                unit = (" " + lim.unit) if lim and lim.unit else ""
                share = [row.share(s) for s in ("ours", "OpenSSH")]
                lines.append("| %s (limit %s%s) | %s | %s | — | %s |" % (
                    row.name, fmt(row.limit()), unit,
                    *["—" if v is None else "%.2f" % v for v in share], row.goal_text()))
                continue
            unit = (" " + row.unit) if row.unit else ""
            limit = row.median("limit")
            if row.median("ours") is None and row.median("OpenSSH") is None:
                lines.append("| %s: %s%s | — | — | — | machine limit |" % (row.name, fmt(limit), unit))
                continue
            name = row.name if limit is None else "%s (limit %s%s)" % (row.name, fmt(limit), unit)
            ours, theirs = row.median("ours"), row.median("OpenSSH")
            r = row.ratio()

            def cell(v, side):
                return fmt(v) + unit if v is not None else row.missing.get(side, "—")

            lines.append("| %s | %s | %s | %s | %s |" % (
                name, cell(ours, "ours"), cell(theirs, "OpenSSH"),
                "—" if r is None else "%.2f" % r, row.goal_text()))
        cpu = self.cpu_text()
        if cpu:
            lines += ["", cpu]
        return "\n".join(lines)
