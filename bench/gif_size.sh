#!/usr/bin/env bash
# The size of a replay's GIF: one minute of both figures walking round the garden without a stop (each
# round a flower bed near its own corner, so they never meet), at every scale. The target is a minute at
# scale 1 under 1,000,000 bytes; the status is 1 when it is missed.
#   bench/gif_size.sh [BUILD_DIR]     (build/release by default; the build's data/ holds the pictures)
set -euo pipefail
build="$(cd "${1:-$(dirname "$0")/../build/release}" && pwd)"
replay="$build/programs/replay/facetoface-replay"
[ -x "$replay" ] || { echo "gif_size: no $replay (build the preset first)" >&2; exit 2; }
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# Key legs for one figure: KEY PASSES pairs, the first three once to reach the loop, the rest round it.
# The first figure steps at 40p ms of pass p, the second 20 ms later; each key is held over its passes.
walk() {
  local figure=$1; shift
  local -a legs=("$@")
  local pass=1 i=0 key count last=1500
  while [ $pass -lt $last ]; do
    key=${legs[i]}; count=${legs[i + 1]}
    if [ $((pass + count - 1)) -ge $last ]; then count=$((last - pass)); fi
    if [ "$figure" = first ]; then
      echo "$((40 * pass - 10)) down $key"; echo "$((40 * (pass + count - 1) + 10)) up $key"
    else
      echo "$((40 * pass + 10)) down $key"; echo "$((40 * (pass + count - 1) + 30)) up $key"
    fi
    pass=$((pass + count)); i=$((i + 2))
    if [ $i -ge ${#legs[@]} ]; then i=6; fi
  done
}
{
  walk first d 10 s 4 a 5 s 7 d 4 w 7 a 4
  walk second left 10 up 4 right 5 up 7 left 4 down 7 right 4
  echo "60000 down esc"
} | sort -n -s -k1,1 >"$work/walk.txt"

status=0
for scale in 1 2 3 4; do
  (cd "$build/data" && "$replay" --gif "$work/walk.gif" --scale $scale --trace "$work/trace.jsonl" "$work/walk.txt" >/dev/null)
  bytes=$(stat -c %s "$work/walk.gif")
  moving=$(awk -F'"first":' 'NR > 1 && $2 != last { n++ } { last = $2 } END { print n + 0 }' "$work/trace.jsonl")
  printf 'scale %d: %9d bytes for 60 s (%d of %d waits after a stride)\n' $scale "$bytes" "$moving" \
    "$(wc -l <"$work/trace.jsonl")"
  if [ $scale = 1 ] && [ "$bytes" -ge 1000000 ]; then
    echo "gif_size: a minute at scale 1 takes $bytes bytes, over the 1,000,000 of the target" >&2
    status=1
  fi
done
exit $status
