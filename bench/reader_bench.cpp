// The settings reader and the form encoding, natively: MB/s of
// SettingFile::Read beside libinih's ini_parse (storing into the same kind of
// map) and beside a bare read of the same file; MB/s of the encoding.
#include <ini.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "entry/form_body.h"
#include "setting/setting_file.h"

namespace {

constexpr int kRounds = 5;

double Seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Figures {
    double median, low, high;
};

// Times each run of `fn` on its own and turns it into a rate. After the ascending sort the front
// is the slowest round and the back the fastest, and with five rounds index 5 / 2 = 2 is the true
// median.
template <typename Fn>
Figures MegabytesPerSecond(double megabytes, Fn fn) {
    std::vector<double> rates;
    for (int round = 0; round < kRounds; ++round) {
        auto start = std::chrono::steady_clock::now();
        fn();
        rates.push_back(megabytes / Seconds(start));
    }
    std::sort(rates.begin(), rates.end());
    return {rates[rates.size() / 2], rates.front(), rates.back()};
}

// Writes whole lines until at least `bytes` are out, so the file runs over by less than one line:
// 1 MiB of long lines is 16 lines, 118 bytes past the mark. Keys repeat after 100 or 1000 lines,
// so a reader's map stops growing while its values keep being replaced.
std::string Generate(const std::string& path, size_t bytes, bool long_lines) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    std::string line;
    size_t written = 0;
    for (size_t n = 0; written < bytes; ++n) {
        if (long_lines) {
            // At 64 KiB the value is far above the 4096 bytes where SettingFile hands its line
            // buffer over, so these files time that path and the short ones the copying path.
            line = "key" + std::to_string(n % 100) + "=" + std::string(64 * 1024, 'v') + "\r\n";
        } else {
            line = "key" + std::to_string(n % 1000) + "=value " + std::to_string(n) + "\r\n";
        }
        std::fwrite(line.data(), 1, line.size(), file);
        written += line.size();
    }
    std::fclose(file);
    return path;
}

// Assignment lets the last of several equal keys win, as SettingFile does, and the section is
// ignored.
int StoreEntry(void* user, const char* /*section*/, const char* name, const char* value) {
    (*static_cast<std::map<std::string, std::string>*>(user))[name] = value;
    // Nonzero tells libinih that the entry was accepted.
    return 1;
}

// The result mixes in the last byte of each chunk so that the data is really used; it is fit for
// the sink, not as a byte count.
size_t BareRead(const char* path) {
    std::FILE* file = std::fopen(path, "rb");
    static char buffer[1 << 16];
    size_t total = 0, got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) total += got + buffer[got - 1];
    std::fclose(file);
    return total;
}

void Row(const char* label, const Figures& f) {
    std::printf("  %-28s %9.1f MB/s  (%.1f .. %.1f)\n", label, f.median, f.low, f.high);
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir = argc > 1 ? argv[1] : "/tmp";
    std::printf("SettingFile::Read, libinih ini_parse and a bare read of the same file; median of %d rounds "
                "(low .. high)\n", kRounds);
    std::printf("%-22s %12s %12s %12s %10s %10s\n", "file", "Read MB/s", "inih MB/s", "bare MB/s", "Read/inih",
                "bare/Read");
    for (bool long_lines : {false, true}) {
        for (size_t mib : {1, 16, 128}) {
            std::string path = Generate(dir + "/tandrevo-bench.txt", mib << 20, long_lines);
            double mb = static_cast<double>(mib << 20) / 1e6;
            // Volatile, so the compiler cannot drop the work whose results end up here.
            volatile size_t sink = 0;
            // The settings object is built and destroyed inside the timed call, so releasing its
            // map counts too, as it does for the libinih map below.
            Figures read = MegabytesPerSecond(mb, [&] {
                SettingFile settings;
                settings.Read(path.c_str());
                sink = sink + settings.GetString("key1", "").size();
            });
            Figures inih = MegabytesPerSecond(mb, [&] {
                std::map<std::string, std::string> entries;
                ini_parse(path.c_str(), StoreEntry, &entries);
                sink = sink + entries.size();
            });
            Figures bare = MegabytesPerSecond(mb, [&] { sink = sink + BareRead(path.c_str()); });
            char label[64];
            std::snprintf(label, sizeof label, "%zu MiB, %s lines", mib, long_lines ? "64 KiB" : "short");
            // Read/inih above 1 means SettingFile is the faster; bare/Read tells how many times
            // quicker plain reading is.
            std::printf("%-22s %12.1f %12.1f %12.1f %9.2fx %9.2fx\n", label, read.median, inih.median,
                        bare.median, read.median / inih.median, bare.median / read.median);
            std::remove(path.c_str());
        }
    }

    std::string mixed;
    const std::string pieces[] = {"voice ", "\xe3\x81\x82", "a&b=c", "\xe9\x9f\xb3\xe5\xa3\xb0", ".wav ", "~-._"};
    for (size_t i = 0; mixed.size() < (1u << 20); ++i) mixed += pieces[i % 6];
    // The six pieces make 29 bytes a cycle, so the loop overshoots by 2 bytes, cut here from ".wav
    // ".
    mixed.resize(1u << 20);
    volatile size_t sink = 0;
    // The rate counts input bytes, not the longer encoded output.
    Figures encode = MegabytesPerSecond(static_cast<double>(mixed.size()) / 1e6,
                                        [&] { sink = sink + UrlEncodeBytes(mixed).size(); });
    std::printf("\nform encoding of 1 MiB mixed ASCII and UTF-8:\n");
    Row("UrlEncodeBytes", encode);
    return 0;
}
