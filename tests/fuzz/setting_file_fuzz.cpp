// Bytes as a settings file: the reader must agree with a plain reading of
// the rules and never fault.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "setting/setting_file.h"

namespace {

// The rules, read literally: data ends at 0x1A, CR LF is a line end, every
// line with '=' is split at its first one, the last line of a key wins.
std::map<std::string, std::string> Reference(const std::string& bytes) {
    std::string data = bytes.substr(0, bytes.find('\x1a'));
    std::string text;
    for (size_t i = 0; i < data.size(); ++i) {
        if (data[i] == '\r' && i + 1 < data.size() && data[i + 1] == '\n') continue;
        text.push_back(data[i]);
    }
    std::map<std::string, std::string> entries;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        size_t equals = line.find('=');
        if (equals != std::string::npos) entries[line.substr(0, equals)] = line.substr(equals + 1);
        start = end + 1;
    }
    return entries;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = "/tmp/tandrevo-fuzz-" + std::to_string(getpid()) + ".txt";
    std::string bytes(reinterpret_cast<const char*>(data), size);
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return 0;
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);

    SettingFile settings;
    settings.Read(path.c_str());
    for (const auto& [key, value] : Reference(bytes)) {
        if (key.find('\0') != std::string::npos) continue;  // cannot be asked for
        if (settings.GetString(key.c_str(), "\x01<absent>") != value) __builtin_trap();
    }
    settings.GetInt("port", 80);
    return 0;
}
