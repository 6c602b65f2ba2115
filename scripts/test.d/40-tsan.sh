# ThreadSanitizer, in a tree of its own: the worker thread pool's tests (label
# pool) and the concurrent-stream tests (label tsan). Only those are built.
set -euo pipefail
source "$(dirname "$0")/../lib/common.sh"
cmake -S "$PELORIX_ROOT" -B "$PELORIX_ROOT/build/tsan" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DPELORIX_SANITIZE=thread -DPELORIX_BUILD_TOOLS=OFF -DPELORIX_BUILD_BENCH=OFF >/dev/null
cmake --build "$PELORIX_ROOT/build/tsan" -j "$PELORIX_JOBS" \
    --target pelorix_thread_pool_tests pelorix_concurrent_stream_tests
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run_ctest build/tsan -L 'pool|tsan'
