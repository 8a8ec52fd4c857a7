#!/usr/bin/env bash
# Installs what is missing, builds the program in Release mode and opens the window.
# Without an s3app.ini of the user's own beside the executable, the window talks to
# a bundled local demo server.
set -euo pipefail
cd "$(dirname "$0")"
# Before the build: with nowhere to open the window, building first only wastes time.
./scripts/require-display.sh
./scripts/install-deps.sh

build=build-release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target s3app
exec ./scripts/with-demo-server.sh "$build/src/ui" "$build/demo-data" "$build/src/ui/s3app"
