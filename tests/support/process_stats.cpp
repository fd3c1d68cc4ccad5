#include "support/process_stats.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

ProcessStats ReadProcessStats() {
    ProcessStats stats;
    WIN32_FIND_DATAA entry;
    HANDLE find = FindFirstFileA("Z:\\proc\\self\\fd\\*", &entry);
    if (find != INVALID_HANDLE_VALUE) {
        stats.open_descriptors = 0;
        do {
            if (std::strcmp(entry.cFileName, ".") != 0 && std::strcmp(entry.cFileName, "..") != 0) {
                ++stats.open_descriptors;
            }
        } while (FindNextFileA(find, &entry));
        FindClose(find);
        --stats.open_descriptors;  // the listing's own
    }
    if (std::FILE* status = std::fopen("Z:\\proc\\self\\status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, status)) {
            if (std::sscanf(line, "VmRSS: %ld", &stats.resident_kib) == 1) break;
        }
        std::fclose(status);
    }
    return stats;
}
