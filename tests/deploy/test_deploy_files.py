"""Offline checks of the deployment files: the server image's Dockerfile,
the Swarm stack file, the client's compose file, the client's systemd unit
and its environment example. No container engine runs here
(test_image_build.py replays the image's build stage without one); these
checks hold the files to the programs' defaults and to the rules an
operator relies on (non-root user, no key in the image, the tunnel ports
never published, the SSH port published on the node so the server sees the
clients' addresses, a pinned image, one replica).

Run with Debian's /usr/bin/python3; the stack file is parsed with
python3-yaml, and `docker stack config`, `systemd-analyze verify` and
`shellcheck` add their own checks when they are installed.
"""

import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
DEPLOY = os.path.join(ROOT, "deploy")

IN_CI = os.environ.get("CI", "").lower() == "true"
WAIT = 60

SERVICE = "quillmere_tunnel-server"
STACK = "quillmere"


def read(*parts):
    with open(os.path.join(ROOT, *parts), encoding="utf-8") as f:
        return f.read()


def env_defaults(main_cpp):
    """{variable: default} of the envOr/envInt calls of a program's main."""
    text = read(main_cpp)
    found = {}
    for name, value in re.findall(r'envOr\("([A-Z_]+)",\s*"([^"]*)"\)', text):
        found[name] = value
    for name, value in re.findall(r'envInt\("([A-Z_]+)",\s*(-?\d+)\)', text):
        found[name] = value
    for name in re.findall(r'envRequired\("([A-Z_]+)"\)', text):
        found[name] = None
    return found


def dockerfile_instructions(text):
    """(instruction, arguments) of a Dockerfile, continuation lines joined
    and comments dropped."""
    out = []
    pending = ""
    for raw in text.splitlines():
        line = raw.strip()
        if not pending and (not line or line.startswith("#")):
            continue
        if pending and line.startswith("#"):
            continue
        if line.endswith("\\"):
            pending += line[:-1] + " "
            continue
        line = pending + line
        pending = ""
        word, _, rest = line.partition(" ")
        out.append((word.upper(), rest.strip()))
    return out


def stages(instructions):
    """[(from arguments, [instructions])] per build stage."""
    result = []
    for ins, args in instructions:
        if ins == "FROM":
            result.append((args, []))
        elif result:
            result[-1][1].append((ins, args))
    return result


def test_script_packages():
    """The packages the test command installs."""
    m = re.search(r"packages=\((.*?)\)", read("scripts", "test.sh"), re.S)
    return set(m.group(1).split())


def apt_packages(run_args):
    m = re.search(r"apt-get install (.*?)(?:&&|$)", run_args)
    return {w for w in m.group(1).split() if not w.startswith("-")} if m else set()


class DockerfileTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.text = read("deploy", "Dockerfile")
        cls.stages = stages(dockerfile_instructions(cls.text))
        cls.final = cls.stages[-1]

    def stage(self, name):
        for frm, body in self.stages:
            if frm.lower().endswith(" as " + name):
                return body
        self.fail("no stage %s" % name)

    def test_stages(self):
        froms = [frm for frm, _ in self.stages]
        self.assertGreaterEqual(len(froms), 2, froms)
        self.assertRegex(froms[0], r"^debian:bookworm(@\S+)? AS build$")
        # The default target (the last stage) is the server on a slim base.
        self.assertRegex(froms[-1], r"^\S+ AS server$")
        for frm, _ in self.stages:
            base = frm.split()[0]
            self.assertTrue(base.startswith("debian:bookworm") or
                            any(base == other.split()[-1] for other, _ in self.stages),
                            "unexpected base image %s" % base)
        self.assertIn("debian:bookworm-slim AS runtime", froms)

    def test_build_stage_runs_the_build_script(self):
        body = self.stage("build")
        runs = [args for ins, args in body if ins == "RUN"]
        self.assertTrue(any(re.search(r"\bdeploy/build\.sh\b", r) for r in runs), runs)
        copies = [args for ins, args in body if ins == "COPY"]
        self.assertTrue(any("deploy/build.sh" in c for c in copies), copies)

    def test_build_stage_has_the_test_commands_build_libraries(self):
        runs = [args for ins, args in self.stage("build") if ins == "RUN"]
        installed = set().union(*(apt_packages(r) for r in runs))
        # The stage builds the programs only (TUNNEL_BUILD_TESTS=OFF): the
        # test framework's libraries stay out.
        test_only = {"libgtest-dev", "libgmock-dev"}
        wanted = {p for p in test_script_packages() if p.endswith("-dev")} - test_only
        wanted |= {"cmake", "ninja-build", "g++"}
        self.assertEqual(wanted - installed, set(), "build packages missing from the image")
        self.assertEqual(installed & test_only, set(), "test libraries in the image")
        self.assertEqual(installed - test_script_packages(), set(),
                         "the image installs packages the test command does not know")
        self.assertTrue(any(re.search(r"\bTUNNEL_BUILD_TESTS=OFF\b.*\bdeploy/build\.sh\b", r)
                            for r in runs), runs)

    def test_runtime_stage_is_slim(self):
        runs = [args for ins, args in self.stage("runtime") if ins == "RUN"]
        installed = set().union(*(apt_packages(r) for r in runs))
        self.assertIn("libssl3", installed)
        self.assertEqual({p for p in installed if p.endswith("-dev")}, set())
        self.assertFalse({"build-essential", "g++", "cmake"} & installed)
        self.assertTrue(any("useradd" in r and "10001" in r for r in runs), runs)

    def test_server_runs_unprivileged(self):
        for frm, body in self.stages:
            if frm.endswith(" AS build") or frm.endswith(" AS runtime"):
                continue
            users = [args for ins, args in body if ins == "USER"]
            with self.subTest(frm):
                self.assertTrue(users, "no USER in the stage")
                user = users[-1].split(":")[0]
                self.assertNotIn(user, ("root", "0"))
                # USER comes after everything that needs root.
                last_user = max(i for i, (ins, _) in enumerate(body) if ins == "USER")
                self.assertFalse([ins for ins, _ in body[last_user:] if ins == "RUN"])

    def test_server_entrypoint_and_ports(self):
        body = self.final[1]
        entry = [args for ins, args in body if ins == "ENTRYPOINT"]
        self.assertEqual(len(entry), 1)
        self.assertEqual(json.loads(entry[0]), ["/usr/local/bin/tunnel-server"])
        self.assertIn(("COPY", "--from=build /src/build/tunnel-server /usr/local/bin/tunnel-server"),
                      body)
        exposed = " ".join(args for ins, args in body if ins == "EXPOSE").split()
        defaults = env_defaults(os.path.join("cmd", "server", "main.cpp"))
        self.assertIn(defaults["SSH_PORT"] + "/tcp", exposed)
        self.assertIn("%s-%s/tcp" % (defaults["PORT_RANGE_START"], defaults["PORT_RANGE_END"]),
                      exposed)
        self.assertTrue(defaults["SSH_HOST_KEY"].startswith("/keys/"))

    def test_no_key_material_in_the_image(self):
        for ins, args in dockerfile_instructions(self.text):
            with self.subTest(ins=ins, args=args[:60]):
                if ins in ("COPY", "ADD"):
                    self.assertNotRegex(args, r"(?i)(key|known_hosts|authorized|\.pem|secret)",
                                        "a key file is copied into the image")
                if ins in ("ENV", "ARG"):
                    self.assertNotRegex(args, r"(?i)(PASS|SECRET|TOKEN|TRAEFIK_SSH_KEY)\S*=",
                                        "a secret is baked into the image")
                self.assertNotIn("PRIVATE KEY", args)

    def test_build_context_ignore_file(self):
        lines = [l.strip() for l in read("deploy", "Dockerfile.dockerignore").splitlines()
                 if l.strip() and not l.startswith("#")]
        self.assertEqual(lines[0], "*", "the context starts from nothing")
        copied = set()
        for frm, body in self.stages:
            for ins, args in body:
                if ins == "COPY" and not args.startswith("--from"):
                    copied |= {w.rstrip("/") for w in args.split()[:-1]}
        self.assertEqual({"!" + c for c in copied}, set(lines[1:]))

    def test_health_probe_without_an_http_client(self):
        body = self.stage("runtime")
        checks = [args for ins, args in body if ins == "HEALTHCHECK"]
        self.assertEqual(len(checks), 1, "one HEALTHCHECK in the stage both images build on")
        self.assertTrue(checks[0].endswith('CMD ["/usr/local/bin/tunnel-healthcheck"]'), checks[0])
        self.assertIn(("COPY", "deploy/healthcheck.sh /usr/local/bin/tunnel-healthcheck"), body)
        # Nothing is installed for it, and no later stage turns it off.
        runs = [args for ins, args in body if ins == "RUN"]
        self.assertFalse({"curl", "wget"} & set().union(*(apt_packages(r) for r in runs)))
        for frm, stage_body in self.stages:
            self.assertNotIn("HEALTHCHECK NONE", [ins + " " + a for ins, a in stage_body], frm)


class BuildScriptTest(unittest.TestCase):
    def test_executable_and_strict(self):
        path = os.path.join(DEPLOY, "build.sh")
        self.assertTrue(os.stat(path).st_mode & 0o111)
        text = read("deploy", "build.sh")
        self.assertTrue(text.startswith("#!/bin/bash\n"))
        self.assertIn("set -euo pipefail", text)
        self.assertIn("-DCMAKE_BUILD_TYPE=Release", text)
        self.assertIn("-G Ninja", text)

    def test_usage_without_a_build_dir(self):
        result = subprocess.run(["bash", os.path.join(DEPLOY, "build.sh")], capture_output=True,
                                text=True, timeout=WAIT, stdin=subprocess.DEVNULL)
        self.assertEqual(result.returncode, 2)
        self.assertIn("usage:", result.stderr)

    def test_shellcheck(self):
        shellcheck = shutil.which("shellcheck")
        if not shellcheck:
            self.skipTest("shellcheck is not installed")
        for script in ("build.sh", "healthcheck.sh"):
            with self.subTest(script):
                self.assertTrue(os.stat(os.path.join(DEPLOY, script)).st_mode & 0o111)
                result = subprocess.run([shellcheck, os.path.join(DEPLOY, script)],
                                        capture_output=True, text=True, timeout=WAIT)
                self.assertEqual(result.returncode, 0, result.stdout)


class StackFileTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        try:
            import yaml  # python3-yaml
        except ImportError:
            cls.stack = None
            return
        cls.stack = yaml.safe_load(read("deploy", "stack.yml"))

    def setUp(self):
        if self.stack is None:
            if IN_CI:
                self.fail("python3-yaml is missing (CI=true)")
            self.skipTest("python3-yaml is not installed")
        self.services = self.stack["services"]
        self.tunnel = self.services["tunnel-server"]
        self.traefik = self.services["traefik"]

    def env(self):
        env = self.tunnel["environment"]
        if isinstance(env, list):
            env = dict(e.split("=", 1) for e in env)
        return {k: str(v) for k, v in env.items()}

    def test_service_name_matches_the_server_default(self):
        defaults = env_defaults(os.path.join("cmd", "server", "main.cpp"))
        self.assertEqual(defaults["SWARM_SERVICE_NAME"], SERVICE)
        self.assertEqual(STACK + "_tunnel-server", SERVICE)
        self.assertIn("docker stack deploy -c deploy/stack.yml " + STACK,
                      read("deploy", "stack.yml"))

    def test_environment_matches_the_server_defaults(self):
        defaults = env_defaults(os.path.join("cmd", "server", "main.cpp"))
        env = self.env()
        self.assertEqual(set(env), set(defaults), "every server variable, and only those")
        for name, value in defaults.items():
            with self.subTest(name):
                if value is None:
                    self.assertTrue(env[name], "required variable without a value")
                elif name == "TRAEFIK_SSH_USER":
                    continue  # a dedicated manager user is the stack's choice
                elif name == "METRICS_ADDR":
                    continue  # off by default; the stack turns it on
                else:
                    self.assertEqual(env[name], value)

    def secret_targets(self):
        return {s["target"]: s for s in self.tunnel["secrets"]}

    def test_keys_come_from_secrets(self):
        env = self.env()
        targets = self.secret_targets()
        for name in ("SSH_HOST_KEY", "AUTHORIZED_KEYS", "TRAEFIK_SSH_KEY",
                     "TRAEFIK_SSH_KNOWN_HOSTS"):
            with self.subTest(name):
                self.assertTrue(env[name].startswith("/keys/"))
                self.assertIn(env[name], targets)
                secret = targets[env[name]]
                self.assertEqual(str(secret["uid"]), "10001", "readable by the image's user")
                self.assertEqual(secret["mode"], 0o400)
                self.assertIn(secret["source"], self.stack["secrets"])

    def published(self, service):
        ports = []
        for p in service.get("ports", []):
            if isinstance(p, dict):
                ports.append(int(p["published"]))
            else:
                ports.append(int(str(p).split(":")[0].split("-")[0]))
        return ports

    def test_metrics_on_the_overlay_network_only(self):
        env = self.env()
        host, _, port = env["METRICS_ADDR"].rpartition(":")
        self.assertEqual(host, "0.0.0.0", "the probe asks loopback; Prometheus the overlay address")
        self.assertNotIn(int(port), self.published(self.tunnel), "metrics are not published")
        check = self.tunnel["healthcheck"]
        self.assertEqual(check["test"], ["CMD", "/usr/local/bin/tunnel-healthcheck"])

    def test_published_ports_keep_the_clients_addresses(self):
        # The routing mesh would hide the client's address behind one of its
        # own (from= options and the per-address limits need the real one);
        # only the long syntax can say mode: host.
        for name in ("tunnel-server", "traefik"):
            for port in self.services[name]["ports"]:
                with self.subTest(service=name, port=port):
                    self.assertIsInstance(port, dict, "short syntax publishes through the mesh")
                    self.assertEqual(port.get("mode"), "host")
                    self.assertEqual(port.get("protocol"), "tcp")

    def test_images_are_pinned(self):
        m = re.fullmatch(r"\$\{TUNNEL_IMAGE:-([^}]+)\}", self.tunnel["image"])
        self.assertIsNotNone(m, self.tunnel["image"])
        for image in (m.group(1), self.traefik["image"]):
            with self.subTest(image):
                name, _, tag = image.rpartition(":")
                self.assertTrue(name and tag, "no tag")
                self.assertNotEqual(tag, "latest")
        # Nor in a service shown commented out, which is there to be used.
        self.assertNotRegex(read("deploy", "stack.yml"), r":latest\b")
        # The Dockerfile's build commands make the tag the stack runs.
        self.assertTrue("-t %s ." % m.group(1) in read("deploy", "Dockerfile"),
                        "the Dockerfile does not build %s" % m.group(1))

    def test_only_the_ssh_port_is_published(self):
        env = self.env()
        self.assertEqual(self.published(self.tunnel), [int(env["SSH_PORT"])])
        start, end = int(env["PORT_RANGE_START"]), int(env["PORT_RANGE_END"])
        for service in self.services.values():
            for port in self.published(service):
                self.assertFalse(start <= port <= end, "a tunnel port is published")
        self.assertNotIn("expose", self.tunnel)

    def test_one_replica_with_traefik_labels(self):
        deploy = self.tunnel["deploy"]
        self.assertEqual(deploy["replicas"], 1)
        self.assertEqual(deploy.get("update_config", {}).get("order"), "stop-first")
        labels = deploy["labels"]
        if isinstance(labels, list):
            labels = dict(l.split("=", 1) for l in labels)
        self.assertEqual(labels["traefik.enable"], "true")
        network = labels["traefik.swarm.network"]
        self.assertIn(network, self.tunnel["networks"])
        self.assertIn(network, self.traefik["networks"])
        # Made outside the stack (the header says how), so that redeploying
        # or removing the stack leaves Traefik's network to other stacks.
        self.assertEqual(self.stack["networks"][network], {"external": True})
        self.assertIn("docker network create --driver overlay " + network,
                      read("deploy", "stack.yml"))
        self.assertIn("node.role == manager", deploy["placement"]["constraints"])

    def test_traefik_configuration(self):
        env = self.env()
        args = self.traefik["command"]
        opts = dict(a.split("=", 1) for a in args if "=" in a)
        self.assertEqual(self.traefik["image"].split(":")[0], "traefik")
        self.assertRegex(self.traefik["image"].split(":")[1], r"^v[23]")
        self.assertEqual(opts["--providers.swarm.exposedByDefault"], "false")
        self.assertEqual(opts["--providers.swarm.network"], "traefik-public")
        entry = env["TRAEFIK_ENTRYPOINT"]
        self.assertEqual(opts["--entrypoints.%s.address" % entry], ":443")
        self.assertIn(443, self.published(self.traefik))
        resolver = "--certificatesresolvers.%s.acme." % env["TRAEFIK_CERT_RESOLVER"]
        self.assertEqual(opts[resolver + "tlschallenge"], "true")
        storage = opts[resolver + "storage"]
        mounts = [v.split(":")[1] for v in self.traefik["volumes"]]
        self.assertTrue(any(storage.startswith(m.rstrip("/") + "/") for m in mounts),
                        "acme.json is not on a volume")
        self.assertIn("/var/run/docker.sock:/var/run/docker.sock:ro", self.traefik["volumes"])

    def test_docker_stack_config(self):
        docker = shutil.which("docker")
        if not docker:
            self.skipTest("the docker command-line tool is not installed")
        env = dict(os.environ, TRAEFIK_SSH_HOST="manager.example.net",
                   ACME_EMAIL="ops@example.net")
        result = subprocess.run([docker, "stack", "config", "-c",
                                 os.path.join(DEPLOY, "stack.yml")],
                                capture_output=True, text=True, timeout=WAIT, env=env,
                                stdin=subprocess.DEVNULL)
        if result.returncode != 0 and "stack config" in result.stderr and "unknown" in \
                result.stderr:
            self.skipTest("this docker has no `stack config`")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("TRAEFIK_SSH_HOST: manager.example.net", result.stdout)
        # Without the manager's address the deployment refuses to start.
        env.pop("TRAEFIK_SSH_HOST")
        result = subprocess.run([docker, "stack", "config", "-c",
                                 os.path.join(DEPLOY, "stack.yml")],
                                capture_output=True, text=True, timeout=WAIT, env=env,
                                stdin=subprocess.DEVNULL)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("TRAEFIK_SSH_HOST", result.stderr)

    def second_server_example(self):
        """The commented-out second server at the end of the file, parsed:
        (its service, the secrets it adds)."""
        import yaml
        lines = read("deploy", "stack.yml").splitlines()
        start = lines.index("#  tunnel-server-2:")
        block = [l[1:] for l in lines[start:]]
        self.assertTrue(all(l.startswith("#") for l in lines[start:]), "the example is not all comment")
        blank = block.index("")
        service = yaml.safe_load("\n".join(block[:blank]))["tunnel-server-2"]
        secrets = yaml.safe_load("\n".join(block[blank + 1:]))
        return service, secrets

    def test_second_server_example_differs_where_it_must(self):
        second, added_secrets = self.second_server_example()
        env = self.env()
        env2 = {k: str(v) for k, v in second["environment"].items()}
        self.assertEqual(set(env), set(env2), "every server variable, and only those")
        self.assertEqual(STACK + "_tunnel-server-2", env2["SWARM_SERVICE_NAME"])
        self.assertEqual({k: v for k, v in env.items() if k != "SWARM_SERVICE_NAME"},
                         {k: v for k, v in env2.items() if k != "SWARM_SERVICE_NAME"})
        # Its own SSH port, on the same target.
        self.assertEqual([int(env["SSH_PORT"])], [int(p["target"]) for p in second["ports"]])
        self.assertEqual([], sorted(set(self.published(second)) & set(self.published(self.tunnel))))
        # Its own manager key and host key; the client keys and the
        # manager's known_hosts are shared.
        first_secrets = self.secret_targets()
        second_secrets = {s["target"]: s for s in second["secrets"]}
        self.assertEqual(set(first_secrets), set(second_secrets))
        own = {env["SSH_HOST_KEY"], env["TRAEFIK_SSH_KEY"]}
        for target, secret in second_secrets.items():
            with self.subTest(target):
                first = first_secrets[target]
                self.assertEqual({k: v for k, v in first.items() if k != "source"},
                                 {k: v for k, v in secret.items() if k != "source"})
                if target in own:
                    self.assertNotEqual(first["source"], secret["source"])
                    self.assertEqual({"external": True}, added_secrets[secret["source"]])
                else:
                    self.assertEqual(first["source"], secret["source"])
        self.assertEqual(sorted(s["source"] for t, s in second_secrets.items() if t in own),
                         sorted(added_secrets))
        # One replica, placed and labelled as the first.
        self.assertEqual(self.tunnel["deploy"], second["deploy"])
        self.assertEqual(self.tunnel["networks"], second["networks"])


class ClientComposeTest(unittest.TestCase):
    """deploy/client-compose.yml: the client image beside a web container,
    reaching it by name."""

    @classmethod
    def setUpClass(cls):
        try:
            import yaml  # python3-yaml
        except ImportError:
            cls.compose = None
            return
        cls.compose = yaml.safe_load(read("deploy", "client-compose.yml"))

    def setUp(self):
        if self.compose is None:
            if IN_CI:
                self.fail("python3-yaml is missing (CI=true)")
            self.skipTest("python3-yaml is not installed")
        self.services = self.compose["services"]
        self.client = self.services["tunnel-client"]
        self.env = {k: str(v) for k, v in self.client["environment"].items()}

    def test_settings_exist_in_the_client(self):
        defaults = env_defaults(os.path.join("cmd", "client", "main.cpp"))
        self.assertEqual(set(self.env) - set(defaults), set(), "settings the client does not read")
        for name, value in defaults.items():
            if value is None:
                with self.subTest(name):
                    self.assertIn(name, self.env, "a required setting is missing")

    def test_target_is_the_web_container(self):
        target = self.env["TUNNEL_TARGET_HOST"]
        self.assertIn(target, self.services, "TUNNEL_TARGET_HOST names no service of the file")
        self.assertNotEqual(target, "tunnel-client")
        web = self.services[target]
        command = web.get("command", [])
        if isinstance(command, str):
            command = command.split()
        self.assertIn(self.env["TUNNEL_PORT"], command, "the web container listens elsewhere")
        self.assertIn(target, self.client.get("depends_on", []))

    def test_keys_are_mounted_read_only(self):
        mounts = {}
        for v in self.client["volumes"]:
            source, target, mode = v.split(":")
            mounts[target] = (source, mode)
        defaults = env_defaults(os.path.join("cmd", "client", "main.cpp"))
        for name in ("TUNNEL_KEY", "TUNNEL_KNOWN_HOSTS"):
            with self.subTest(name):
                path = self.env.get(name, defaults[name])
                self.assertEqual(path, defaults[name], "the image's documented path")
                self.assertIn(path, mounts)
                self.assertEqual(mounts[path][1], "ro")
                self.assertIn(path, read("deploy", "Dockerfile"), "not the path the Dockerfile names")

    def test_client_image_and_nothing_published(self):
        image, _, tag = self.client["image"].partition(":")
        self.assertEqual(image, "quillmere/tunnel-client")
        version = re.search(r"project\(\s*\w+\s+VERSION\s+([0-9.]+)", read("CMakeLists.txt")).group(1)
        self.assertEqual(tag, version, "the image of this version")
        self.assertIn("--target client -t %s " % self.client["image"], read("deploy", "client-compose.yml"))
        for name, service in self.services.items():
            with self.subTest(name):
                self.assertNotIn("ports", service, "the client dials out; nothing needs publishing")
                self.assertIn(service.get("restart"), ("always", "unless-stopped"))
        self.assertRegex(self.env.get("TUNNEL_AUTH_PASS", ""), r"^(\$\{TUNNEL_AUTH_PASS(:-)?\})?$",
                         "no password in the file: it comes from the environment")

    def test_docker_compose_config(self):
        docker = shutil.which("docker")
        if not docker:
            self.skipTest("the docker command-line tool is not installed")
        plugin = subprocess.run([docker, "compose", "version"], capture_output=True, text=True, timeout=WAIT,
                                stdin=subprocess.DEVNULL)
        if plugin.returncode != 0:
            self.skipTest("this docker has no compose plugin")
        env = dict(os.environ, TUNNEL_SERVER="tunnel.example.net:2222", TUNNEL_DOMAIN="app.example.net")
        result = subprocess.run([docker, "compose", "-f", os.path.join(DEPLOY, "client-compose.yml"), "config"],
                                capture_output=True, text=True, timeout=WAIT, env=env, stdin=subprocess.DEVNULL)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("TUNNEL_TARGET_HOST: web", result.stdout)


def unit_settings(text):
    """{section: [(key, value)]} of a systemd unit (keys may repeat)."""
    sections = {}
    current = None
    for raw in text.splitlines():
        line = raw.strip()
        if not line or line.startswith("#") or line.startswith(";"):
            continue
        if line.startswith("[") and line.endswith("]"):
            current = sections.setdefault(line[1:-1], [])
            continue
        key, _, value = line.partition("=")
        current.append((key.strip(), value.strip()))
    return sections


class ClientUnitTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.text = read("deploy", "tunnel-client.service")
        cls.service = unit_settings(cls.text)["Service"]

    def values(self, key):
        return [v for k, v in self.service if k == key]

    def test_service_settings(self):
        self.assertEqual(self.values("ExecStart"), ["/usr/local/bin/tunnel-client"])
        self.assertEqual(self.values("EnvironmentFile"), ["/etc/tunnel-client/env"])
        self.assertEqual(self.values("Restart"), ["always"])
        self.assertTrue(self.values("DynamicUser") == ["yes"] or self.values("User"))
        for key, value in [("NoNewPrivileges", "yes"), ("ProtectSystem", "strict"),
                           ("ProtectHome", "yes"), ("PrivateTmp", "yes")]:
            with self.subTest(key):
                self.assertEqual(self.values(key), [value])

    def test_key_and_known_hosts_are_credentials(self):
        creds = dict(v.split(":", 1) for v in self.values("LoadCredential"))
        env = dict(v.split("=", 1) for v in self.values("Environment"))
        self.assertEqual(env["TUNNEL_KEY"], "%d/" + [n for n, p in creds.items()
                                                     if p.endswith("id_ed25519")][0])
        self.assertEqual(env["TUNNEL_KNOWN_HOSTS"], "%d/" + [n for n, p in creds.items()
                                                             if p.endswith("known_hosts")][0])

    def test_systemd_analyze_verify(self):
        analyze = shutil.which("systemd-analyze")
        if not analyze:
            self.skipTest("systemd-analyze is not installed")
        # verify insists that ExecStart exists; the unit is checked with a
        # stand-in program.
        with tempfile.TemporaryDirectory() as d:
            unit = os.path.join(d, "tunnel-client.service")
            with open(unit, "w", encoding="utf-8") as f:
                f.write(self.text.replace("ExecStart=/usr/local/bin/tunnel-client",
                                          "ExecStart=/bin/true"))
            result = subprocess.run([analyze, "verify", unit], capture_output=True, text=True,
                                    timeout=WAIT, stdin=subprocess.DEVNULL)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNotIn("Unknown key", result.stderr)

    def test_env_example(self):
        defaults = env_defaults(os.path.join("cmd", "client", "main.cpp"))
        names = {}
        for line in read("deploy", "tunnel-client.env.example").splitlines():
            line = line.strip().lstrip("#")
            m = re.match(r"([A-Z_]+)=(.*)$", line)
            if m:
                names[m.group(1)] = m.group(2)
        self.assertEqual(set(names), set(defaults), "every client variable, and only those")
        for name, value in defaults.items():
            if value is None:
                self.assertTrue(names[name], "%s is required and needs an example" % name)
        self.assertEqual(names["TUNNEL_PORT"], defaults["TUNNEL_PORT"])
        self.assertEqual(names["TUNNEL_AUTH_PASS"], "", "no password in the example")


if __name__ == "__main__":
    unittest.main(verbosity=2)
