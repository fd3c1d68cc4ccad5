#include "entry/request.h"

#include <shlwapi.h>

#include <climits>
#include <cstring>
#include <new>
#include <vector>

#include "entry/form_body.h"
#include "exchange/form_post.h"
#include "setting/setting_file.h"

HINSTANCE g_module = nullptr;

namespace {

constexpr DWORD kPathSize = MAX_PATH;  // 260 bytes with the terminator

// Writes the path of `file_name` in the module's folder into `path`; returns
// false when it does not fit, so that a cut path is never read as the file.
bool PathBesideModule(const char* file_name, char (&path)[kPathSize]) {
    std::memset(path, 0, sizeof path);
    DWORD length = GetModuleFileNameA(g_module, path, kPathSize);
    if (length == 0 || length >= kPathSize) return false;  // failed or truncated
    PathRemoveFileSpecA(path);
    return PathAppendA(path, file_name) != FALSE;
}

void ReadBesideModule(const char* file_name, SettingFile& settings) {
    char path[kPathSize];
    if (PathBesideModule(file_name, path)) settings.Read(path);
}

}  // namespace

std::string ToUtf8(const char* text) {
    size_t n = std::strlen(text);
    if (n == 0 || n > (INT_MAX - 1) / 2) return std::string();
    // Every ANSI character takes at least one byte and becomes at most two
    // UTF-16 units only when it takes four bytes, so 2n + 1 units always hold it.
    std::vector<wchar_t> wide(2 * n + 1, L'\0');
    if (MultiByteToWideChar(CP_ACP, 0, text, -1, wide.data(), static_cast<int>(wide.size())) == 0) {
        return std::string();
    }
    size_t m = std::wcslen(wide.data());
    if (m == 0 || m > (INT_MAX - 1) / 6) return std::string();
    std::vector<char> utf8(6 * m + 1, '\0');
    if (WideCharToMultiByte(CP_UTF8, 0, wide.data(), -1, utf8.data(), static_cast<int>(utf8.size()),
                            nullptr, nullptr) == 0) {
        return std::string();
    }
    return std::string(utf8.data());
}

std::string FormEncode(const char* text) {
    return UrlEncodeBytes(ToUtf8(text));
}

int RequestData(const char* function, const char* filename, int32_t tone) {
    // The host's thread must never see an exception: running out of memory
    // anywhere here simply ends the request.
    try {
        SettingFile plugin;
        ReadBesideModule("plugin.txt", plugin);
        SettingFile character;
        ReadBesideModule("character.txt", character);

        std::string encoded_filename = FormEncode(filename);
        std::string encoded_name = FormEncode(character.GetString("name", "").c_str());
        std::string body = ComposeFormBody(function, encoded_name, encoded_filename, tone);

        std::string url = plugin.GetString("url", "");
        std::string server = plugin.GetString("server", "");
        int32_t port = plugin.GetInt("port", 80);
        PostForm(server.c_str(), url.c_str(), port, body.c_str());
    } catch (...) {
    }
    return 0;
}
