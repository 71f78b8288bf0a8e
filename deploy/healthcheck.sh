#!/bin/bash
# The images' health probe (their HEALTHCHECK): asks /healthz of the
# program in this container on the address METRICS_ADDR names, through
# bash's /dev/tcp, as the slim image has no HTTP client. A wildcard host
# (none, 0.0.0.0, [::]) is asked on loopback.
#
# Exit status: 0 when /healthz answers 200, or when METRICS_ADDR is unset
# (the endpoint is off: nothing to ask, and a probe that always failed
# would have Swarm replace a working task); 1 otherwise. The answer's
# status line and text go to standard output, which Docker keeps as the
# probe's log.
set -euo pipefail

addr="${METRICS_ADDR:-}"
if [[ -z "$addr" ]]; then
  echo "METRICS_ADDR is not set: no health endpoint to ask"
  exit 0
fi

port="${addr##*:}"
host="${addr%:*}"
host="${host#[}"
host="${host%]}"
case "$host" in
  "" | 0.0.0.0) host=127.0.0.1 ;;
  "::") host=::1 ;;
esac

if ! exec 3<>"/dev/tcp/$host/$port"; then
  echo "cannot connect to $host port $port"
  exit 1
fi
# A connection closed under the request must say so, not end bash by
# SIGPIPE with nothing in the probe's log.
trap '' PIPE
if ! printf 'GET /healthz HTTP/1.0\r\nHost: localhost\r\n\r\n' >&3 2>/dev/null; then
  echo "connection to $host port $port closed before the request was sent"
  exit 1
fi
# The server closes the connection after its answer.
answer="$(timeout 5 cat <&3 || true)"
exec 3<&-
status="${answer%%$'\r'*}"
echo "$status: ${answer#*$'\r\n\r\n'}"
[[ "$status" == "HTTP/1.1 200 "* ]]
