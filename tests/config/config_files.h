#pragma once

// Configuration files for the tests: every key with a value that differs
// from its default and from every other entry's, so that a value in the
// record shows which source it came from.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "config/algo_config.h"

namespace pelorix::test {

struct XmlChild {
    std::string name;
    std::string text;
};

inline int32_t FileInt(size_t index) {
    return 100 + static_cast<int32_t>(index);
}
inline float FileFloat(size_t index) {
    return static_cast<float>(index) + 0.25f;
}
inline std::string FileText(size_t index) {
    return "/file/value/" + std::to_string(index);
}

// The record as a complete file sets it.
inline AlgoConfig FileRecord() {
    AlgoConfig record;
    for (size_t i = 0; i < AlgoConfig::kEntryCount; ++i) {
        switch (record[i].kind) {
            case ConfigEntry::Kind::kInt32:
                record[i].intValue = FileInt(i);
                break;
            case ConfigEntry::Kind::kFloat32:
                record[i].floatValue = FileFloat(i);
                break;
            case ConfigEntry::Kind::kText:
                record[i].textValue = FileText(i);
                break;
        }
    }
    return record;
}

// All 48 keys in record order, with the values of FileRecord.
inline std::vector<XmlChild> FileChildren() {
    const AlgoConfig record;
    std::vector<XmlChild> children;
    for (size_t i = 0; i < AlgoConfig::kEntryCount; ++i) {
        std::string text;
        switch (record[i].kind) {
            case ConfigEntry::Kind::kInt32:
                text = std::to_string(FileInt(i));
                break;
            case ConfigEntry::Kind::kFloat32: {
                char buffer[32];
                std::snprintf(buffer, sizeof(buffer), "%.2f", static_cast<double>(FileFloat(i)));
                text = buffer;
                break;
            }
            case ConfigEntry::Kind::kText:
                text = FileText(i);
                break;
        }
        children.push_back({record[i].key, text});
    }
    return children;
}

inline std::string XmlDocument(const std::vector<XmlChild>& children, const std::string& root = "config") {
    std::string text = "<?xml version=\"1.0\"?>\n<" + root + ">\n";
    for (const XmlChild& child : children) {
        text += "  <" + child.name + ">" + child.text + "</" + child.name + ">\n";
    }
    return text + "</" + root + ">\n";
}

inline uint32_t Bits(float value) {
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof(bits));
    return bits;
}

inline void ExpectRecord(const AlgoConfig& actual, const AlgoConfig& expected) {
    for (size_t i = 0; i < AlgoConfig::kEntryCount; ++i) {
        SCOPED_TRACE(expected[i].key);
        EXPECT_EQ(actual[i].key, expected[i].key);
        ASSERT_EQ(actual[i].kind, expected[i].kind);
        switch (expected[i].kind) {
            case ConfigEntry::Kind::kInt32:
                EXPECT_EQ(actual[i].intValue, expected[i].intValue);
                break;
            case ConfigEntry::Kind::kFloat32:
                EXPECT_EQ(Bits(actual[i].floatValue), Bits(expected[i].floatValue))
                    << actual[i].floatValue << " vs " << expected[i].floatValue;
                break;
            case ConfigEntry::Kind::kText:
                EXPECT_EQ(actual[i].textValue, expected[i].textValue);
                break;
        }
    }
}

// The record that a parse stopping at entry `fromFile` leaves: the file's
// values before it, the defaults from it on.
inline AlgoConfig Expected(size_t fromFile, const std::function<void(AlgoConfig&)>& adjust = nullptr) {
    const AlgoConfig file = FileRecord();
    AlgoConfig expected;
    for (size_t i = 0; i < fromFile; ++i) {
        expected[i] = file[i];
    }
    if (adjust) {
        adjust(expected);
    }
    return expected;
}

}  // namespace pelorix::test
