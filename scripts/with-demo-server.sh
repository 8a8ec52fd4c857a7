#!/usr/bin/env bash
# Runs a command (the window) against the bundled local S3 server when the
# user has no s3app.ini of their own beside the executable.
#
#   with-demo-server.sh EXE_DIR DATA_DIR COMMAND [ARGS...]
#
# An s3app.ini that this script wrote carries MARKER as its first line; any
# other s3app.ini belongs to the user and is never touched.
set -euo pipefail
exe_dir=$1 data_dir=$2
shift 2
ini="$exe_dir/s3app.ini"
marker="; Written by run.sh for the bundled demo server; replace it with your own to use your account."
root="$(cd "$(dirname "$0")/.." && pwd)"

if [ -f "$ini" ] && [ "$(head -n 1 "$ini")" != "$marker" ]; then
    exec "$@"
fi

mkdir -p "$data_dir"
work=$(mktemp -d)
mkfifo "$work/stdin"
# The launcher stops when its stdin reaches its end, so holding the only
# writer here means it never outlives this script, however the script ends.
exec 3<>"$work/stdin"
node "$root/tools/s3rver-launcher.js" --port 0 --directory "$data_dir" \
    <"$work/stdin" >"$work/stdout" 2>"$data_dir/server.log" &
server=$!
trap 'exec 3>&-; kill "$server" 2>/dev/null; wait "$server" 2>/dev/null; rm -rf "$work"' EXIT
port=""
for _ in $(seq 300); do
    port=$(sed -n 's/^PORT \([0-9]*\)$/\1/p' "$work/stdout")
    [ -n "$port" ] && break
    kill -0 "$server" 2>/dev/null || break
    sleep 0.1
done
if [ -z "$port" ]; then
    echo "The demo server did not start; see $data_dir/server.log" >&2
    exit 1
fi

umask 077
cat >"$ini" <<INI
$marker
[KEYS]
PublicKey=demokey
PrivateKey=demosecret

[SERVICE]
Endpoint=127.0.0.1:$port
INI
echo "Demo server on 127.0.0.1:$port (data in $data_dir)"
"$@"
