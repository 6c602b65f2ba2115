# Shared by scripts/test, scripts/demo and scripts/bench.
# shellcheck shell=bash

PELORIX_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
export PELORIX_ROOT
export PELORIX_JOBS=${PELORIX_JOBS:-$(nproc)}

log() { printf '==> %s\n' "$*" >&2; }

# Installs the Debian packages named in the given list files (one per line,
# '#' comments), skipping the ones already present. Packages with an :arm64
# suffix enable that architecture first.
install_packages() {
    local wanted=() missing=() pkg file
    for file in "$@"; do
        while read -r pkg; do
            pkg=${pkg%%#*}
            pkg=$(echo "$pkg" | tr -d '[:space:]')
            [ -n "$pkg" ] && wanted+=("$pkg")
        done <"$file"
    done
    for pkg in "${wanted[@]}"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        log "missing packages (run as root to install them): ${missing[*]}"
        return 1
    fi
    if printf '%s\n' "${missing[@]}" | grep -q ':arm64$'; then
        dpkg --print-foreign-architectures | grep -qx arm64 || dpkg --add-architecture arm64
    fi
    log "installing: ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# Configures (once) and builds the tree of a preset (CMakePresets.json):
# build/NAME. Usage: build_preset NAME [cmake --build args...]
build_preset() {
    local name=$1
    shift
    cmake --preset "$name" >/dev/null
    cmake --build --preset "$name" -j "$PELORIX_JOBS" "$@"
}

# Runs the tests of a preset's tree. Usage: test_preset NAME [ctest args...]
test_preset() {
    local name=$1
    shift
    ctest --preset "$name" -j "$PELORIX_JOBS" "$@"
}
