#!/bin/sh
# Runs one Windows program under Wine in the build's own prefix:
#   wine-run.sh WINE_LOADER WINEARCH PREFIX PROGRAM [ARGS...]
#   wine-run.sh WINE_LOADER WINEARCH PREFIX --ready
# (--ready: makes the prefix and starts the server, as before any program,
# and ends there; a caller that bounds a program's start in time does not
# count the prefix's making or Wine's start in it.)
# The prefix is made once (under a lock, so parallel callers wait), set to
# Wine's null graphics driver so that message boxes work without a display
# (or, made with TANDREVO_WINE_GRAPHICS=x11, to the X11 driver, for tests
# that want real windows on an X server such as Xvfb),
# and one wineserver is kept alive between programs: each then starts in a
# fraction of a second instead of several.
set -eu
wine=$1 arch=$2 prefix=$3
shift 3

export WINEPREFIX="$prefix" WINEARCH="$arch" WINEDEBUG=-all
# No Mono or Gecko installers in a test prefix.
export WINEDLLOVERRIDES="mscoree,mshtml="
# WinINet honours these: a proxy would swallow the tests' loopback traffic.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
# ... unless a test asks for one: a proxy on 127.0.0.1 that takes every
# request stands in for servers on the internet, whatever name they have.
if [ -n "${TANDREVO_WINE_HTTP_PROXY-}" ]; then
    export http_proxy="$TANDREVO_WINE_HTTP_PROXY"
fi

if [ -x /usr/lib/wine/wineserver64 ]; then
    wineserver=/usr/lib/wine/wineserver64
else
    wineserver=/usr/lib/wine/wineserver32
fi

mkdir -p "$(dirname "$prefix")"
(
    flock 9
    if [ ! -f "$prefix/.tandrevo-ready" ]; then
        "$wine" wineboot -i >/dev/null 2>&1 9>&-
        "$wine" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d "${TANDREVO_WINE_GRAPHICS:-null}" /f \
            >/dev/null 2>&1 9>&-
        "$wineserver" -w 9>&-
        touch "$prefix/.tandrevo-ready"
    fi
) 9>"$prefix.lock"

# A server that stays 120 s after its last client: kept for the run, gone
# by itself afterwards. The first program of a server also starts Wine's
# services, which inherit its output and keep running as long as the server:
# started by a test they would hold CTest's output pipe, and CTest waits for
# that. So a throwaway program starts them, its output on /dev/null. None of
# them may inherit the lock, or every later caller would wait for them.
# (Debian's Wine keeps the server's socket in a /tmp/wine-XXXXXX folder.)
server_dir=$(printf 'server-%x-%x' "$(stat -c %d "$prefix")" "$(stat -c %i "$prefix")")
server_running() {
    for socket in /tmp/wine-*/"$server_dir"/socket /tmp/.wine-"$(id -u)"/"$server_dir"/socket; do
        [ -S "$socket" ] && return 0
    done
    return 1
}
if ! server_running; then
    (
        flock 9
        server_running && exit 0
        # Exit 2 when a server has come up meanwhile (a client outside this
        # script may start one): that one serves as well.
        setsid "$wineserver" -p120 </dev/null >/dev/null 2>&1 9>&- || server_running
        "$wine" cmd.exe /c exit </dev/null >/dev/null 2>&1 9>&- || true
    ) 9>"$prefix.lock"
fi

[ "${1-}" = --ready ] && exit 0
exec "$wine" "$@"
