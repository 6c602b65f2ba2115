#include "host/properties_file.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace pelorix::host {

PropertiesFile::PropertiesFile(std::initializer_list<std::pair<const std::string, std::string>> values)
    : mValues(values) {
    char pattern[] = "/tmp/pelorix-props-XXXXXX";
    const int fd = mkstemp(pattern);
    if (fd < 0) {
        std::perror("mkstemp");
        std::abort();
    }
    close(fd);
    mPath = pattern;
    Write();
    setenv("PELORIX_PROPERTIES", mPath.c_str(), 1);
}

PropertiesFile::~PropertiesFile() {
    unsetenv("PELORIX_PROPERTIES");
    std::remove(mPath.c_str());
}

void PropertiesFile::Set(const std::string& name, const std::string& value) {
    mValues[name] = value;
    Write();
}

void PropertiesFile::Remove(const std::string& name) {
    mValues.erase(name);
    Write();
}

void PropertiesFile::WriteRaw(const std::string& text) {
    std::ofstream out(mPath, std::ios::trunc);
    out << text;
}

void PropertiesFile::Write() {
    std::ofstream out(mPath, std::ios::trunc);
    for (const auto& [name, value] : mValues) {
        out << name << '=' << value << '\n';
    }
}

}  // namespace pelorix::host
