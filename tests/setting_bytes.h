// Settings files made of given bytes, for the reader's tests.
#ifndef TANDREVO_TESTS_SETTING_BYTES_H
#define TANDREVO_TESTS_SETTING_BYTES_H

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#ifdef _WIN32
#include <process.h>
#define TANDREVO_PROCESS_ID _getpid
#else
#include <unistd.h>
#define TANDREVO_PROCESS_ID getpid
#endif

#include "setting/setting_file.h"

// Writes `bytes` to `path`, replacing what was there.
inline void WriteBytes(const char* path, const std::string& bytes) {
    std::FILE* file = std::fopen(path, "wb");
    ASSERT_NE(file, nullptr) << path;
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
}

// Returns a scratch file name of this process's own: the reader's test
// programs run side by side in one folder (ctest -j, valgrind beside the
// plain run), and a shared name lets one read what another just wrote.
inline std::string ScratchPath() {
    return "setting_bytes_scratch." + std::to_string(static_cast<long>(TANDREVO_PROCESS_ID())) + ".txt";
}

// Writes `bytes` to a scratch file, reads it into a fresh object and removes
// the file again.
inline SettingFile ReadBytes(const std::string& bytes) {
    const std::string path = ScratchPath();
    WriteBytes(path.c_str(), bytes);
    SettingFile settings;
    EXPECT_EQ(settings.Read(path.c_str()), 0);
    std::remove(path.c_str());
    return settings;
}

#endif
