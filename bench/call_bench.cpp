// What a call of the DLL costs under Wine beside the platform's floor: the
// same WinINet POST of the same body to the same loopback peer, with the same
// options, written out directly. Then descriptors and RSS as calls add up.
//
//   call_bench DLL [--calls N] [--rounds R]
#include <winsock2.h>
#include <windows.h>
#include <wininet.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/box_catcher.h"
#include "support/http_peer.h"
#include "support/process_stats.h"
#include "setting/setting_file.h"
#include "support/voice_folder.h"

namespace {

const char kBody[] = "function=getfrqdata&name=Sample+Voice&filename=a+i.wav&tone=60";

void SetTimeouts(HINTERNET handle) {
    for (DWORD option : {INTERNET_OPTION_CONNECT_TIMEOUT, INTERNET_OPTION_SEND_TIMEOUT,
                         INTERNET_OPTION_RECEIVE_TIMEOUT, INTERNET_OPTION_DATA_SEND_TIMEOUT,
                         INTERNET_OPTION_DATA_RECEIVE_TIMEOUT}) {
        DWORD value = 1000;
        InternetSetOptionA(handle, option, &value, sizeof value);
    }
}

// The floor: one POST as the module makes it, without reading any files.
bool BarePost(int port) {
    bool ok = false;
    HINTERNET root = InternetOpenA("Tandrevo", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    SetTimeouts(root);
    HINTERNET connection = InternetConnectA(root, "127.0.0.1", static_cast<INTERNET_PORT>(port), nullptr,
                                            nullptr, INTERNET_SERVICE_HTTP, 0, 0);
    SetTimeouts(connection);
    HINTERNET request = HttpOpenRequestA(connection, "POST", "/voice/get", "HTTP/1.1", nullptr, nullptr,
                                         INTERNET_FLAG_RELOAD, 0);
    SetTimeouts(request);
    const char type[] = "Content-Type: application/x-www-form-urlencoded";
    char body[1024];
    std::strcpy(body, kBody);
    if (HttpSendRequestA(request, type, sizeof type - 1, body, static_cast<DWORD>(std::strlen(body)))) {
        char length_text[1001] = {};
        DWORD size = 1000;
        if (HttpQueryInfoA(request, HTTP_QUERY_CONTENT_LENGTH, length_text, &size, nullptr)) {
            long length = std::strtol(length_text, nullptr, 10);
            if (length > 0) {
                HGLOBAL reply = GlobalAlloc(GMEM_ZEROINIT, static_cast<SIZE_T>(length));
                DWORD read = 0;
                ok = InternetReadFile(request, reply, static_cast<DWORD>(length), &read) != FALSE;
                GlobalFree(reply);
            }
        }
    }
    InternetCloseHandle(request);
    InternetCloseHandle(connection);
    InternetCloseHandle(root);
    return ok;
}


double MicrosPerCall(int calls, const std::function<void()>& call) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) call();
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / calls;
}

struct Spread {
    double median, low, high;
};

Spread Summarise(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2], values.front(), values.back()};
}
}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: call_bench DLL [--calls N] [--rounds R] [--growth N1,N2,N3]\n");
        return 2;
    }
    int calls = 500, rounds = 7;
    std::vector<int> growth = {1000, 5000, 10000};
    for (int i = 2; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--calls") == 0) calls = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--growth") == 0) {
            growth.clear();
            for (char* p = argv[i + 1]; *p;) {
                growth.push_back(static_cast<int>(std::strtol(p, &p, 10)));
                if (*p == ',') ++p;
            }
        }
    }
    HttpPeer peer;
    VoiceFolder folder(argv[1]);
    folder.WritePlugin(peer.port(), "/voice/get");
    folder.Write("character.txt", "name=Sample Voice\r\n");
    DataRequest entry = folder.Export("getfrqdata");
    BoxCatcher catcher;  // a failure shows up as a box: counted, never waited for

    for (int i = 0; i < 20; ++i) {
        entry("a i.wav", 60);
        BarePost(peer.port());
    }
    // The floor plus what every call must also do: read both settings files.
    const std::string plugin_path = folder.path() + "\\plugin.txt";
    const std::string character_path = folder.path() + "\\character.txt";
    auto floor_and_files = [&] {
        SettingFile plugin, character;
        plugin.Read(plugin_path.c_str());
        character.Read(character_path.c_str());
        BarePost(plugin.GetInt("port", 80));
    };
    std::vector<double> module_us, bare_us, files_us;
    for (int round = 0; round < rounds; ++round) {
        // Alternate which goes first, so neither always meets a warmer machine.
        auto module = [&] { module_us.push_back(MicrosPerCall(calls, [&] { entry("a i.wav", 60); })); };
        auto bare = [&] { bare_us.push_back(MicrosPerCall(calls, [&] { BarePost(peer.port()); })); };
        auto files = [&] { files_us.push_back(MicrosPerCall(calls, floor_and_files)); };
        if (round % 2 == 0) {
            module();
            bare();
            files();
        } else {
            files();
            bare();
            module();
        }
        peer.TakeRequests();
    }
    Spread m = Summarise(module_us), b = Summarise(bare_us), f = Summarise(files_us);
    std::printf("per call, %d calls x %d rounds (%s): median us (low .. high)\n", calls, rounds,
                sizeof(void*) == 8 ? "x86_64" : "i686");
    std::printf("  %-34s %9.1f  (%.1f .. %.1f)\n", "getfrqdata through the DLL", m.median, m.low, m.high);
    std::printf("  %-34s %9.1f  (%.1f .. %.1f)\n", "bare WinINet POST (the floor)", b.median, b.low, b.high);
    std::printf("  %-34s %9.1f  (%.1f .. %.1f)\n", "floor + reading both settings files", f.median, f.low,
                f.high);
    std::printf("  %-34s %9.3f\n", "ratio DLL / floor", m.median / b.median);
    std::printf("  %-34s %9.3f\n", "ratio DLL / (floor + files)", m.median / f.median);

    std::printf("growth (%s): calls, open descriptors, RSS KiB\n", sizeof(void*) == 8 ? "x86_64" : "i686");
    peer.WaitIdle(5000);
    ProcessStats start = ReadProcessStats();
    std::printf("  %8d %6d %9ld\n", 0, start.open_descriptors, start.resident_kib);
    int done = 0;
    for (int mark : growth) {
        for (; done < mark; ++done) {
            entry("a i.wav", 60);
            if (done % 1000 == 0) peer.TakeRequests();
        }
        peer.WaitIdle(5000);
        Sleep(100);
        ProcessStats now = ReadProcessStats();
        std::printf("  %8d %6d %9ld\n", mark, now.open_descriptors, now.resident_kib);
    }
    size_t boxes = catcher.Take().size();
    if (boxes != 0) std::printf("WARNING: %zu message boxes during the run\n", boxes);
    return 0;
}
