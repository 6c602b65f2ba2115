# valgrind memcheck over the end-to-end tests (everything that goes through
# the exported entry points), on the host tree the host leg built: any
# memory error or definite leak fails the leg. PELORIX_VALGRIND_DIRS names
# other test directories of the tree.
set -euo pipefail
source "$(dirname "$0")/../lib/common.sh"
cd "$PELORIX_ROOT"
build_preset host
dirs=${PELORIX_VALGRIND_DIRS:-tests/e2e;tests/bypass;tests/reliability}
if ! ctest -S "$PELORIX_ROOT/tests/reliability/valgrind.cmake" -DBUILD="$PELORIX_ROOT/build/host" \
        -DDIRS="$dirs" -DJOBS="$PELORIX_JOBS"; then
    for logfile in "$PELORIX_ROOT"/build/host/tests/*/Testing/Temporary/MemoryChecker.*.log; do
        [ -f "$logfile" ] || continue
        if grep -qE 'ERROR SUMMARY: [1-9]|definitely lost: [1-9]|indirectly lost: [1-9]' "$logfile"; then
            log "$logfile"
            grep -E '^==[0-9]+== ' "$logfile" | head -80 >&2
        fi
    done
    exit 1
fi
