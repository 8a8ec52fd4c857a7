#!/usr/bin/env bash
# Succeeds when the window has somewhere to open; otherwise says so in one line and
# fails, instead of letting Qt abort with its platform-plugin message.
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ] || [ -n "${QT_QPA_PLATFORM:-}" ]; then
    exit 0
fi
echo "No display found: run ./run.sh in a desktop session, or on a headless machine as xvfb-run ./run.sh (./scripts/install-deps.sh --window --gui installs it)." >&2
exit 1
