#include "config/config.h"

#include <cstdint>
#include <fstream>
#include <ios>

#include "common/log.h"

namespace pelorix {

malloc_param_v1 mallocParam = {1, {0, 0, 0, 0}};

MemPoolUniquePtr MakeMemPoolUniquePtr(uint64_t size, const mova_algo_mem_allocator_t* allocator,
                                      const char* tag, malloc_param_v1* param) {
    if (size == 0 || allocator == nullptr) {
        PLOGE("size = %zu, param = %p, allocator = %p, tag = %s", static_cast<size_t>(size),
              static_cast<void*>(param), static_cast<const void*>(allocator), tag);
        return MemPoolUniquePtr();
    }
    // A null block leaves the buffer empty, so its release never reaches free.
    void* block = allocator->malloc(size, tag, param);
    return MemPoolUniquePtr(static_cast<uint8_t*>(block), MemPoolRelease(allocator, tag, param));
}

Result GetXMLIntValue(const tinyxml2::XMLElement* element, ConfigEntry& entry) {
    const tinyxml2::XMLElement* child =
        element != nullptr ? element->FirstChildElement(entry.key.c_str()) : nullptr;
    if (child == nullptr) {
        PLOGE("param = %p", static_cast<const void*>(nullptr));
        return RC_NullPointer;
    }
    entry.intValue = child->IntText(entry.intValue);
    PLOGD("%s = %d", entry.key.c_str(), entry.intValue);
    return RC_OK;
}

Result GetXMLFloatValue(const tinyxml2::XMLElement* element, ConfigEntry& entry) {
    const tinyxml2::XMLElement* child =
        element != nullptr ? element->FirstChildElement(entry.key.c_str()) : nullptr;
    if (child == nullptr) {
        PLOGE("param = %p", static_cast<const void*>(nullptr));
        return RC_NullPointer;
    }
    entry.floatValue = child->FloatText(entry.floatValue);
    PLOGD("%s = %f", entry.key.c_str(), static_cast<double>(entry.floatValue));
    return RC_OK;
}

Result GetXMLString(const tinyxml2::XMLElement* element, ConfigEntry& entry) {
    const tinyxml2::XMLElement* child =
        element != nullptr ? element->FirstChildElement(entry.key.c_str()) : nullptr;
    if (child == nullptr) {
        PLOGE("param = %p", static_cast<const void*>(nullptr));
        return RC_NullPointer;
    }
    // An element without text keeps the default, as the numeric readers do.
    const char* text = child->GetText();
    if (text != nullptr) {
        entry.textValue = text;
    }
    PLOGD("%s = %s", entry.key.c_str(), entry.textValue.c_str());
    return RC_OK;
}

Result GetXMLIntAttribute(const tinyxml2::XMLElement* element, ConfigEntry& entry) {
    if (element == nullptr) {
        PLOGE("param = %p", static_cast<const void*>(nullptr));
        return RC_NullPointer;
    }
    const tinyxml2::XMLAttribute* attribute = element->FindAttribute(entry.key.c_str());
    if (attribute == nullptr) {
        PLOGE("result = %d", static_cast<int>(tinyxml2::XML_NO_ATTRIBUTE));
        return RC_Error;
    }
    int value = entry.intValue;
    const tinyxml2::XMLError result = attribute->QueryIntValue(&value);
    if (result != tinyxml2::XML_SUCCESS) {
        PLOGE("result = %d", static_cast<int>(result));
        return RC_Error;
    }
    entry.intValue = value;
    return RC_OK;
}

Config::Config(const char* configPath, const mova_algo_mem_allocator_t* allocator)
    : configPath(configPath != nullptr ? configPath : ""),
      allocator(allocator),
      document(true, tinyxml2::PRESERVE_WHITESPACE),
      rootElement(nullptr) {}

Result Config::ReadConfig() {
    if (rootElement != nullptr) {
        return RC_OK;
    }

    if (allocator == nullptr) {
        const tinyxml2::XMLError error = document.LoadFile(configPath.c_str());
        if (error != tinyxml2::XML_SUCCESS) {
            PLOGE("xml %s LoadFile failed! Error code %d", configPath.c_str(), static_cast<int>(error));
            return RC_OpenFailed;
        }
        rootElement = document.RootElement();
        if (rootElement == nullptr) {
            PLOGE("xml find RootElement failed!");
            return RC_RWFailed;
        }
        return RC_OK;
    }

    std::ifstream file(configPath, std::ios::in | std::ios::binary);
    if (file.fail() || file.bad()) {
        PLOGE("open failed");
        return RC_OpenFailed;
    }

    // The size must fit a positive 32-bit count. The position is judged in 64
    // bits first: cut to 32 bits, a file of a little over 4 GiB would pass as
    // a small one.
    file.seekg(0, std::ios::end);
    const std::streamoff position = file.tellg();
    const int32_t fileSize = position > INT32_MAX ? -1 : static_cast<int32_t>(position);
    if (fileSize <= 0) {
        PLOGE("fileSize %d", fileSize);
        file.close();
        return RC_Error;
    }

    MemPoolUniquePtr tempBuffer =
        MakeMemPoolUniquePtr(static_cast<uint64_t>(fileSize), allocator, "ReadConfig", &mallocParam);
    if (!tempBuffer) {
        PLOGE("tempBuffer malloc");
        file.close();
        return RC_Error;
    }

    // The file may have shrunk since the size was taken: only the bytes the
    // read delivered were ever written, so only they go to the parser.
    file.seekg(0, std::ios::beg);
    file.read(reinterpret_cast<char*>(tempBuffer.get()), fileSize);
    const std::streamsize bytesRead = file.gcount();

    const tinyxml2::XMLError error =
        document.Parse(reinterpret_cast<const char*>(tempBuffer.get()), static_cast<size_t>(bytesRead));
    if (error != tinyxml2::XML_SUCCESS) {
        PLOGE("xml %s open failed! Error code %d", configPath.c_str(), static_cast<int>(error));
        file.close();
        return RC_OpenFailed;
    }
    rootElement = document.RootElement();
    if (rootElement == nullptr) {
        PLOGE("xml find RootElement failed!");
        file.close();
        return RC_RWFailed;
    }
    file.close();
    return RC_OK;
}

Result Config::Parse(AlgoConfig& record) {
    Result result = ReadConfig();
    if (result != RC_OK) {
        PLOGE("Config::ReadConfig failed! ret = %s", ResultCodeToString(result));
        return result;
    }
    for (ConfigEntry& entry : record.entries) {
        switch (entry.kind) {
            case ConfigEntry::Kind::kInt32:
                result = GetXMLIntValue(rootElement, entry);
                break;
            case ConfigEntry::Kind::kFloat32:
                result = GetXMLFloatValue(rootElement, entry);
                break;
            case ConfigEntry::Kind::kText:
                result = GetXMLString(rootElement, entry);
                break;
        }
        if (result != RC_OK) {
            PLOGE("read xml fail! ret = %s", ResultCodeToString(result));
            return result;
        }
    }
    return RC_OK;
}

}  // namespace pelorix
