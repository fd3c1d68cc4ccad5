// The reader against files nobody should write: huge, binary, endless
// repetition, growing while read. Nothing good before the damage is lost and
// nothing crashes; natively, memory stays bounded by the file.
#include "setting/setting_file.h"

#include "setting_bytes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__)
#include <sys/resource.h>
#define TANDREVO_MEASURE_PEAK 1
#endif

namespace {

// This process's own scratch file, as for the other reader tests.
const char* HostilePath() {
    static const std::string path = "hostile_" + ScratchPath();
    return path.c_str();
}

class HostileFile : public ::testing::Test {
protected:
    void TearDown() override { std::remove(HostilePath()); }
};

#ifdef TANDREVO_MEASURE_PEAK
long PeakKib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}
#endif

TEST_F(HostileFile, FiftyMebibytesOnOneLine) {
    const size_t size = 50u << 20;
    {
        // Written in pieces, so that the test's own memory peak stays below
        // what the reader needs.
        std::FILE* file = std::fopen(HostilePath(), "wb");
        ASSERT_NE(file, nullptr);
        std::fputs("first=1\nhuge=", file);
        std::string piece(1 << 20, 'x');
        for (size_t written = 0; written < size; written += piece.size()) {
            std::fwrite(piece.data(), 1, piece.size(), file);
        }
        std::fputs("\nlast=2\n", file);
        std::fclose(file);
    }
#ifdef TANDREVO_MEASURE_PEAK
    long peak_before = PeakKib();
#endif
    {
        SettingFile settings;
        settings.Read(HostilePath());
        EXPECT_EQ(settings.GetString("first", ""), "1");
        EXPECT_EQ(settings.GetString("huge", "").size(), size);
        EXPECT_EQ(settings.GetString("last", ""), "2");
    }
#ifdef TANDREVO_MEASURE_PEAK
    // The lookup above copies the value once; the reader itself holds the
    // line in one growing buffer and keeps that buffer as the value.
    long grown_kib = PeakKib() - peak_before;
    std::printf("50 MiB line: peak grew by %ld KiB\n", grown_kib);
    EXPECT_LT(grown_kib, static_cast<long>(3 * (size >> 10)));
#endif
}

TEST_F(HostileFile, BinaryNoiseAfterGoodLines) {
    std::string bytes = "server=example\r\nurl=/voice\r\nport=8080\r\n";
    std::mt19937 random(20261214);
    for (int i = 0; i < (1 << 20); ++i) bytes.push_back(static_cast<char>(random() & 0xFF));
    SettingFile settings = ReadBytes(bytes);
    EXPECT_EQ(settings.GetString("server", ""), "example");
    EXPECT_EQ(settings.GetString("url", ""), "/voice");
    EXPECT_EQ(settings.GetInt("port", 80), 8080);
}

TEST_F(HostileFile, NulBytesInsideLines) {
    SettingFile settings = ReadBytes(std::string("a\0b=c\0d\nname=x\0y\nplain=1\n", 24));
    EXPECT_EQ(settings.GetString("plain", ""), "1");
    EXPECT_EQ(settings.GetString("name", ""), std::string("x\0y", 3));
    // The lookup key is NUL-terminated text, so "a\0b" cannot be asked for,
    // but the line did not disturb the others.
    EXPECT_EQ(settings.GetString("a", "<absent>"), "<absent>");
}

TEST_F(HostileFile, HundredThousandLinesOfOneKey) {
    std::string bytes;
    for (int i = 0; i < 100000; ++i) bytes += "name=" + std::to_string(i) + "\n";
    SettingFile settings = ReadBytes(bytes);
    EXPECT_EQ(settings.GetString("name", ""), "99999");
}

TEST_F(HostileFile, MebibyteKey) {
    std::string key(1 << 20, 'k');
    SettingFile settings = ReadBytes("a=1\n" + key + "=v\nz=2\n");
    EXPECT_EQ(settings.GetString(key.c_str(), ""), "v");
    EXPECT_EQ(settings.GetString("a", ""), "1");
    EXPECT_EQ(settings.GetString("z", ""), "2");
}

TEST_F(HostileFile, CarriageReturnsOnlyMakeOneLine) {
    std::string bytes;
    for (int i = 0; i < 10000; ++i) bytes += "k" + std::to_string(i) + "=v\r";
    SettingFile settings = ReadBytes(bytes);
    std::string value = settings.GetString("k0", "");
    EXPECT_EQ(value.size(), bytes.size() - 3);
    EXPECT_EQ(settings.GetString("k1", "<absent>"), "<absent>");
}

TEST_F(HostileFile, FileGrowingWhileRead) {
    WriteBytes(HostilePath(), "first=1\nsecond=2\n");
    std::atomic<bool> stop{false};
    std::atomic<int> lines_written{0};
    std::atomic<bool> writer_ended{false};
    std::atomic<int> open_error{0};
    std::thread writer([&] {
        std::FILE* file = std::fopen(HostilePath(), "ab");
        if (file == nullptr) {
            open_error = errno != 0 ? errno : EIO;
            writer_ended = true;
            return;
        }
        for (int i = 0; !stop && i < 50000; ++i) {
            std::fprintf(file, "g%d=%d\n", i, i);
            if (i % 100 == 0) {
                std::fflush(file);
                lines_written = i;
            }
        }
        std::fclose(file);
        writer_ended = true;
    });
    // The reads are to meet a file already growing. A writer that ends
    // first (it could not open the file, or wrote all it would) ends the
    // wait as well: it lasts no longer than the writer's own work.
    while (lines_written < 1000 && !writer_ended) std::this_thread::yield();
    if (open_error != 0) {
        writer.join();
        FAIL() << "the writer cannot open " << HostilePath() << ": " << std::strerror(open_error);
    }
    for (int round = 0; round < 3; ++round) {
        SettingFile settings;
        EXPECT_EQ(settings.Read(HostilePath()), 0);
        EXPECT_EQ(settings.GetString("first", ""), "1");
        EXPECT_EQ(settings.GetString("second", ""), "2");
    }
    stop = true;
    writer.join();
}

}  // namespace
