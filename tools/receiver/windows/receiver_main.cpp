// tandrevo-receiver: receives the plugin's forms on this PC and logs them,
// for trying a voice library out before any server is set up. Started with
// a double click it listens on 127.0.0.1:8080, the address of the sample
// plugin.txt, prints a line per form and appends each to the month's file
// beside itself (tandrevo-log-YYYY-MM.jsonl), as the other receivers do.
// Closing its window stops it.
//
//   tandrevo-receiver [--port 8080] [--host 127.0.0.1] [--log FOLDER|FILE]
//                     [--month-limit-mb 1024] [--total-limit-mb 2048]
//                     [--min-free-mb 256] [--keep-months 12]
//
// Exit codes: 1 it could not start (the log, the port), 2 bad arguments.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <shlobj.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client_connection.h"
#include "form_log.h"
#include "form_record.h"
#include "http_exchange.h"
#include "line_printer.h"
#include "log_rules.h"
#include "month_log.h"
#include "receiver_options.h"
#include "receiver_platform.h"
#include "receiver_start.h"
#include "tandrevo_version.h"

namespace {

// Writes lines to the standard handle `which`: to a console window as
// UTF-16, so that it shows them whatever its code page, elsewhere (output
// redirected) as UTF-8.
std::function<void(const std::string&)> HandleWriter(DWORD which) {
    HANDLE handle = GetStdHandle(which);
    DWORD mode;
    const bool console = handle != INVALID_HANDLE_VALUE && handle && GetConsoleMode(handle, &mode);
    return [handle, console](const std::string& line) {
        if (handle == INVALID_HANDLE_VALUE || !handle) return;
        DWORD done;
        if (console) {
            std::wstring text = Wide(line + "\r\n");
            WriteConsoleW(handle, text.data(), static_cast<DWORD>(text.size()), &done, nullptr);
        } else {
            std::string text = line + "\r\n";
            WriteFile(handle, text.data(), static_cast<DWORD>(text.size()), &done, nullptr);
        }
    };
}

// The window's lines, queued; never destroyed, as their thread may still be
// writing when the program ends.
LinePrinter& Out() {
    static LinePrinter* out = new LinePrinter(HandleWriter(STD_OUTPUT_HANDLE), true);
    return *out;
}

// Lines written at once: errors, and what is said before the program ends.
LinePrinter& Errors() {
    static LinePrinter* errors = new LinePrinter(HandleWriter(STD_ERROR_HANDLE), false);
    return *errors;
}

LinePrinter& OutNow() {
    static LinePrinter* now = new LinePrinter(HandleWriter(STD_OUTPUT_HANDLE), false);
    return *now;
}

// A client's socket under Winsock.
class SocketConnection : public ClientConnection {
public:
    explicit SocketConnection(SOCKET socket) : socket_(socket) {
        DWORD send_timeout = kIdleMs;
        setsockopt(socket_, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&send_timeout),
                   sizeof send_timeout);
    }
    ~SocketConnection() override { closesocket(socket_); }

    bool Send(std::string_view bytes) override {
        while (!bytes.empty()) {
            int sent = send(socket_, bytes.data(), static_cast<int>(bytes.size()), 0);
            if (sent <= 0) return false;
            bytes.remove_prefix(static_cast<size_t>(sent));
        }
        return true;
    }

private:
    bool Readable(int wait_ms) override {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(socket_, &readable);
        timeval timeout{wait_ms / 1000, wait_ms % 1000 * 1000};
        return select(0, &readable, nullptr, nullptr, &timeout) == 1;
    }

    size_t ReadSome(char* buffer, size_t size) override {
        int got = recv(socket_, buffer, static_cast<int>(size), 0);
        return got > 0 ? static_cast<size_t>(got) : 0;
    }

    void EndSending() override { shutdown(socket_, SD_SEND); }

    SOCKET socket_;
};

// Waits for Enter where this program has a window of its own (started with
// a double click), so that a reason it cannot start can be read.
void PauseIfOwnWindow() {
    DWORD mode, processes[2];
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    if (!GetConsoleMode(in, &mode) || GetConsoleProcessList(processes, 2) != 1) return;
    OutNow().Say("Enter キーを押すと閉じます / press Enter to close");
    wchar_t buffer[16];
    DWORD got;
    ReadConsoleW(in, buffer, 16, &got, nullptr);
}

int Fail(int code, const std::string& line) {
    Errors().Say(line);
    PauseIfOwnWindow();
    return code;
}

bool IsLoopback(const sockaddr* address) {
    if (address->sa_family == AF_INET) {
        return (ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr) >> 24) == 127;
    }
    if (address->sa_family == AF_INET6) {
        const in6_addr& ip = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
        static const unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        return std::memcmp(ip.s6_addr, kLoopback, 16) == 0;
    }
    return false;
}

std::wstring ProgramFolder() {
    std::vector<wchar_t> path(MAX_PATH);
    while (true) {
        DWORD size = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (size == 0) return L".";
        if (size < path.size()) break;
        path.resize(path.size() * 2);
    }
    std::wstring folder(path.data());
    return folder.substr(0, folder.find_last_of(L"\\/"));
}

std::wstring FullPath(const std::wstring& path) {
    DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (size == 0) return path;
    std::wstring full(size, L'\0');
    size = GetFullPathNameW(path.c_str(), size, &full[0], nullptr);
    full.resize(size);
    return full;
}

// The long form of `path`, lower-cased, with one '\' at its end: short
// (8.3) names and case do not make two names of one folder differ.
std::wstring FolderKey(const std::wstring& path) {
    std::wstring key = path;
    DWORD size = GetLongPathNameW(path.c_str(), nullptr, 0);
    if (size > 0) {
        std::wstring long_path(size, L'\0');
        size = GetLongPathNameW(path.c_str(), &long_path[0], size);
        if (size > 0 && size < long_path.size()) key = long_path.substr(0, size);
    }
    CharLowerBuffW(&key[0], static_cast<DWORD>(key.size()));
    if (key.empty() || key.back() != L'\\') key += L'\\';
    return key;
}

// Whether `folder` is the user's temporary folder or inside it: where
// Explorer runs a program double-clicked inside an open zip, and where
// Windows and cleaning tools delete files.
bool InTemporaryFolder(const std::wstring& folder) {
    wchar_t temp[MAX_PATH + 1] = {};
    DWORD size = GetTempPathW(MAX_PATH + 1, temp);
    if (size == 0 || size > MAX_PATH) return false;
    const std::wstring temporary = FolderKey(temp);
    return FolderKey(folder).compare(0, temporary.size(), temporary) == 0;
}

// Whether `folder` is a voice library's: the host reads its character.txt,
// and whatever lies beside it is shipped with the library.
bool InVoiceLibrary(const std::wstring& folder) {
    DWORD attributes = GetFileAttributesW((folder + L"\\character.txt").c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Where the log goes when the program was started in a voice library with
// no --log: the folder tandrevo-logs in the user's Documents, or beside the
// library where Windows names no Documents.
std::wstring LogOutsideLibrary(const std::wstring& library) {
    wchar_t documents[MAX_PATH] = {};
    if (SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_PERSONAL, nullptr, SHGFP_TYPE_CURRENT, documents)) &&
        documents[0] != L'\0') {
        return std::wstring(documents) + L"\\tandrevo-logs";
    }
    return library.substr(0, library.find_last_of(L"\\/")) + L"\\tandrevo-logs";
}

// Why binding the port failed when Windows said "access denied": another
// program holds it exclusively, or Windows keeps it from everyone (a
// reserved range). A second, plain socket tells them apart.
bool PortInUse(const addrinfoW* address) {
    SOCKET probe = socket(address->ai_family, SOCK_STREAM, IPPROTO_TCP);
    if (probe == INVALID_SOCKET) return false;
    const bool in_use = bind(probe, address->ai_addr, static_cast<int>(address->ai_addrlen)) != 0 &&
                        WSAGetLastError() == WSAEADDRINUSE;
    closesocket(probe);
    return in_use;
}

int Serve(const Options& options) {
    const std::wstring program_folder = ProgramFolder();
    const bool in_library = options.log.empty() && InVoiceLibrary(program_folder);
    MonthLog log(!options.log.empty() ? FullPath(options.log)
                 : in_library         ? LogOutsideLibrary(program_folder)
                                      : program_folder);
    int keep = static_cast<int>(options.keep_months);
    std::string month = MonthOf(RecordTime(UtcNow()));
    bool folder_made = false;
    std::string not_ready = ReadyLog(log, month, &folder_made);
    if (!not_ready.empty()) return Fail(1, not_ready);

    WSADATA winsock;
    if (WSAStartup(MAKEWORD(2, 2), &winsock) != 0) return Fail(1, "Winsock を使えません / no Winsock");
    addrinfoW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfoW* found = nullptr;
    std::wstring port_text = std::to_wstring(options.port);
    if (GetAddrInfoW(options.host.c_str(), port_text.c_str(), &hints, &found) != 0 || !found) {
        return Fail(2, NotAnAddressLine(Utf8(options.host)));
    }
    std::string host = Utf8(options.host);
    bool loopback = IsLoopback(found->ai_addr);
    SOCKET listener = socket(found->ai_family, SOCK_STREAM, IPPROTO_TCP);
    BOOL exclusive = TRUE;
    // No other program may take over the port while the receiver has it.
    if (listener != INVALID_SOCKET) {
        setsockopt(listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                   sizeof exclusive);
    }
    bool bound = listener != INVALID_SOCKET &&
                 bind(listener, found->ai_addr, static_cast<int>(found->ai_addrlen)) == 0 &&
                 listen(listener, SOMAXCONN) == 0;
    int error = WSAGetLastError();
    const bool in_use = !bound && (error == WSAEADDRINUSE || (error == WSAEACCES && PortInUse(found)));
    FreeAddrInfoW(found);
    if (!bound) {
        if (error == WSAEACCES && !in_use) {
            const std::string number = std::to_string(options.port);
            return Fail(1, "ポート " + number +
                               " は Windows が予約していて、どのプログラムも使えません。ほかのポートで起動してください。"
                               "たとえば、このフォルダーの空いている所を右クリックして「ターミナルで開く」を選び、"
                               ".\\tandrevo-receiver.exe --port 18080 と入力します。音源の plugin.txt の port も同じ番号に"
                               "します。予約されている範囲は netsh interface ipv4 show excludedportrange protocol=tcp で"
                               "見られます / Windows reserves port " + number +
                               ", and no program may use it: start the receiver on another port, for example: right-click"
                               " an empty spot in this folder, choose \"Open in Terminal\" and type .\\tandrevo-receiver.exe"
                               " --port 18080; write the same number in port in the library's plugin.txt. The reserved"
                               " ranges: netsh interface ipv4 show excludedportrange protocol=tcp");
        }
        if (in_use) return Fail(1, PortInUseLine(options.port));
        return Fail(1, CannotListenLine(host, options.port, SystemMessage(static_cast<unsigned long>(error))));
    }
    sockaddr_storage address{};
    int address_size = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &address_size);
    unsigned port = ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                                        : reinterpret_cast<sockaddr_in*>(&address)->sin_port);

    FormLog receiver(log, options.limits, keep, [](const std::string& line) { Out().Say(line); });
    if (InTemporaryFolder(program_folder)) {
        Out().Say("注意 / WARNING: 一時フォルダーから起動しています（zip を開いたまま中のファイルをダブルクリックすると、"
                  "こうなります）。zip を右クリックして「すべて展開」を選び、展開したフォルダーから起動してください"
                  " / started from the temporary folder (as when a file inside an open zip is double-clicked):"
                  " right-click the zip, choose \"Extract All\" and start it from the extracted folder");
        if (InTemporaryFolder(log.Folder())) {
            Out().Say("  ログも一時フォルダーにあり、Windows やお掃除ソフトに消されることがあります"
                      " / the log is in the temporary folder too, where Windows and cleaning tools delete files");
        }
    }
    if (in_library) {
        Out().Say("注意 / WARNING: 音源のフォルダー（character.txt があります）で起動しています。ログが音源と一緒に配布されないよう、"
                  + Utf8(log.Folder()) + " に記録します。このプログラムは配布する音源には要りません"
                  " / started in a voice library's folder (it holds character.txt): logging to " + Utf8(log.Folder()) +
                  ", so that no log is shipped with the library; the library you ship needs no copy of this program");
    }
    Out().Say("Tandrevo 受信側 / Tandrevo receiver " TANDREVO_VERSION_TEXT);
    for (const std::string& line : LogLines(log, month, folder_made, keep)) Out().Say(line);
    receiver.StartMonth(month);
    for (const std::string& line : ListeningLines(log, month, options.limits, host, port)) Out().Say(line);
    Out().Say(loopback ? "このパソコンで試すときに plugin.txt に書く 3 行（配布する音源には書きません） / the three lines"
                         " for plugin.txt, for trying on this PC (not for a library you ship):"
                       : "plugin.txt に書く 3 行 / the three lines for plugin.txt:");
    Out().Say("  server=" + (host == "0.0.0.0" || host == "::" ? std::string("このパソコンの名前か IP アドレス / this PC's name or IP address") : host));
    Out().Say("  url=/tandrevo");
    Out().Say("  port=" + std::to_string(port));
    if (loopback) {
        Out().Say("このパソコンから送られたフォームだけを受け取ります / only forms sent from this PC reach it");
    } else {
        Out().Say("注意 / WARNING: " + host +
                  " で待ち受けています。このポートに届く人はだれでもフォームを送って記録させることができます / "
                  "listening on " + host + ": anyone who can reach this port can send forms and have them logged");
    }
    Out().Say("止めるときは、このウィンドウを閉じてください / to stop, close this window");

    Workers workers(receiver);
    workers.ServeAll([listener]() -> std::unique_ptr<ClientConnection> {
        SOCKET client = accept(listener, nullptr, nullptr);
        if (client == INVALID_SOCKET) return nullptr;
        return std::make_unique<SocketConnection>(client);
    });
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    return RunReceiver(argc, argv, Serve, [](const std::string& line) { OutNow().Say(line); }, Fail);
}
