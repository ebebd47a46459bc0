#!/bin/sh
# VarnokQX3 for Linux, from a terminal. With a display it hands over to the launcher window
# (./VarnokQX3); without one it does the same work here in plain text: keeps this package and the
# game client up to date through the package's own varnok-update, then starts the game under Wine.
#
#   VarnokQX3.sh              check for a newer package, update the client, start the game
#   VarnokQX3.sh --rollback   go back to the package version kept by the last update
#
# Settings from the environment: VARNOK_LANG (de en tr pl ro es fr it), VARNOK_FEED (feed base URL),
# XDG_DATA_HOME (the data folder is $XDG_DATA_HOME/VarnokQX3, default ~/.local/share/VarnokQX3).
set -u

platform=linux-x86_64

# The package folder: where this script lies, links resolved (a desktop link may point here).
self=$(readlink -f -- "$0") || { echo "VarnokQX3.sh: cannot find my own folder" >&2; exit 1; }
pkg=$(dirname -- "$self")
updater=$pkg/varnok-update

if { [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; } && [ -x "$pkg/VarnokQX3" ]; then
    exec "$pkg/VarnokQX3" "$@"
fi

# A relative or empty XDG_DATA_HOME is to be ignored.
case ${XDG_DATA_HOME:-} in
    /*) data=$XDG_DATA_HOME/VarnokQX3 ;;
    *) data=${HOME:?HOME is not set}/.local/share/VarnokQX3 ;;
esac
# An update replaces the package folder as a whole: data inside it would go with the old copy.
case $data/ in
    "$pkg"/*)
        echo "VarnokQX3.sh: the data folder $data lies inside the package folder; set XDG_DATA_HOME elsewhere" >&2
        exit 1
        ;;
esac
logs=$data/logs
prefix=$data/prefix
client=$prefix/drive_c/VarnokQX3
mkdir -p -- "$logs" || exit 1
chmod 700 -- "$data" 2>/dev/null
log=$logs/launcher.log

note() {
    printf '%s %s\n' "$(date -u '+%Y-%m-%dT%H:%M:%SZ')" "$*" >>"$log"
}

# The player's language: VARNOK_LANG, else the locale's, else English.
pick_lang() {
    for l in "${VARNOK_LANG:-}" "${LC_ALL:-}" "${LC_MESSAGES:-}" "${LANG:-}"; do
        l=$(printf '%s' "$l" | cut -c1-2)
        case $l in de | en | tr | pl | ro | es | fr | it) echo "$l"; return ;; esac
    done
    echo en
}
lang=$(pick_lang)

# Runs the package's updater; VARNOK_FEED, when set, names the feed (the signature key stays the
# one built into the updater).
upd() {
    if [ -n "${VARNOK_FEED:-}" ]; then
        "$updater" "$@" --feed "$VARNOK_FEED"
    else
        "$updater" "$@"
    fi
}

# A player text from the updater's catalogue, with {new}, {old} and {min} filled in. Values are
# versions, kept to the characters a version has so that they are safe in sed.
text() {
    t=$("$updater" text "$1" "$lang" 2>/dev/null) || t=$1
    printf '%s' "$t" | sed -e "s|{new}|$(safe "${2:-}")|g" -e "s|{old}|$(safe "${3:-}")|g" \
        -e "s|{min}|$(safe "${4:-}")|g"
}
safe() {
    printf '%s' "$1" | tr -cd '0-9A-Za-z.-'
}

# A value of the one-line JSON object in $2: a text or a true/false (versions and flags only).
field() {
    printf '%s\n' "$2" | sed -n "s/.*\"$1\":\"\{0,1\}\([0-9A-Za-z.-]*\).*/\1/p" | head -n 1
}

show_error() {
    note "error: $1"
    printf '%s\n' "$1" >&2
}

# Asks a question with two answers on the terminal; succeeds on 1. No answer counts as no.
ask() {
    note "ask: $1"
    printf '%s\n  1) %s\n  2) %s\n> ' "$1" "$2" "$3"
    answer=
    read -r answer || answer=
    [ "$answer" = 1 ]
}

# Runs an updater command that prints progress lines (--zenity) and shows their texts. Its error
# output goes to $1; its lines are kept in logs/progress.txt, whose last "# " line is the error
# text when it fails. Returns its status.
with_progress() {
    errlog=$1
    shift
    lines=$logs/progress.txt
    status=$({ { upd "$@" 2>"$errlog"; echo "$?" >&3; } | tee "$lines" |
        sed -n 's/^# \(.*\)/\1/p' >&2; } 3>&1)
    return "${status:-1}"
}

last_message() {
    sed -n 's/^# \(.*\)/\1/p' "$logs/progress.txt" | tail -n 1
}

rollback() {
    note "rollback in $pkg"
    if out=$("$updater" xplat-rollback --state "$data" --pkgdir "$pkg" --platform "$platform" 2>>"$log"); then
        note "$out"
        printf '%s\n' "$(text xplat_rolled_back)"
        return 0
    fi
    # The updater's reason is in the log; the player reads the catalogue's text.
    show_error "$(text xplat_rollback_failed) $log"
    return 1
}

# Looks for a newer package and installs it when the player agrees; on success this script is
# started again from the new package. Returns non-zero when the game must not start.
package_update() {
    info=$(upd xplat-check --state "$data" --platform "$platform" --lang "$lang" 2>>"$log")
    note "check: $info"
    [ "$(field update "$info")" = true ] || return 0
    offered=$(field offered "$info")
    current=$(field current "$info")
    required=$(field required "$info")
    if [ "$(field systemOk "$info")" = false ]; then
        show_error "$(text xplat_system_too_old "$offered" "$current" "$(field minSystem "$info")")"
        [ "$required" = true ] && return 1
        return 0
    fi
    if [ "$required" = true ]; then
        ask "$(text xplat_update_required "$offered" "$current")" \
            "$(text btn_update_restart)" "$(text btn_quit)" || return 1
    else
        ask "$(text xplat_update_available "$offered" "$current")" \
            "$(text btn_update_restart)" "$(text btn_not_now)" || return 0
    fi
    if with_progress "$logs/updater-xplat.log" xplat-apply --state "$data" --pkgdir "$pkg" \
        --platform "$platform" --lang "$lang" --zenity; then
        note "package $current replaced by $offered; restarting"
        exec /bin/sh "$pkg/VarnokQX3.sh" "$@"
    fi
    show_error "$(text xplat_failed) $(last_message) $logs/updater-xplat.log"
    [ "$required" = true ] && return 1
    return 0
}

# Brings the client up to date and verifies it; on failure offers to try again.
client_update() {
    mkdir -p -- "$client" || return 1
    while :; do
        if with_progress "$logs/updater.log" prepare --root "$client" --zenity --lang "$lang"; then
            return 0
        fi
        msg=$(last_message)
        [ -n "$msg" ] || msg=$(text err_other)
        note "error: $msg"
        printf '%s %s\n' "$msg" "$logs/updater.log" >&2
        ask "$msg" "$(text btn_retry)" "$(text btn_quit)" || return 1
    done
}

# The package's own Wine when it ships one, else the system's.
find_wine() {
    if [ -x "$pkg/wine/bin/wine" ]; then
        echo "$pkg/wine/bin/wine"
    else
        command -v wine
    fi
}

# The last swap put this package here and it has not confirmed itself yet: it does so once it has
# started the game, so that the package it replaced stays until then.
fresh_package() {
    [ -f "$data/xplat/last-swap.json" ] || return 1
    version=$("$updater" version | sed -n 's/^varnok-update \([0-9.]*\).*/\1/p')
    grep -q "\"To\":\"$version\"" "$data/xplat/last-swap.json"
}

confirm() {
    if out=$("$updater" xplat-confirm --state "$data" --pkgdir "$pkg" --platform "$platform" 2>>"$log"); then
        note "$out"
    fi
}

start_game() {
    export WINEPREFIX="$prefix"
    export WINEDEBUG="${WINEDEBUG:--all}"
    runtime=$(head -n 1 "$pkg/varnok-runtime.txt" 2>/dev/null)
    note "runtime ${runtime:-unknown}, wine $wine"
    if [ ! -f "$prefix/system.reg" ]; then
        note "setting up the Wine prefix $prefix"
        printf '%s\n' "$(text prefix_setup)"
        WINEDLLOVERRIDES="mscoree,mshtml=" "$wine" wineboot --init >"$logs/wine-setup.log" 2>&1 || {
            show_error "$(text err_other) $logs/wine-setup.log"
            return 1
        }
    fi
    note "starting the game"
    printf '%s\n' "$(text starting)"
    cd -- "$client" || return 1
    "$wine" "$client/VarnokQX3.exe" >"$logs/wine-launch.log" 2>&1 &
    game=$!
    $fresh && confirm
    wait "$game"
    status=$?
    note "game ended with status $status"
    if [ "$status" -ne 0 ]; then
        show_error "$(text err_game_exit) $logs/wine-launch.log"
    fi
    return "$status"
}

note "start $pkg (lang $lang, data $data)"
if [ "${1:-}" = --rollback ]; then
    rollback
    exit
fi

# Finishes a swap that a crash interrupted.
"$updater" xplat-recover --state "$data" --platform "$platform" >>"$log" 2>&1
fresh=false
fresh_package && fresh=true
package_update "$@" || exit 1
# Wine before any download: without it the client would be fetched for nothing.
wine=$(find_wine) || {
    show_error "$(text wine_missing)"
    exit 1
}
client_update || exit 1
start_game
