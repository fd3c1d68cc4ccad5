// The size floor: a std::map of strings and a try/catch, nothing else.
#include <windows.h>

#include <map>
#include <string>

extern "C" __declspec(dllexport) int WINAPI floor_entry(const char* key, const char* value) {
    try {
        std::map<std::string, std::string> entries;
        entries[key] = value;
        return static_cast<int>(entries.size());
    } catch (...) {
        return 0;
    }
}
