"""A private OpenSSH sshd on a loopback port, shared by every suite that
needs a real server peer: the library's client against it, the route
publisher's fake Swarm manager, and the manager's restricted command.

The config is written fresh for each start; sshd runs in the foreground
(-D) logging to stderr (-e), its lines collected by interop_util.Process,
and it is stopped by its PID. Builds on interop_util.py. Run with Debian's
/usr/bin/python3.
"""

import os

import interop_util as util


def require_sshd(test, programs=(util.SSHD, util.SSH_KEYGEN)):
    """Skips (fails under CI=true) when a private sshd cannot run here:
    a program of programs is missing or we are not root."""
    for program in programs:
        util.require_program(test, program)
    if os.geteuid() != 0:
        if util.IN_CI:
            test.fail("sshd needs root here (CI=true)")
        test.skipTest("sshd needs root for privilege separation")
    # sshd insists on its privilege-separation directory.
    os.makedirs("/run/sshd", mode=0o755, exist_ok=True)


def config_lines(port, host_key, authorized_keys, pid_file, log_level, set_env=(), extra=()):
    """The lines of an sshd_config for public-key logins only on
    127.0.0.1:port. set_env, when given, are the words of one SetEnv line
    (each NAME=value, quoted when it needs to be); extra lines come last."""
    lines = [
        "Port %d" % port,
        "ListenAddress 127.0.0.1",
        "HostKey %s" % host_key,
        "AuthorizedKeysFile %s" % authorized_keys,
        "StrictModes no",
        "UsePAM no",
        "PidFile %s" % pid_file,
        "PasswordAuthentication no",
        "KbdInteractiveAuthentication no",
        "PubkeyAuthentication yes",
        "LogLevel %s" % log_level,
    ]
    if set_env:
        lines.append("SetEnv " + " ".join(set_env))
    return lines + list(extra)


def start_on_free_port(start, attempts=5, pick=util.free_port):
    """Calls start(port) on freshly picked ports until it succeeds. The port
    is picked free and then handed to sshd, so another process may take it
    in between; start returns (server, None) on success and (None, failure
    text) otherwise. Returns (port, server); raises AssertionError with the
    last failure when every attempt fails."""
    last = ""
    for _ in range(attempts):
        port = pick()
        server, failure = start(port)
        if server is not None:
            return port, server
        last = failure
    raise AssertionError("sshd did not start\n" + last)


class Sshd:
    """A private sshd (-D -e) with its own config in directory, logging in
    users listed in authorized_keys. set_env defaults to a HOME of the
    directory itself, so the user's shell start-up files stay out of the
    sessions; extra_config lines are appended to the config. With a test,
    the server is stopped when the test ends."""

    def __init__(self, test, directory, host_key, authorized_keys, extra_config=(),
                 log_level="DEBUG3", set_env=None):
        self.directory = directory
        if set_env is None:
            set_env = ["HOME=%s" % directory]
        config = os.path.join(directory, "sshd_config")
        pid_file = os.path.join(directory, "sshd.pid")

        def start(port):
            lines = config_lines(port, host_key, authorized_keys, pid_file, log_level, set_env,
                                 extra_config)
            util.write_text(config, "\n".join(lines) + "\n")
            process = util.Process([util.SSHD, "-D", "-e", "-f", config])
            listening = "Server listening on 127.0.0.1 port %d" % port
            line = process.err.wait_for(lambda l: listening in l or "Cannot bind any address" in l)
            if line is not None and listening in line:
                return process, None
            process.stop()
            return None, process.describe()

        self.port, self.process = start_on_free_port(start)
        if test is not None:
            test.addCleanup(self.stop)

    def log_mark(self):
        return self.process.err.count()

    def wait_log(self, text, start=0, timeout=util.WAIT):
        return self.process.err.wait_for(lambda l: text in l, timeout, start)

    def log_since(self, start):
        return "\n".join(self.process.err.lines[start:])

    def stop(self):
        self.process.stop()
