#!/usr/bin/env bash
# Installs the Debian packages the client, its tests and its tools need.
# Skips the package manager when everything is already installed.
set -euo pipefail

packages=(
  cmake g++ pkg-config clang-format
  libgtk-3-dev libwebkit2gtk-4.1-dev webkit2gtk-driver
  libx11-dev libxext-dev libxtst-dev libatspi2.0-dev at-spi2-core libsecret-1-dev gnome-keyring
  libsecret-tools dbus dbus-x11 libpulse-dev pulseaudio pulseaudio-utils libbrotli-dev brotli
  nlohmann-json3-dev libsodium-dev minisign libcurl4-openssl-dev libgtest-dev libgmock-dev
  libbenchmark-dev libcpp-httplib-dev libsqlite3-dev xvfb xauth xdotool xclip xsel x11-utils
  libglib2.0-bin x11-apps imagemagick trayer espeak-ng sox openbox wmctrl xserver-xorg-core
  xserver-xorg-video-dummy x11-xserver-utils libwayland-dev libxkbcommon-dev sway xwayland
  wl-clipboard x11-xkb-utils xterm kitty xfce4-panel ayatana-indicator-application
  locales libc-l10n
)

# Installed, or installed with its triggers still to run: present either way.
installed() {
  case "$(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null)" in
    installed | triggers-pending | triggers-awaited) return 0 ;;
  esac
  return 1
}

# Runs an apt-get command, waiting while another package manager holds its
# lock (up to ten minutes), failing at once on any other error.
apt_get() {
  local out status
  for _ in $(seq 120); do
    status=0
    out=$($sudo apt-get -o DPkg::Lock::Timeout=600 "$@" 2>&1) || status=$?
    printf '%s\n' "$out"
    [ "$status" -eq 0 ] && return 0
    grep -qE "Could not get lock|Unable to acquire|Unable to lock" <<<"$out" || return "$status"
    echo "install-deps: another package manager holds the lock; waiting" >&2
    sleep "${TAVRIN_APT_WAIT_SEC:-5}"
  done
  return 1
}

missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done

if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  apt_get update
  DEBIAN_FRONTEND=noninteractive apt_get install -y --no-install-recommends "${missing[@]}"
fi

command -v node >/dev/null && command -v npm >/dev/null || {
  echo "node and npm are required" >&2
  exit 1
}
