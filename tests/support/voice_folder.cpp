/*
 * Builds a folder on disk around a copy of the DLL and ties both to one object's lifetime: the
 * constructor makes the folder, copies and loads, and the destructor undoes this in reverse. The
 * write and remove methods change the text files beside the DLL between calls into it.
 */
#include "support/voice_folder.h"

#include <cstdio>
#include <stdexcept>

std::string WindowsPath(const std::string& path) {
    // Unix paths reach Wine programs through its Z: drive.
    if (!path.empty() && path[0] == '/') return "Z:" + path;
    return path;
}

std::string TempFolder(const std::string& name) {
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    return std::string(temp) + name + "-" + std::to_string(GetCurrentProcessId());
}

VoiceFolder::VoiceFolder(const std::string& dll_source, const std::string& folder)
    : path_(folder.empty() ? TempFolder("tandrevo-voice") : folder) {
    // The result is not checked: a folder that already exists will do, and one that could not be
    // made shows as a failed copy below.
    CreateDirectoryA(path_.c_str(), nullptr);
    std::string dll = path_ + "\\tandrevo.dll";
    if (!CopyFileA(WindowsPath(dll_source).c_str(), dll.c_str(), FALSE)) {
        throw std::runtime_error("cannot copy " + dll_source + " to " + dll);
    }
    module_ = LoadLibraryA(dll.c_str());
    if (module_ == nullptr && GetLastError() == ERROR_FILENAME_EXCED_RANGE) {
        // The ANSI loader stops short of MAX_PATH; the wide one does not.
        std::wstring wide(dll.begin(), dll.end());
        module_ = LoadLibraryW(wide.c_str());
    }
    if (module_ == nullptr) {
        throw std::runtime_error("cannot load " + dll + ": error " + std::to_string(GetLastError()));
    }
}

VoiceFolder::~VoiceFolder() {
    // Unloaded first, since Windows does not delete the file of a loaded DLL, and RemoveDirectoryA
    // takes an empty folder only.
    if (module_ != nullptr) FreeLibrary(module_);
    for (const char* name : {"tandrevo.dll", "plugin.txt", "character.txt"}) Remove(name);
    RemoveDirectoryA(path_.c_str());
}

DataRequest VoiceFolder::Export(const char* name) const {
    return reinterpret_cast<DataRequest>(reinterpret_cast<void*>(GetProcAddress(module_, name)));
}

DataRequest VoiceFolder::ExportByOrdinal(WORD ordinal) const {
    // MAKEINTRESOURCEA puts the ordinal in the pointer's low word, which is how GetProcAddress
    // tells it from a name.
    return reinterpret_cast<DataRequest>(
        reinterpret_cast<void*>(GetProcAddress(module_, MAKEINTRESOURCEA(ordinal))));
}

void VoiceFolder::Write(const char* file_name, const std::string& bytes) const {
    std::string file = path_ + "\\" + file_name;
    // Binary mode keeps the bytes as given; text mode would write each LF as CR LF.
    std::FILE* out = std::fopen(file.c_str(), "wb");
    if (out == nullptr) throw std::runtime_error("cannot write " + file);
    std::fwrite(bytes.data(), 1, bytes.size(), out);
    std::fclose(out);
}

void VoiceFolder::Remove(const char* file_name) const {
    DeleteFileA((path_ + "\\" + file_name).c_str());
}

void VoiceFolder::WriteOrRemove(const char* file_name, const char* bytes) const {
    if (bytes != nullptr) {
        // An empty text leaves an empty file, unlike nullptr, so a case can tell an empty file
        // from a missing one.
        Write(file_name, bytes);
    } else {
        Remove(file_name);
    }
}

void VoiceFolder::WritePlugin(int port, const std::string& url) const {
    Write("plugin.txt", "server=127.0.0.1\r\nurl=" + url + "\r\nport=" + std::to_string(port) + "\r\n");
}
