# ThreadSanitizer, in a tree of its own: the worker thread pool's tests (label
# pool) and the concurrent-stream tests (label tsan). Only those are built.
set -euo pipefail
source "$(dirname "$0")/../lib/common.sh"
cd "$PELORIX_ROOT"
build_preset tsan
test_preset tsan
