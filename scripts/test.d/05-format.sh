# Every tracked C and C++ source as .clang-format lays it out: clang-format
# names each line that is off, and any such line fails the leg. Fix with
#   git ls-files '*.c' '*.cc' '*.h' | xargs clang-format -i
set -euo pipefail
source "$(dirname "$0")/../lib/common.sh"
cd "$PELORIX_ROOT"
git ls-files -z '*.c' '*.cc' '*.h' | xargs -0 clang-format --dry-run --Werror
log "format: $(git ls-files '*.c' '*.cc' '*.h' | wc -l) files as .clang-format lays them out"
