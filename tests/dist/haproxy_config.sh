#!/usr/bin/env bash
# The tests' HAProxy configuration, derived from the one installed hosts take (dist/haproxy/): the same
# frontend, backend, checks and timeouts, with only what needs root or the system's places taken out
# (the chroot, the user, the daemon and the admin socket), the log on standard error in place of the
# system's, and the addresses moved to the test's ports on loopback. Writes OUT_DIR/haproxy.cfg and OUT_DIR/facetoface-prefixes.map.
#   haproxy_config.sh DIST_DIR OUT_DIR FRONT_PORT PORT_B PORT_C PORT_D
set -euo pipefail
[ $# -eq 6 ] || { echo "usage: haproxy_config.sh DIST_DIR OUT_DIR FRONT_PORT PORT_B PORT_C PORT_D" >&2; exit 64; }
dist="$1" out="$2"
cp "$dist/prefixes.map" "$out/facetoface-prefixes.map"
sed -e '/^ *\(chroot\|user\|group\|daemon\|stats socket\)\b/d' \
  -e 's|^\( *log \)/dev/log |\1stderr format short |' \
  -e "s|^\( *bind \)127\.0\.0\.1:80\$|\1127.0.0.1:$3|" \
  -e "s|127\.0\.0\.1:8081\$|127.0.0.1:$4|" -e "s|127\.0\.0\.1:8082\$|127.0.0.1:$5|" \
  -e "s|127\.0\.0\.1:8083\$|127.0.0.1:$6|" \
  -e "s|/etc/haproxy/facetoface-prefixes\.map|$out/facetoface-prefixes.map|" \
  "$dist/haproxy.cfg" >"$out/haproxy.cfg"
# A configuration that kept a system's place or address would reach out of the test.
if grep -v '^ *#' "$out/haproxy.cfg" | grep '/etc/\|/run/\|/dev/log\|:80$\|:808[123]$' >&2; then
  echo "haproxy_config.sh: the lines above were not moved to the test's places" >&2
  exit 1
fi
