#!/usr/bin/env bash
# Runs a command (the window) against the bundled local S3 server, unless the
# s3app.ini beside the executable is the user's own.
#
#   with-demo-server.sh [--settings FILE] EXE_DIR DATA_DIR COMMAND [ARGS...]
#
# The demo s3app.ini is rewritten (with the port of this run's server) only while it
# is byte for byte what this script writes, apart from the port. Any other
# s3app.ini, including the demo one edited in place, belongs to the user and is
# never touched; the command then runs with it and no server is started.
#
# --settings FILE: the user's own s3app.ini kept outside the build folder. When it
# exists it is copied beside the executable, readable by the user alone, under a
# first comment line that says where the original is, and the command runs with it.
# When it does not, but the s3app.ini beside the executable is the user's own, that
# one is copied to FILE first, so that a new build loses nothing; a copy of a FILE
# that has since been removed goes, and the demo runs.
set -euo pipefail
settings=""
if [ "${1:-}" = --settings ]; then
    settings=$2
    shift 2
fi
exe_dir=$1 data_dir=$2
shift 2
ini="$exe_dir/s3app.ini"
root="$(cd "$(dirname "$0")/.." && pwd)"
marker="; Written by run.sh for the bundled demo server. Edit it to use your own account: run.sh then leaves it alone."
# The first line of the demo s3app.ini of earlier versions of this script.
earlier_marker="; Written by run.sh for the bundled demo server; replace it with your own to use your account."

"$root/scripts/require-display.sh"

# demo_ini PORT [MARKER]: the demo s3app.ini, as this script writes it.
demo_ini() {
    cat <<INI
${2:-$marker}
[KEYS]
PublicKey=demokey
PrivateKey=demosecret

[SERVICE]
Endpoint=127.0.0.1:$1
INI
}

# written_here FILE: whether FILE is exactly a demo s3app.ini of this script's, for any port.
written_here() {
    local port
    port=$(sed -n 's/^Endpoint=127\.0\.0\.1:\([0-9]\{1,5\}\)$/\1/p' "$1")
    cmp -s "$1" <(demo_ini "$port") || cmp -s "$1" <(demo_ini "$port" "$earlier_marker")
}

# copy_private FROM TO [FIRST-LINE]: TO becomes FIRST-LINE (if given) and a copy of
# FROM, readable by the user alone, in one step.
copy_private() {
    local part
    part=$(mktemp "$(dirname "$2")/.s3app.ini.XXXXXX")
    if ! { [ $# -lt 3 ] || printf '%s\n' "$3"; } >"$part" || ! cat "$1" >>"$part" || ! mv -f "$part" "$2"; then
        rm -f "$part"
        return 1
    fi
}

copy_line_start="; A copy of "
copy_line_end=", made by run.sh at each start: edit that file, not this one."
# copied_here FILE: whether FILE is a copy of settings this script made.
copied_here() {
    local first
    IFS= read -r first <"$1" || true
    [[ "$first" == "$copy_line_start"*"$copy_line_end" ]]
}

if [ -n "$settings" ]; then
    if [ ! -e "$settings" ] && [ -e "$ini" ] && copied_here "$ini"; then
        rm -f "$ini"
    fi
    if [ ! -e "$settings" ] && [ -e "$ini" ] && ! written_here "$ini"; then
        copy_private "$ini" "$settings"
        echo "Kept your settings from $ini in $settings, which survives a new build: edit that one from now on"
    fi
    if [ -e "$settings" ]; then
        copy_private "$settings" "$ini" "$copy_line_start$settings$copy_line_end"
        echo "Opening the window with your own settings from $settings (no demo server)"
        exec "$@"
    fi
fi

if [ -e "$ini" ] && ! written_here "$ini"; then
    echo "Opening the window with your own settings from $ini (no demo server)"
    exec "$@"
fi

mkdir -p "$data_dir"
work=$(mktemp -d)
new_ini=""
mkfifo "$work/stdin"
# The launcher stops when its stdin reaches its end, so holding the only
# writer here means it never outlives this script, however the script ends.
exec 3<>"$work/stdin"
node "$root/tools/s3rver-launcher.js" --port 0 --directory "$data_dir" \
    <"$work/stdin" >"$work/stdout" 2>"$data_dir/server.log" &
server=$!
# Whether $1 is still a child of this script: a server that ended on its own has
# been reaped already, and its pid may be another process's by now.
ours() {
    local stat rest
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
    rest=${stat##*) }
    rest=${rest#* }
    [ "${rest%% *}" = "$$" ]
}
trap 'exec 3>&-; ! ours "$server" || kill "$server" 2>/dev/null; wait "$server" 2>/dev/null; rm -rf "$work"; [ -z "$new_ini" ] || rm -f "$new_ini"' EXIT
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

# The file holds a key pair, so it is private (mktemp makes it 0600); the command
# itself runs with the user's umask, so the files it writes are as usual.
new_ini=$(mktemp "$exe_dir/.s3app.ini.XXXXXX")
demo_ini "$port" >"$new_ini"
mv -f "$new_ini" "$ini"
new_ini=""
echo "Demo server on 127.0.0.1:$port (data in $data_dir)"
"$@"
