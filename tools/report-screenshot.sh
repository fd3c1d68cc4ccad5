#!/bin/sh
# Remakes the guides' pictures of the report, docs/report.ja.png and
# docs/report.en.png, in Debian's headless Chromium (after
# tools/setup-debian.sh). Japanese text needs a CJK font: as root, the Noto
# CJK fonts are installed when missing.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
if ! fc-list :lang=ja 2>/dev/null | grep -q .; then
    if [ "$(id -u)" = 0 ]; then
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq fonts-noto-cjk >/dev/null
    else
        echo "report-screenshot: no Japanese font; install fonts-noto-cjk" >&2
        exit 1
    fi
fi
exec /usr/bin/python3 "$root/tools/report/screenshot.py" "${1:-$root/docs}"
