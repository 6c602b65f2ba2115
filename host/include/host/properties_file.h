#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <utility>

namespace pelorix::host {

// Host system properties for the process: writes `name=value` lines to a
// scratch file and points PELORIX_PROPERTIES at it while the object lives.
class PropertiesFile {
  public:
    PropertiesFile(std::initializer_list<std::pair<const std::string, std::string>> values = {});
    ~PropertiesFile();
    PropertiesFile(const PropertiesFile&) = delete;
    PropertiesFile& operator=(const PropertiesFile&) = delete;

    void Set(const std::string& name, const std::string& value);
    void Remove(const std::string& name);
    // Replaces the file's text as it stands (for malformed files).
    void WriteRaw(const std::string& text);
    const std::string& Path() const { return mPath; }

  private:
    void Write();

    std::string mPath;
    std::map<std::string, std::string> mValues;
};

}  // namespace pelorix::host
