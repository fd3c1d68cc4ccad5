// A voice library folder made for one test program: a copy of the DLL under
// test, loaded from there, and the two text files written as each case needs.
#ifndef TANDREVO_TESTS_SUPPORT_VOICE_FOLDER_H
#define TANDREVO_TESTS_SUPPORT_VOICE_FOLDER_H

#include <windows.h>

#include <string>

using DataRequest = int(WINAPI*)(const char* filename, int tone);

class VoiceFolder {
public:
    // Copies `dll_source` into `folder` (default: a fresh temporary folder),
    // creating it, and loads it from there.
    explicit VoiceFolder(const std::string& dll_source, const std::string& folder = "");
    ~VoiceFolder();
    VoiceFolder(const VoiceFolder&) = delete;
    VoiceFolder& operator=(const VoiceFolder&) = delete;

    const std::string& path() const { return path_; }
    HMODULE module() const { return module_; }
    DataRequest Export(const char* name) const;
    DataRequest ExportByOrdinal(WORD ordinal) const;

    void Write(const char* file_name, const std::string& bytes) const;
    void Remove(const char* file_name) const;
    // Writes `bytes`, or removes the file when `bytes` is nullptr.
    void WriteOrRemove(const char* file_name, const char* bytes) const;

    // plugin.txt naming 127.0.0.1 on `port`, with the url `url`.
    void WritePlugin(int port, const std::string& url = "/voice/get") const;

private:
    std::string path_;
    HMODULE module_ = nullptr;
};

// The DLL given on the command line, as a path Windows can open.
std::string WindowsPath(const std::string& path);

// A folder name in the temporary folder, unique to this process.
std::string TempFolder(const std::string& name);

#endif
