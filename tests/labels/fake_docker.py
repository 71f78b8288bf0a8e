#!/usr/bin/python3
"""A stand-in for the Docker command-line tool on the fake Swarm manager.

Installed as bin/docker beside a state/ directory, which holds:
  calls.jsonl   one JSON array per call: the arguments as received
  services      the names of the known services, one a line
  labels.json   {service: {label key: value}}, the labels kept so far
  fail_next     when present, the next call fails: the file holds the exit
                status; the call prints to both streams (its arguments on
                standard error) and the file is removed
  hang_next     when present, the next call writes its PID to hung.pid and
                sleeps (at most 300 s); the file is removed
  hang_after_next  the same, but the next call first does its work (an
                update is applied), then hangs: a command that times out
                after it ran
  down          while present, every call fails with status 1, as docker
                does when its daemon cannot be reached
  delay_ms      while present, every call first sleeps that many
                milliseconds (a manager's usual time per command)

Understood: "service inspect --format FORMAT NAME" (prints NAME when it is
known, or the labels as one JSON object when FORMAT is
"{{json .Spec.Labels}}") and "service update [--label-add K=V |
--label-rm K]... NAME" (the removals first, then the additions).
"""

import json
import os
import sys
import time

STATE = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "state")


def path(name):
    return os.path.join(STATE, name)


def services():
    try:
        with open(path("services"), encoding="utf-8") as f:
            return [line.strip() for line in f if line.strip()]
    except FileNotFoundError:
        return []


def take(name):
    """Removes the control file name; returns its text or None."""
    try:
        with open(path(name), encoding="utf-8") as f:
            text = f.read()
        os.unlink(path(name))
        return text
    except FileNotFoundError:
        return None


def fail(message, status=1):
    sys.stderr.write(message + "\n")
    sys.exit(status)


def update(args):
    adds, removes = [], []
    i = 0
    while i < len(args) - 1:
        if args[i] == "--label-add":
            key, sep, value = args[i + 1].partition("=")
            if not sep:
                fail("invalid argument %r for \"--label-add\" flag" % args[i + 1])
            adds.append((key, value))
        elif args[i] == "--label-rm":
            removes.append(args[i + 1])
        else:
            fail("unknown flag: %s" % args[i], 125)
        i += 2
    if i != len(args) - 1:
        fail("\"docker service update\" requires exactly 1 argument.", 125)
    name = args[-1]
    if name not in services():
        fail("Error response from daemon: service %s not found" % name)
    try:
        with open(path("labels.json"), encoding="utf-8") as f:
            store = json.load(f)
    except FileNotFoundError:
        store = {}
    labels = store.setdefault(name, {})
    for key in removes:
        labels.pop(key, None)
    for key, value in adds:
        labels[key] = value
    tmp = path("labels.json.tmp")
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(store, f, sort_keys=True)
    os.replace(tmp, path("labels.json"))
    print(name)


def hang():
    with open(path("hung.pid"), "w", encoding="utf-8") as f:
        f.write(str(os.getpid()))
    time.sleep(300)
    sys.exit(0)


def stored_labels(name):
    try:
        with open(path("labels.json"), encoding="utf-8") as f:
            return json.load(f).get(name, {})
    except FileNotFoundError:
        return {}


def main():
    args = sys.argv[1:]
    with open(path("calls.jsonl"), "a", encoding="utf-8") as f:
        f.write(json.dumps(args) + "\n")

    delay = None
    try:
        with open(path("delay_ms"), encoding="utf-8") as f:
            delay = int(f.read().strip() or "0")
    except (FileNotFoundError, ValueError):
        pass
    if delay:
        time.sleep(delay / 1000.0)

    if os.path.exists(path("down")):
        fail("Cannot connect to the Docker daemon at unix:///var/run/docker.sock. "
             "Is the docker daemon running?")

    status = take("fail_next")
    if status is not None:
        print("fake docker: failing as told")
        sys.stdout.flush()
        fail("fake docker: args: " + " ".join(args), int(status.strip() or "1"))

    if take("hang_next") is not None:
        hang()
    hang_after = take("hang_after_next") is not None

    if len(args) == 5 and args[:3] == ["service", "inspect", "--format"]:
        name = args[4]
        if name not in services():
            fail("Error: no such service: %s" % name)
        if args[3] == "{{json .Spec.Labels}}":
            print(json.dumps(stored_labels(name), sort_keys=True))
        else:
            print(name)
        if hang_after:
            sys.stdout.flush()
            hang()
        return
    if len(args) >= 3 and args[:2] == ["service", "update"]:
        update(args[2:])
        if hang_after:
            sys.stdout.flush()
            hang()
        return
    fail("fake docker: unsupported command: %s" % " ".join(args), 2)


if __name__ == "__main__":
    main()
