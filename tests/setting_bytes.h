// Settings files made of given bytes, for the reader's tests.
#ifndef TANDREVO_TESTS_SETTING_BYTES_H
#define TANDREVO_TESTS_SETTING_BYTES_H

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "setting/setting_file.h"

// Writes `bytes` to `path`, replacing what was there.
inline void WriteBytes(const char* path, const std::string& bytes) {
    std::FILE* file = std::fopen(path, "wb");
    ASSERT_NE(file, nullptr) << path;
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
}

// Writes `bytes` to a scratch file, reads it into a fresh object and removes
// the file again.
inline SettingFile ReadBytes(const std::string& bytes) {
    const char* path = "setting_bytes_scratch.txt";
    WriteBytes(path, bytes);
    SettingFile settings;
    EXPECT_EQ(settings.Read(path), 0);
    std::remove(path);
    return settings;
}

#endif
