# The Android configuration without the NDK: platform/android, the real
# liblog and libcutils, cross-built for aarch64 against Debian's arm64 builds
# of them. Checks what the library binds to and that it loads and runs.
set -euo pipefail
source "$(dirname "$0")/../lib/common.sh"

dir=build/android-check
cd "$PELORIX_ROOT"
build_preset android-check
lib=$PELORIX_ROOT/$dir/lib/libpelorix.so
nm=aarch64-linux-gnu-nm
failed=0
fail() { log "android-check: $*"; failed=1; }

# The device's platform is imported, never carried along.
imports=$($nm -D --undefined-only "$lib" | awk '{print $2}' | sed 's/@.*//')
defined=$($nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//')
needs=$(readelf -d "$lib" | grep NEEDED)
for symbol in __android_log_vprint __system_property_get atrace_setup atrace_begin_body atrace_end_body \
    atrace_is_ready atrace_enabled_tags; do
    grep -qx "$symbol" <<<"$imports" || fail "$symbol is not imported"
    grep -qx "$symbol" <<<"$defined" && fail "$symbol is defined in the library"
done
for needed in liblog.so libcutils.so; do
    grep -qF "[$needed" <<<"$needs" || fail "does not link $needed"
done

# Only the three entry points are exported.
exported=$(sort <<<"$defined" | tr '\n' ' ')
[ "$exported" = "PelorixAlgoDeinit PelorixAlgoInit PelorixAlgoProcess " ] || fail "exports: $exported"

# The host-only switches are compiled out.
for switch in PELORIX_DEVICE_ROOT PELORIX_PROPERTIES PELORIX_TRACE_FILE; do
    grep -aq "$switch" "$lib" && fail "$switch is in the library"
done

# It loads with every import bound and takes a call.
test_preset android-check || fail "load check failed"

[ "$failed" -eq 0 ] && log "android-check: platform imported, three exports, no host switches, loads under qemu"
exit "$failed"
