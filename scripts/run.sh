#!/usr/bin/env bash
# Sets up a fresh machine, builds the client and the local stand-in service,
# starts the service on 127.0.0.1 and then the client.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build=${TAVRIN_BUILD_DIR:-$PWD/build}
port=${TAVRIN_SERVICE_PORT:-47615}
# No update endpoint: a development build makes no update check. The client
# is built to talk to the stand-in on the port it is started on.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BUILD_TESTS=OFF -DTAVRIN_BUILD_BENCH=OFF \
  -DTAVRIN_UPDATER_ENDPOINT= -DTAVRIN_SERVICE_URL="http://127.0.0.1:$port"
cmake --build "$build" -j"$(nproc)" --target tavrin tavrin-service

# tavrin:// links open this build of the client.
apps=${XDG_DATA_HOME:-$HOME/.local/share}/applications
mkdir -p "$apps"
sed "s|@TAVRIN_EXEC@|$build/tavrin|" desktop/tavrin.desktop.in > "$apps/tavrin.desktop"
if command -v xdg-mime >/dev/null; then
  xdg-mime default tavrin.desktop x-scheme-handler/tavrin || true
fi
command -v update-desktop-database >/dev/null && update-desktop-database "$apps" || true

# The stand-in on the port the client was built for, and the client beside
# it: either ending ends both.
exec bash scripts/lib/client-with-service.sh "$build/service/tavrin-service" "$port" "$build/tavrin"
