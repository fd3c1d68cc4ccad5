// tandrevo-check: tries a voice library's Tandrevo setup without the host.
// It loads tandrevo.dll from the folder the way the host does, makes one
// getfrqdata call with the file name and tone given, and says what happened:
// what plugin.txt and character.txt say as the plugin reads them, how long
// the call took and which messages the plugin showed. The message boxes
// appear as they do in the host; close them to go on.
//
//   tandrevo-check [FOLDER [FILENAME [TONE]]]
//
// Defaults: the folder this program is in, "check.wav", 60.
// Exit codes: 0 the call went through without a message, 1 the plugin showed
// a message, 2 bad arguments, 3 the DLL cannot be loaded, 4 it lacks getfrqdata.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "setting/setting_file.h"

namespace {

using DataRequest = int(WINAPI*)(const char* filename, int tone);

// Text goes to a console as UTF-16, so it reads right whatever the console's
// code page; to a file or pipe as UTF-8.
void Print(const std::wstring& text) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (GetConsoleMode(out, &mode)) {
        DWORD written = 0;
        WriteConsoleW(out, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
        return;
    }
    int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                   nullptr);
    std::string bytes(static_cast<size_t>(size > 0 ? size : 0), '\0');
    if (size > 0) {
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &bytes[0], size, nullptr,
                            nullptr);
    }
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
}

// Narrow text of this system's ANSI code page, as the host and the plugin use it.
std::wstring Wide(const std::string& text) {
    if (text.empty()) return std::wstring();
    int size = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(size > 0 ? size : 0), L'\0');
    if (size > 0) MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), &wide[0], size);
    return wide;
}

void Line(const wchar_t* label, const std::wstring& value) { Print(std::wstring(label) + value + L"\r\n"); }

// The plugin's boxes, seen as they open on this thread and left to the user.
std::vector<std::wstring>* g_seen = nullptr;

// Read once the box has been set up: the plugin's box, modal to the thread,
// can become active before its text is in place.
LRESULT CALLBACK WatchBoxes(int code, WPARAM wparam, LPARAM lparam) {
    const auto* call = reinterpret_cast<const CWPRETSTRUCT*>(lparam);
    HWND window = call->hwnd;
    wchar_t class_name[16] = {};
    if (code == HC_ACTION && call->message == WM_INITDIALOG && window != nullptr && g_seen != nullptr &&
        GetClassNameW(window, class_name, 16) > 0 && std::wstring(class_name) == L"#32770") {
        wchar_t text[1024] = {};
        GetDlgItemTextW(window, 0xFFFF, text, 1024);
        g_seen->push_back(text);
    }
    return CallNextHookEx(nullptr, code, wparam, lparam);
}

// What to look at, for the messages the plugin can show.
std::wstring Hint(const std::wstring& message) {
    struct Entry {
        const wchar_t* start;
        const wchar_t* hint;
    };
    static const Entry kHints[] = {
        {L"plugin.txtに", L"plugin.txt の server と url を確認"
                              L" / check server and url in plugin.txt"},
        {L"送信", L"ファイル名が長すぎます"
                          L" / the file name is too long"},
        {L"HttpSendRequest", L"サーバーに届きません"
                             L" / the server was not reached or did not answer"},
        {L"HttpQueryInfo", L"返信に Content-Length がありません"
                           L" / the reply has no Content-Length"},
        {L"InternetReadFile", L"返信が途中で止まりました"
                              L" / the reply stopped before its end"},
        {L"Err code 12007", L"server の名前が見つかりません / the server name is not known"},
        {L"Err code 12029", L"サーバーが動いていないか、port が違います / nothing listens at server and port"},
        {L"Err code 12030", L"サーバーが応答しないか、接続を切りました / no answer in time, or the connection was dropped"},
        {L"Err code 12031", L"サーバーが接続を切りました / the server reset the connection"},
        {L"Err code 12045", L"https へのリダイレクトがあります。受信スクリプトを常時 HTTPS 化の対象から外してください"
                            L" / the server redirects to https: exempt the receiver from the redirect"},
        {L"Err code 12150", L"返信に Content-Length がありません / the reply has no Content-Length"},
    };
    for (const Entry& entry : kHints) {
        if (message.compare(0, wcslen(entry.start), entry.start) == 0) return entry.hint;
    }
    return std::wstring();
}

bool ParseTone(const char* text, int* tone) {
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || value < INT32_MIN || value > INT32_MAX) return false;
    *tone = static_cast<int>(value);
    return true;
}

std::string OwnFolder() {
    char path[MAX_PATH] = {};
    DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string folder(path, length < MAX_PATH ? length : 0);
    size_t slash = folder.find_last_of("\\/");
    return slash == std::string::npos ? std::string(".") : folder.substr(0, slash);
}

int Check(int argc, char** argv) {
    if (argc > 4 || (argc > 1 && (std::string(argv[1]) == "/?" || std::string(argv[1]) == "--help"))) {
        Print(L"使い方 / usage: tandrevo-check [FOLDER [FILENAME [TONE]]]\r\n"
              L"  FOLDER   tandrevo.dll のある音源フォルダ"
              L" / the voice library folder holding tandrevo.dll (default: this program's folder)\r\n"
              L"  FILENAME ファイル名 / file name (default: check.wav)\r\n"
              L"  TONE     トーン / tone (default: 60)\r\n");
        return 2;
    }
    const std::string folder = argc > 1 ? argv[1] : OwnFolder();
    const std::string filename = argc > 2 ? argv[2] : "check.wav";
    int tone = 60;
    if (argc > 3 && !ParseTone(argv[3], &tone)) {
        Line(L"TONE は整数で指定してください"
             L" / TONE must be a whole number: ", Wide(argv[3]));
        return 2;
    }

    Line(L"フォルダ / folder: ", Wide(folder));
    SettingFile plugin, character;
    plugin.Read((folder + "\\plugin.txt").c_str());
    character.Read((folder + "\\character.txt").c_str());
    Line(L"plugin.txt server: ", Wide(plugin.GetString("server", "")));
    Line(L"plugin.txt url: ", Wide(plugin.GetString("url", "")));
    Line(L"plugin.txt port: ", std::to_wstring(plugin.GetInt("port", 80)));
    Line(L"character.txt name: ", Wide(character.GetString("name", "")));

    const std::string dll_path = folder + "\\tandrevo.dll";
    HMODULE module = LoadLibraryA(dll_path.c_str());
    if (module == nullptr) {
        DWORD error = GetLastError();
        Line(L"tandrevo.dll を読み込めません"
             L" / cannot load tandrevo.dll: ", Wide(dll_path) + L" (error " + std::to_wstring(error) + L")");
        return 3;
    }
    auto entry = reinterpret_cast<DataRequest>(reinterpret_cast<void*>(GetProcAddress(module, "getfrqdata")));
    if (entry == nullptr) {
        Line(L"getfrqdata がありません / no getfrqdata in: ", Wide(dll_path));
        FreeLibrary(module);
        return 4;
    }
    Line(L"読み込み / loaded: ", Wide(dll_path));
    Line(L"呼び出し / call: ",
         L"getfrqdata(\"" + Wide(filename) + L"\", " + std::to_wstring(tone) + L")");

    std::vector<std::wstring> seen;
    g_seen = &seen;
    HHOOK hook = SetWindowsHookExW(WH_CALLWNDPROCRET, WatchBoxes, nullptr, GetCurrentThreadId());
    auto start = std::chrono::steady_clock::now();
    int result = entry(filename.c_str(), tone);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (hook != nullptr) UnhookWindowsHookEx(hook);
    g_seen = nullptr;
    FreeLibrary(module);

    wchar_t took[64];
    swprintf(took, 64, L"%d, %.1f ms", result, ms);
    Line(L"結果 / result: ", took);
    if (seen.empty()) {
        Print(L"OK: メッセージなし。サーバーが"
              L"リクエストを受け取りました。"
              L" / no message: the server took the request.\r\n");
        return 0;
    }
    for (const std::wstring& message : seen) {
        Line(L"メッセージ / message: ", message);
        std::wstring hint = Hint(message);
        if (!hint.empty()) Line(L"  -> ", hint);
    }
    Print(L"NG: install.ja.txt / install.en.txt の「困ったときは」"
          L"を参照 / see Troubleshooting in the guide.\r\n");
    return 1;
}

// Started by a double click, the console would close before the user could
// read it.
void PauseIfOwnConsole() {
    DWORD processes[2];
    if (GetConsoleProcessList(processes, 2) == 1) {
        Print(L"\r\nEnter キーで閉じます / press Enter to close.");
        std::getchar();
    }
}

}  // namespace

int main(int argc, char** argv) {
    int code = Check(argc, argv);
    PauseIfOwnConsole();
    return code;
}
