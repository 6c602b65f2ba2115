# The host build and its whole test suite.
set -euo pipefail
source "$(dirname "$0")/../lib/common.sh"
cd "$PELORIX_ROOT"
build_preset host
test_preset host
