#!/usr/bin/env bash
# Installs the programs of the real-program suite that are missing (Debian
# packages), waiting for the package manager's locks when another one holds
# them.  Needs root (as CI runs) or everything already installed.
set -euo pipefail
source "$(dirname "$0")/../common/apt_get.sh"

# command:package
wanted="python3:python3 perl:perl gcc:gcc sqlite3:sqlite3 git:git lua5.4:lua5.4 jq:jq gawk:gawk xz:xz-utils
clang-format:clang-format clang++:clang sed:sed grep:grep cmake:cmake bash:bash
patchelf:patchelf"

# shellcheck disable=SC2086
qx_apt_install $wanted
echo "real-program suite: every program is installed"
