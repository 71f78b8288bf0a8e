"""The restricted command of the Swarm manager side (deploy/manager-command)
behind a real OpenSSH sshd on loopback: the key's authorized_keys entry has
it as command=, and a fake `docker` first on the session's PATH records each
argument vector it is run with.

The command shapes of the route publisher (its service's name and labels
read, and label updates that batch the changes of many tunnels) must reach
docker with the exact words; everything else, smuggled second commands above
all, must be refused with status 1 before docker or any shell runs. The real
tunnel-server and tunnel-client, when given, publish and withdraw a route
through it.

Builds on tests/interop/interop_util.py (imported). Every wait is bounded;
every process is started here and ended by its PID. Run with Debian's
/usr/bin/python3.
"""

import json
import os
import pwd
import random
import re
import shutil
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "interop"))

import interop_util as util  # noqa: E402
import sshd_fixture  # noqa: E402
from sshd_fixture import Sshd  # noqa: E402

WRAPPER = os.path.join(ROOT, "deploy", "manager-command")
SERVICE = "quillmere_tunnel-server"
INSPECT = "docker service inspect --format '{{.Spec.Name}}' " + SERVICE
LABELS_READ = "docker service inspect --format '{{json .Spec.Labels}}' " + SERVICE
# The wrapper's bounds on one command line and on the labels of one update.
MAX_COMMAND_BYTES = 65536
MAX_LABELS = 1024
# A bcrypt hash as the server writes it: version, cost 10, 22 characters of
# salt and 31 of hash (60 in all).
BCRYPT_HASH = "$2a$10$abcdefghijklmnopqrstuuJ1x8pEb0KUr5D0HqVv5LUPAZ6hXy0Gq"
BCRYPT_USERS = "alice:" + BCRYPT_HASH

SERVER = None
CLIENT = None

FAKE_DOCKER = """#!/usr/bin/python3
import json, os, sys
with open(os.path.join(%(state)r, "calls.jsonl"), "a", encoding="utf-8") as f:
    f.write(json.dumps(sys.argv[1:]) + "\\n")
if sys.argv[1:3] == ["service", "inspect"]:
    print("{}" if sys.argv[4:5] == ["{{json .Spec.Labels}}"] else sys.argv[-1])
"""

# Stand-ins for programs a smuggled command would run: each leaves a mark.
CANARY_PROGRAM = """#!/bin/sh
echo "$0 $*" >> %(marks)s
"""
CANARY_NAMES = ("id", "sh", "touch", "rm", "cat", "curl")


def shell_quote(text):
    """One single-quoted shell word, the way the route publisher writes it."""
    return "'" + text.replace("'", "'\\''") + "'"


def label_names(key):
    return "tunnel-%s-router" % key, "tunnel-%s-service" % key, "tunnel-%s-auth" % key


def route_labels(key, domain, port, users=None, entrypoint="websecure",
                 resolver="letsencryptresolver"):
    """(label key, value) pairs of one tunnel in the publisher's order."""
    router, service, auth = label_names(key)
    labels = [
        ("traefik.http.routers.%s.rule" % router, "Host(`%s`)" % domain),
        ("traefik.http.routers.%s.entrypoints" % router, entrypoint),
        ("traefik.http.routers.%s.tls" % router, "true"),
        ("traefik.http.routers.%s.tls.certresolver" % router, resolver),
        ("traefik.http.routers.%s.service" % router, service),
        ("traefik.http.services.%s.loadbalancer.server.port" % service, str(port)),
    ]
    if users is not None:
        labels += [
            ("traefik.http.middlewares.%s.basicauth.users" % auth, users),
            ("traefik.http.routers.%s.middlewares" % router, auth),
        ]
    return labels


def add_command(labels, service=SERVICE):
    words = ["docker service update"]
    for k, v in labels:
        words += ["--label-add", shell_quote(k + "=" + v)]
    return " ".join(words + [service])


def add_argv(labels, service=SERVICE):
    argv = ["service", "update"]
    for k, v in labels:
        argv += ["--label-add", k + "=" + v]
    return argv + [service]


def rm_command(labels, service=SERVICE):
    words = ["docker service update"]
    for k, _ in labels:
        words += ["--label-rm", shell_quote(k)]
    return " ".join(words + [service])


def rm_argv(labels, service=SERVICE):
    argv = ["service", "update"]
    for k, _ in labels:
        argv += ["--label-rm", k]
    return argv + [service]


def update_command(changes, service=SERVICE):
    """One `docker service update` of changes, each (option, word) with
    option --label-add (word KEY=VALUE) or --label-rm (word KEY), in order."""
    words = ["docker service update"]
    for option, word in changes:
        words += [option, shell_quote(word)]
    return " ".join(words + [service])


def update_argv(changes, service=SERVICE):
    argv = ["service", "update"]
    for option, word in changes:
        argv += [option, word]
    return argv + [service]


def adds(labels):
    return [("--label-add", k + "=" + v) for k, v in labels]


def removals(labels):
    return [("--label-rm", k) for k, _ in labels]


def mixed_batch(count, seed=1):
    """The changes of count tunnels in one update, their labels shuffled
    together: of every twelve tunnels, a route with Basic auth added, a
    plain route added, and ten plain routes removed (the mix of a server
    dropping what a run before it left behind while clients reconnect)."""
    changes = []
    for i in range(count):
        key = "t%03d" % i
        labels = route_labels(key, "t%03d.example.com" % i, 10000 + i,
                              users=BCRYPT_USERS if i % 12 == 0 else None)
        changes += adds(labels) if i % 12 < 2 else removals(labels)
    random.Random(seed).shuffle(changes)
    return changes


def rule_command(value):
    """An update that adds one router rule of value."""
    return update_command([("--label-add", "traefik.http.routers.tunnel-a-router.rule=" + value)])


def users_command(value):
    """An update that adds one Basic-auth users label of value."""
    return update_command([("--label-add", "traefik.http.middlewares.tunnel-a-auth."
                            "basicauth.users=" + value)])


def long_removal(size):
    """One removal whose command is size bytes long."""
    key = "traefik.http.routers.tunnel-"
    short = update_command([("--label-rm", key)])
    return [("--label-rm", key + "x" * (size - len(short.encode())))]


def require_sshd(test):
    """Skips (fails under CI=true) when a private sshd and ssh cannot run here."""
    sshd_fixture.require_sshd(test, (util.SSHD, util.SSH, util.SSH_KEYGEN))


class RestrictedManager:
    """A private sshd on 127.0.0.1 standing in for a Swarm manager whose
    authorized_keys ties one key to the restricted command (installed the
    way an operator would: copied to its own name and made executable)."""

    def __init__(self, directory, client_pub):
        self.dir = directory
        self.bin = os.path.join(directory, "bin")
        self.state = os.path.join(directory, "state")
        self.marks = os.path.join(directory, "marks")
        os.makedirs(self.bin)
        os.makedirs(self.state)
        self.home = os.path.join(directory, "home")
        os.makedirs(self.home)
        util.write_text(os.path.join(self.bin, "docker"), FAKE_DOCKER % {"state": self.state},
                        0o755)
        for name in CANARY_NAMES:
            util.write_text(os.path.join(self.bin, name), CANARY_PROGRAM % {"marks": self.marks},
                            0o755)
        self.command = os.path.join(directory, "tunnel-manager-command")
        shutil.copyfile(WRAPPER, self.command)
        os.chmod(self.command, 0o755)
        self.host_key, self.host_pub = util.keygen(directory, "manager_host", "ed25519")
        self.authorized_keys = os.path.join(directory, "authorized_keys")
        util.write_text(
            self.authorized_keys,
            'command="%s %s",no-pty,no-port-forwarding,no-agent-forwarding,'
            "no-X11-forwarding %s\n" % (self.command, SERVICE, util.public_key_text(client_pub)),
        )
        # The fake docker and the canaries come first on PATH; a private
        # HOME keeps the account's shell start-up files (sourced by bash
        # even for a forced command) out.
        self.sshd = Sshd(
            None, directory, self.host_key, self.authorized_keys,
            ["PermitUserEnvironment no"],
            log_level="VERBOSE",
            set_env=["PATH=%s:/usr/bin:/bin" % self.bin, "HOME=%s" % self.home],
        )
        self.process = self.sshd.process
        self.port = self.sshd.port
        self.known_hosts = os.path.join(directory, "known_hosts")
        util.write_text(
            self.known_hosts, util.known_hosts_line("[127.0.0.1]:%d" % self.port, [self.host_pub])
        )

    def calls(self):
        """The fake docker's argument vectors so far."""
        try:
            with open(os.path.join(self.state, "calls.jsonl"), encoding="utf-8") as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def marks_left(self):
        try:
            return util.read_text(self.marks)
        except FileNotFoundError:
            return ""

    def reset(self):
        for path in (os.path.join(self.state, "calls.jsonl"), self.marks):
            try:
                os.remove(path)
            except FileNotFoundError:
                pass

    def stop(self):
        self.process.stop()


class ManagerCommandTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = util.make_temp_dir_for_class(cls)
        cls.key, cls.pub = util.keygen(cls.dir, "server_key", "ed25519")
        cls.manager = None

    def setUp(self):
        require_sshd(self)
        cls = type(self)
        if cls.manager is None:
            cls.manager = RestrictedManager(os.path.join(cls.dir, "manager"), cls.pub)
            cls.addClassCleanup(cls.manager.stop)
        self.manager.reset()
        # A directory a smuggled `rm -rf` or `touch` would change.
        self.canary = os.path.join(self.dir, "canary")
        os.makedirs(self.canary, exist_ok=True)
        self.canary_file = os.path.join(self.canary, "touched")

    def ssh(self, command):
        """Runs ssh with command (text or bytes, sent as it is); returns the
        CompletedProcess."""
        argv = [
            util.SSH, "-F", "/dev/null", "-T",
            "-p", str(self.manager.port),
            "-i", self.key,
            "-o", "IdentitiesOnly=yes",
            "-o", "BatchMode=yes",
            "-o", "StrictHostKeyChecking=yes",
            "-o", "UserKnownHostsFile=" + self.manager.known_hosts,
            "-o", "LogLevel=ERROR",
            "%s@127.0.0.1" % pwd.getpwuid(os.geteuid()).pw_name,
        ]
        if command is not None:
            argv += ["--", command]
        return util.run_quiet(argv)

    def assert_passes(self, command, argv, stdout=None):
        result = self.ssh(command)
        self.assertEqual(result.returncode, 0, "stderr: %s" % result.stderr)
        self.assertEqual(self.manager.calls(), [argv])
        if stdout is not None:
            self.assertEqual(result.stdout, stdout)
        self.assertEqual(self.manager.marks_left(), "")

    def run_directly(self, command):
        """The installed wrapper run as sshd runs it (the command in
        SSH_ORIGINAL_COMMAND, the session's PATH and HOME) but without a
        session: for the many value checks, where one adds nothing."""
        env = {"PATH": "%s:/usr/bin:/bin" % self.manager.bin, "HOME": self.manager.home,
               "SSH_ORIGINAL_COMMAND": command}
        return subprocess.run([self.manager.command, SERVICE], env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=util.WAIT)

    def assert_refused(self, command, directly=False):
        result = self.run_directly(command) if directly else self.ssh(command)
        self.assertEqual(result.returncode, 1, "stdout: %s\nstderr: %s" % (result.stdout,
                                                                            result.stderr))
        self.assertIn("tunnel-manager-command: refused: ", result.stderr)
        self.assertEqual(self.manager.calls(), [], "docker ran")
        self.assertEqual(self.manager.marks_left(), "", "a smuggled program ran")
        self.assertTrue(os.path.isdir(self.canary), "the canary directory was removed")
        self.assertFalse(os.path.exists(self.canary_file), "the canary file was created")

    # -- the allowed shapes ----------------------------------------------

    def test_service_reads_pass(self):
        rows = [
            ("name check", INSPECT, "{{.Spec.Name}}", SERVICE),
            ("labels read", LABELS_READ, "{{json .Spec.Labels}}", "{}"),
        ]
        for name, command, format_word, printed in rows:
            with self.subTest(name):
                self.manager.reset()
                self.assert_passes(command, ["service", "inspect", "--format", format_word,
                                             SERVICE], stdout=printed + "\n")

    def test_label_commands_pass_with_exact_words(self):
        plain = route_labels("app-example-com", "app.example.com", 10000)
        auth = route_labels("app-example-com", "app.example.com", 10042, users=BCRYPT_USERS)
        rows = [
            ("add, six labels", add_command(plain), add_argv(plain)),
            ("add, eight labels", add_command(auth), add_argv(auth)),
            ("remove, six keys", rm_command(plain), rm_argv(plain)),
            ("remove, eight keys", rm_command(auth), rm_argv(auth)),
            ("one label", add_command(plain[:1]), add_argv(plain[:1])),
            # A tunnel without a domain gets no route; its keys still go.
            ("port tunnel key removed", rm_command(route_labels("port-10007", "", 10007)),
             rm_argv(route_labels("port-10007", "", 10007))),
        ]
        # Each hash version bcrypt libraries write, and the longest domain.
        for version in ("2b", "2y"):
            users = [("traefik.http.middlewares.tunnel-a-auth.basicauth.users",
                      "bob:$%s$10$" % version + "./" * 26 + "Z")]
            rows.append(("hash $%s$" % version, add_command(users), add_argv(users)))
        longest = route_labels("x", "a" * 63 + (".b" + "c" * 62) * 2 + ".d" + "e" * 60, 10001)[:1]
        self.assertEqual(len(longest[0][1]), len("Host(``)") + 253)
        rows.append(("domain of 253 characters", add_command(longest), add_argv(longest)))
        for name, command, argv in rows:
            with self.subTest(name):
                self.manager.reset()
                self.assert_passes(command, argv)

    def test_batched_updates_pass_with_exact_words(self):
        one = route_labels("app-example-com", "app.example.com", 10000, users=BCRYPT_USERS)
        two = route_labels("b-example-com", "b.example.com", 10001)
        stale = "traefik.http.routers.tunnel-x-router.priority"
        rows = [
            ("labels of two tunnels removed",
             removals(route_labels("a", "a.example", 10000)[2:3])
             + removals(route_labels("b", "b.example", 10001)[2:3])),
            ("add and remove of one tunnel mixed",
             adds(route_labels("a", "a.example", 10000)[2:3])
             + removals(route_labels("a", "a.example", 10000)[:1])),
            ("two tunnels added, labels interleaved",
             [c for pair in zip(adds(one), adds(two)) for c in pair] + adds(one[6:])),
            ("one tunnel added, one removed", removals(two) + adds(one)),
            ("150 tunnels, adds with auth and removals shuffled", mixed_batch(150)),
            ("stale field removed", [("--label-rm", stale)]),
            ("stale labels removed with adds",
             [("--label-rm", stale),
              ("--label-rm", "traefik.http.services.tunnel-Old.Name-service.weight"),
              ("--label-rm", "traefik.http.middlewares.tunnel-x_y-auth.basicauth.realm")]
             + adds(two)
             + [("--label-rm", "traefik.http.routers.tunnel-A-router.tls"),
                ("--label-rm", "traefik.http.routers.tunnel-a.b-router.tls"),
                ("--label-rm", "traefik.http.routers.tunnel-")]),
            ("%d labels" % MAX_LABELS,
             [("--label-rm", "traefik.http.routers.tunnel-%04d-router.tls" % i)
              for i in range(MAX_LABELS)]),
        ]
        for name, changes in rows:
            with self.subTest(name):
                self.manager.reset()
                self.assert_passes(update_command(changes), update_argv(changes))

    def test_command_of_the_longest_length_passes(self):
        changes = long_removal(MAX_COMMAND_BYTES)
        command = update_command(changes)
        self.assertEqual(len(command.encode()), MAX_COMMAND_BYTES)
        self.assert_passes(command, update_argv(changes))

    def test_server_quoting_reaches_docker_unchanged(self):
        # Values the publisher quotes: in the user name (the server lets
        # any printable text through there) blanks, dollars, backticks and
        # single quotes, each written '\'' inside the quoted word; in the
        # domain, every character it publishes.
        domain = "O_Brien-s.Shop.example"
        users = "o'neil `id` $(id):$2a$10$Xk1yTq9cV2bN3mL4pO5r6u7w8x9y0z1A2B3C4D5E6F7G8H9I0J1K2"
        labels = route_labels("o_brien-s-shop-example", domain, 10099, users=users,
                              entrypoint="websecure,web", resolver="le_staging-2")
        command = add_command(labels)
        self.assertIn("'\\''", command)
        self.assert_passes(command, add_argv(labels))
        self.manager.reset()
        self.assert_passes(rm_command(labels), rm_argv(labels))

    # -- everything else -------------------------------------------------

    def test_smuggled_and_foreign_commands_are_refused(self):
        c = self.canary
        t = self.canary_file
        label = shell_quote("traefik.http.routers.tunnel-a-router.tls=true")
        h = BCRYPT_HASH
        rows = [
            ("semicolon", INSPECT + "; rm -rf " + c),
            ("semicolon without blank", INSPECT + ";rm -rf " + c),
            ("and-list", INSPECT + " && touch " + t),
            ("or-list", INSPECT + " || touch " + t),
            ("background", INSPECT + " & touch " + t),
            ("pipe", INSPECT + " | sh"),
            ("command substitution", "docker service inspect --format '{{.Spec.Name}}' $(touch %s)" % t),
            ("substitution as service", "docker service inspect --format '{{.Spec.Name}}' "
             "quillmere_tunnel-server$(id)"),
            ("backticks", "docker service inspect --format '{{.Spec.Name}}' `touch %s`" % t),
            ("variable", "docker service inspect --format '{{.Spec.Name}}' $SERVICE"),
            ("newline", INSPECT + "\ntouch " + t),
            ("carriage return", INSPECT + "\rtouch " + t),
            ("tab separator", INSPECT.replace(" ", "\t")),
            ("redirection out", INSPECT + " > " + t),
            ("redirection in", INSPECT + " < /etc/shadow"),
            ("subshell", "(touch %s)" % t),
            ("second command after a quoted word",
             "docker service update --label-add %s;touch %s %s" % (label, t, SERVICE)),
            ("second command after a quoted word, blank",
             "docker service update --label-add %s ; touch %s %s" % (label, t, SERVICE)),
            ("text glued to a quoted word",
             "docker service update --label-add %sx %s" % (label, SERVICE)),
            ("plain text glued before a quoted word",
             "docker service update --label-add x%s %s" % (label, SERVICE)),
            ("double quotes", 'docker service inspect --format "{{.Spec.Name}}" ' + SERVICE),
            ("backslash", "docker service inspect --format \\{\\{.Spec.Name\\}\\} " + SERVICE),
            ("escaped quote outside quotes", "docker service inspect --format \\'x " + SERVICE),
            ("glob", "docker service update --label-rm traefik.* " + SERVICE),
            ("comment", INSPECT + " #"),
            ("tilde", "docker service inspect --format '{{.Spec.Name}}' ~"),
            ("unbalanced quote", "docker service inspect --format '{{.Spec.Name}} " + SERVICE),
            ("unbalanced quote at the end", INSPECT + " '"),
            ("label key outside traefik",
             "docker service update --label-add 'com.example.owner=me' " + SERVICE),
            ("traefik key outside the route set",
             "docker service update --label-add "
             "'traefik.http.routers.tunnel-a-router.priority=99999' " + SERVICE),
            ("load balancer url",
             "docker service update --label-add "
             "'traefik.http.services.tunnel-a-service.loadbalancer.server.url=http://10.0.0.1' "
             + SERVICE),
            ("router of another name",
             "docker service update --label-add 'traefik.http.routers.dashboard.rule=Host(`x`)' "
             + SERVICE),
            ("upper case tunnel name",
             "docker service update --label-add 'traefik.http.routers.tunnel-A-router.tls=true' "
             + SERVICE),
            ("dot in the tunnel name",
             "docker service update --label-add "
             "'traefik.http.routers.tunnel-a.b-router.tls=true' " + SERVICE),
            ("router sent to another service",
             "docker service update --label-add "
             "'traefik.http.routers.tunnel-a-router.service=api@internal' " + SERVICE),
            ("router given another middleware",
             "docker service update --label-add "
             "'traefik.http.routers.tunnel-a-router.middlewares=strip@file' " + SERVICE),
            ("rule escaping its Host match",
             "docker service update --label-add "
             "'traefik.http.routers.tunnel-a-router.rule=Host(`a`) || PathPrefix(`/`)' "
             + SERVICE),
            ("rule other than Host",
             "docker service update --label-add "
             "'traefik.http.routers.tunnel-a-router.rule=PathPrefix(`/`)' " + SERVICE),
            # A rule of one backtick serving as both ends, an empty one, and
            # a second user (more in the next test's table).
            ("rule with one backtick as both ends", rule_command("Host(`)")),
            ("rule with an empty domain", rule_command("Host(``)")),
            ("two users", users_command("bob:%s,eve:%s" % (h, h))),
            ("port out of range",
             "docker service update --label-add "
             "'traefik.http.services.tunnel-a-service.loadbalancer.server.port=70000' " + SERVICE),
            ("newline inside a quoted value",
             "docker service update --label-add "
             "'traefik.http.middlewares.tunnel-a-auth.basicauth.users=a:b\nc' " + SERVICE),
            ("one label twice",
             "docker service update --label-rm 'traefik.http.routers.tunnel-a-router.tls' "
             "--label-rm 'traefik.http.routers.tunnel-a-router.tls' " + SERVICE),
            ("label without value",
             "docker service update --label-add 'traefik.http.routers.tunnel-a-router.tls' "
             + SERVICE),
            ("no labels", "docker service update " + SERVICE),
            ("other format", "docker service inspect --format '{{json .}}' " + SERVICE),
            ("format with more",
             "docker service inspect --format '{{.Spec.Name}}{{.Spec.TaskTemplate}}' " + SERVICE),
            ("labels format with more",
             "docker service inspect --format '{{json .Spec.Labels}}{{.Spec.Name}}' " + SERVICE),
            ("labels format spaced otherwise",
             "docker service inspect --format '{{ json .Spec.Labels }}' " + SERVICE),
            ("labels format with a trailing blank",
             "docker service inspect --format '{{json .Spec.Labels}} ' " + SERVICE),
            ("whole service definition as JSON", "docker service inspect --format '{{json .Spec}}' " + SERVICE),
            ("container environment",
             "docker service inspect --format '{{json .Spec.TaskTemplate.ContainerSpec.Env}}' "
             + SERVICE),
            ("labels format glued to the option",
             "docker service inspect '--format={{json .Spec.Labels}}' " + SERVICE),
            ("short format option", "docker service inspect -f '{{json .Spec.Labels}}' " + SERVICE),
            ("labels read of two services", LABELS_READ + " other"),
            ("labels read of another service",
             "docker service inspect --format '{{json .Spec.Labels}}' quillmere_traefik"),
            ("labels read, service first",
             "docker service inspect %s --format '{{json .Spec.Labels}}'" % SERVICE),
            ("labels read with pretty", LABELS_READ.replace("--format", "--pretty --format")),
            ("inspect without format", "docker service inspect " + SERVICE),
            ("inspect of two services", INSPECT + " other"),
            ("other service, inspect", "docker service inspect --format '{{.Spec.Name}}' traefik"),
            ("other service, update",
             "docker service update --label-add %s quillmere_traefik" % label),
            ("service name as a prefix",
             "docker service update --label-add %s %s-x" % (label, SERVICE)),
            ("docker run", "docker run --rm -v /:/host debian:bookworm cat /host/etc/shadow"),
            ("docker service rm", "docker service rm " + SERVICE),
            ("docker service ls", "docker service ls"),
            ("docker exec", "docker exec -it tunnel sh"),
            ("global option first", "docker --host tcp://10.0.0.1:2375 service inspect "
             "--format '{{.Spec.Name}}' " + SERVICE),
            ("detach before the service",
             "docker service update --label-add %s --detach %s" % (label, SERVICE)),
            ("detach first", "docker service update --detach --label-add %s %s" % (label, SERVICE)),
            ("image change", "docker service update --image evil:latest " + SERVICE),
            ("mount added", "docker service update --mount-add type=bind,src=/,dst=/host "
             + SERVICE),
            ("another program", "sh -c id"),
            ("absolute docker path", "/usr/bin/docker service ls"),
            ("empty command", ""),
            ("blanks only", "   "),
            ("not UTF-8", INSPECT.encode() + b" \xff"),
        ]
        for name, command in rows:
            with self.subTest(name):
                self.manager.reset()
                self.assert_refused(command)

    def test_rule_and_basic_auth_values_are_refused(self):
        # Values the server never sends, on the wrapper run directly (the
        # first of each kind goes through a session in the table above).
        h = BCRYPT_HASH
        rows = [
            # The rule holds exactly one domain of the characters the
            # server publishes.
            ("rule with a blank in the domain", rule_command("Host(`a b.example`)")),
            ("rule with two domains", rule_command("Host(`a.example`, `b.example`)")),
            ("rule with two domains in one", rule_command("Host(`a.example,b.example`)")),
            ("rule with a port", rule_command("Host(`a.example:443`)")),
            ("rule with a path", rule_command("Host(`a.example/x`)")),
            ("rule with a dollar", rule_command("Host(`$HOME`)")),
            ("rule with a non-ASCII letter", rule_command("Host(`\u00e9t\u00e9.example`)")),
            ("rule with a domain of 254 characters", rule_command("Host(`%s`)" % ("a" * 254))),
            ("rule with a blank after it", rule_command("Host(`a.example`) ")),
            ("rule of HostRegexp", rule_command("HostRegexp(`.+`)")),
            ("rule in lower case", rule_command("host(`a.example`)")),
            # The Basic-auth value holds exactly one user and its bcrypt
            # hash, as the server makes it.
            ("two users with a blank", users_command("bob:%s, eve:%s" % (h, h))),
            ("a user and a comma", users_command("bob:%s," % h)),
            ("two pairs glued", users_command("bob:%seve:%s" % (h, h))),
            ("user without a hash", users_command("bob")),
            ("user and a password", users_command("bob:secret")),
            ("empty value", users_command("")),
            ("empty user", users_command(":" + h)),
            ("user with a colon", users_command("bob:x:" + h)),
            ("user with a comma", users_command("bob,eve:" + h)),
            ("MD5 hash", users_command("bob:$apr1$abcdefgh$0123456789abcdefghijkl")),
            ("SHA-1 hash", users_command("bob:{SHA}W6ph5Mm5Pz8GgiULbPgzG37mj9g=")),
            ("bcrypt of cost 4", users_command("bob:" + h.replace("$10$", "$04$"))),
            ("bcrypt of cost 12", users_command("bob:" + h.replace("$10$", "$12$"))),
            ("bcrypt of version 2x", users_command("bob:" + h.replace("$2a$", "$2x$"))),
            ("bcrypt one character short", users_command("bob:" + h[:-1])),
            ("bcrypt one character long", users_command("bob:" + h + "q")),
            ("bcrypt with a character outside its alphabet", users_command("bob:" + h[:-1] + "+")),
            ("dollars doubled as in a compose file", users_command("bob:" + h.replace("$", "$$"))),
        ]
        for name, command in rows:
            with self.subTest(name):
                self.manager.reset()
                self.assert_refused(command, directly=True)

    def test_one_change_in_a_batch_decides(self):
        # A batch of 40 tunnels that passes alone; each row puts one more
        # change in its middle. Tunnel t000 is added in the batch, t002
        # removed; "new" is not in it.
        good = mixed_batch(40, seed=2)
        half = len(good) // 2
        added = "traefik.http.routers.tunnel-t000-router.tls"
        removed = "traefik.http.routers.tunnel-t002-router.rule"
        self.assertIn(("--label-add", added + "=true"), good)
        self.assertIn(("--label-rm", removed), good)
        router = "traefik.http.routers.tunnel-new-router."
        port = "traefik.http.services.tunnel-new-service.loadbalancer.server.port="
        odd = "traefik.http.routers.tunnel-x"
        rows = [
            ("nothing more", [], True),
            ("a key added twice", [("--label-add", added + "=true")], False),
            ("a key added twice with another value",
             [("--label-add", added + ".certresolver=other")], False),
            ("a key added and removed", [("--label-rm", added)], False),
            ("a key removed twice", [("--label-rm", removed)], False),
            ("a key removed and added", [("--label-add", removed + "=Host(`x`)")], False),
            # One value among many good ones.
            ("router's own service", [("--label-add", router + "service=tunnel-new-service")],
             True),
            ("router sent to another tunnel's service",
             [("--label-add", router + "service=tunnel-t003-service")], False),
            ("router's own middleware", [("--label-add", router + "middlewares=tunnel-new-auth")],
             True),
            ("router given another tunnel's middleware",
             [("--label-add", router + "middlewares=tunnel-t003-auth")], False),
            ("rule with one match", [("--label-add", router + "rule=Host(`new.example`)")], True),
            ("rule with a second match",
             [("--label-add", router + "rule=Host(`a`) || Host(`b`)")], False),
            ("tls off", [("--label-add", router + "tls=false")], False),
            ("entry point with a blank", [("--label-add", router + "entrypoints=web secure")],
             False),
            ("resolver with a dot", [("--label-add", router + "tls.certresolver=le.x")], False),
            ("port", [("--label-add", port + "65535")], True),
            ("port zero", [("--label-add", port + "0")], False),
            ("port not a number", [("--label-add", port + "80a")], False),
            # Adds keep to the route labels, whatever the key starts with.
            ("unknown router field added", [("--label-add", router + "priority=1")], False),
            ("field under a known one added", [("--label-add", router + "tls.options=x")], False),
            ("load balancer url added",
             [("--label-add", "traefik.http.services.tunnel-new-service."
               "loadbalancer.server.url=http://10.0.0.1")], False),
            ("other middleware added",
             [("--label-add", "traefik.http.middlewares.tunnel-new-auth."
               "headers.customrequestheaders.X=1")], False),
            ("stale field added",
             [("--label-add", "traefik.http.routers.tunnel-x-router.priority=1")], False),
            # Removals: any key in the tunnels' names, of their characters.
            ("removal of a stale field",
             [("--label-rm", "traefik.http.routers.tunnel-x-router.priority")], True),
            ("removal with a semicolon", [("--label-rm", odd + ".rule;id")], False),
            ("removal with a blank", [("--label-rm", odd + " .rule")], False),
            ("removal with a dollar", [("--label-rm", odd + "$(id)")], False),
            ("removal with a star", [("--label-rm", odd + "*")], False),
            ("removal with a slash", [("--label-rm", odd + "/rule")], False),
            ("removal with an equals sign", [("--label-rm", odd + ".rule=x")], False),
            ("removal with a colon", [("--label-rm", odd + ":rule")], False),
            ("removal with a backtick", [("--label-rm", odd + "`id`")], False),
            ("removal with a single quote", [("--label-rm", odd + "'rule")], False),
            ("removal with a non-ASCII letter", [("--label-rm", odd + "\u00e9.rule")], False),
            ("removal of an empty key", [("--label-rm", "")], False),
            ("removal of another router", [("--label-rm", "traefik.http.routers.dashboard.rule")],
             False),
            ("removal without the dash",
             [("--label-rm", "traefik.http.routers.tunnelx-router.rule")], False),
            ("removal of a TCP router", [("--label-rm", "traefik.tcp.routers.tunnel-x.rule")],
             False),
            ("removal of a servers transport",
             [("--label-rm", "traefik.http.serverstransports.tunnel-x.insecureskipverify")],
             False),
            ("removal of traefik.enable", [("--label-rm", "traefik.enable")], False),
            ("removal of a stack label", [("--label-rm", "com.docker.stack.namespace")], False),
            ("removal in upper case", [("--label-rm", "Traefik.http.routers.tunnel-x.rule")],
             False),
            ("removal with text before", [("--label-rm", "x.traefik.http.routers.tunnel-x")],
             False),
            ("other option among labels", [("--env-add", "A=1")], False),
            ("options only", [("--label-add", "--label-rm")], False),
        ]
        for name, extra, passes in rows:
            with self.subTest(name):
                changes = good[:half] + extra + good[half:]
                self.manager.reset()
                if passes:
                    self.assert_passes(update_command(changes), update_argv(changes))
                else:
                    self.assert_refused(update_command(changes))

    def test_misplaced_service_and_oversized_updates_are_refused(self):
        good = mixed_batch(10, seed=3)

        def body(changes):
            return " ".join(option + " " + shell_quote(word) for option, word in changes)

        update = "docker service update "
        too_long = update_command(long_removal(MAX_COMMAND_BYTES + 1))
        self.assertEqual(len(too_long.encode()), MAX_COMMAND_BYTES + 1)
        too_many = [("--label-rm", "traefik.http.routers.tunnel-%04d-router.tls" % i)
                    for i in range(MAX_LABELS + 1)]
        # Short enough: only the count is over.
        self.assertLess(len(update_command(too_many).encode()), MAX_COMMAND_BYTES)
        rows = [
            ("service first", update + SERVICE + " " + body(good)),
            ("service in the middle",
             update + body(good[:5]) + " " + SERVICE + " " + body(good[5:])),
            ("no service", update + body(good)),
            ("service twice", update_command(good) + " " + SERVICE),
            ("another service last", update_command(good, service="quillmere_traefik")),
            ("option without its label", update + body(good) + " --label-rm " + SERVICE),
            ("%d bytes" % (MAX_COMMAND_BYTES + 1), too_long),
            ("%d labels" % (MAX_LABELS + 1), update_command(too_many)),
        ]
        for name, command in rows:
            with self.subTest(name):
                self.manager.reset()
                self.assert_refused(command)

    def test_session_without_command_is_refused(self):
        self.assert_refused(None)

    def test_file_is_installed_as_an_executable_python_script(self):
        mode = os.stat(WRAPPER).st_mode
        self.assertTrue(mode & 0o111, "deploy/manager-command is not executable")
        with open(WRAPPER, encoding="utf-8") as f:
            first = f.readline()
        self.assertTrue(first.startswith("#!/usr/bin/python3"), first)


class ManagerCommandArgumentTest(unittest.TestCase):
    """The wrapper's own argument, run directly: a missing or unusable
    service name refuses every command."""

    def test_bad_service_argument(self):
        env = {"PATH": "/usr/bin:/bin", "SSH_ORIGINAL_COMMAND": INSPECT}
        for name, args in [("none", []), ("two", [SERVICE, SERVICE]), ("empty", [""]),
                           ("shell text", [SERVICE + ";id"]), ("option", ["--help"])]:
            with self.subTest(name):
                result = subprocess.run([WRAPPER] + args, env=env, stdin=subprocess.DEVNULL,
                                        capture_output=True, text=True, timeout=util.WAIT)
                self.assertEqual(result.returncode, 1)
                self.assertIn("usage:", result.stderr)


class TunnelServerThroughManagerCommandTest(unittest.TestCase):
    """The real tunnel-server checks its service and publishes and withdraws
    a tunnel's route through the restricted command; the tunnel-client asks
    for the tunnel with Basic-auth credentials full of shell characters."""

    def setUp(self):
        require_sshd(self)
        for program in (SERVER, CLIENT):
            if not program:
                self.skipTest("run with --server and --client")
            util.require_program(self, program)
        self.dir = util.make_temp_dir(self)
        self.manager_key, manager_pub = util.keygen(self.dir, "manager_key", "ed25519")
        self.manager = RestrictedManager(os.path.join(self.dir, "manager"), manager_pub)
        self.addCleanup(self.manager.stop)

    def start(self, argv, env):
        process = util.Process(argv, env=env)
        self.addCleanup(process.stop)
        return process

    def wait_log(self, process, text, start=0):
        line = process.err.wait_for(lambda l: text in l, start=start)
        self.assertIsNotNone(line, "no %r in the log\n%s" % (text, process.describe()))
        return line

    def start_tunnel_server(self):
        """tunnel-server with a one-port pool, past its service check and
        its read of stale labels (both through the wrapper); sets
        self.server, self.port and what a client needs to reach it."""
        host_key, host_pub = util.keygen(self.dir, "tunnel_host", "ed25519")
        self.client_key, client_pub = util.keygen(self.dir, "client_key", "ed25519")
        authorized = os.path.join(self.dir, "tunnel_authorized_keys")
        util.write_text(authorized, util.read_text(client_pub))
        user = pwd.getpwuid(os.geteuid()).pw_name
        self.base_env = {"PATH": "/usr/bin:/bin", "TZ": "UTC"}

        server = None
        for _ in range(5):
            ssh_port = util.free_port()
            port = util.free_port()
            env = dict(self.base_env)
            env.update({
                "SSH_PORT": str(ssh_port),
                "SSH_HOST_KEY": host_key,
                "AUTHORIZED_KEYS": authorized,
                "PORT_RANGE_START": str(port),
                "PORT_RANGE_END": str(port),
                "TRAEFIK_SSH_HOST": "127.0.0.1:%d" % self.manager.port,
                "TRAEFIK_SSH_USER": user,
                "TRAEFIK_SSH_KEY": self.manager_key,
                "TRAEFIK_SSH_KNOWN_HOSTS": self.manager.known_hosts,
            })
            candidate = util.Process([SERVER], env=env)
            line = candidate.err.wait_for(
                lambda l: "SSH server listening on " in l or "SSH server error" in l)
            if line is not None and "SSH server listening on " in line:
                server = candidate
                self.addCleanup(server.stop)
                break
            candidate.stop()
        self.assertIsNotNone(server, "tunnel-server did not start")
        self.wait_log(server, "Verified Swarm service: " + SERVICE)
        # The check and the read of stale labels both pass the wrapper.
        self.assertEqual(self.manager.calls(),
                         [["service", "inspect", "--format", "{{.Spec.Name}}", SERVICE],
                          ["service", "inspect", "--format", "{{json .Spec.Labels}}", SERVICE]])
        self.assertFalse(any("could not read the labels" in l for l in server.err.lines), server.err.text())

        self.known_hosts = os.path.join(self.dir, "tunnel_known_hosts")
        util.write_text(self.known_hosts, util.known_hosts_line("[127.0.0.1]:%d" % ssh_port,
                                                                [host_pub]))
        self.server, self.ssh_port, self.port = server, ssh_port, port

    def start_client(self, domain, auth_user, auth_pass):
        client_env = dict(self.base_env)
        client_env.update({
            "TUNNEL_SERVER": "127.0.0.1:%d" % self.ssh_port,
            "TUNNEL_DOMAIN": domain,
            "TUNNEL_KEY": self.client_key,
            "TUNNEL_KNOWN_HOSTS": self.known_hosts,
            "TUNNEL_AUTH_USER": auth_user,
            "TUNNEL_AUTH_PASS": auth_pass,
            "TUNNEL_PORT": str(util.free_port()),
        })
        return self.start([CLIENT], client_env)

    def test_route_published_and_withdrawn(self):
        self.start_tunnel_server()
        server, port = self.server, self.port
        auth_user = "o'neil `id` $USER"
        client = self.start_client("App.Example.com", auth_user, "pa ss'$(id)")
        self.wait_log(server, "Added Swarm labels: App.Example.com -> %s:%d" % (SERVICE, port))

        calls = self.manager.calls()
        self.assertEqual(len(calls), 3, calls)
        add = calls[2]
        self.assertEqual(add[:2], ["service", "update"])
        self.assertEqual(add[-1], SERVICE)
        pairs = add[2:-1]
        self.assertEqual(pairs[0::2], ["--label-add"] * 8)
        got = dict(word.split("=", 1) for word in pairs[1::2])
        users_key = "traefik.http.middlewares.tunnel-app-example-com-auth.basicauth.users"
        users = got.get(users_key, "")
        self.assertRegex(users, r"\A" + re.escape(auth_user) + r":\$2a\$10\$[./A-Za-z0-9]{53}\Z")
        expected = dict(route_labels("app-example-com", "App.Example.com", port, users=users))
        self.assertEqual(got, expected)

        self.manager.reset()
        mark = server.err.count()
        client.stop()
        self.wait_log(server, "Removed Swarm labels for tunnel: app-example-com", start=mark)
        self.assertEqual(self.manager.calls(), [rm_argv(expected.items())])

    def test_user_name_that_would_split_gets_no_route(self):
        # Traefik would read "bob,eve" as two users: the server refuses the
        # value before any command (the wrapper would too, as its table
        # shows), docker never runs, and the tunnel works without a route.
        self.start_tunnel_server()
        client = self.start_client("app.example.com", "bob,eve", "secret")
        self.wait_log(client, "Reverse tunnel established")
        line = self.wait_log(self.server, "failed to add Traefik labels for app.example.com: ")
        self.assertIn('user name not allowed: it holds the character ","', line)
        self.assertNotIn("$2a$", line)
        self.wait_log(client, "Route not published: ")
        self.assertEqual([c[:2] for c in self.manager.calls()], [["service", "inspect"]] * 2)

def main():
    util.run_suite(sys.modules[__name__], "server", "client")


if __name__ == "__main__":
    main()
