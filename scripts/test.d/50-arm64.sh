# The whole suite built for 64-bit Arm and run under qemu-user: the toolchain
# file makes the emulator CMake's, so ctest runs every test through it.
set -euo pipefail
source "$(dirname "$0")/../lib/common.sh"

dir=build/arm64
cd "$PELORIX_ROOT"
build_preset arm64

# The benchmarks are built and started, not run: emulated timings mean nothing.
for bench in "$PELORIX_ROOT/$dir"/bench/*; do
    [ -f "$bench" ] && [ -x "$bench" ] || continue
    qemu-aarch64 -L / "$bench" --benchmark_list_tests >/dev/null
done
# The vector layers' versions of the spatial stage must give the pool path's
# bits on arm64 too. qemu's default CPU offers SVE, so a run-time dispatch
# takes its SVE code there; a CPU model without SVE makes it take NEON.
vl_bench=$PELORIX_ROOT/$dir/bench/pelorix_vector_layer_bench
if [ -x "$vl_bench" ]; then
    for cpu in max max,sve=off; do
        if ! vl_out=$(qemu-aarch64 -cpu "$cpu" -L / "$vl_bench" --size=512x288 --benchmark_min_time=0.01 2>&1); then
            log "vector-layer versions fail or give other bits under qemu -cpu $cpu:"
            printf '%s\n' "$vl_out" >&2
            exit 1
        fi
        log "vector-layer versions give the pool path's bits under qemu -cpu $cpu"
    done
else
    log "no vector-layer benchmark in $dir (neither Highway nor Halide found): its bits are not checked"
fi

# The denoiser's outputs must be the bits of the digests made on x86-64, from
# its NEON code (and its target builds of the search and the temporal pass
# the bits of their shared definitions): a CPU model with NEON and without
# SVE, as the phones this build is for. (The ctest run below repeats them under qemu's default CPU.)
if ! grep -q '^PELORIX_REFERENCE_VECTOR:INTERNAL=\(ON\|1\|TRUE\)$' "$PELORIX_ROOT/$dir/CMakeCache.txt"; then
    log "the arm64 build has no vector code for the denoiser's spatial stage (is libhwy-dev:arm64 installed?)"
    exit 1
fi
if ! digest_out=$(qemu-aarch64 -cpu max,sve=off -L / "$PELORIX_ROOT/$dir/bin/pelorix_dsp_test" \
        --gtest_filter='DigestTest.*:Scenes/DigestTest.*:Geometries/SpatialStageTest.*:Geometries/PoolFormTest.*:Reaches/SearchReachTest.*:Noise/CoarseSumWidthTest.*:WienerTest.*' 2>&1); then
    log "the denoiser's NEON code misses the x86-64 digests under qemu -cpu max,sve=off:"
    printf '%s\n' "$digest_out" | grep -v ' ALGO ' >&2
    exit 1
fi
log "the denoiser's NEON code gives the x86-64 digests under qemu -cpu max,sve=off" \
    "($(printf '%s\n' "$digest_out" | grep -c '^\[       OK \]') tests)"

# Tests that need what the emulated run cannot have are left out here, each
# with its reason printed beside it: by label (a test's own declaration), or
# by name where the test cannot tell emulation apart.
declare -A label_reasons=(
    [opencl]="the GPU runtime's tests run on PoCL, and there is no OpenCL implementation for arm64 here: Debian's PoCL for arm64 needs LLVM and binutils built for arm64, which would replace the host's own, and would compile every kernel under emulation"
)
declare -A name_reasons=(
    ['MThreadBindCore\.|MThreadBinding\.(ClustersOnAMachineWithEightCpus|WorkersApplyTheirFlagAtStart)']="qemu-user refuses sched_setaffinity with a mask size that is not a multiple of 8 bytes (EINVAL); the library's binding passes the 4-byte mask that the AArch64 kernel takes"
)
ctest_list() { ctest --test-dir "$PELORIX_ROOT/$dir" -N "$@" | sed -n 's/^ *Test *#[0-9]*: //p'; }
left_out() {
    local names
    names=$(ctest_list "${@:2}")
    if [ -n "$names" ]; then
        log "not run on arm64: $1"
        printf '%s\n' "$names" | sed 's/^/    /' >&2
    fi
}
labels=()
for label in "${!label_reasons[@]}"; do
    labels+=("^${label}\$")
    left_out "${label_reasons[$label]}" -L "^${label}\$"
done
names=()
for pattern in "${!name_reasons[@]}"; do
    names+=("$pattern")
    left_out "${name_reasons[$pattern]}" -R "$pattern"
done
label_filter=$(IFS='|'; echo "${labels[*]}")
name_filter=$(IFS='|'; echo "${names[*]}")

status=0
test_preset arm64 -LE "$label_filter" -E "$name_filter" || status=$?

# A test that skips itself says why; list every skip with its reason, and
# refuse a skip that gives none.
awk '
    /^[0-9]+\/[0-9]+ Test: / { name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name); reason = ""; grab = 0; next }
    /: Skipped$/ { grab = 1; next }
    /^\[  SKIPPED \]/ { grab = 0; next }
    grab { reason = reason (reason == "" ? "" : " ") $0; next }
    /^Skip regular expression found in output/ {
        if (reason == "") { printf "    %s: SKIPPED WITHOUT A REASON\n", name; bad = 1 }
        else { printf "    %s: %s\n", name, reason }
    }
    END { exit bad }
' "$PELORIX_ROOT/$dir/Testing/Temporary/LastTest.log" >"$PELORIX_ROOT/$dir/skipped.txt" || status=1
if [ -s "$PELORIX_ROOT/$dir/skipped.txt" ]; then
    log "skipped on arm64:"
    cat "$PELORIX_ROOT/$dir/skipped.txt" >&2
fi
exit "$status"
