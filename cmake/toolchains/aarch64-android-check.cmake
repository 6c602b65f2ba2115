# Not a device build: the tree's Android configuration (platform/android, the
# real liblog and libcutils, no host stand-ins) cross-built for aarch64 with
# Debian's cross compiler against Debian's arm64 liblog and libcutils, so that
# a machine without the NDK checks that it configures, compiles, links with
# every import bound and loads. A device build uses the NDK's toolchain file
# instead (docs/building.md).
include(${CMAKE_CURRENT_LIST_DIR}/aarch64-linux-gnu.cmake)
set(ANDROID ON)
set(PELORIX_ANDROID_CHECK ON)
