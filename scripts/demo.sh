#!/bin/bash
# The demo command: installs what the demo needs (Debian 12, as root),
# builds the release tree, and runs the whole system on loopback until
# Ctrl-C: a stand-in Swarm manager (private sshd + docker stand-in),
# tunnel-server, caddy configured from the route labels (in place of
# Traefik), a sample web service and a tunnel-client publishing it as
# app.demo.test behind Basic authentication. It prints the curl command
# that reaches the service, and the client's PID: kill the client and the
# demo starts it again after a short pause (a client that keeps dying
# stops the demo), so its route goes and comes back.
#
# Every key, known_hosts and authorized_keys file is generated into a fresh
# temporary directory, which is removed on exit. Ctrl-C (or SIGTERM) stops
# every component the demo started, by PID.
#
# Environment:
#   TUNNEL_SKIP_APT=1     skip apt-get (the packages are already installed)
#   TUNNEL_BUILD_ROOT=dir where the release tree goes (default: build)
# Arguments are passed to demo/demo.py (--domain, --user, --https-port,
# --ssh-port, --web-port).
set -euo pipefail

cd "$(dirname "$0")/.."

if [[ "$(id -u)" != "0" ]]; then
  echo "scripts/demo.sh: run as root (apt-get, and the manager stand-in is a private sshd)" >&2
  exit 1
fi

packages=(
  build-essential g++ cmake ninja-build pkg-config
  libssl-dev libasio-dev libcrypt-dev libgtest-dev libgmock-dev
  openssh-client openssh-server
  python3
  caddy curl
)

if [[ "${TUNNEL_SKIP_APT:-0}" != "1" ]]; then
  export DEBIAN_FRONTEND=noninteractive
  echo "==> installing packages"
  apt-get update
  apt-get install -y --no-install-recommends "${packages[@]}"
fi

# Debian's openssh-server package starts the system sshd; the demo needs
# none of it, only the program and its privilege-separation directory.
mkdir -p /run/sshd

dir="${TUNNEL_BUILD_ROOT:-build}/release"
echo "==> building $dir"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build "$dir" -j"$(nproc)" --target tunnel-server tunnel-client

echo "==> starting the demo (Ctrl-C stops it)"
# exec: the demo's own signal handling stops the components and cleans up.
exec /usr/bin/python3 demo/demo.py --server "$dir/tunnel-server" --client "$dir/tunnel-client" "$@"
