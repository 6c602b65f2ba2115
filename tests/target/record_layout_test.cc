// The records cross a binary boundary to a host built apart from us, so their
// bytes are checked as bytes: each field written through the struct must land
// at its offset, little-endian, touching nothing else. The static_asserts in
// the headers prove the offsets at compile time; this proves what the
// compiled code stores, unaligned packed fields included.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>
#include <vector>

#include "pelorix/dsp_contract.h"
#include "pelorix/pelorix_algo.h"

namespace {

struct FieldCase {
    const char* name;
    size_t offset;  // from the wire table
    size_t width;
    size_t actualOffset;  // offsetof in this build
    size_t actualWidth;   // sizeof the member in this build
    // Builds a zeroed record in the given storage and stores `value` in the field.
    void (*store)(void* storage, uint64_t value);
};

template <typename T>
T FromPattern(uint64_t value) {
    if constexpr (std::is_pointer_v<T>) {
        return reinterpret_cast<T>(static_cast<uintptr_t>(value));
    } else {
        return static_cast<T>(value);
    }
}

// Stores go through the member itself, never a pointer or reference to it,
// so that the compiler emits the access it emits for a packed field.
#define FIELD(Record, member, offset, width)                                                                   \
    FieldCase {                                                                                                \
#member, offset, width, offsetof(Record, member), sizeof(Record::member),                              \
            [](void* storage,                                                                                  \
               uint64_t                                                                                        \
                   value) { (new (storage) Record())->member = FromPattern<decltype(Record::member)>(value); } \
    }

struct RecordCase {
    const char* name;
    bool packed;
    size_t size;  // from the wire table
    size_t actualSize;
    std::vector<FieldCase> fields;
};

std::vector<RecordCase> Records() {
    return {
        {"PelorixInitParam",
         true,
         308,
         sizeof(PelorixInitParam),
         {FIELD(PelorixInitParam, configPath, 0, 8), FIELD(PelorixInitParam, inWidth, 8, 4),
          FIELD(PelorixInitParam, inHeight, 12, 4), FIELD(PelorixInitParam, outWidth, 16, 4),
          FIELD(PelorixInitParam, outHeight, 20, 4), FIELD(PelorixInitParam, inStride, 24, 4),
          FIELD(PelorixInitParam, inSliceHeight, 28, 4), FIELD(PelorixInitParam, outStride, 32, 4),
          FIELD(PelorixInitParam, outSliceHeight, 36, 4), FIELD(PelorixInitParam, colorFormat, 40, 4),
          FIELD(PelorixInitParam, allocator, 44, 8)}},
        {"PelorixProcessParam",
         true,
         308,
         sizeof(PelorixProcessParam),
         {FIELD(PelorixProcessParam, frameIndex, 0, 8), FIELD(PelorixProcessParam, timeStamp, 8, 8),
          FIELD(PelorixProcessParam, inputIbuf, 16, 8), FIELD(PelorixProcessParam, outputIbuf, 24, 8),
          FIELD(PelorixProcessParam, ISO, 32, 4), FIELD(PelorixProcessParam, exposure, 36, 4),
          FIELD(PelorixProcessParam, BLC, 44, 4), FIELD(PelorixProcessParam, escapeMode, 48, 4)}},
        {"DspInitRecord",
         true,
         293,
         sizeof(DspInitRecord),
         {FIELD(DspInitRecord, backendLibrary, 0, 8), FIELD(DspInitRecord, modelPath, 8, 8),
          FIELD(DspInitRecord, imageWidth, 16, 4), FIELD(DspInitRecord, imageHeight, 20, 4),
          FIELD(DspInitRecord, inWidth, 24, 4), FIELD(DspInitRecord, inHeight, 28, 4),
          FIELD(DspInitRecord, perfLevel, 32, 4), FIELD(DspInitRecord, testPower, 36, 1)}},
        {"DspProcessRequest",
         true,
         354,
         sizeof(DspProcessRequest),
         {FIELD(DspProcessRequest, reserved0, 0, 1), FIELD(DspProcessRequest, frameIndex, 1, 8),
          FIELD(DspProcessRequest, imageWidth, 29, 4), FIELD(DspProcessRequest, imageHeight, 33, 4),
          FIELD(DspProcessRequest, inWidth, 37, 4), FIELD(DspProcessRequest, inHeight, 41, 4),
          FIELD(DspProcessRequest, rawBitWidth, 45, 4), FIELD(DspProcessRequest, intK, 49, 4),
          FIELD(DspProcessRequest, intB, 53, 4), FIELD(DspProcessRequest, inputBuffer, 57, 8),
          FIELD(DspProcessRequest, inputFD, 65, 4), FIELD(DspProcessRequest, inputSize, 69, 8),
          FIELD(DspProcessRequest, outputBuffer, 77, 8), FIELD(DspProcessRequest, outputFD, 85, 4),
          FIELD(DspProcessRequest, outputSize, 89, 8), FIELD(DspProcessRequest, runModel, 97, 1)}},
        {"mova_algo_mem_allocator_t",
         false,
         24,
         sizeof(mova_algo_mem_allocator_t),
         {FIELD(mova_algo_mem_allocator_t, malloc, 0, 8), FIELD(mova_algo_mem_allocator_t, free, 8, 8),
          FIELD(mova_algo_mem_allocator_t, get_ibuf, 16, 8)}},
        {"ibuf",
         false,
         104,
         sizeof(ibuf),
         {FIELD(ibuf, getAddr, 0, 8), FIELD(ibuf, getSize, 16, 8), FIELD(ibuf, getShareFd, 24, 8),
          FIELD(ibuf, invalidateCache, 32, 8), FIELD(ibuf, flushCache, 40, 8), FIELD(ibuf, getOffset, 72, 8),
          FIELD(ibuf, getBufferSize, 80, 8), FIELD(ibuf, getBufId, 88, 8),
          FIELD(ibuf, getDeviceAddress, 96, 8)}},
    };
}

TEST(RecordLayout, SizesAndOffsetsMatchTheWireTables) {
    for (const RecordCase& record : Records()) {
        SCOPED_TRACE(record.name);
        EXPECT_EQ(record.actualSize, record.size);
        for (const FieldCase& field : record.fields) {
            SCOPED_TRACE(field.name);
            EXPECT_EQ(field.actualOffset, field.offset);
            EXPECT_EQ(field.actualWidth, field.width);
        }
    }
}

TEST(RecordLayout, EachFieldStoresLittleEndianAtItsOffsetOnly) {
    // A distinct byte per position, so that a swapped, shifted or truncated
    // store shows which bytes went where.
    constexpr uint64_t kPattern = 0x8877665544332211ull;
    for (const RecordCase& record : Records()) {
        SCOPED_TRACE(record.name);
        for (const FieldCase& field : record.fields) {
            SCOPED_TRACE(field.name);
            // A packed record at an odd address: its fields must work wherever
            // the host puts it, not only at an aligned one.
            const size_t shift = record.packed ? 1 : 0;
            std::vector<uint8_t> storage(record.size + 1, 0);
            uint8_t* bytes = storage.data() + shift;
            field.store(bytes, kPattern);
            for (size_t i = 0; i < record.size; ++i) {
                const bool inField = i >= field.offset && i < field.offset + field.width;
                const uint8_t expected =
                    inField ? static_cast<uint8_t>(kPattern >> (8 * (i - field.offset))) : 0;
                ASSERT_EQ(bytes[i], expected) << "byte " << i;
            }
            if (shift != 0) {
                EXPECT_EQ(storage[0], 0) << "store reached before the record";
            }
        }
    }
}

TEST(RecordLayout, FloatFieldIsIeeeSingleLittleEndian) {
    // luxIndex is the one float a host hands us; its bits must arrive as the
    // host wrote them.
    uint8_t wire[sizeof(PelorixProcessParam)] = {};
    const uint8_t onePointFive[4] = {0x00, 0x00, 0xC0, 0x3F};
    std::memcpy(wire + 40, onePointFive, sizeof(onePointFive));
    PelorixProcessParam param;
    std::memcpy(&param, wire, sizeof(param));
    EXPECT_EQ(param.luxIndex, 1.5f);
}

}  // namespace
