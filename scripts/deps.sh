# Installs from Debian's packages whatever the build needs and this machine lacks.
# Sourced by ./test and ./play.
#   ftf_install_missing [PACKAGE...]   everything the tests, benchmarks and fuzzing need, and PACKAGEs
#   ftf_install_for_playing            only what building and playing the game needs
# Playing builds the game, the art generator and the player's tools (the replay tool writes GIFs with
# giflib, pi1 PNGs with libpng) and the server (Boost's Beast and Asio, header-only; OpenSSL for the
# window's wss://); no tests, so no GoogleTest.
ftf_player_packages=(cmake ninja-build g++ pkg-config libpng-dev libsdl2-dev libgif-dev libboost-dev libssl-dev)
ftf_tester_packages=(libgtest-dev netpbm
  xvfb openbox xdotool wmctrl x11-utils x11-apps
  clang libclang-rt-14-dev clang-format-14
  desktop-file-utils appstream groff-base dpkg-dev file lintian time
  openssl socat prometheus haproxy systemd)

ftf_install_for_playing() {
  ftf_install_packages "${ftf_player_packages[@]}"
}

ftf_install_missing() {
  ftf_install_packages "${ftf_player_packages[@]}" "${ftf_tester_packages[@]}" "$@"
}

ftf_install_packages() {
  local wanted=("$@")
  local missing=()
  local p
  for p in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing from Debian's packages: ${missing[*]}"
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then sudo=(sudo); else
      echo "error: need root or sudo to install: ${missing[*]}" >&2; return 1
    fi
  fi
  export DEBIAN_FRONTEND=noninteractive
  # Another install may hold dpkg's lock: wait for it rather than fail.
  local lock=(-o DPkg::Lock::Timeout=600)
  "${sudo[@]}" apt-get "${lock[@]}" update -q || { echo "error: apt-get update failed" >&2; return 1; }
  "${sudo[@]}" apt-get "${lock[@]}" install -y -q --no-install-recommends "${missing[@]}" ||
    { echo "error: could not install ${missing[*]}" >&2; return 1; }
}

# What the web page needs beside the native build: Debian's emscripten, and python3 (its http.server
# serves the page); with `browser` (the browser test and the page's benchmark) also everything the tests
# need, Chromium, and node with npm (for puppeteer-core, from the committed lock file). node and npm may
# come from elsewhere than Debian: only what no command answers for is installed.
ftf_install_web() {
  local extra=(emscripten)
  command -v python3 >/dev/null 2>&1 || extra+=(python3)
  if [ "${1:-}" != browser ]; then
    ftf_install_packages "${ftf_player_packages[@]}" "${extra[@]}"
    return
  fi
  command -v node >/dev/null 2>&1 || extra+=(nodejs)
  command -v npm >/dev/null 2>&1 || extra+=(npm)
  [ -n "${CHROMIUM:-}" ] || command -v chromium >/dev/null 2>&1 || command -v chromium-browser >/dev/null 2>&1 ||
    extra+=(chromium)
  ftf_install_missing "${extra[@]}"
}
