# The frame path benchmarks, briefly: they fail when a frame allocates or a
# stream cannot be opened; the speed figures are printed, not judged.
set -euo pipefail
source "$(dirname "$0")/../lib/common.sh"
cd "$PELORIX_ROOT"
build_preset host
"$PELORIX_ROOT/build/host/bench/pelorix_frame_path_bench" --benchmark_min_time=0.1
