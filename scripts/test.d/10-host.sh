# The host build and its whole test suite.
set -euo pipefail
source "$(dirname "$0")/../lib/common.sh"
build_tree build/host -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_ctest build/host
