#include "config/algo_config.h"

#include <cstring>

namespace pelorix {

namespace {

float FloatFromBits(uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

}  // namespace

// Keys and defaults. The five noise-model coefficients are given by their bit
// patterns so that no decimal rounding can move them.
AlgoConfig::AlgoConfig()
    : entries{{
          {"perfLevel", int32_t{2}},
          {"overlap", int32_t{16}},
          {"modelName", "Nimbrel"},
          {"modelPath", "/data/local/tmp/pelorix/5761024.dlc"},
          {"modelInCh", int32_t{12}},
          {"modelOutCh", int32_t{4}},
          {"modelHeight", int32_t{576}},
          {"modelWidth", int32_t{1024}},
          {"rawBitWidth", int32_t{10}},
          {"InUseNbm", int32_t{8}},
          {"KA", FloatFromBits(0x3A934FD3u)},  // 0.0011239
          {"KB", FloatFromBits(0xBB1DE0D1u)},  // -0.00240903
          {"BA", FloatFromBits(0x34D6BF95u)},  // 0.0000004
          {"BB", FloatFromBits(0xB7ED255Du)},  // -0.00002827
          {"BC", FloatFromBits(0x3D7BAB07u)},  // 0.0614424
          {"RatioInUseK", 0.1f},
          {"RatioK000", 1.0f},
          {"RatioK300", 1.0f},
          {"RatioK325", 1.0f},
          {"RatioK350", 1.0f},
          {"RatioK375", 1.0f},
          {"RatioK400", 1.0f},
          {"RatioK425", 1.0f},
          {"RatioK450", 1.0f},
          {"RatioK475", 1.0f},
          {"RatioK500", 1.0f},
          {"RatioInUseB", 0.1f},
          {"RatioB000", 1.0f},
          {"RatioB300", 1.0f},
          {"RatioB325", 1.0f},
          {"RatioB350", 1.0f},
          {"RatioB375", 1.0f},
          {"RatioB400", 1.0f},
          {"RatioB425", 1.0f},
          {"RatioB450", 1.0f},
          {"RatioB475", 1.0f},
          {"RatioB500", 1.0f},
          {"InUseBlc", 0.1f},
          {"Blc000", 1.0f},
          {"Blc300", 1.0f},
          {"Blc325", 1.0f},
          {"Blc350", 1.0f},
          {"Blc375", 1.0f},
          {"Blc400", 1.0f},
          {"Blc425", 1.0f},
          {"Blc450", 1.0f},
          {"Blc475", 1.0f},
          {"Blc500", 1.0f},
      }} {}

void ReleaseText(std::string& text) {
    std::string().swap(text);
}

void AlgoConfigTeardown(AlgoConfig& record) {
    for (size_t index = AlgoConfig::kEntryCount; index-- > 0;) {
        ConfigEntry& entry = record[index];
        if (entry.kind == ConfigEntry::Kind::kText) {
            ReleaseText(entry.textValue);
        }
        ReleaseText(entry.key);
    }
}

}  // namespace pelorix
