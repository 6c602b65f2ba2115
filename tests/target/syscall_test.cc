// Workers are bound to CPU clusters with the raw sched_setaffinity system
// call: a 32-bit mask of 4 bytes, the thread's kernel id. The call number is
// the kernel ABI's, not the C library's, so it is checked where it applies.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "support/emulation.h"

namespace {

#if defined(__aarch64__)
static_assert(SYS_sched_setaffinity == 122, "sched_setaffinity is call 122 of the AArch64 kernel ABI");
#endif

TEST(TargetSyscall, SchedSetaffinityIsCall122OnAarch64) {
#if defined(__aarch64__)
    EXPECT_EQ(SYS_sched_setaffinity, 122);
#else
    GTEST_SKIP()
        << "the AArch64 call number applies to arm64 builds only; this build is for another architecture";
#endif
}

TEST(TargetSyscall, RawCallWithA32BitMaskBindsTheCallingThread) {
    cpu_set_t before;
    CPU_ZERO(&before);
    ASSERT_EQ(sched_getaffinity(0, sizeof(before), &before), 0) << std::strerror(errno);
    int cpu = -1;
    for (int i = 0; i < 32 && cpu < 0; ++i) {
        if (CPU_ISSET(i, &before)) {
            cpu = i;
        }
    }
    if (cpu < 0) {
        GTEST_SKIP() << "this thread may run on none of CPUs 0 to 31, which a 32-bit mask can name";
    }

    // The library hands over one 32-bit word and says it is 4 bytes long.
    const uint32_t mask = 1u << cpu;
    const long result = syscall(SYS_sched_setaffinity, static_cast<pid_t>(syscall(SYS_gettid)), 4, &mask);
    if (result != 0 && errno == EINVAL && pelorix::test::Emulator() != nullptr) {
        GTEST_SKIP() << "qemu-user refuses a CPU mask whose size is not a multiple of 8 bytes (EINVAL); the "
                        "AArch64 kernel takes the 4-byte mask";
    }
    ASSERT_EQ(result, 0) << std::strerror(errno);

    cpu_set_t after;
    CPU_ZERO(&after);
    ASSERT_EQ(sched_getaffinity(0, sizeof(after), &after), 0) << std::strerror(errno);
    EXPECT_EQ(CPU_COUNT(&after), 1);
    EXPECT_TRUE(CPU_ISSET(cpu, &after)) << "bound to CPU " << cpu;

    ASSERT_EQ(sched_setaffinity(0, sizeof(before), &before), 0) << std::strerror(errno);
}

}  // namespace
