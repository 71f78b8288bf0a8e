#!/usr/bin/python3
"""Label watcher: the part of Traefik that the demo and the end-to-end test
need, on top of Debian's caddy. It reads the labels of the Swarm services
(the JSON file kept by the docker stand-in), interprets the Traefik HTTP
routers, services and Basic-auth middlewares the way Traefik's Docker/Swarm
provider does, and turns them into a Caddyfile with one HTTPS site per
router host. caddy is reloaded through its admin endpoint whenever the
generated file changes.

What is understood, and how it maps:
  routers.<r>.rule              Host(`a`) or Host(`a`, `b`), joined by ||
  routers.<r>.entrypoints       must name the configured entry point
  routers.<r>.tls               must be true (the proxy serves HTTPS only)
  routers.<r>.tls.certresolver  no ACME here: "tls internal" (caddy's own CA)
  routers.<r>.service           services.<s>.loadbalancer.server.port, sent
                                to 127.0.0.1 (the tunnel server runs here)
  routers.<r>.middlewares       basicauth.users: "user:bcrypt,user:bcrypt"
A router that lacks a part, names something undefined or uses a feature
not listed here is left out with a log line: it fails closed, never open.
Requests that no router takes get 404 "no route" from a catch-all site.

Several services share one name space for routers, services and
middlewares, as in Traefik's provider: a router or middleware that two
services define differently is dropped (both definitions); a Traefik
service that they define alike except for its server gets the servers of
both, and the proxy balances over them. Each Swarm service stands for one
task on 127.0.0.1.

Run with Debian's /usr/bin/python3; standard library only.
"""

import argparse
import json
import os
import re
import subprocess
import sys
import time

ROUTER = re.compile(r"^traefik\.http\.routers\.([^.]+)\.(.+)$", re.IGNORECASE)
SERVICE = re.compile(r"^traefik\.http\.services\.([^.]+)\.(.+)$", re.IGNORECASE)
MIDDLEWARE = re.compile(r"^traefik\.http\.middlewares\.([^.]+)\.([^.]+)\.(.+)$", re.IGNORECASE)

# One Host matcher with one or more quoted names.
HOST_CALL = re.compile(r"^Host\(([^()]*)\)$")
QUOTED = re.compile(r"^(`[^`]*`|\"[^\"]*\")$")
HOST_NAME = re.compile(r"^(?=.{1,253}$)([a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?)(\.[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?)*$")
BCRYPT = re.compile(r"^\$2[abxy]?\$[0-9]{2}\$[./A-Za-z0-9]{53}$")
# User names go into the Caddyfile as one token: nothing that the Caddyfile
# lexer treats specially ({ } for placeholders, quotes, blanks, #, \).
SAFE_USER = re.compile(r"^[^\s{}\"`'#\\]+$")

TRUE_WORDS = {"1", "t", "T", "TRUE", "true", "True"}
FALSE_WORDS = {"0", "f", "F", "FALSE", "false", "False"}


def log(message):
    sys.stderr.write("watcher: %s\n" % message)
    sys.stderr.flush()


class Route:
    """One HTTPS site: a host, the upstream ports (one per server of its
    Traefik service), bcrypt users (may be empty), and notes for the
    Caddyfile comment."""

    def __init__(self, router, host, ports, users, notes, priority):
        self.router = router
        self.host = host
        self.ports = ports
        self.users = users
        self.notes = notes
        self.priority = priority


def split_labels(labels):
    """Groups traefik.http.* labels by kind and name: three dicts of
    name -> {property (lower case): value}."""
    routers, services, middlewares = {}, {}, {}
    for key, value in labels.items():
        m = ROUTER.match(key)
        if m:
            routers.setdefault(m.group(1), {})[m.group(2).lower()] = value
            continue
        m = SERVICE.match(key)
        if m:
            services.setdefault(m.group(1), {})[m.group(2).lower()] = value
            continue
        m = MIDDLEWARE.match(key)
        if m:
            mw = middlewares.setdefault(m.group(1), {})
            mw.setdefault(m.group(2).lower(), {})[m.group(3).lower()] = value
    return routers, services, middlewares


# The fields of a Traefik service label that describe its server (in Swarm,
# one server per task) rather than the service: services alike in all
# others merge, their servers together.
SERVER_FIELDS = ("loadbalancer.server.port", "loadbalancer.server.scheme")


def service_config(labels):
    """One Swarm service's configuration, as split_labels, with the default
    Traefik applies per service: a router naming no service takes the only
    service that the same Swarm service defines."""
    routers, services, middlewares = split_labels(labels)
    if len(services) == 1:
        only = next(iter(services))
        for props in routers.values():
            props.setdefault("service", only)
    return routers, services, middlewares


def merge(store):
    """The configurations of several Swarm services ({service: labels}) in
    one name space, as Traefik merges its provider's: returns routers,
    services (name -> (props without the server fields, servers as
    (port, scheme) in service order)), middlewares, and log lines for what
    was dropped."""
    routers, services, middlewares = {}, {}, {}
    owners = {}  # (kind, name) -> Swarm services that define it
    clashes = set()
    for swarm_service in sorted(store):
        r, s, m = service_config(store[swarm_service])
        for kind, table, merged in (("router", r, routers), ("middleware", m, middlewares)):
            for name, props in table.items():
                owners.setdefault((kind, name), []).append(swarm_service)
                if name not in merged:
                    merged[name] = props
                elif merged[name] != props:
                    clashes.add((kind, name))
        for name, props in s.items():
            owners.setdefault(("service", name), []).append(swarm_service)
            rest = {k: v for k, v in props.items() if k not in SERVER_FIELDS}
            server = (props.get(SERVER_FIELDS[0]), props.get(SERVER_FIELDS[1], "http"))
            if name not in services:
                services[name] = (rest, [server])
            elif services[name][0] != rest:
                clashes.add(("service", name))
            else:
                services[name][1].append(server)
    skipped = []
    for kind, name in sorted(clashes):
        skipped.append("%s %s is defined differently by services %s: dropped"
                       % (kind, name, ", ".join(owners[(kind, name)])))
        del {"router": routers, "service": services, "middleware": middlewares}[kind][name]
    return routers, services, middlewares, skipped


def parse_rule(rule):
    """The host names of a rule made of Host matchers joined by ||, in lower
    case; raises ValueError for anything else."""
    hosts = []
    for part in rule.split("||"):
        m = HOST_CALL.match(part.strip())
        if not m:
            raise ValueError("unsupported rule %r (only Host matchers joined by ||)" % rule)
        for arg in m.group(1).split(","):
            arg = arg.strip()
            if not QUOTED.match(arg):
                raise ValueError("unsupported Host argument %r" % arg)
            name = arg[1:-1].strip().lower()
            if not HOST_NAME.match(name):
                raise ValueError("unusable host name %r" % arg[1:-1])
            hosts.append(name)
    return hosts


def strip_provider(name):
    # Traefik names may carry their provider: "auth@docker", "auth@swarm".
    base, at, provider = name.partition("@")
    if at and provider not in ("docker", "swarm"):
        raise ValueError("middleware %s comes from provider %s, not from these labels" % (base, provider))
    return base


def basicauth_users(name, mw):
    """The (user, bcrypt hash) pairs of one middleware; raises ValueError when
    the middleware is not a Basic-auth one that caddy can enforce exactly."""
    if set(mw) != {"basicauth"}:
        raise ValueError("middleware %s is of an unsupported kind (%s)" % (name, ", ".join(sorted(mw))))
    opts = mw["basicauth"]
    unsupported = set(opts) - {"users"}
    if unsupported:
        raise ValueError("middleware %s uses unsupported basicauth options %s" % (name, ", ".join(sorted(unsupported))))
    users = []
    for entry in opts.get("users", "").split(","):
        entry = entry.strip()
        if not entry:
            continue
        user, sep, digest = entry.partition(":")
        if not sep or not user:
            raise ValueError("middleware %s has a users entry without user:hash" % name)
        if not SAFE_USER.match(user):
            raise ValueError("middleware %s has a user name the proxy cannot carry" % name)
        if not BCRYPT.match(digest):
            raise ValueError("middleware %s has a hash for %s that is not bcrypt" % (name, user))
        users.append((user, digest))
    if not users:
        raise ValueError("middleware %s lists no users" % name)
    return users


def interpret_router(name, props, services, middlewares, entrypoint):
    """The routes of one router (one per host); raises ValueError with the
    reason when the router cannot be served as Traefik would serve it."""
    if "rule" not in props:
        raise ValueError("no rule")
    hosts = parse_rule(props["rule"])

    if "entrypoints" in props:
        eps = [e.strip() for e in props["entrypoints"].split(",") if e.strip()]
        if entrypoint not in eps:
            raise ValueError("entry points %s do not include %s" % (",".join(eps), entrypoint))

    tls = props.get("tls")
    if tls is None and "tls.certresolver" in props:
        tls = "true"  # Traefik turns TLS on when a resolver is named.
    if tls not in TRUE_WORDS:
        if tls is not None and tls not in FALSE_WORDS:
            raise ValueError("tls=%r is not a boolean" % tls)
        raise ValueError("not a TLS router (this proxy serves HTTPS only)")
    notes = []
    resolver = props.get("tls.certresolver")
    if resolver:
        notes.append("certificate resolver %s -> tls internal" % resolver)

    service = props.get("service")
    if service is None:
        # service_config linked the router to its Swarm service's only one.
        raise ValueError("no service, and not exactly one service defined")
    service = strip_provider(service)
    if service not in services:
        raise ValueError("service %s is not defined" % service)
    ports = []
    for port_text, scheme in services[service][1]:
        if port_text is None:
            raise ValueError("service %s has no loadbalancer.server.port" % service)
        if not re.fullmatch(r"[0-9]{1,5}", port_text) or not 1 <= int(port_text) <= 65535:
            raise ValueError("service %s has an invalid port %r" % (service, port_text))
        if scheme != "http":
            raise ValueError("service %s uses scheme %s" % (service, scheme))
        ports.append(int(port_text))
    if len(ports) > 1:
        notes.append("service %s has %d servers, balanced" % (service, len(ports)))

    users = []
    for mw_name in [m.strip() for m in props.get("middlewares", "").split(",") if m.strip()]:
        mw_name = strip_provider(mw_name)
        if mw_name not in middlewares:
            raise ValueError("middleware %s is not defined" % mw_name)
        if users:
            raise ValueError("more than one basicauth middleware")
        users = basicauth_users(mw_name, middlewares[mw_name])
        notes.append("basicauth from middleware %s (%d user%s)" % (mw_name, len(users), "" if len(users) == 1 else "s"))

    try:
        priority = int(props["priority"]) if "priority" in props else len(props["rule"])
    except ValueError:
        raise ValueError("priority %r is not a number" % props["priority"])
    return [Route(name, host, ports, users, notes, priority) for host in hosts]


def interpret(labels, entrypoint):
    """All servable routes of one service's label set, one per host, and the
    log lines for what was left out."""
    return interpret_services({"": labels}, entrypoint)


def interpret_services(store, entrypoint):
    """All servable routes of several services' labels ({service: labels}),
    one per host, and the log lines for what was left out."""
    routers, services, middlewares, skipped = merge(store)
    by_host = {}
    for name in sorted(routers):
        try:
            routes = interpret_router(name, routers[name], services, middlewares, entrypoint)
        except ValueError as e:
            skipped.append("router %s skipped: %s" % (name, e))
            continue
        for route in routes:
            # Two routers for one host: Traefik takes the higher priority.
            other = by_host.get(route.host)
            if other is None or route.priority > other.priority:
                if other is not None:
                    skipped.append("router %s loses host %s to %s" % (other.router, route.host, route.router))
                by_host[route.host] = route
            else:
                skipped.append("router %s loses host %s to %s" % (route.router, route.host, other.router))
    return [by_host[h] for h in sorted(by_host)], skipped


def comment(text):
    """A Caddyfile comment line; label text cannot end it early."""
    return "# " + "".join(c if " " <= c <= "~" else "?" for c in text)


def render(routes, admin, https_port, http_port, upstream="127.0.0.1"):
    """The Caddyfile text for routes."""
    out = [
        "# Written by label_watcher from the Traefik labels of the services; do not edit.",
        "{",
        "\tadmin %s" % admin,
        "\thttp_port %d" % http_port,
        "\thttps_port %d" % https_port,
        "\tdefault_bind 127.0.0.1",
        "\tauto_https disable_redirects",
        "\tlocal_certs",
        "\tskip_install_trust",
        "\tocsp_stapling off",
        "\tlog {",
        "\t\tlevel WARN",
        "\t}",
        "}",
    ]
    for r in routes:
        out.append("")
        out.append(comment("router %s%s" % (r.router, "".join("; " + n for n in r.notes))))
        out.append("https://%s:%d {" % (r.host, https_port))
        out.append("\ttls internal")
        if r.users:
            out.append("\tbasicauth {")
            for user, digest in r.users:
                out.append("\t\t%s %s" % (user, digest))
            out.append("\t}")
        upstreams = " ".join("%s:%d" % (upstream, p) for p in r.ports)
        if len(r.ports) == 1:
            out.append("\treverse_proxy %s" % upstreams)
        else:
            # Traefik's default for several servers: round robin.
            out += ["\treverse_proxy %s {" % upstreams, "\t\tlb_policy round_robin", "\t}"]
        out.append("}")
    out += [
        "",
        "# Any other host: no router takes it.",
        "https://:%d {" % https_port,
        "\ttls internal {",
        "\t\ton_demand",
        "\t}",
        '\trespond "no route" 404',
        "}",
        "",
    ]
    return "\n".join(out)


def read_labels(path, services=None):
    """The labels of the given services (every service of the store when
    None) as {service: labels}; None when the file cannot be read as a
    label store (the previous state then stays)."""
    try:
        with open(path, encoding="utf-8") as f:
            store = json.load(f)
    except FileNotFoundError:
        return {}
    except (OSError, ValueError):
        return None
    if not isinstance(store, dict):
        return None
    out = {}
    for name in sorted(store) if services is None else services:
        labels = store.get(name, {})
        if not isinstance(labels, dict):
            return None
        out[name] = {str(k): str(v) for k, v in labels.items()}
    return out


def write_atomically(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def reload_caddy(caddy, caddyfile, admin):
    """Loads caddyfile into the running caddy; returns None or the error."""
    try:
        r = subprocess.run(
            [caddy, "reload", "--config", caddyfile, "--adapter", "caddyfile", "--address", admin],
            stdin=subprocess.DEVNULL,
            capture_output=True,
            text=True,
            timeout=30,
        )
    except (OSError, subprocess.TimeoutExpired) as e:
        return str(e)
    if r.returncode != 0:
        lines = [l for l in (r.stderr + r.stdout).splitlines() if l.strip()]
        return lines[-1] if lines else "exit status %d" % r.returncode
    return None


def describe(routes):
    if not routes:
        return "no routes"
    return ", ".join(
        "%s -> %s%s" % (r.host, "+".join("127.0.0.1:%d" % p for p in r.ports), " (basicauth)" if r.users else "")
        for r in routes
    )


def watch(args):
    applied = None  # the Caddyfile text caddy runs with
    text = None  # the Caddyfile text of the latest labels
    routes = []
    last_labels = None
    last_error = None
    retry_at = 0.0
    while True:
        labels = read_labels(args.labels, args.service)
        if labels is None:
            if last_error != "labels":
                log("cannot read labels from %s; keeping the current routes" % args.labels)
                last_error = "labels"
        else:
            if labels != last_labels:
                routes, skipped = interpret_services(labels, args.entrypoint)
                for line in skipped:
                    log(line)
                for r in routes:
                    for note in r.notes:
                        log("router %s: %s" % (r.router, note))
                text = render(routes, args.admin, args.https_port, args.http_port)
                last_labels = labels
            if text is not None and text != applied and time.monotonic() >= retry_at:
                write_atomically(args.caddyfile, text)
                err = reload_caddy(args.caddy, args.caddyfile, args.admin)
                if err is None:
                    applied = text
                    last_error = None
                    log("caddy reloaded: %s" % describe(routes))
                else:
                    if err != last_error:
                        log("caddy reload failed (will retry): %s" % err)
                    last_error = err
                    retry_at = time.monotonic() + 1.0
        if args.once:
            return 0 if applied is not None else 1
        time.sleep(args.interval)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--labels", required=True, help="label JSON file kept by the docker stand-in")
    p.add_argument("--service", action="append",
                   help="a Swarm service to read (may repeat); every service of the file when none is given")
    p.add_argument("--caddyfile", required=True, help="where the generated Caddyfile goes")
    p.add_argument("--admin", required=True, help="caddy's admin address, host:port on loopback")
    p.add_argument("--https-port", type=int, default=8443)
    p.add_argument("--http-port", type=int, required=True)
    p.add_argument("--entrypoint", default="websecure")
    p.add_argument("--caddy", default="/usr/bin/caddy")
    p.add_argument("--interval", type=float, default=0.3)
    p.add_argument("--once", action="store_true", help="apply the current labels once and exit")
    args = p.parse_args()
    log("watching %s (%s, entry point %s)" % (
        args.labels, "services " + ", ".join(args.service) if args.service else "every service", args.entrypoint))
    try:
        return watch(args)
    except KeyboardInterrupt:
        return 0


if __name__ == "__main__":
    sys.exit(main())
