# The whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
source "$(dirname "$0")/../lib/common.sh"
cd "$PELORIX_ROOT"
build_preset asan
test_preset asan
