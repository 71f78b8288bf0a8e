"""The build stage of deploy/Dockerfile, replayed without a container
engine: the files its COPY lines take from the build context (as
deploy/Dockerfile.dockerignore leaves it) go into an empty directory, its
RUN lines run there with that directory in place of the stage's working
directory, and every file a later stage copies out of the stage must come
out as a program that starts.

Only the package installation is not replayed (it needs root and the
network; deploy_files holds its package list to the test command's). The
instructions are read from the Dockerfile itself: a COPY added there, or a
changed build command, is replayed as it is written.

The build uses every core (TUNNEL_BUILD_JOBS). Run with Debian's
/usr/bin/python3.
"""

import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from test_deploy_files import ROOT, dockerfile_instructions, read, stages  # noqa: E402

# One build of the two programs; generous for two cores.
BUILD_TIMEOUT = 1200
RUN_TIMEOUT = 60
# The PATH a Debian image gives its RUN lines.
IMAGE_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"


def go_pattern(pattern):
    """A regular expression for one .dockerignore pattern (Go's
    filepath.Match, with ** for any number of folders)."""
    out = []
    i = 0
    while i < len(pattern):
        c = pattern[i]
        if pattern.startswith("**/", i):
            out.append("(?:.*/)?")
            i += 3
            continue
        if pattern.startswith("**", i):
            out.append(".*")
            i += 2
            continue
        if c == "*":
            out.append("[^/]*")
        elif c == "?":
            out.append("[^/]")
        elif c == "[":
            end = pattern.find("]", i + 1)
            if end < 0:
                raise ValueError("unclosed [ in %r" % pattern)
            # As in Go, "^" negates a class and "!" is a member.
            body = pattern[i + 1:end]
            out.append("[" + ("\\" + body if body.startswith("!") else body) + "]")
            i = end
        elif c == "\\" and i + 1 < len(pattern):
            i += 1
            out.append(re.escape(pattern[i]))
        else:
            out.append(re.escape(c))
        i += 1
    return re.compile("".join(out) + r"\Z")


class IgnoreFile:
    """The exclusions of a .dockerignore file, read as Docker reads them:
    in order, the last pattern that matches a path or one of its parent
    folders decides, and "!" lets a path back in."""

    def __init__(self, text):
        self.rules = []
        for raw in text.splitlines():
            line = raw.strip()
            if not line or line.startswith("#"):
                continue
            keep = line.startswith("!")
            pattern = os.path.normpath(line[1:].strip() if keep else line).lstrip("/")
            self.rules.append((keep, go_pattern(pattern)))

    def excluded(self, rel):
        parts = rel.split("/")
        prefixes = ["/".join(parts[:n]) for n in range(1, len(parts) + 1)]
        out = False
        for keep, pattern in self.rules:
            if any(pattern.match(p) for p in prefixes):
                out = not keep
        return out


def words(args):
    """The words of a COPY or ENTRYPOINT (JSON or shell form)."""
    if args.startswith("["):
        return json.loads(args)
    return shlex.split(args)


class Replay:
    """The build stage's instructions carried out in directory root, which
    stands for the stage's first working directory."""

    def __init__(self, body, context, ignore, root):
        self.body = body
        self.context = context
        self.ignore = ignore
        self.root = root
        self.workdir = None  # the stage's first WORKDIR, in the image
        self.cwd = None
        # Beside root, not in it: the image has no such folder.
        self.env = {"PATH": IMAGE_PATH, "HOME": root + "-home",
                    "TUNNEL_BUILD_JOBS": str(len(os.sched_getaffinity(0)))}
        os.makedirs(self.env["HOME"])
        self.copied = []  # context paths copied, relative to the context

    def local(self, path):
        """The replay's path of an image path under the working directory."""
        if not os.path.isabs(path):
            path = os.path.join(self.cwd, path)
        path = os.path.normpath(path)
        if path != self.workdir and not path.startswith(self.workdir + "/"):
            raise AssertionError("%s is outside the stage's working directory %s"
                                 % (path, self.workdir))
        return self.root + path[len(self.workdir):]

    def substitute(self, command):
        return re.sub(r"(?<![\w./-])" + re.escape(self.workdir) + r"(?![\w.-])", self.root,
                      command)

    def run(self):
        for ins, args in self.body:
            handler = getattr(self, "do_" + ins.lower(), None)
            if handler is None:
                raise AssertionError("the replay does not know %s %s" % (ins, args))
            handler(args)

    def do_arg(self, args):
        name, eq, value = args.partition("=")
        if eq:
            self.env[name] = value

    def do_env(self, args):
        for word in shlex.split(args):
            name, eq, value = word.partition("=")
            if not eq:
                raise AssertionError("ENV %s: only the name=value form is replayed" % args)
            self.env[name] = value

    def do_workdir(self, args):
        path = args if os.path.isabs(args) else os.path.join(self.workdir or "/", args)
        if self.workdir is None:
            self.workdir = os.path.normpath(path)
        self.cwd = os.path.normpath(path)
        os.makedirs(self.local(self.cwd), exist_ok=True)

    def do_copy(self, args):
        if self.cwd is None:
            raise AssertionError("COPY %s before any WORKDIR" % args)
        items = [w for w in words(args) if not w.startswith("--")]
        if any(w.startswith("--from") for w in words(args)):
            raise AssertionError("COPY --from in the build stage: %s" % args)
        sources, dest = items[:-1], items[-1]
        into_dir = dest.endswith("/") or len(sources) > 1
        target = self.local(dest)
        for source in sources:
            rel = os.path.normpath(source).lstrip("/")
            path = os.path.join(self.context, rel)
            if not os.path.lexists(path) or self.ignore.excluded(rel):
                raise AssertionError("COPY %s: %s is not in the build context (or the ignore file "
                                     "excludes it)" % (args, source))
            if os.path.isdir(path) and not os.path.islink(path):
                # A folder's contents go into the destination.
                self.copy_tree(rel, target)
            else:
                to = os.path.join(target, os.path.basename(rel)) if into_dir else target
                self.copy_file(rel, to)

    def copy_tree(self, rel, target):
        top = os.path.join(self.context, rel)
        for folder, dirs, files in os.walk(top):
            dirs.sort()
            for name in sorted(files) + [d for d in dirs if os.path.islink(os.path.join(folder, d))]:
                file_rel = os.path.relpath(os.path.join(folder, name), self.context)
                if not self.ignore.excluded(file_rel):
                    self.copy_file(file_rel, os.path.join(target, os.path.relpath(
                        os.path.join(folder, name), top)))

    def copy_file(self, rel, to):
        os.makedirs(os.path.dirname(to), exist_ok=True)
        shutil.copy2(os.path.join(self.context, rel), to, follow_symlinks=False)
        self.copied.append(rel)

    def do_run(self, args):
        if re.search(r"\bapt-get\b", args):
            return  # packages: deploy_files holds them to the test command's
        if self.cwd is None:
            raise AssertionError("RUN %s before any WORKDIR" % args)
        command = self.substitute(args)
        result = subprocess.run(["/bin/sh", "-c", command], cwd=self.local(self.cwd),
                                env=self.env, stdin=subprocess.DEVNULL, capture_output=True,
                                text=True, timeout=BUILD_TIMEOUT)
        if result.returncode != 0:
            raise AssertionError("RUN %s\nexit status %d\n--- stdout ---\n%s\n--- stderr ---\n%s"
                                 % (command, result.returncode, result.stdout[-6000:],
                                    result.stderr[-6000:]))


class IgnoreFileTest(unittest.TestCase):
    def test_documented_examples(self):
        # (ignore file, path, excluded): Docker's own examples of the rules.
        rows = [
            ("*/temp*", "somedir/temporary.txt", True),
            ("*/temp*", "somedir/temp/inner.txt", True),
            ("*/temp*", "temporary.txt", False),
            ("*/*/temp*", "somedir/subdir/temporary.txt", True),
            ("*/*/temp*", "somedir/temporary.txt", False),
            ("temp?", "tempa", True),
            ("temp?", "temp", False),
            ("temp?", "dir/tempa", False),
            ("**/*.go", "main.go", True),
            ("**/*.go", "a/b/c.go", True),
            ("/foo/bar", "foo/bar", True),
            ("/foo/bar", "bar", False),
            ("*.md\n!README.md", "README.md", False),
            ("*.md\n!README.md", "CHANGES.md", True),
            ("*.md\n!README*.md\nREADME-secret.md", "README-secret.md", True),
            ("*.md\n!README*.md\nREADME-secret.md", "README-x.md", False),
            ("*.md\nREADME-secret.md\n!README*.md", "README-secret.md", False),
            ("*\n!cmd", "cmd/server/main.cpp", False),
            ("*\n!cmd", "tests/x.py", True),
            ("*\n!deploy/build.sh", "deploy/build.sh", False),
            ("*\n!deploy/build.sh", "deploy/stack.yml", True),
            ("[a-c]x", "bx", True),
            ("[^a-c]x", "bx", False),
            ("[!]x", "!x", True),
        ]
        for text, path, excluded in rows:
            with self.subTest(ignore=text, path=path):
                self.assertEqual(IgnoreFile(text).excluded(path), excluded)


class ImageBuildStageTest(unittest.TestCase):
    def test_build_stage_replayed_in_an_empty_folder(self):
        text = read("deploy", "Dockerfile")
        all_stages = stages(dockerfile_instructions(text))
        names = {frm.split()[-1]: body for frm, body in all_stages
                 if re.search(r"(?i) as \S+$", frm)}
        # What the other stages take out of a stage: (stage, path in it).
        taken = []
        for _, body in all_stages:
            for ins, args in body:
                m = re.match(r"--from=(\S+)\s+(.*)$", args) if ins == "COPY" else None
                if m:
                    taken += [(m.group(1), source) for source in words(m.group(2))[:-1]]
        built = {stage for stage, _ in taken}
        self.assertEqual(len(built), 1, "one build stage: %s" % sorted(built))
        stage = built.pop()
        self.assertIn(stage, names)

        ignore = IgnoreFile(read("deploy", "Dockerfile.dockerignore"))
        with tempfile.TemporaryDirectory(prefix="tunnel-image-") as scratch:
            root = os.path.join(scratch, "src")
            os.makedirs(root)
            replay = Replay(names[stage], ROOT, ignore, root)
            replay.run()
            self.assertTrue(replay.copied, "the stage copies nothing")
            self.assertFalse([p for p in replay.copied if p.split("/")[0] in ("tests", "bench")],
                             "test or benchmark sources in the image's build context")

            # GoogleTest was not even looked for: the stage installs none.
            caches = []
            for folder, _, files in os.walk(root):
                if "CMakeCache.txt" in files:
                    caches.append(os.path.join(folder, "CMakeCache.txt"))
            self.assertTrue(caches, "the build command configured no CMake tree")
            for cache in caches:
                with open(cache, encoding="utf-8", errors="replace") as f:
                    self.assertNotIn("GTest", f.read(), cache)

            for _, source in taken:
                with self.subTest(source):
                    path = replay.local(source)
                    self.assertTrue(os.path.isfile(path), "%s did not come out of the build"
                                    % source)
                    self.assertTrue(os.access(path, os.X_OK), "%s is not executable" % source)
                    # With no environment at all each program stops at its
                    # first required setting: it was linked and it starts.
                    result = subprocess.run([path], env={}, stdin=subprocess.DEVNULL,
                                            capture_output=True, text=True, timeout=RUN_TIMEOUT)
                    self.assertEqual(result.returncode, 1, result.stderr)
                    self.assertIn("Required environment variable ", result.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
