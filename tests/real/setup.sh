#!/usr/bin/env bash
# Installs the programs of the real-program suite that are missing (Debian
# packages).  The package lists are refreshed once, only when something is
# missing.  Needs root (as CI runs) or everything already installed.
set -euo pipefail

# command:package
wanted="python3:python3 perl:perl gcc:gcc sqlite3:sqlite3 git:git lua5.4:lua5.4 jq:jq gawk:gawk xz:xz-utils
clang-format:clang-format clang++:clang sed:sed grep:grep cmake:cmake bash:bash
patchelf:patchelf"

missing=()
for pair in $wanted; do
    cmd=${pair%%:*} pkg=${pair#*:}
    [ -x "/usr/bin/$cmd" ] || missing+=("$pkg")
done
if [ ${#missing[@]} -eq 0 ]; then
    echo "real-program suite: every program is installed"
    exit 0
fi
echo "real-program suite: installing ${missing[*]}"
if [ "$(id -u)" != 0 ]; then
    echo "not root: install these Debian packages first: ${missing[*]}" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
for pair in $wanted; do
    cmd=${pair%%:*}
    [ -x "/usr/bin/$cmd" ] || { echo "still missing: $cmd" >&2; exit 1; }
done
echo "real-program suite: installed ${missing[*]}"
