// hostsim: loads a voice library's plugin DLL the way the synthesis host does
// and calls one of its data exports, so the plugin can be tried without the
// host. The module's message boxes are shown as they are; close them to go on.
//
//   hostsim FOLDER FUNCTION FILENAME TONE [--repeat N] [--ordinal] [--dll NAME]
//
// Exit codes: 0 the calls were made (whatever the plugin reported in its
// boxes), 2 bad arguments, 3 the DLL cannot be loaded, 4 no such export.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using DataRequest = int(WINAPI*)(const char* filename, int tone);

// Returns the bad-argument exit code, so main can print the help and leave in one statement.
int Usage() {
    std::fprintf(stderr,
                 "usage: hostsim FOLDER getfrqdata|getpcmdata FILENAME TONE [--repeat N] [--ordinal] "
                 "[--dll NAME]\n"
                 "  FOLDER     the voice library folder holding the plugin DLL\n"
                 "  --repeat N call N times (default 1)\n"
                 "  --ordinal  find the export by its ordinal (getfrqdata 1, getpcmdata 2)\n"
                 "  --dll NAME the plugin's file name in FOLDER (default tandrevo.dll)\n");
    return 2;
}

// Accepts text only if strtol consumes it to the terminating zero and the result lies within min
// and max, both inclusive. "12x" fails because end stops at the x, and "" fails because end never
// moves. On failure *value is left untouched, so a caller's default survives.
bool ParseInt(const char* text, long min, long max, long* value) {
    char* end = nullptr;
    long parsed = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || parsed < min || parsed > max) return false;
    *value = parsed;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) return Usage();
    std::string folder = argv[1];
    const char* function = argv[2];
    const char* filename = argv[3];
    long tone = 0;
    long repeat = 1;
    bool by_ordinal = false;
    std::string dll_name = "tandrevo.dll";
    if (!ParseInt(argv[4], INT32_MIN, INT32_MAX, &tone)) {
        std::fprintf(stderr, "hostsim: TONE must be a whole number, not '%s'\n", argv[4]);
        return 2;
    }
    // Options start after the program name and four positional arguments. An option that takes a
    // value consumes it with ++i; if it comes last with no value, the i + 1 < argc test fails and
    // it falls through to Usage. When an option is repeated, the last one wins.
    for (int i = 5; i < argc; ++i) {
        if (std::strcmp(argv[i], "--ordinal") == 0) {
            by_ordinal = true;
        } else if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) {
            if (!ParseInt(argv[++i], 1, 100000000, &repeat)) {
                std::fprintf(stderr, "hostsim: --repeat takes a count of 1 or more\n");
                return 2;
            }
        } else if (std::strcmp(argv[i], "--dll") == 0 && i + 1 < argc) {
            dll_name = argv[++i];
        } else {
            return Usage();
        }
    }
    // The name is checked in both lookup modes, so a wrong FUNCTION exits with 2 before any DLL is
    // loaded.
    WORD ordinal = 0;
    if (std::strcmp(function, "getfrqdata") == 0) {
        ordinal = 1;
    } else if (std::strcmp(function, "getpcmdata") == 0) {
        ordinal = 2;
    } else {
        std::fprintf(stderr, "hostsim: FUNCTION must be getfrqdata or getpcmdata, not '%s'\n", function);
        return 2;
    }

    std::string dll_path = folder + "\\" + dll_name;
    HMODULE module = LoadLibraryA(dll_path.c_str());
    if (module == nullptr) {
        std::fprintf(stderr, "hostsim: cannot load the plugin DLL %s (error %lu)\n", dll_path.c_str(),
                     GetLastError());
        return 3;
    }
    // MAKEINTRESOURCEA puts the ordinal in the low word of a pointer whose other bits are zero,
    // which is how GetProcAddress tells an ordinal from a name string.
    FARPROC found = by_ordinal ? GetProcAddress(module, MAKEINTRESOURCEA(ordinal))
                               : GetProcAddress(module, function);
    if (found == nullptr) {
        if (by_ordinal) {
            std::fprintf(stderr, "hostsim: %s has no export with ordinal %u (%s)\n", dll_path.c_str(),
                         ordinal, function);
        } else {
            std::fprintf(stderr, "hostsim: %s has no export named %s\n", dll_path.c_str(), function);
        }
        FreeLibrary(module);
        return 4;
    }
    // GetProcAddress gives no type information, so DataRequest must match the export's real
    // parameters and calling convention.
    auto entry = reinterpret_cast<DataRequest>(reinterpret_cast<void*>(found));

    std::printf("hostsim: loaded %s\n", dll_path.c_str());
    // Flushed before the first call, so the line appears even if that call blocks and stdout is a
    // pipe or file.
    std::fflush(stdout);
    double total_ms = 0;
    for (long i = 0; i < repeat; ++i) {
        // The clock spans the whole call, including any wait inside it for a message box to be
        // closed.
        auto start = std::chrono::steady_clock::now();
        int result = entry(filename, static_cast<int>(tone));
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        total_ms += ms;
        // Up to 10 calls are all reported; with --repeat 50 only i = 0 and i = 49 are, though
        // total_ms still sums all 50.
        if (repeat <= 10 || i == 0 || i + 1 == repeat) {
            std::printf("hostsim: %s%s(\"%s\", %ld) returned %d in %.1f ms\n", function,
                        by_ordinal ? " (by ordinal)" : "", filename, tone, result, ms);
            std::fflush(stdout);
        }
    }
    if (repeat > 1) {
        std::printf("hostsim: %ld calls in %.1f ms, %.2f ms per call\n", repeat, total_ms, total_ms / repeat);
    }
    // Unloading must follow the last call, because entry points into the module.
    FreeLibrary(module);
    return 0;
}
