#!/usr/bin/env bash
# Installs what the window needs, builds it in Release mode and opens it.
# An s3app.ini of your own in this folder is the one the window reads: it is copied
# beside the executable at each start, readable by you alone, so removing the build
# folder loses nothing. Without one, the window talks to a bundled local demo server.
set -euo pipefail
cd "$(dirname "$0")"
# Before the build: with nowhere to open the window, building first only wastes time.
./scripts/require-display.sh
./scripts/install-deps.sh --window

build=build-release
# The tests and benchmarks (and what they need installed) are ./test.sh's.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DS3_BUILD_TESTS=OFF -DS3_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target s3app
# The window's "No key is set" box names this file, the one to edit, not the copy beside the executable.
export S3APP_SETTINGS_SOURCE="$PWD/s3app.ini"
exec ./scripts/with-demo-server.sh --settings "$PWD/s3app.ini" "$build/src/ui" "$build/demo-data" "$build/src/ui/s3app"
