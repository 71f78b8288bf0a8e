#!/bin/bash
# The project's test command: installs the build and test dependencies
# (Debian 12, as root), builds a release tree and an ASan/UBSan tree, and
# runs every CTest suite in both. Exits non-zero when anything fails.
#
# Environment:
#   TUNNEL_SKIP_APT=1     skip apt-get (the packages are already installed)
#   TUNNEL_BUILD_ROOT=dir where the two trees go (default: build)
#   TUNNEL_ONLY=release|lint|bench|asan|tsan|fuzz  build and test one tree only
#                         (bench: the quick benchmark pass, on a built release tree;
#                         lint: the static checks, on a configured release tree)
#   LINT_BASE             the commit the static checks compare with (default: the
#                         parent of HEAD; see scripts/lint.sh)
#   FUZZ_SECONDS          seconds per fuzz target (default: 10)
#   CTEST_PARALLEL_LEVEL  concurrent tests per tree (default: 2..4 by cores)
set -euo pipefail

cd "$(dirname "$0")/.."

packages=(
  build-essential g++ cmake ninja-build pkg-config
  libssl-dev libasio-dev libcrypt-dev libgtest-dev libgmock-dev
  openssh-client openssh-server
  python3 python3-paramiko python3-cryptography
  procps iproute2 apache2-utils caddy curl ssh-audit python3-bcrypt python3-yaml shellcheck
  iperf3 wrk socat time openssl prometheus
)
# The fuzz build: g++ 12 with clang's libFuzzer runtime.
fuzz_packages=(gcc-12 g++-12 binutils libclang-rt-14-dev)
# The static checks (scripts/lint.sh): LLVM 16's clang-format and clang-tidy,
# the first clang-tidy that parses libstdc++ 12's <expected>; git for the
# changed files.
lint_packages=(clang-format-16 clang-tidy-16 git)

if [[ "${TUNNEL_SKIP_APT:-0}" != "1" ]]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${packages[@]}" "${fuzz_packages[@]}" "${lint_packages[@]}"
fi

jobs="$(nproc)"
if [[ -z "${CTEST_PARALLEL_LEVEL:-}" ]]; then
  # The interop suites start their own peers; on a small machine keep the
  # number of concurrent suites low so none of them starves.
  level=$((jobs / 2))
  ((level < 2)) && level=2
  ((level > 4)) && level=4
  export CTEST_PARALLEL_LEVEL="$level"
fi

build_root="${TUNNEL_BUILD_ROOT:-build}"
only="${TUNNEL_ONLY:-}"
failed=()

# build_and_test NAME CMAKE-ARGS...: configures, builds and tests one tree;
# records NAME in failed on any failure and carries on with the next tree.
build_and_test() {
  local name="$1"
  shift
  local dir="$build_root/$name"
  echo "==> [$name] configure"
  if ! cmake -S . -B "$dir" -G Ninja "$@"; then
    failed+=("$name: configure")
    return
  fi
  echo "==> [$name] build (-j$jobs)"
  if ! cmake --build "$dir" -j"$jobs"; then
    failed+=("$name: build")
    return
  fi
  echo "==> [$name] test (CTEST_PARALLEL_LEVEL=$CTEST_PARALLEL_LEVEL)"
  if ! ctest --test-dir "$dir" --output-on-failure --timeout 1500; then
    failed+=("$name: tests")
  fi
}

# The sanitizer trees build at -O1 with line tables only: the sanitizers
# find the same faults there, stack traces keep their file and line, and
# the build takes less than half the time of -O2 with full debug
# information, which on two cores is most of the test command's time.
sanitizer_flags="-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG"

if [[ -z "$only" || "$only" == "release" ]]; then
  # The release tree is built by the same script as the server image.
  if TUNNEL_BUILD_JOBS="$jobs" bash deploy/build.sh "$build_root/release"; then
    build_and_test release -DCMAKE_BUILD_TYPE=Release
  else
    failed+=("release: build")
  fi
fi

if [[ -z "$only" || "$only" == "release" || "$only" == "lint" ]]; then
  # The static checks on the files changed since LINT_BASE, with the
  # release tree's compile commands (configuring it is enough).
  echo "==> [lint] changed files"
  if [[ ! -f "$build_root/release/compile_commands.json" ]]; then
    cmake -S . -B "$build_root/release" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null || true
  fi
  if ! LINT_JOBS="$jobs" bash scripts/lint.sh "$build_root/release"; then
    failed+=("lint")
  fi
fi

if [[ -z "$only" || "$only" == "release" || "$only" == "bench" ]]; then
  # A quick pass of the benchmark against OpenSSH, so that it cannot rot;
  # its figures are not checked here (see docs/performance.md).
  echo "==> [bench] quick run"
  if ! /usr/bin/python3 bench/run.py --quick --build "$build_root/release"; then
    failed+=("bench: quick run")
  fi
fi

if [[ -z "$only" || "$only" == "asan" ]]; then
  # Only sanitized binaries read these; the release tree is unaffected.
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  # Bulk-transfer suites move less data under the sanitizers.
  export TUNNEL_QUICK=1
  build_and_test asan -DCMAKE_BUILD_TYPE=RelWithDebInfo "$sanitizer_flags" -DTUNNEL_SANITIZE=ON
fi

if [[ -z "$only" || "$only" == "tsan" ]]; then
  # The server and client integration suites, and the in-process
  # connection tests, under ThreadSanitizer: the first race aborts.
  dir="$build_root/tsan"
  tsan_targets=(tunnel-server tunnel-client tunnel_server_harness unit_ssh_transport unit_ssh_connection unit_client)
  echo "==> [tsan] configure and build"
  if cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$sanitizer_flags" -DTUNNEL_TSAN=ON &&
    cmake --build "$dir" -j"$jobs" --target "${tsan_targets[@]}"; then
    echo "==> [tsan] test"
    # Relays on loops of their own, so that their hops between threads run
    # under the sanitizer too.
    if ! RELAY_LOOPS=2 TSAN_OPTIONS="halt_on_error=1 abort_on_error=1" ctest --test-dir "$dir" --output-on-failure --timeout 1500 \
      -R '^(server_|client_|unit_ssh_transport$|unit_ssh_connection$|unit_client$)'; then
      failed+=("tsan: tests")
    fi
  else
    failed+=("tsan: build")
  fi
fi

if [[ -z "$only" || "$only" == "fuzz" ]]; then
  # A short run of every fuzz target on its seed corpus (never written to).
  echo "==> [fuzz] build and run (${FUZZ_SECONDS:-10} s per target)"
  if ! FUZZ_SECONDS="${FUZZ_SECONDS:-10}" FUZZ_BUILD="$build_root/fuzz" bash tests/fuzz/run.sh; then
    failed+=("fuzz")
  fi
fi

if ((${#failed[@]} > 0)); then
  echo "==> FAILED:"
  printf '    %s\n' "${failed[@]}"
  exit 1
fi
echo "==> all trees built and all tests passed"
