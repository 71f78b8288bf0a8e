#!/usr/bin/python3
"""The demo: the whole system on this machine's loopback, with a readable
log, until Ctrl-C.

Brings up the stand-in Swarm manager, tunnel-server, caddy with the label
watcher (in place of Traefik), a sample web service and one tunnel-client
that publishes it as app.demo.test behind Basic authentication with a
fresh random password; then prints the curl command that reaches it.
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
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import stack  # noqa: E402


class Stop(Exception):
    pass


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


def banner(s, domain, user, password):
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
        s.start_client(args.domain, args.user, password)
        result = stack.wait_status(s.https_port, args.domain, 200, args.user, password)
        if result[0] != 200:
            raise RuntimeError("the route did not come up: %r" % (result,))
        console.line("demo", "checked: HTTPS through the proxy answers 200 for %s" % args.domain)
        console.block(banner(s, args.domain, args.user, password))
        while True:
            dead = s.dead()
            if dead:
                for c in dead:
                    console.line("demo", "%s (pid %d) exited with status %s; stopping"
                                 % (c.prefix, c.pid, c.proc.returncode))
                status = 1
                break
            time.sleep(0.5)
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
