# The frame path benchmarks, briefly: they fail when a frame allocates or a
# stream cannot be opened; the speed figures are printed, not judged.
set -euo pipefail
source "$(dirname "$0")/../lib/common.sh"
build_tree build/host -DCMAKE_BUILD_TYPE=RelWithDebInfo
"$PELORIX_ROOT/build/host/bench/bench_frame_path" --benchmark_min_time=0.1
