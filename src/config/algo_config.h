#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace pelorix {

// One configurable value: its key (also the name of the XML element that
// holds it) and its value of one of three kinds. Until the file says
// otherwise the value is the entry's default.
struct ConfigEntry {
    enum class Kind : uint8_t { kInt32, kFloat32, kText };

    ConfigEntry(const char* entryKey, int32_t value) : key(entryKey), kind(Kind::kInt32), intValue(value) {}
    ConfigEntry(const char* entryKey, float value) : key(entryKey), kind(Kind::kFloat32), floatValue(value) {}
    ConfigEntry(const char* entryKey, const char* value)
        : key(entryKey), kind(Kind::kText), textValue(value) {}

    std::string key;
    Kind kind;
    int32_t intValue = 0;
    float floatValue = 0.0f;
    std::string textValue;
};

// Every configurable value of an algorithm instance, in the fixed order in
// which the configuration file is read.
struct AlgoConfig {
    enum Index : size_t {
        kPerfLevel,
        kOverlap,
        kModelName,
        kModelPath,
        kModelInCh,
        kModelOutCh,
        kModelHeight,
        kModelWidth,
        kRawBitWidth,
        kInUseNbm,  // first of the 39 noise-model values
        kKA,
        kKB,
        kBA,
        kBB,
        kBC,
        kRatioInUseK,
        kRatioK000,  // ten rows
        kRatioInUseB = kRatioK000 + 10,
        kRatioB000,  // ten rows
        kInUseBlc = kRatioB000 + 10,
        kBlc000,  // ten rows, the last of the noise-model values
        kEntryCount = kBlc000 + 10,
    };
    static constexpr size_t kNoiseModelCount = kEntryCount - kInUseNbm;
    static constexpr size_t kLuxRows = 10;

    AlgoConfig();

    ConfigEntry& operator[](size_t index) { return entries[index]; }
    const ConfigEntry& operator[](size_t index) const { return entries[index]; }

    std::array<ConfigEntry, kEntryCount> entries;
};

// Gives a text's memory back at once (clear() would keep the capacity).
void ReleaseText(std::string& text);

// Releases the texts of a record, entries in reverse order.
void AlgoConfigTeardown(AlgoConfig& record);

static_assert(AlgoConfig::kEntryCount == 48, "the record has 48 entries");
static_assert(AlgoConfig::kNoiseModelCount == 39, "the noise-model block has 39 values");

}  // namespace pelorix
