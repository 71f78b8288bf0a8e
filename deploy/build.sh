#!/bin/bash
# Configures and builds a release tree of the project with CMake and Ninja.
# The test command builds its release tree with it and the server image
# runs it in its build stage, so both compile the same way.
#
# Usage: deploy/build.sh BUILD-DIR [TARGET...]
#   BUILD-DIR  the build tree (relative paths are taken from the project root)
#   TARGET     targets to build; every target when none is given
#
# Environment:
#   TUNNEL_BUILD_JOBS  parallel compile jobs (default: the number of cores)
#   TUNNEL_BUILD_TESTS ON (default) or OFF: OFF configures the two programs
#                      only, without the tests, the benchmarks or GoogleTest
#                      (the server image's build stage)
set -euo pipefail

if (($# < 1)); then
  echo "usage: $0 BUILD-DIR [TARGET...]" >&2
  exit 2
fi

cd "$(dirname "$0")/.."

build_dir="$1"
shift
jobs="${TUNNEL_BUILD_JOBS:-$(nproc)}"
tests="${TUNNEL_BUILD_TESTS:-ON}"

targets=()
for target in "$@"; do
  targets+=(--target "$target")
done

echo "==> configure $build_dir (Release, tests $tests)"
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTUNNEL_BUILD_TESTS="$tests"
echo "==> build $build_dir (-j$jobs)"
cmake --build "$build_dir" -j"$jobs" "${targets[@]}"
