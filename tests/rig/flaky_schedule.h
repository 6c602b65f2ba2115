#pragma once

#include <cstdint>

namespace pelorix::test {

// Which process calls the flaky DSP library fails: a tenth of the frames,
// spread pseudo-randomly by a mix of the frame index, so that a test can
// tell from the index alone what the library did with the frame.
inline bool FlakyFrameFails(uint64_t frameIndex) {
    uint64_t x = frameIndex + 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    x ^= x >> 31;
    return x % 10 == 0;
}

// What the flaky library writes for a frame it processes: every input byte
// inverted, so that a processed frame is never mistaken for a copied one.
inline uint8_t FlakyProcessedByte(uint8_t input) {
    return static_cast<uint8_t>(~input);
}

}  // namespace pelorix::test
