#!/usr/bin/env bash
# ./play web as a player serving their home network meets it: the addresses it prints name the port the
# server took, the one its own "listening on" line names, for port 0 too, and Ctrl-C still ends it
# tidily, its last lines shown and status 0.
#
# The play script runs in a scratch copy of the tree where installing and building are no-ops, the
# machine's addresses are two documentation ones, and the built server stands in for the one ./play
# builds. That server listens on 127.0.0.1:0 whatever it is asked: a test listens on this machine only.
#   play_web_test.sh PLAY_SCRIPT FACETOFACE_SERVER
set -euo pipefail
play=$1
server=$2
scratch=$(mktemp -d "${TMPDIR:-/tmp}/ftf-play-web-XXXXXX")
pid=
cleanUp() {
  if [ -n "$pid" ]; then kill -KILL -- "-$pid" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanUp EXIT

mkdir -p "$scratch/scripts" "$scratch/bin" "$scratch/build/play/programs/server" "$scratch/build/web/page"
cp "$play" "$scratch/play"
cat >"$scratch/scripts/deps.sh" <<'EOF'
ftf_install_web() { :; }
EOF
printf '#!/bin/sh\nexit 0\n' >"$scratch/bin/cmake"
printf '#!/bin/sh\necho "192.0.2.7 2001:db8::7 "\n' >"$scratch/bin/hostname"
cat >"$scratch/build/play/programs/server/facetoface-server" <<EOF
#!/usr/bin/env bash
args=()
while [ \$# -gt 0 ]; do
  case "\$1" in
    --listen) args+=(--listen 127.0.0.1:0); shift ;;
    --listen=*) args+=(--listen=127.0.0.1:0) ;;
    *) args+=("\$1") ;;
  esac
  shift
done
exec "$server" "\${args[@]}"
EOF
chmod +x "$scratch/bin/"* "$scratch/build/play/programs/server/facetoface-server"

fail() {
  echo "play_web_test: $1" >&2
  echo "--- standard output:" >&2
  cat "$scratch/out" >&2
  echo "--- standard error:" >&2
  cat "$scratch/err" >&2
  exit 1
}

# Waits up to 10 s for a line matching the pattern in the file; prints the line.
waitFor() {
  local line
  for _ in $(seq 200); do
    line=$(grep -E -m1 "$2" "$1" || true)
    if [ -n "$line" ]; then
      echo "$line"
      return 0
    fi
    sleep 0.05
  done
  return 1
}

# listen option, the port the home network lines must name ("taken": the server's own)
for listen in "0.0.0.0:0 taken" "[::]:0 taken" "0.0.0.0:8080 8080"; do
  read -r option want <<<"$listen"
  : >"$scratch/out"
  : >"$scratch/err"
  # A session of its own, as a terminal's: Ctrl-C goes to its whole process group.
  PATH="$scratch/bin:$PATH" setsid "$scratch/play" web --listen "$option" >"$scratch/out" 2>"$scratch/err" &
  pid=$!
  listening=$(waitFor "$scratch/err" '^facetoface-server: listening on http://127\.0\.0\.1:[0-9]+/$') ||
    fail "$option: the server did not listen"
  taken=${listening##*:}
  taken=${taken%/}
  [ "$want" = taken ] && want=$taken
  waitFor "$scratch/out" '^On your home network: http://\[2001:db8::7\]:' >/dev/null ||
    fail "$option: no home network lines"
  for address in 192.0.2.7 '[2001:db8::7]'; do
    grep -qxF "On your home network: http://$address:$want/" "$scratch/out" ||
      fail "$option: the home network's address is not http://$address:$want/"
  done
  [ "$(grep -c '^On your home network' "$scratch/out")" -eq 2 ] || fail "$option: home network lines repeated"
  kill -INT -- "-$pid"
  status=0
  for _ in $(seq 200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  kill -0 "$pid" 2>/dev/null && fail "$option: Ctrl-C did not end it"
  wait "$pid" || status=$?
  pid=
  [ "$status" -eq 0 ] || fail "$option: status $status after Ctrl-C"
  waitFor "$scratch/err" '^facetoface-server: stopped' >/dev/null || fail "$option: the server's last line was lost"
done
echo "play_web_test: ok"
