# Concurrent streams under ThreadSanitizer: the tests labelled tsan, built in
# the ThreadSanitizer tree the pool's leg uses (same settings, so the two
# share their objects). A leg that already runs the label covers these.
set -euo pipefail
source "$(dirname "$0")/../lib/common.sh"
here=$(dirname "$0")
for leg in "$here"/*tsan*.sh; do
    if [ "$leg" != "$here/45-tsan-streams.sh" ] && grep -q -- '-L tsan' "$leg"; then
        log "tsan-labelled tests run in $(basename "$leg")"
        exit 0
    fi
done
cmake -S "$PELORIX_ROOT" -B "$PELORIX_ROOT/build/tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DPELORIX_SANITIZE=thread -DPELORIX_BUILD_TOOLS=OFF -DPELORIX_BUILD_BENCH=OFF >/dev/null
cmake --build "$PELORIX_ROOT/build/tsan" -j "$PELORIX_JOBS" --target pelorix_concurrent_stream_tests
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_ctest build/tsan -L tsan
