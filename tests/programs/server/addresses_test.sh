#!/usr/bin/env bash
# GET /addresses as a page on the server's machine asks it, in a network namespace of the test's own
# (nothing of it reaches another machine): a server listening on 0.0.0.0 names the namespace's address,
# as `hostname -I` finds it; one on 127.0.0.1 names none; a request that came from the other address, or
# names another host, is told nothing.
#   addresses_test.sh FACETOFACE_SERVER
set -euo pipefail
server=$1
if ! unshare --user --map-root-user --net true 2>/dev/null; then
  echo "no network namespace can be made here: skipped"
  exit 77
fi
exec unshare --user --map-root-user --net bash -euo pipefail -s "$server" <<'INSIDE'
server=$1
ip link set lo up
ip link add ftf0 type veth peer name ftf1
ip addr add 10.11.12.13/24 dev ftf0
ip link set ftf0 up
home=$(hostname -I | tr -d ' ')
[ "$home" = 10.11.12.13 ] || { echo "hostname -I says $home"; exit 1; }
scratch=$(mktemp -d "${TMPDIR:-/tmp}/ftf-addresses-XXXXXX")
pid=
trap 'if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; fi; rm -rf "$scratch"' EXIT
get() { curl -s -o "$scratch/body" -w '%{http_code}' --max-time 5 "$@"; }
serve() {
  "$server" --listen "$1" >/dev/null 2>"$scratch/log" &
  pid=$!
  for _ in $(seq 100); do grep -q 'listening on' "$scratch/log" && return; sleep 0.05; done
  echo "the server did not start: $(cat "$scratch/log")"
  exit 1
}
stop() { kill "$pid"; wait "$pid" || true; pid=; }

serve 0.0.0.0:8080
status=$(get http://127.0.0.1:8080/addresses)
[ "$status" = 200 ] && [ "$(cat "$scratch/body")" = "{\"pages\":[\"http://$home:8080\"]}" ] ||
  { echo "from 127.0.0.1: $status $(cat "$scratch/body")"; exit 1; }
status=$(get http://localhost:8080/addresses)
[ "$status" = 200 ] || { echo "from localhost: $status"; exit 1; }
status=$(get "http://$home:8080/addresses")
[ "$status" = 404 ] || { echo "from $home: $status $(cat "$scratch/body")"; exit 1; }
status=$(get -H 'Host: play.example' http://127.0.0.1:8080/addresses)
[ "$status" = 404 ] || { echo "for another host: $status $(cat "$scratch/body")"; exit 1; }
stop

serve 127.0.0.1:8080
status=$(get http://127.0.0.1:8080/addresses)
[ "$status" = 200 ] && [ "$(cat "$scratch/body")" = '{"pages":[]}' ] ||
  { echo "on 127.0.0.1: $status $(cat "$scratch/body")"; exit 1; }
stop
echo "the addresses are told to this machine's page only"
INSIDE
