#!/bin/sh
# The demo: sets the machine up (as root), builds the 32-bit DLL, the host
# simulator and the Windows receiver, lays out a sample voice library
# folder, starts the receiver under 32-bit Wine as an author starts it on
# their own PC, calls the DLL as the host would, shows what the receiver's
# window said and logged, and stops everything it started.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${TANDREVO_BUILD_DIR:-$root/build}/demo
stage() { echo "demo: $*"; }

stage "setting up the machine (skipped where done)"
"$root/tools/setup-debian.sh"

stage "building the i686 DLL, hostsim and tandrevo-receiver.exe"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTANDREVO_TESTS=OFF \
    -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-i686.cmake" >/dev/null
cmake --build "$build" --target tandrevo hostsim tandrevo_receiver >/dev/null

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
voice=$build/voice-library
stage "laying out a voice library folder: $voice"
rm -rf "$voice"
mkdir -p "$voice"
cp "$build/tandrevo.dll" "$voice/"
printf 'server=127.0.0.1\r\nurl=/tandrevo\r\nport=%s\r\n' "$port" > "$voice/plugin.txt"
# character.txt as voice libraries ship it: Shift-JIS (code page 932).
printf 'name=サンプル音声\r\nauthor=Tandrevo\r\n' | iconv -f UTF-8 -t CP932 > "$voice/character.txt"
sed 's/^/    plugin.txt: /' "$voice/plugin.txt" | tr -d '\r'

# The receiver keeps a file per month in this folder.
logs=$build/received
rm -rf "$logs"
mkdir -p "$logs"
stage "starting tandrevo-receiver.exe on 127.0.0.1:$port under 32-bit Wine (the first start makes a Wine prefix)"
"$root/cmake/wine-run.sh" /usr/lib/wine/wine win32 "$build/wineprefix" --ready
"$root/cmake/wine-run.sh" /usr/lib/wine/wine win32 "$build/wineprefix" "$build/tandrevo-receiver.exe" \
    --port "$port" --log "Z:$logs" > "$build/receiver.out" 2>&1 &
receiver_pid=$!
trap 'kill $receiver_pid 2>/dev/null || true' EXIT INT TERM
# The receiver says when it listens: a second or so under Wine, a minute
# on a loaded machine at most.
for _ in $(seq 600); do
    grep -q "listening: " "$build/receiver.out" 2>/dev/null && break
    kill -0 $receiver_pid 2>/dev/null || { cat "$build/receiver.out"; stage "FAILED: the receiver did not start"; exit 1; }
    sleep 0.1
done
grep -q "listening: " "$build/receiver.out" ||
    { cat "$build/receiver.out"; stage "FAILED: the receiver does not listen after 60 s"; exit 1; }

# A Japanese system: the host hands the plugin Shift-JIS file names.
export LANG=ja_JP.UTF-8 LC_ALL=ja_JP.UTF-8
# hostsim prints the file name as the host gave it, in code page 932.
run() {
    "$root/cmake/wine-run.sh" /usr/lib/wine/wine win32 "$build/wineprefix" "$build/hostsim.exe" "$@" |
        iconv -f CP932 -t UTF-8 | tr -d '\r'
}
stage "calling the DLL through hostsim under 32-bit Wine"
run "$(echo "$voice" | sed 's|^|Z:|; s|/|\\|g')" getfrqdata "あ i.wav" 60
run "$(echo "$voice" | sed 's|^|Z:|; s|/|\\|g')" getpcmdata "か.wav" -1 --ordinal

sleep 0.3
stage "the receiver's window said:"
tr -d '\r' < "$build/receiver.out" | sed 's/^/    /'
echo
stage "as JSON lines ($logs, a file per month):"
cat "$logs"/*.jsonl | sed 's/^/    /'
requests=$(cat "$logs"/*.jsonl | wc -l)
if [ "$requests" != 2 ]; then
    stage "FAILED: the receiver got $requests requests, expected 2"
    exit 1
fi
stage "done: 2 requests sent, received and decoded"
