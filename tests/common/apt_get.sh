# Sourced by the scripts that install Debian packages (.ci/run,
# tests/real/setup.sh).  qx_apt_get ARGS... runs apt-get ARGS, waiting while
# another package manager (an unattended upgrade, another build's setup)
# holds the dpkg or apt locks: up to 20 minutes, then it fails like any
# other apt-get error.  apt-get waits for the dpkg lock itself
# (DPkg::Lock::Timeout) but not for the lock of its package lists.
qx_apt_get() {
    local err deadline=$((SECONDS + 1200))
    while :; do
        if err=$(DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=1200 "$@" 2>&1 >/dev/null); then
            return 0
        fi
        if [ $SECONDS -ge $deadline ] || ! grep -qE "Could not get lock|Unable to lock|Unable to acquire" <<<"$err"; then
            echo "$err" >&2
            return 1
        fi
        sleep 5
    done
}

# qx_apt_install CMD:PACKAGE...: installs the packages whose command is not
# in /usr/bin; the package lists are refreshed once, only when something is
# missing.  Needs root unless nothing is missing.  Returns 1 when something
# stays missing.
qx_apt_install() {
    local pair missing=()
    for pair in "$@"; do
        [ -x "/usr/bin/${pair%%:*}" ] || missing+=("${pair#*:}")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" != 0 ]; then
        echo "not root: install these Debian packages first: ${missing[*]}" >&2
        return 1
    fi
    echo "installing ${missing[*]}"
    qx_apt_get update -qq && qx_apt_get install -y -qq --no-install-recommends "${missing[@]}" || return 1
    for pair in "$@"; do
        [ -x "/usr/bin/${pair%%:*}" ] || { echo "still missing: ${pair%%:*}" >&2; return 1; }
    done
    echo "installed ${missing[*]}"
}
