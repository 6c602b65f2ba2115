# The whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
source "$(dirname "$0")/../lib/common.sh"
build_tree build/asan -DCMAKE_BUILD_TYPE=Debug -DPELORIX_SANITIZE=address,undefined -DPELORIX_BUILD_TOOLS=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_ctest build/asan
