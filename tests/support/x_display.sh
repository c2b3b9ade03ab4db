# A private X display for shell scripts (the README run, bench/window), as tests/support/xsession.h gives
# the C++ tests one. Sourced; needs Xvfb, perl (every Debian has it), and for the window manager openbox
# and xprop.
#   ftf_x_display WORK     starts the display, WORK a folder of the caller's; sets DISPLAY, and adds to the
#                          caller's array `pids` what is to be stopped at the end (by process id, the
#                          last added first)
#   ftf_window_manager     starts openbox on it and returns once openbox manages windows
# An X client tries a display's abstract socket name first (one name space for every chroot and container
# on this network), then the socket file in /tmp. So the number is held by its abstract name (bound, never
# listening: a client is refused there) and Xvfb listens on its file only: no X server or client beside
# this machine can take the number or reach the display, nor this display's clients theirs.

# Holds display $1's abstract name in the background ($ftf_holder); status 0 once it is held.
ftf_hold_number() {
  : >"$2"
  perl -MSocket -e 'socket(my $s, AF_UNIX, SOCK_STREAM, 0) or exit 2;
    bind($s, pack_sockaddr_un("\0/tmp/.X11-unix/X$ARGV[0]")) or exit 1; $| = 1; print "held\n"; sleep' \
    "$1" >"$2" 2>/dev/null &
  ftf_holder=$!
  local _
  for _ in $(seq 100); do
    [ -s "$2" ] && return 0
    kill -0 "$ftf_holder" 2>/dev/null || break
    sleep 0.05
  done
  kill "$ftf_holder" 2>/dev/null || true
  wait "$ftf_holder" 2>/dev/null || true
  return 1
}

ftf_x_display() {
  local work=$1 n server _
  for n in $(seq 1 999); do
    ftf_hold_number "$n" "$work/x-held" || continue
    # Xvfb writes the number once it takes clients, and ends at once where this /tmp has the number taken.
    : >"$work/x-display"
    Xvfb ":$n" -displayfd 5 -screen 0 1280x1024x24 -nolisten tcp -nolisten local -noreset \
      5>"$work/x-display" >/dev/null 2>&1 &
    server=$!
    for _ in $(seq 200); do
      [ -s "$work/x-display" ] && break
      kill -0 "$server" 2>/dev/null || break
      sleep 0.1
    done
    if [ -s "$work/x-display" ]; then
      pids+=("$ftf_holder" "$server")
      export DISPLAY=":$n"
      unset WAYLAND_DISPLAY
      return 0
    fi
    kill "$server" "$ftf_holder" 2>/dev/null || true
    wait "$server" "$ftf_holder" 2>/dev/null || true
  done
  echo "Xvfb did not start" >&2
  return 1
}

# openbox names itself the window manager (what wmctrl -m asks) before it loads its theme, and a window
# mapped meanwhile is never managed, so never shown; loading the theme is slow where fontconfig has to read
# a font folder again. The command given to --startup runs once openbox manages windows.
ftf_window_manager() {
  local _
  openbox --sm-disable --startup "xprop -root -f FTF_WINDOW_MANAGER_READY 8s -set FTF_WINDOW_MANAGER_READY yes" \
    >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 200); do
    xprop -root FTF_WINDOW_MANAGER_READY 2>/dev/null | grep -q '"yes"' && return 0
    sleep 0.1
  done
  echo "openbox did not start on $DISPLAY" >&2
  return 1
}
