#!/usr/bin/python3
"""The demo: the whole system on this machine's loopback, with a readable
log, until Ctrl-C.

Brings up the stand-in Swarm manager, tunnel-server, caddy with the label
watcher (in place of Traefik), a sample web service and one tunnel-client
that publishes it as app.demo.test behind Basic authentication with a
fresh random password; then prints the curl command that reaches it.
When the tunnel-client dies (kill it to watch a reconnect), it is started
again after a short pause, and its route goes and comes back; any other
component that dies, or a client that keeps dying, stops the demo.
SIGINT or SIGTERM stops every component (by PID) and removes the work
directory with all generated keys.

Usage (as root, for sshd): demo.py --server PATH --client PATH
Run with Debian's /usr/bin/python3.
"""

import argparse
import os
import secrets
import signal
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import stack  # noqa: E402


# A dead client is started again after these pauses (in seconds), the
# longer ones while it keeps dying; more than RESTART_LIMIT deaths within
# RESTART_WINDOW seconds stop the demo (something is wrong, not a kill).
RESTART_DELAYS = (1, 2, 4, 8)
RESTART_LIMIT = 5
RESTART_WINDOW = 60.0


class Stop(Exception):
    pass


class RestartBudget:
    """When a component that died may be started again: after a pause that
    grows with its recent deaths, and not at all past the limit."""

    def __init__(self, delays=RESTART_DELAYS, limit=RESTART_LIMIT, window=RESTART_WINDOW):
        self.delays = delays
        self.limit = limit
        self.window = window
        self.deaths = []

    def next_delay(self, now):
        """Records a death at now (seconds, monotonic); returns the pause
        before the next start, or None when it died too often."""
        self.deaths = [t for t in self.deaths if now - t < self.window]
        self.deaths.append(now)
        if len(self.deaths) > self.limit:
            return None
        return self.delays[min(len(self.deaths), len(self.delays)) - 1]


def how_it_ended(returncode):
    if returncode is not None and returncode < 0:
        try:
            return "was killed by %s" % signal.Signals(-returncode).name
        except ValueError:
            return "was killed by signal %d" % -returncode
    return "exited with status %s" % returncode


def report_route(console, s, client, domain, user, password):
    """Logs whether the route of a restarted client came back (run on a
    thread of its own: the watch loop goes on)."""
    if client.wait_for(lambda l: "Reverse tunnel established" in l) is None:
        return
    result = stack.wait_status(s.https_port, domain, 200, user, password)
    if result[0] == 200:
        console.line("demo", "checked: the route is back, HTTPS through the proxy answers 200 for %s"
                     % domain)
    else:
        console.line("demo", "the route did not come back: %r" % (result,))


def on_signal(signum, _frame):
    raise Stop(signal.Signals(signum).name)


def check_prerequisites(args):
    problems = []
    if os.geteuid() != 0:
        problems.append("run as root: the stand-in Swarm manager is a private sshd")
    for path in (args.server, args.client, stack.SSHD, stack.SSH_KEYGEN, stack.CADDY, stack.CURL):
        if not os.access(path, os.X_OK):
            problems.append("missing program: %s" % path)
    return problems


def banner(s, domain, user, password, client_pid):
    cmd = "curl -k -u %s:%s --resolve %s:%d:127.0.0.1 https://%s:%d/" % (
        user, password, domain, s.https_port, domain, s.https_port)
    rule = "=" * 78
    return "\n".join([
        "", rule,
        " The demo is up. %s is published through the tunnel behind Basic auth." % domain,
        " In another terminal:",
        "",
        "   " + cmd,
        "",
        " user %s, password %s (made up for this run)." % (user, password),
        " Without -u, or with a wrong password, the proxy answers 401.",
        " To watch a reconnect: kill %d (the tunnel-client). Its route goes away," % client_pid,
        " the demo starts it again, and the route comes back.",
        " Components: manager sshd 127.0.0.1:%d, tunnel-server SSH port %d (tunnel ports %d-%d),"
        % (s.ssh_manager_port, s.ssh_port, s.port_range[0], s.port_range[1]),
        " proxy https://127.0.0.1:%d, web service 127.0.0.1:%d. Work directory: %s"
        % (s.https_port, s.web_port, s.dir),
        " Ctrl-C stops everything.",
        rule, "", "",
    ])


def main():
    p = argparse.ArgumentParser(description="Run the tunnel demo on loopback until Ctrl-C.")
    p.add_argument("--server", required=True, help="tunnel-server binary")
    p.add_argument("--client", required=True, help="tunnel-client binary")
    p.add_argument("--domain", default="app.demo.test")
    p.add_argument("--user", default="demo")
    p.add_argument("--https-port", type=int, default=8443, help="proxy port (another free one when taken)")
    p.add_argument("--ssh-port", type=int, default=2222, help="tunnel-server SSH port (likewise)")
    p.add_argument("--web-port", type=int, default=8080, help="sample service port (likewise)")
    args = p.parse_args()
    args.server = os.path.abspath(args.server)
    args.client = os.path.abspath(args.client)

    problems = check_prerequisites(args)
    if problems:
        for line in problems:
            print("[demo] " + line, file=sys.stderr)
        return 1

    console = stack.Console(echo=True)
    workdir = tempfile.mkdtemp(prefix="quillmere-demo-")
    signal.signal(signal.SIGINT, on_signal)
    signal.signal(signal.SIGTERM, on_signal)
    s = None
    status = 0
    try:
        console.line("demo", "work directory %s (keys and known_hosts made for this run)" % workdir)
        s = stack.Stack(workdir, args.server, args.client, console, https_port=args.https_port,
                        web_port=args.web_port, ssh_port=args.ssh_port)
        s.start_all()
        password = secrets.token_urlsafe(12)
        client = s.start_client(args.domain, args.user, password)
        result = stack.wait_status(s.https_port, args.domain, 200, args.user, password)
        if result[0] != 200:
            raise RuntimeError("the route did not come up: %r" % (result,))
        console.line("demo", "checked: HTTPS through the proxy answers 200 for %s" % args.domain)
        console.block(banner(s, args.domain, args.user, password, client.pid))
        budget = RestartBudget()
        restart_at = None
        while True:
            if restart_at is not None and time.monotonic() >= restart_at:
                restart_at = None
                client = s.start_client(args.domain, args.user, password, wait=False)
                console.line("demo", "client started again (pid %d)" % client.pid)
                threading.Thread(target=report_route, daemon=True,
                                 args=(console, s, client, args.domain, args.user, password)).start()
            dead = s.dead()
            others = [c for c in dead if c is not client]
            if others:
                for c in others:
                    console.line("demo", "%s (pid %d) %s; stopping"
                                 % (c.prefix, c.pid, how_it_ended(c.proc.returncode)))
                status = 1
                break
            if dead:
                s.stop_child(client)
                ended = how_it_ended(client.proc.returncode)
                delay = budget.next_delay(time.monotonic())
                if delay is None:
                    console.line("demo", "client (pid %d) %s; it died %d times within %ds; stopping"
                                 % (client.pid, ended, len(budget.deaths), budget.window))
                    status = 1
                    break
                console.line("demo", "client (pid %d) %s; its route goes away; starting it again in %ds"
                             % (client.pid, ended, delay))
                restart_at = time.monotonic() + delay
            time.sleep(0.2)
    except Stop as e:
        console.line("demo", "%s received, stopping" % e)
    except Exception as e:  # start-up failed: say why, then clean up
        console.line("demo", "failed: %s" % e)
        status = 1
    finally:
        # Clean-up must not be cut short by a second Ctrl-C.
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        if s is not None:
            s.stop()
        stack.remove_dir(workdir)
        console.line("demo", "stopped every component; removed %s" % workdir)
    return status


if __name__ == "__main__":
    sys.exit(main())
