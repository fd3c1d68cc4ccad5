#!/bin/sh
# Prepares a Debian 12 machine (as root) to build Tandrevo and to run its
# Windows binaries under Wine, the 32-bit ones through qemu-user. Idempotent:
# every step checks first and does nothing when it is already done.
set -eu

log() { echo "setup: $*"; }

need_root() {
    if [ "$(id -u)" != 0 ]; then
        echo "setup: must run as root (installs packages, registers binfmt)" >&2
        exit 1
    fi
}
need_root

export DEBIAN_FRONTEND=noninteractive

# apt-get update fails hard when some third-party source configured on the
# machine is unreachable; the Debian sources are what we need, so carry on.
apt_update() { apt-get update -qq || log "apt-get update reported errors (ignored)"; }

# qemu-user 10 comes from bookworm-backports; Debian 12's own qemu 7.2 takes
# about a minute to start every 32-bit Wine process.
enable_backports() {
    if grep -rqs 'bookworm-backports' /etc/apt/sources.list /etc/apt/sources.list.d/; then
        return 1
    fi
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] || continue
        # Only the stanza of the main archive (not -security) gets the suite.
        if awk 'BEGIN { RS = ""; hit = 1 }
                /URIs:[^\n]*deb\.debian\.org\/debian([ \t\n]|$)/ && /Suites:[^\n]*bookworm([ \t\n]|$)/ { hit = 0 }
                END { exit hit }' "$f"; then
            awk 'BEGIN { RS = ""; ORS = "\n\n" }
                 /URIs:[^\n]*deb\.debian\.org\/debian([ \t\n]|$)/ { sub(/Suites:[^\n]*/, "& bookworm-backports") }
                 { print }' "$f" > "$f.new" && mv "$f.new" "$f"
            log "enabled bookworm-backports in $f"
            return 0
        fi
    done
    echo 'deb http://deb.debian.org/debian bookworm-backports main' \
        > /etc/apt/sources.list.d/tandrevo-backports.list
    log "enabled bookworm-backports"
    return 0
}

updated=0
if ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
    updated=1
fi
if enable_backports; then updated=1; fi

pkgs="cmake ninja-build g++ python3 zip locales
      g++-mingw-w64-i686-posix g++-mingw-w64-x86-64-posix
      binutils-mingw-w64-i686 binutils-mingw-w64-x86-64
      googletest wine wine32 wine64
      clang lld libclang-rt-14-dev valgrind libinih-dev
      apache2 apache2-utils libapache2-mod-php libapache2-mod-fcgid apache2-suexec-pristine php-cli php-fpm php-cgi nginx-light xvfb libfaketime
      chromium chromium-driver python3-selenium sqlite3 jq"
missing=""
for p in $pkgs; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing="$missing $p"
done
qemu_ok=0
if [ -x /usr/bin/qemu-i386 ] && /usr/bin/qemu-i386 --version | grep -q 'version \(9\|[1-9][0-9]\)\.'; then
    qemu_ok=1
fi
if [ -n "$missing" ] || [ "$qemu_ok" = 0 ]; then
    [ "$updated" = 1 ] || true
    apt_update
fi
# The receivers' tests run Node.js; a machine that has none gets Debian's.
if ! command -v node >/dev/null 2>&1; then
    missing="$missing nodejs"
fi
if [ -n "$missing" ]; then
    log "installing:$missing"
    # The web servers are only run by the tests, each on its own port: no
    # package may start one as a service (on port 80) while installing.
    made_policy=0
    if [ ! -e /usr/sbin/policy-rc.d ]; then
        printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
        chmod +x /usr/sbin/policy-rc.d
        made_policy=1
        trap 'rm -f /usr/sbin/policy-rc.d' EXIT
    fi
    # shellcheck disable=SC2086
    apt-get install -y -qq --no-install-recommends $missing >/dev/null
    if [ "$made_policy" = 1 ]; then
        rm -f /usr/sbin/policy-rc.d
        trap - EXIT
    fi
fi
if [ "$qemu_ok" = 0 ]; then
    log "installing qemu-user from bookworm-backports"
    apt-get install -y -qq --no-install-recommends -t bookworm-backports qemu-user >/dev/null
fi

# Wine takes the ANSI code page from LANG even without a Unix locale, but it
# converts command lines and file names by the Unix one: without a generated
# ja_JP.UTF-8 every non-ASCII byte of an argument would be mangled.
for loc in ja_JP en_US; do
    if ! locale -a 2>/dev/null | grep -qix "$loc.utf-\?8"; then
        sed -i "s/^# *\($loc.UTF-8 UTF-8\)/\1/" /etc/locale.gen
        grep -q "^$loc.UTF-8 UTF-8" /etc/locale.gen || echo "$loc.UTF-8 UTF-8" >> /etc/locale.gen
        need_locale_gen=1
    fi
done
if [ "${need_locale_gen:-0}" = 1 ]; then
    log "generating the ja_JP.UTF-8 and en_US.UTF-8 locales"
    locale-gen >/dev/null
fi

# The 32-bit half of Wine is i386 Linux code, which this hypervisor does not
# run natively: hand it to qemu through binfmt_misc ('F' keeps the
# interpreter open, so it works in every mount namespace).
if [ ! -e /proc/sys/fs/binfmt_misc/register ]; then
    mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
fi
conf=/usr/share/qemu/binfmt.d/qemu-i386.conf
want_interp=/usr/libexec/qemu-binfmt/i386-binfmt-P
if [ -e /proc/sys/fs/binfmt_misc/qemu-i386 ] &&
   ! grep -q "interpreter $want_interp" /proc/sys/fs/binfmt_misc/qemu-i386; then
    echo -1 > /proc/sys/fs/binfmt_misc/qemu-i386
fi
if [ ! -e /proc/sys/fs/binfmt_misc/qemu-i386 ]; then
    cat "$conf" > /proc/sys/fs/binfmt_misc/register
    log "registered qemu-i386 with binfmt_misc"
fi
# PHP 7.2 to 8.5 built for Node.js, so that the native lane runs
# receive.php under every PHP it claims, without a web server. Installed
# once into a folder of their own from the lock file (npm checks each
# package against its hash there); the tests then use no network. The
# builds need Node.js 20.18 or later.
php_builds=${TANDREVO_PHP_BUILDS:-/opt/tandrevo-php-builds}
lock="$(dirname "$0")/../tests/php-wasm/package-lock.json"
node_major=$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)
if [ "$node_major" -lt 20 ]; then
    log "Node.js $(node --version 2>/dev/null) is older than 20: the PHP builds for Node.js are left out"
elif ! cmp -s "$lock" "$php_builds/installed.lock"; then
    log "installing PHP 7.2 to 8.5 for Node.js into $php_builds"
    mkdir -p "$php_builds"
    rm -f "$php_builds/installed.lock"
    cp "$(dirname "$0")/../tests/php-wasm/package.json" "$lock" "$php_builds/"
    (cd "$php_builds" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error >/dev/null)
    # Written last: a failed install is tried again on the next run.
    cp "$lock" "$php_builds/installed.lock"
fi
# Debian 12's own Node.js, unpacked into a folder of its own, not installed
# (this machine's node may be another): the VPS steps test lays it into its
# stand-in of a fresh Debian 12 server, where the guide's `apt-get install
# nodejs` brings it. apt checks each package it fetches against its lists.
debian_node=${TANDREVO_DEBIAN_NODE:-/opt/tandrevo-debian-node}
bookworm_version() {
    apt-cache madison "$1" |
        awk -F'|' '$3 ~ / bookworm(-security|-updates)?\/main / { gsub(/ /, "", $2); print $2; exit }'
}
unpack_debian_node() {
    version=$1
    work=$(mktemp -d)
    # apt fetches as its own user where it may write.
    chown _apt "$work" 2>/dev/null || true
    libnode=$(apt-cache depends "nodejs=$version" | awk '/Depends: libnode/ { print $2; exit }')
    modules=$(apt-cache depends "$libnode=$version" | awk '/Depends: node-/ { print $2 }')
    # shellcheck disable=SC2086
    (cd "$work" && apt-get download -qq "nodejs=$version" "$libnode=$version" $modules) || { rm -rf "$work"; return 1; }
    rm -rf "$debian_node"
    mkdir -p "$debian_node/root"
    for deb in "$work"/*.deb; do dpkg-deb -x "$deb" "$debian_node/root"; done
    rm -rf "$work"
    # Written last: a failed unpack is tried again on the next run.
    echo "$version" > "$debian_node/version"
}
node_version=$(bookworm_version nodejs)
if [ -z "$node_version" ]; then
    log "apt's lists name no Debian 12 nodejs: the VPS steps test will say so"
elif ! grep -qxF "$node_version" "$debian_node/version" 2>/dev/null; then
    log "unpacking Debian 12's Node.js $node_version into $debian_node"
    if ! unpack_debian_node "$node_version"; then
        # Lists older than the mirror name a version it no longer has.
        apt_update
        node_version=$(bookworm_version nodejs)
        unpack_debian_node "$node_version" || log "could not fetch Debian 12's Node.js: the VPS steps test will say so"
    fi
fi
log "ready"
