#!/usr/bin/env bash
# The demo launcher (scripts/with-demo-server.sh, and run.sh's first steps), run with
# a stand-in for the window that records what the window would meet: its umask, the
# s3app.ini beside it and whether that file's endpoint answers.
#
#   test_demo_launcher.sh [CASE...]     no CASE: every case
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
launcher="$root/scripts/with-demo-server.sh"
marker="; Written by run.sh for the bundled demo server. Edit it to use your own account: run.sh then leaves it alone."
earlier_marker="; Written by run.sh for the bundled demo server; replace it with your own to use your account."
display_hint="xvfb-run ./run.sh"
# Neither the launcher's 077 nor the usual 022, so that inheriting either shows.
user_umask=027

case_name=""
failures=0
fail() {
    echo "FAIL [$case_name]: $*" >&2
    failures=$((failures + 1))
}
expect_eq() { # ACTUAL EXPECTED WHAT
    [ "$1" = "$2" ] || fail "$3: expected [$2], got [$1]"
}
expect_file() { # FILE EXPECTED-BYTES WHAT (byte for byte, final newline included)
    cmp -s "$1" <(printf '%s' "$2") || fail "$3: $1 holds [$(cat "$1" 2>/dev/null)], expected [$2]"
}

# The demo s3app.ini for a port, as the launcher is meant to write it.
demo_ini() { # PORT [MARKER]
    printf '%s\n[KEYS]\nPublicKey=demokey\nPrivateKey=demosecret\n\n[SERVICE]\nEndpoint=127.0.0.1:%s\n' \
        "${2:-$marker}" "$1"
}

answers() { # PORT: whether something listens on 127.0.0.1:PORT
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

# A fresh folder for the executable, the demo data and the stand-in's record.
setup() {
    tmp=$(mktemp -d)
    exe="$tmp/exe"
    data="$tmp/data"
    ini="$exe/s3app.ini"
    seen="$tmp/seen"
    standin="$tmp/standin.sh"
    project="$tmp/project"
    settings="$project/s3app.ini"
    launcher_options=()
    mkdir -p "$exe" "$project"
    cat >"$standin" <<'STANDIN'
#!/usr/bin/env bash
ini=$1 seen=$2
{
    echo "umask $(umask)"
    [ -e "$ini" ] && echo "mode $(stat -c %a "$ini")"
    port=$(sed -n 's/^Endpoint=127\.0\.0\.1:\([0-9]*\)$/\1/p' "$ini" 2>/dev/null)
    if [ -n "$port" ] && (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
        echo "endpoint answers"
    fi
} >"$seen"
exit "${STANDIN_STATUS:-0}"
STANDIN
    chmod +x "$standin"
}
teardown() {
    rm -rf "$tmp"
}

# Runs the launcher with the user's umask and one display variable ("NAME=value",
# DISPLAY=:0 when not given, none at all for --no-display; the others are unset);
# leaves status, out and err.
run_launcher() {
    local -a display=(DISPLAY=:0)
    [ $# -eq 0 ] || display=("$1")
    [ "${1:-}" != --no-display ] || display=()
    env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM ${display[@]+"${display[@]}"} \
        bash -c 'umask "$0"; exec "$@"' "$user_umask" \
        "$launcher" ${launcher_options[@]+"${launcher_options[@]}"} "$exe" "$data" "$standin" "$ini" "$seen" \
        >"$tmp/out" 2>"$tmp/err"
    status=$?
    out=$(cat "$tmp/out")
    err=$(cat "$tmp/err")
}
# The port of the demo server that the launcher announced, or empty.
announced_port() {
    sed -n "s|^Demo server on 127\.0\.0\.1:\([0-9]*\) (data in $data)\$|\1|p" "$tmp/out"
}

# Whatever ran, the demo ini written is the demo one for the announced port, private,
# the window saw it and its server, with the user's umask, and the server is gone after.
expect_demo_run() {
    local port
    port=$(announced_port)
    expect_eq "$status" 0 "exit status (stderr: $err)"
    [ -n "$port" ] || fail "no 'Demo server on' line in [$out]"
    expect_file "$ini" "$(demo_ini "$port")"$'\n' "demo s3app.ini"
    expect_eq "$(stat -c %a "$ini")" 600 "mode of the demo s3app.ini"
    expect_file "$seen" "umask 0$user_umask"$'\n'"mode 600"$'\n'"endpoint answers"$'\n' "what the window met"
    if [ -n "$port" ] && answers "$port"; then
        fail "the demo server still listens on $port after the launcher ended"
    fi
}

case_first_run_writes_a_private_demo_ini() {
    run_launcher
    expect_demo_run
}

case_demo_ini_is_rewritten_with_the_new_port() {
    local marker_line
    for marker_line in "$marker" "$earlier_marker"; do
        demo_ini 1 "$marker_line" >"$ini"
        chmod 644 "$ini"
        run_launcher
        expect_demo_run
        [ "$(announced_port)" != 1 ] || fail "the server's port is the old one"
    done
}

case_user_settings_are_kept() {
    local -A variants=(
        [edited_key]="$(demo_ini 4321 | sed 's/^PublicKey=demokey$/PublicKey=mykey/')"$'\n'
        [edited_endpoint]="$(demo_ini 4321 | sed 's/^Endpoint=.*$/Endpoint=localhost:9000/')"$'\n'
        [added_line]="$(demo_ini 4321)"$'\n'"; my note"$'\n'
        [trailing_blank_line]="$(demo_ini 4321)"$'\n\n'
        [no_final_newline]="$(demo_ini 4321)"
        [earlier_marker_edited_key]="$(demo_ini 4321 "$earlier_marker" | sed 's/=demosecret$/=mine/')"$'\n'
        [own_ini]=$'[KEYS]\nPublicKey=AKIAIOSFODNN7EXAMPLE\nPrivateKey=secret\n'
    )
    local name
    for name in "${!variants[@]}"; do
        printf '%s' "${variants[$name]}" >"$ini"
        chmod 640 "$ini"
        rm -f "$seen"
        run_launcher
        expect_eq "$status" 0 "$name: exit status (stderr: $err)"
        expect_eq "$out" "Opening the window with your own settings from $ini (no demo server)" "$name: output"
        expect_file "$ini" "${variants[$name]}" "$name: the user's s3app.ini"
        expect_eq "$(stat -c %a "$ini")" 640 "$name: mode of the user's s3app.ini"
        expect_file "$seen" "umask 0$user_umask"$'\n'"mode 640"$'\n' "$name: what the window met"
        [ ! -e "$data" ] || fail "$name: the demo server was started"
    done
}

case_no_display_is_one_line_and_a_failure() {
    local with_ini
    for with_ini in no yes; do
        rm -f "$ini"
        [ "$with_ini" = no ] || printf '[KEYS]\nPublicKey=mine\n' >"$ini"
        run_launcher --no-display
        [ "$status" -ne 0 ] || fail "ini $with_ini: exit status 0 without a display"
        expect_eq "$(printf '%s\n' "$err" | wc -l)" 1 "ini $with_ini: lines on stderr [$err]"
        [[ "$err" == *"$display_hint"* ]] || fail "ini $with_ini: stderr [$err] does not name $display_hint"
        expect_eq "$out" "" "ini $with_ini: stdout"
        [ ! -e "$seen" ] || fail "ini $with_ini: the window was started"
        [ ! -e "$data" ] || fail "ini $with_ini: the demo server was started"
    done
    [ ! -e "$ini" ] || expect_file "$ini" $'[KEYS]\nPublicKey=mine\n' "the user's s3app.ini"
}

case_any_display_variable_will_do() {
    local variable
    printf '[KEYS]\nPublicKey=mine\n' >"$ini"
    for variable in DISPLAY=:0 WAYLAND_DISPLAY=wayland-0 QT_QPA_PLATFORM=offscreen; do
        rm -f "$seen"
        run_launcher "$variable"
        expect_eq "$status" 0 "$variable: exit status (stderr: $err)"
        [ -e "$seen" ] || fail "$variable: the window was not started"
    done
}

case_window_exit_status_is_the_launchers() {
    STANDIN_STATUS=3 run_launcher
    expect_eq "$status" 3 "exit status"
    local port
    port=$(announced_port)
    [ -n "$port" ] || fail "no 'Demo server on' line in [$out]"
    if [ -n "$port" ] && answers "$port"; then
        fail "the demo server still listens on $port after the window failed"
    fi
}

own_ini=$'[KEYS]\nPublicKey=AKIAIOSFODNN7EXAMPLE\nPrivateKey=secret\n\n[SERVICE]\nEndpoint=s3.example.net\n'
# The copy of the user's settings beside the executable.
copied_ini() {
    printf '; A copy of %s, made by run.sh at each start: edit that file, not this one.\n%s' "$settings" "$own_ini"
}

# The user's s3app.ini outside the build folder wins over whatever lies beside the
# executable, and the window meets a private copy of it.
case_settings_outside_the_build_folder_are_the_ones_used() {
    local -A beside=(
        [fresh_build_folder]=""
        [demo_ini]="$(demo_ini 4321)"$'\n'
        [older_copy]=$'[KEYS]\nPublicKey=older\n'
    )
    local name
    for name in "${!beside[@]}"; do
        rm -f "$ini" "$seen"
        [ -z "${beside[$name]}" ] || printf '%s' "${beside[$name]}" >"$ini"
        printf '%s' "$own_ini" >"$settings"
        chmod 644 "$settings"
        launcher_options=(--settings "$settings")
        run_launcher
        expect_eq "$status" 0 "$name: exit status (stderr: $err)"
        expect_eq "$out" "Opening the window with your own settings from $settings (no demo server)" "$name: output"
        expect_file "$ini" "$(copied_ini)"$'\n' "$name: the s3app.ini beside the executable"
        expect_eq "$(stat -c %a "$ini")" 600 "$name: mode of the copy"
        expect_file "$seen" "umask 0$user_umask"$'\n'"mode 600"$'\n' "$name: what the window met"
        expect_file "$settings" "$own_ini" "$name: the user's settings"
        expect_eq "$(stat -c %a "$settings")" 644 "$name: mode of the user's settings"
        [ ! -e "$data" ] || fail "$name: the demo server was started"
        expect_eq "$(ls -A "$exe" "$project" | tr '\n' ' ')" "$exe: s3app.ini  $project: s3app.ini " \
            "$name: files left"
    done
}

# Settings written beside the executable, as earlier versions had it, are kept outside
# the build folder from then on, so that removing the build folder loses nothing.
case_settings_beside_the_executable_survive_a_new_build() {
    printf '%s' "$own_ini" >"$ini"
    chmod 640 "$ini"
    launcher_options=(--settings "$settings")
    run_launcher
    expect_eq "$status" 0 "first run: exit status (stderr: $err)"
    expect_eq "$out" "Kept your settings from $ini in $settings, which survives a new build: edit that one from now on"$'\n'"Opening the window with your own settings from $settings (no demo server)" \
        "first run: output"
    expect_file "$settings" "$own_ini" "first run: the settings kept"
    expect_eq "$(stat -c %a "$settings")" 600 "first run: mode of the settings kept"
    expect_file "$ini" "$(copied_ini)"$'\n' "first run: the s3app.ini beside the executable"

    rm -rf "$exe" "$seen"
    mkdir -p "$exe"
    run_launcher
    expect_eq "$status" 0 "after a new build: exit status (stderr: $err)"
    expect_eq "$out" "Opening the window with your own settings from $settings (no demo server)" \
        "after a new build: output"
    expect_file "$ini" "$(copied_ini)"$'\n' "after a new build: the s3app.ini beside the executable"
    expect_file "$seen" "umask 0$user_umask"$'\n'"mode 600"$'\n' "after a new build: what the window met"
    [ ! -e "$data" ] || fail "the demo server was started"
}

# Without settings of the user's anywhere, the demo runs and nothing is kept outside;
# so it does once the user's settings are removed, whose copy then goes too.
case_no_settings_anywhere_runs_the_demo() {
    launcher_options=(--settings "$settings")
    run_launcher
    expect_demo_run
    [ ! -e "$settings" ] || fail "the demo s3app.ini was kept as the user's settings"
    run_launcher
    expect_demo_run
    [ ! -e "$settings" ] || fail "the rewritten demo s3app.ini was kept as the user's settings"

    printf '%s' "$own_ini" >"$settings"
    run_launcher
    expect_file "$ini" "$(copied_ini)"$'\n' "with settings: the s3app.ini beside the executable"
    rm "$settings"
    run_launcher
    expect_demo_run
    [ ! -e "$settings" ] || fail "the copy of the removed settings was kept as the user's settings"
}

# run.sh in a copy of the tree whose other steps are stand-ins that record their call.
case_run_sh_checks_the_display_before_building() {
    local tree="$tmp/tree"
    mkdir -p "$tree/scripts" "$tmp/bin"
    cp "$root/run.sh" "$tree/"
    cp "$root/scripts/require-display.sh" "$tree/scripts/"
    local step
    for step in "$tree/scripts/install-deps.sh" "$tree/scripts/with-demo-server.sh" "$tmp/bin/cmake"; do
        printf '#!/usr/bin/env bash\necho "%s $*" >>"%s"\necho "${S3APP_SETTINGS_SOURCE:-}" >"%s.source"\n' \
            "$(basename "$step")" "$tmp/steps" "$step" >"$step"
        chmod +x "$step"
    done

    env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM PATH="$tmp/bin:$PATH" "$tree/run.sh" >"$tmp/out" 2>"$tmp/err"
    status=$?
    err=$(cat "$tmp/err")
    [ "$status" -ne 0 ] || fail "no display: exit status 0"
    expect_eq "$(printf '%s\n' "$err" | wc -l)" 1 "no display: lines on stderr [$err]"
    [[ "$err" == *"$display_hint"* ]] || fail "no display: stderr [$err] does not name $display_hint"
    [ ! -e "$tmp/steps" ] || fail "no display: ran [$(cat "$tmp/steps")]"

    env -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM DISPLAY=:0 PATH="$tmp/bin:$PATH" "$tree/run.sh" >"$tmp/out" 2>"$tmp/err"
    expect_eq "$?" 0 "with a display: exit status ($(cat "$tmp/err"))"
    expect_eq "$(cut -d' ' -f1 "$tmp/steps" | tr '\n' ' ')" "install-deps.sh cmake cmake with-demo-server.sh " \
        "with a display: the steps"
    expect_eq "$(head -n 1 "$tmp/steps")" "install-deps.sh --window" "with a display: what is installed"
    grep -q -- "-DS3_BUILD_TESTS=OFF -DS3_BUILD_BENCH=OFF" "$tmp/steps" ||
        fail "with a display: the build is configured with tests or benchmarks [$(cat "$tmp/steps")]"
    expect_eq "$(tail -n 1 "$tmp/steps")" \
        "with-demo-server.sh --settings $tree/s3app.ini build-release/src/ui build-release/demo-data build-release/src/ui/s3app" \
        "with a display: the window's launch"
    # The window's "No key is set" box names the project's file, not the copy it reads.
    expect_eq "$(cat "$tree/scripts/with-demo-server.sh.source")" "$tree/s3app.ini" \
        "with a display: the settings file named to the window"
}

cases=(
    first_run_writes_a_private_demo_ini
    demo_ini_is_rewritten_with_the_new_port
    user_settings_are_kept
    no_display_is_one_line_and_a_failure
    any_display_variable_will_do
    window_exit_status_is_the_launchers
    settings_outside_the_build_folder_are_the_ones_used
    settings_beside_the_executable_survive_a_new_build
    no_settings_anywhere_runs_the_demo
    run_sh_checks_the_display_before_building
)
[ $# -gt 0 ] && cases=("$@")
for case_name in "${cases[@]}"; do
    if ! declare -F "case_$case_name" >/dev/null; then
        fail "no such case"
        continue
    fi
    setup
    "case_$case_name"
    teardown
done
if [ "$failures" -gt 0 ]; then
    echo "$failures failure(s)" >&2
    exit 1
fi
echo "passed: ${cases[*]}"
