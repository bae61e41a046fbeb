#!/usr/bin/env bash
# Installs the Debian packages the client, its tests and its tools need.
# Skips the package manager when everything is already installed.
set -euo pipefail

packages=(
  cmake g++ pkg-config clang-format
  libgtk-3-dev libwebkit2gtk-4.1-dev webkit2gtk-driver
  libx11-dev libxtst-dev libatspi2.0-dev at-spi2-core libsecret-1-dev gnome-keyring
  libsecret-tools dbus dbus-x11 libpulse-dev pulseaudio pulseaudio-utils libbrotli-dev brotli
  nlohmann-json3-dev libsodium-dev minisign libcurl4-openssl-dev libgtest-dev libgmock-dev
  libbenchmark-dev libcpp-httplib-dev libsqlite3-dev xvfb xauth xdotool xclip xsel x11-utils
  libglib2.0-bin x11-apps imagemagick trayer espeak-ng sox openbox wmctrl xserver-xorg-core
  xserver-xorg-video-dummy x11-xserver-utils libwayland-dev libxkbcommon-dev sway xwayland
  wl-clipboard x11-xkb-utils xterm kitty xfce4-panel ayatana-indicator-application
  locales libc-l10n
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y --no-install-recommends "${missing[@]}"
fi

command -v node >/dev/null && command -v npm >/dev/null || {
  echo "node and npm are required" >&2
  exit 1
}
