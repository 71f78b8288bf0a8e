#!/usr/bin/env python3
"""Holds the sources of internal/ and cmd/ to the dependencies CMakeLists.txt
declares.

Each folder is one library target (tunnel_library in CMakeLists.txt) and
may include, besides its own headers:
  - from a header: the folders of its PUBLIC dependencies and of what those
    pass on PUBLIC;
  - from a source file: the same for its PUBLIC and PRIVATE dependencies.
The programs' folders (every target outside the SSH library that links it,
and the executables of cmd/) reach the SSH library through its entry points
only: ssh/server.h, ssh/client.h and the headers those include.

Usage: check_layers.py [REPO-ROOT]   (exit 1 and one line per violation)
"""
import os
import re
import sys

ENTRY_POINTS = ("ssh/server.h", "ssh/client.h")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def parse_targets(cmake_text):
    """Returns {target: (dir, public deps, private deps)} from the
    tunnel_library calls and the executables built from cmd/."""
    targets = {}
    cmake_text = re.sub(r"#.*", "", cmake_text)
    for m in re.finditer(r"tunnel_library\(([^)]*)\)", cmake_text):
        words = m.group(1).split()
        if len(words) < 2 or words[0] == "name":
            continue  # the function's own definition
        name, folder = words[0], words[1]
        public, private, current = [], [], None
        for w in words[2:]:
            if w in ("PUBLIC", "PRIVATE"):
                current = public if w == "PUBLIC" else private
            elif current is not None:
                current.append(w)
        targets[name] = (folder, public, private)
    for m in re.finditer(r"add_executable\((\S+)\s+(cmd/\S+)/main\.cpp\)", cmake_text):
        name, folder = m.group(1), m.group(2)
        link = re.search(r"target_link_libraries\(" + re.escape(name) + r"\s+PRIVATE([^)]*)\)", cmake_text)
        targets[name] = (folder, [], link.group(1).split() if link else [])
    return targets


def public_closure(targets, names):
    """The targets in names and everything they pass on PUBLIC."""
    seen, stack = set(), list(names)
    while stack:
        t = stack.pop()
        if t in seen or t not in targets:
            continue
        seen.add(t)
        stack.extend(targets[t][1])
    return seen


def includes(path):
    with open(path, encoding="utf-8") as f:
        return [m.group(1) for m in map(INCLUDE.match, f) if m]


def entry_surface(root):
    """The SSH library headers reachable from its entry points."""
    seen, stack = set(), list(ENTRY_POINTS)
    while stack:
        h = stack.pop()
        path = os.path.join(root, "internal", h)
        if h in seen or not os.path.exists(path):
            continue
        seen.add(h)
        stack.extend(includes(path))
    return seen


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    with open(os.path.join(root, "CMakeLists.txt"), encoding="utf-8") as f:
        targets = parse_targets(f.read())
    by_folder = {folder: name for name, (folder, _, _) in targets.items()}
    ssh_targets = {n for n in targets if n == "ssh" or n.startswith("ssh_")}
    programs = {n for n in targets if n not in ssh_targets and "ssh" in public_closure(targets, targets[n][1] + targets[n][2])}
    surface = entry_surface(root)

    problems = []
    for name, (folder, public, private) in sorted(targets.items()):
        from_header = public_closure(targets, public) | {name}
        from_source = public_closure(targets, public + private) | {name}
        top = os.path.join(root, folder)
        for entry in sorted(os.listdir(top)):
            path = os.path.join(top, entry)
            if not os.path.isfile(path) or not entry.endswith((".h", ".cpp")):
                continue
            allowed = from_header if entry.endswith(".h") else from_source
            for inc in includes(path):
                target = by_folder.get("internal/" + os.path.dirname(inc))
                where = f"{folder}/{entry}"
                if target is None:
                    if os.path.dirname(inc):
                        problems.append(f'{where}: "{inc}" is in no library folder')
                    continue
                if target not in allowed:
                    kind = "header" if entry.endswith(".h") else "source"
                    problems.append(f'{where}: "{inc}" needs {target}, which {name} does not link'
                                    f' ({"PUBLIC" if kind == "header" else "PUBLIC or PRIVATE"})')
                elif name in programs and target in ssh_targets and inc not in surface:
                    problems.append(f'{where}: "{inc}" is inside the SSH library; include ssh/server.h'
                                    " or ssh/client.h, or make it part of what they include")
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
