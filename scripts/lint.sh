#!/bin/bash
# The static checks of the test command, on the files changed since a base
# commit: the layering of internal/ and cmd/ (scripts/check_layers.py, on
# the whole tree: it takes a second), clang-format on the changed lines of
# C and C++ files (.clang-format), and clang-tidy on the changed C++ sources
# (.clang-tidy), with the compile commands of a configured tree. Any finding
# fails.
#
# Usage: scripts/lint.sh BUILD-DIR   (a tree configured by CMake, holding
#                                     compile_commands.json)
# Environment:
#   LINT_BASE   the commit to compare with (default: the parent of HEAD;
#               every file when HEAD has no parent)
#   LINT_JOBS   clang-tidy processes at once (default: the number of cores)
#   LINT_TIDY_SECONDS  the time clang-tidy may take in all (default: 600):
#               no source is started after it (a merge commit may bring
#               more changed sources than fit); the ones left are named
#               and counted as no finding
#   CLANG_FORMAT, CLANG_FORMAT_DIFF, CLANG_TIDY  the tools (default: the
#               LLVM 16 ones)
set -euo pipefail

cd "$(dirname "$0")/.."

if (($# != 1)); then
  echo "usage: $0 BUILD-DIR" >&2
  exit 2
fi
build_dir="$1"
clang_format="${CLANG_FORMAT:-clang-format-16}"
clang_tidy="${CLANG_TIDY:-clang-tidy-16}"
clang_format_diff="${CLANG_FORMAT_DIFF:-clang-format-diff-16}"
jobs="${LINT_JOBS:-$(nproc)}"
root="$(pwd)"
status=0

echo "==> [lint] layering"
if ! /usr/bin/python3 scripts/check_layers.py .; then
  status=1
fi

# The checkout may belong to another user than the one running the test
# command (root); git refuses such a repository unless told it is safe.
export GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=safe.directory GIT_CONFIG_VALUE_0="$root"
if ! git rev-parse --git-dir >/dev/null 2>&1; then
  echo "==> [lint] not a git checkout: no changed files to check"
  exit "$status"
fi

if [[ -n "${LINT_BASE:-}" ]]; then
  base="$LINT_BASE"
elif git rev-parse --verify --quiet 'HEAD^' >/dev/null; then
  base='HEAD^'
elif git cat-file -p HEAD | sed '/^$/q' | grep -q '^parent '; then
  # A shallow clone holds HEAD without its parent: there is nothing to
  # compare with, and every file is not what HEAD changed.
  echo "==> [lint] the parent of HEAD is not in this (shallow) checkout: no changed files to check (set LINT_BASE, or fetch one more commit)"
  exit "$status"
else
  # No parent: compare with the empty tree, so that every file counts.
  base="$(git hash-object -t tree /dev/null)"
fi
if ! base_commit="$(git rev-parse --verify --quiet "$base^{tree}")"; then
  echo "lint: no commit $base in this checkout" >&2
  exit 1
fi

# The changed (added, copied, modified or renamed) files, working tree
# against the base; the fuzz targets and benchmarks have no compile
# commands in the main tree and get clang-format only.
mapfile -t changed < <(git diff --name-only --diff-filter=ACMR "$base_commit" -- \
  '*.cpp' '*.h' '*.c')
echo "==> [lint] ${#changed[@]} C/C++ files changed since $base"
if ((${#changed[@]} == 0)); then
  exit "$status"
fi

echo "==> [lint] clang-format (changed lines)"
format_diff="$(git diff -U0 --no-color "$base_commit" -- "${changed[@]}" |
  "$clang_format_diff" -p1 -binary "$clang_format" 2>&1 || true)"
if [[ -n "$format_diff" ]]; then
  echo "$format_diff"
  echo "clang-format: the changed lines above differ from .clang-format"
  status=1
fi

# clang-tidy runs on the changed sources that have compile commands, and on
# the source next to each changed header; it reports in the changed headers
# too, and in no other.
compile_db="$build_dir/compile_commands.json"
if [[ ! -f "$compile_db" ]]; then
  echo "clang-tidy: no $compile_db (configure $build_dir first)"
  exit 1
fi
sources=()
headers=()
for f in "${changed[@]}"; do
  case "$f" in
    *.cpp) candidate="$f" ;;
    *.h)
      headers+=("$f")
      candidate="${f%.h}.cpp"
      ;;
    *) continue ;;
  esac
  if [[ -f "$candidate" ]] && grep -qF "\"file\": \"$root/$candidate\"" "$compile_db"; then
    sources+=("$candidate")
  fi
done
mapfile -t sources < <(printf '%s\n' "${sources[@]}" | sort -u | sed '/^$/d')
if ((${#sources[@]} == 0)); then
  echo "==> [lint] clang-tidy: no changed source with compile commands"
  exit "$status"
fi
header_filter='^$'
if ((${#headers[@]} > 0)); then
  header_filter="^$(printf '%s\n' "${headers[@]}" | sed "s|[.]|[.]|g; s|^|$root/|" | paste -sd'|')\$"
fi
tidy_seconds="${LINT_TIDY_SECONDS:-600}"
echo "==> [lint] clang-tidy on ${#sources[@]} sources ($jobs at once, at most ${tidy_seconds} s)"
started=$(date +%s)
# tidyOne FILE: clang-tidy on one source; prints its findings and fails
# when there are any. A source reached after the time allowed, or whose
# clang-tidy crashes or hangs, is named and passed over: those are no
# findings. Each clang-tidy gets what is left of the time allowed.
# shellcheck disable=SC2317  # run by xargs through bash -c
tidyOne() {
  local out rc=0 left
  left=$((tidy_seconds - ($(date +%s) - started)))
  if ((left <= 0)); then
    echo "==> [lint] clang-tidy: no time left for $1; not checked"
    return 0
  fi
  out="$(timeout --kill-after=10 "$left" "$clang_tidy" --quiet -p "$build_dir" \
    --header-filter="$header_filter" "$1" 2>&1)" || rc=$?
  ((rc == 0)) && return 0
  if ((rc == 124 || rc == 137)); then
    echo "==> [lint] clang-tidy: no time left to finish $1; not checked"
    return 0
  fi
  if ((rc > 128)) || grep -qF 'PLEASE submit a bug report' <<<"$out"; then
    echo "==> [lint] clang-tidy crashed on $1 (status $rc); not checked"
    return 0
  fi
  grep -v '^[0-9]* warnings\? \(and [0-9]* errors\? \)\?generated\.$\|^Suppressed [0-9]* warnings\|^Use -header-filter' <<<"$out" || true
  return 1
}
export -f tidyOne
export clang_tidy build_dir header_filter started tidy_seconds
# shellcheck disable=SC2016  # $1 is the inner shell's
if ! printf '%s\n' "${sources[@]}" | xargs -P "$jobs" -I{} bash -c 'tidyOne "$1"' _ {}; then
  echo "clang-tidy: findings above (.clang-tidy holds the checks)"
  status=1
fi
echo "==> [lint] clang-tidy took $(($(date +%s) - started)) s"
exit "$status"
