// tandrevo-check: tries a voice library's Tandrevo setup without the host.
// It loads tandrevo.dll from the folder the way the host does, makes one
// getfrqdata call with the file name and tone given, and says what happened:
// what plugin.txt and character.txt say as the plugin reads them, how long
// the call took, which messages the plugin showed, and the addresses the
// server's name has: the plugin's call goes over IPv4 or IPv6, whichever this
// PC prefers, and users whose PC prefers the other kind go there instead. The message boxes
// appear as they do in the host; close them to go on.
//
//   tandrevo-check [FOLDER [FILENAME [TONE]]]
//
// Defaults: the folder this program is in, "check.wav", 60.
//
// The plugin itself never looks at the HTTP status of the answer, so this is
// where a refused form shows: the status the server gave to the plugin's own
// request, and where a redirect led it, are read off that request as it goes
// by (the program watches the plugin's calls into WinINet; it sends nothing
// of its own, so the server receives exactly the plugin's one request).
// Where the server's name has both kinds of address, a connection is then
// opened to each and closed unused: the server sees no request on it.
//
// A Tandrevo receiver says in its answer's header "X-Tandrevo" what became
// of the form: "logged", or "not logged: REASON".
//
// Exit codes: 0 a receiver logged the form (a 2xx answer saying so, no
// message), 1 the plugin showed a message, 2 bad arguments, 3 the DLL cannot
// be loaded, 4 it lacks getfrqdata, 5 no message, but the form was not
// logged: a status outside 2xx, a 2xx from something that is not a Tandrevo
// receiver, an answer that could not be read, or a form logged through a
// plugin.txt with a mistake in it (below); 6 a receiver logged the
// form, but `server` names this PC or its local network: right for trying,
// and every user's call fails once the library ships like that.
//
// What authors most often get wrong in plugin.txt (the trial's 127.0.0.1
// left in, a folder for url, http:// in server, https's port) is named on
// its own line, with the line to write instead.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <fcntl.h>
#include <io.h>
#include <wininet.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "address_review.h"
#include "setting/setting_file.h"
#include "setting_review.h"

namespace {

using DataRequest = int(WINAPI*)(const char* filename, int tone);

// UTF-8 of text the platform gave as UTF-16 (addresses WinINet read back).
std::string Utf8(const std::wstring& text) {
    int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                   nullptr);
    std::string bytes(static_cast<size_t>(size > 0 ? size : 0), '\0');
    if (size > 0) {
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &bytes[0], size, nullptr,
                            nullptr);
    }
    return bytes;
}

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
    const std::string bytes = Utf8(text);
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
}

// Narrow text of this system's ANSI code page, as the host and the plugin use it.
std::wstring FromAnsi(const std::string& text) {
    if (text.empty()) return std::wstring();
    int size = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(size > 0 ? size : 0), L'\0');
    if (size > 0) MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), &wide[0], size);
    return wide;
}

std::wstring FromUtf8(const std::string& text) {
    int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(size > 0 ? size : 0), L'\0');
    if (size > 0) MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &wide[0], size);
    return wide;
}

void Line(const wchar_t* label, const std::wstring& value) { Print(std::wstring(label) + value + L"\r\n"); }

// The run's verdict: its last line, just above the prompt of a console of
// its own, and short enough for a console 80 columns wide in both languages;
// what it means is said on the lines above it.
int Verdict(int code, const wchar_t* text) {
    Print(std::wstring(text) + L"\r\n");
    return code;
}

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

// What the server answered to the plugin's request.
struct ServerAnswer {
    bool sent = false;          // the plugin's send went through
    DWORD status = 0;           // the HTTP status of the (last) answer; 0: unknown
    std::wstring requested_url;
    std::wstring final_url;     // after the redirects WinINet followed
    std::string body_start;     // the first bytes of the answer's body
    std::string receiver;       // its X-Tandrevo header; empty: none
    bool chunked = false;       // sent in chunks, without a length
};
ServerAnswer g_answer;
constexpr size_t kBodyStartSize = 300;

using SendRequest = BOOL(WINAPI*)(HINTERNET, LPCSTR, DWORD, LPVOID, DWORD);
using ReadReply = BOOL(WINAPI*)(HINTERNET, LPVOID, DWORD, LPDWORD);
SendRequest g_send = nullptr;
ReadReply g_read = nullptr;

std::wstring RequestUrl(HINTERNET request) {
    wchar_t url[2048] = {};
    DWORD size = sizeof url - sizeof(wchar_t);
    return InternetQueryOptionW(request, INTERNET_OPTION_URL, url, &size) ? std::wstring(url) : std::wstring();
}

// The value of the answer's header `name`, or an empty string.
std::string Header(HINTERNET request, const char* name) {
    char buffer[512] = {};
    lstrcpynA(buffer, name, sizeof buffer);
    DWORD size = sizeof buffer - 1;
    return HttpQueryInfoA(request, HTTP_QUERY_CUSTOM, buffer, &size, nullptr) ? std::string(buffer, size)
                                                                              : std::string();
}

// Stands in for HttpSendRequestA in the plugin's imports: the plugin's call
// goes through unchanged, then its status and address are read.
BOOL WINAPI WatchedSend(HINTERNET request, LPCSTR headers, DWORD headers_length, LPVOID body, DWORD body_length) {
    g_answer.requested_url = RequestUrl(request);
    BOOL sent = g_send(request, headers, headers_length, body, body_length);
    const DWORD error = GetLastError();
    g_answer.sent = sent != FALSE;
    g_answer.final_url = RequestUrl(request);
    DWORD status = 0;
    DWORD size = sizeof status;
    if (sent && HttpQueryInfoW(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size, nullptr)) {
        g_answer.status = status;
    }
    if (sent) {
        g_answer.receiver = Header(request, "X-Tandrevo");
        std::string coding = Header(request, "Transfer-Encoding");
        std::transform(coding.begin(), coding.end(), coding.begin(), ::tolower);
        g_answer.chunked = coding.find("chunked") != std::string::npos;
    }
    SetLastError(error);  // the plugin takes its error code after this returns
    return sent;
}

BOOL WINAPI WatchedRead(HINTERNET request, LPVOID buffer, DWORD size, LPDWORD read) {
    BOOL ok = g_read(request, buffer, size, read);
    const DWORD error = GetLastError();
    if (ok && read != nullptr && g_answer.body_start.size() < kBodyStartSize) {
        const size_t take = std::min<size_t>(*read, kBodyStartSize - g_answer.body_start.size());
        g_answer.body_start.append(static_cast<const char*>(buffer), take);
    }
    SetLastError(error);
    return ok;
}

// Points the module's import of `function` from `dll` at `replacement` and
// returns what it pointed at; nullptr when the module has no such import.
void* ReplaceImport(HMODULE module, const char* dll, const char* function, void* replacement) {
    auto* base = reinterpret_cast<BYTE*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    if (dos->e_magic != IMAGE_DOS_SIGNATURE) return nullptr;
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (imports.VirtualAddress == 0) return nullptr;
    for (auto* entry = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress); entry->Name != 0;
         ++entry) {
        if (lstrcmpiA(reinterpret_cast<const char*>(base + entry->Name), dll) != 0 || entry->OriginalFirstThunk == 0) {
            continue;
        }
        auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + entry->OriginalFirstThunk);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + entry->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
            const auto* by_name = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            if (lstrcmpA(reinterpret_cast<const char*>(by_name->Name), function) != 0) continue;
            DWORD protection = 0;
            if (!VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &protection)) {
                return nullptr;
            }
            void* original = reinterpret_cast<void*>(slots->u1.Function);
            slots->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
            VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, protection, &protection);
            return original;
        }
    }
    return nullptr;
}

// A hint in both languages, put together from pieces.
struct Bilingual {
    const wchar_t* ja;
    const wchar_t* en;
};

// Where the reason for a refusal is to be found. A receiver's answer has an
// empty body, so that its length survives any server in front; the reason
// travels in its X-Tandrevo header, shown on the receiver: line above the hint.
Bilingual ReasonIsWhere(bool receiver_answered) {
    if (receiver_answered) {
        return {L"理由は上の「受信側 / receiver」の行にあります", L"the receiver: line above says why"};
    }
    return {L"「受信側 / receiver」の行がないので、受信側の応答ではありません"
            L"（受信側でないサーバーか、前段のサーバーが自分で答えました）。"
            L"plugin.txt の url を確認し、応答本文（あれば）とそのサーバーのエラーログを見てください",
            L"there is no receiver: line, so no receiver gave this answer (a server that is not a receiver, or a"
            L" server in front answering by itself): check url in plugin.txt, and see the answer's body, if shown,"
            L" and that server's error log"};
}

std::wstring Join(Bilingual cause, Bilingual where) {
    return std::wstring(cause.ja) + where.ja + L" / " + cause.en + where.en;
}

// plugin.txt as the plugin reads it, and what the check makes of it.
struct Setup {
    std::string server, url;
    uint32_t port = 80;  // where the plugin connects
    Reach reach = Reach::kInternet;
    SettingReview review;
};

// Said under the server line when users elsewhere could not reach it.
std::wstring ReachNote(Reach reach) {
    if (reach == Reach::kThisPc) {
        return L"このパソコン自身です。このパソコンで試すにはこれでよいのですが、このまま配布すると、利用者の"
               L"パソコンでは呼び出しのたびにメッセージが出ます / this PC itself: right for trying on this PC, but"
               L" shipped like this, every user gets messages on every call";
    }
    return L"家庭や会社の中のネットワークでだけ通じるアドレスか名前です。このまま配布すると、利用者のパソコンからは"
           L"届かず、呼び出しのたびにメッセージが出ます / an address or name that only a home or office network"
           L" knows: shipped like this, users' PCs cannot reach it and get messages on every call";
}

std::wstring MistakeLine(Mistake mistake) {
    switch (mistake) {
        case Mistake::kServerScheme:
            return L"server には http:// や https:// を書きません。名前だけを書きます"
                   L" / server takes the name alone, without http:// or https://";
        case Mistake::kServerPath:
            return L"server には / から後ろ（パス）を書きません。パスは url に書きます"
                   L" / server takes no path: the path from / on goes in url";
        case Mistake::kServerPort:
            return L"server には :番号 を書きません。番号は port に書きます"
                   L" / server takes no :number: the number goes in port";
        case Mistake::kServerSpace:
            return L"server に空白があります。名前の前後にも空白を入れません"
                   L" / server holds a space: write the name without spaces, also around it";
        case Mistake::kUrlNotFromRoot:
            return L"url は / で始めます（サイトの中のパス） / url starts with / (the path on the site)";
    }
    return std::wstring();
}

const wchar_t kHttpsSite[] =
    L"https のサイトにも、プラグインは http で送ります。port は 80 にします（443 ではありません）。サイトを常時SSL に"
    L"しているなら、受信側をその対象から外してください（receive.php をブラウザーで開くと、外し方が出ます） / the plugin"
    L" sends plain http, to an https site too: port is 80 (not 443); if the site is \"always HTTPS\" (常時SSL), exempt"
    L" the receiver from it (receive.php, opened in a browser, shows how)";

const wchar_t kMistakeAbove[] =
    L"上に出た plugin.txt の書き方の誤りが、いちばん考えられる原因です / most likely the mistake in plugin.txt shown"
    L" above";

// On port 443 a web server speaks https, and answers the plugin's plain
// request with an error of its own that carries a length: no box, and the
// form is lost.
std::wstring HttpsPortLine(uint32_t port) {
    const std::wstring number = std::to_wstring(port);
    return L"port=" + number + L" は https のポートです。プラグインは https のサイトにも http で送り、サーバーはこのポートでは"
           L"それにエラーで答えるので、フォームは記録されません。port=80 と書きます / port=" + number +
           L" is the https port: the plugin sends plain http, to an https site too, and the server answers it on that"
           L" port with an error, so the form is not logged: write port=80";
}

const wchar_t kTrialPort[] =
    L"port=8080 は、このパソコンで試すとき（tandrevo-receiver.exe）のポートです。ウェブサーバーは、ふつう port=80 で"
    L"受けます（https のサイトでも） / port=8080 is the port for trying on this PC (tandrevo-receiver.exe): a web"
    L" server takes port=80 (an https site too)";

// The most likely cause of an answer that no receiver gave.
std::wstring LikelyCause(const Setup& setup) {
    if (setup.reach == Reach::kInternet && PortKindOf(setup.port) == PortKind::kHttps) {
        return HttpsPortLine(setup.port);
    }
    if (!setup.review.mistakes.empty()) return kMistakeAbove;
    return std::wstring();
}

// What a redirect of the plugin's request means, line by line.
std::vector<std::wstring> RedirectAdvice(const RedirectReading& reading) {
    std::vector<std::wstring> lines = {
        L"サーバーがリダイレクトしたため、フォームは届いていません / the server redirected the request, so the form did"
        L" not arrive"};
    const std::wstring host = FromUtf8(reading.host);
    if (reading.folder) {
        const std::wstring file = FromUtf8(reading.path) + L"receive.php";
        lines.push_back(L"url はフォルダーを指しています（サーバーが末尾に / を付けてリダイレクトしました）。受信側のファイル名まで"
                        L"書きます。receive.php なら url=" + file + L" / url names a folder (the server sent the"
                        L" request on with / added): write the receiver's file too; for receive.php: url=" + file);
    }
    if (reading.other_host) {
        lines.push_back(L"サーバーが別の名前 " + host + L" へリダイレクトしました。それが自分のサイトの別の名前（www. の付いた名前"
                        L"など）なら、server にその名前を書きます: server=" + host + L" / the server sent the request"
                        L" on to another name, " + host + L": if that is your own site under another name (with www.,"
                        L" say), write it in server: server=" + host);
    }
    if (reading.to_https) {
        lines.push_back(L"受信側をリダイレクト（常時SSL など）の対象から外してください / exempt the receiver from the"
                        L" redirect (such as \"always HTTPS\")");
    }
    if (lines.size() == 1) {
        lines.push_back(L"url が受信側のファイルそのものを指しているか確認してください / check that url names the"
                        L" receiver's file itself");
    }
    return lines;
}

// What to look at, for a status outside 2xx.
std::wstring StatusHint(DWORD status, const std::string& receiver) {
    const bool receiver_answered = !receiver.empty();
    // A receiver at one of its limits says so in its reason; under Apache
    // with PHP as CGI, receive.php answers such a form 200 too.
    const bool at_limit = status == 507 || IsLimitRefusal(receiver);
    if (status >= 300 && status < 400) {
        return L"サーバーがリダイレクトを返しましたが、プラグインはその先へ進めませんでした。url を確認"
               L" / the server answered with a redirect the plugin could not follow: check url";
    }
    if (at_limit) {
        return L"受信側の記録が上限（今月のログの大きさ、全部の月の合計か、ディスクの空き容量）に達したため、フォームは記録されていません。"
               L"受信側の上限か残す月数を見直すか、古い月のログを削除してください"
               L" / the receiver's log is at a limit (this month's size, all months together, or the disk's free"
               L" space), so the form was not kept: change the receiver's limits or the months it keeps, or delete"
               L" old months' logs";
    }
    if (status >= 200 && status < 300 && receiver_answered) {
        return Join({L"受信側はフォームを記録しませんでした（PHP を CGI で動かす Apache では、receive.php は"
                     L"記録しなかったフォームにも 200 で応答します）。",
                     L"the receiver did not log the form (under Apache with PHP as CGI it answers 200 to a form it"
                     L" did not log, too): "},
                    ReasonIsWhere(true));
    }
    if (status >= 200 && status < 300) {
        return L"Tandrevo の受信側の応答ではありません。フォームは別のページに届いたようです。plugin.txt の url を確認"
               L"（自作の受信プログラムなら、記録したときに X-Tandrevo: logged ヘッダーを返してください）"
               L" / not a Tandrevo receiver's answer: the form probably went to some other page. Check url in"
               L" plugin.txt (a receiver of your own: answer with the header X-Tandrevo: logged once the form is kept)";
    }
    if (status == 404) {
        return L"そのパスには何もありません。plugin.txt の url を確認"
               L" / nothing is at that path: check url in plugin.txt";
    }
    // A receiver answers 405 to anything but a POST, and without its header.
    if (status == 405) {
        return L"要求が POST として届いていません。途中で別のメソッドに変わったか（リダイレクトされると GET になります）、"
               L"url が POST を受け付けないページです"
               L" / the request did not arrive as a POST: it was turned into another method on the way (a redirect"
               L" makes it a GET), or url names a page that takes no POST";
    }
    const Bilingual where = ReasonIsWhere(receiver_answered);
    // The plugin always sends a Content-Length, and never a body this large:
    // 411 and 413 are made on the way.
    static const struct {
        DWORD status;
        const wchar_t* ja;
        const wchar_t* en;
    } kCauses[] = {
        {400, L"サーバーがプラグインのフォームとして受け付けませんでした（フォームが途中で書き換えられたか、長さが合いません）。",
         L"the server did not take it for the plugin's form (it was changed on the way, or its length does not fit): "},
        {411, L"要求の長さ（Content-Length）が届いていません。プラグインは必ず付けて送るので、"
              L"間にあるもの（前段のサーバーかプロキシ）が外しています。長さを付けたまま渡すよう設定してください。",
         L"the request's length (Content-Length) did not arrive: the plugin always sends it, so something between"
         L" dropped it (a server in front, or a proxy), which must pass it on; "},
        {413, L"要求が大きすぎるとして断られました。プラグインのフォームは 1023 バイト以下なので、"
              L"間にあるものが本文か長さを変えたか、前段のサーバーの上限がごく小さくなっています。",
         L"the request was refused as too large: the plugin's form is at most 1023 bytes, so something between"
         L" changed its body or length, or a server in front has a tiny limit; "},
    };
    for (const auto& cause : kCauses) {
        if (cause.status == status) return Join({cause.ja, cause.en}, where);
    }
    if (status >= 500) {
        return Join({L"サーバー側のエラーです。", L"an error on the server: "}, where);
    }
    return Join({L"サーバーがフォームを受け付けませんでした。", L"the server refused the form: "}, where);
}

// The first line of the answer's body, as printable text.
std::wstring BodyLine(const std::string& body) {
    std::wstring wide = FromUtf8(body.substr(0, body.find_first_of("\r\n")));
    for (wchar_t& c : wide) {
        if (c < 0x20) c = L' ';
    }
    return wide;
}

// What to look at, for one of the messages the plugin can show.
std::wstring BaseHint(const std::wstring& message) {
    struct Entry {
        const wchar_t* start;
        const wchar_t* hint;
    };
    static const Entry kHints[] = {
        {L"plugin.txtに", L"plugin.txt の server と url を確認"
                              L" / check server and url in plugin.txt"},
        {L"送信", L"ファイル名か音源名（character.txt の name）が長すぎます"
                          L" / the file name or the library's name (name in character.txt) is too long"},
        {L"HttpSendRequest", L"サーバーに届きません"
                             L" / the server was not reached or did not answer"},
        {L"HttpQueryInfo", L"応答に Content-Length がありません"
                           L" / the reply has no Content-Length"},
        {L"InternetReadFile", L"応答が途中で止まりました"
                              L" / the reply stopped before its end"},
        {L"Err code 12002", L"サーバーが 1 秒以内に応答しません（Windows）。サーバーの負荷か、受信側の遅さを確認"
                            L" / no answer within one second (Windows): see the server's load, or a slow receiver"},
        {L"Err code 12007", L"server の名前が見つかりません / the server name is not known"},
        {L"Err code 12029", L"サーバーが動いていないか、port が違います。このパソコンで試すなら tandrevo-receiver.exe を起動"
                            L"（install.ja.txt の 0 章） / nothing listens at server and port; to try on this PC, start"
                            L" tandrevo-receiver.exe (install.en.txt, section 0)"},
        {L"Err code 12030", L"サーバーが応答しないか、接続を切りました / no answer in time, or the connection was dropped"},
        {L"Err code 12031", L"サーバーが接続を切りました / the server reset the connection"},
        {L"Err code 12039", L"https へのリダイレクトがあります（Windows）。受信側を常時SSL の対象から外してください"
                            L" / the server redirects to https (Windows): exempt the receiver from the redirect"},
        {L"Err code 12045", L"https へのリダイレクトがあります。受信側を常時SSL の対象から外してください"
                            L" / the server redirects to https: exempt the receiver from the redirect"},
        {L"Err code 12150", L"応答に Content-Length がありません。多くは、Apache 2.4.59 以降で PHP を FastCGI か CGI で動かす"
                            L"サーバーの chunked の応答です。receive.php をブラウザーで開くと、原因と対処が表示されます"
                            L" / the reply has no Content-Length: mostly a chunked answer of PHP through FastCGI or CGI"
                            L" on Apache 2.4.59 or later. Open receive.php in a browser: it names the cause and what to do"},
    };
    for (const Entry& entry : kHints) {
        if (message.compare(0, wcslen(entry.start), entry.start) == 0) return entry.hint;
    }
    return std::wstring();
}

const wchar_t kNothingListensThere[] =
    L"その server の port につながりませんでした（サーバーが動いていないか、port が違います）。server の名前と port を"
    L"確かめてください（ウェブサーバーは、ふつう port=80） / could not connect to that server on that port (nothing runs"
    L" there, or port is wrong): check the name in server, and port (a web server takes port=80)";

// What to look at, for one of the messages the plugin showed: the usual
// hint, and what the setup makes most likely. The receiver on this PC is
// named only where server is this PC or its network.
std::vector<std::wstring> Hints(const std::wstring& message, const Setup& setup) {
    const bool internet = setup.reach == Reach::kInternet;
    std::vector<std::wstring> hints;
    if (message == L"Err code 12029" && internet) {
        hints.push_back(kNothingListensThere);
        if (PortKindOf(setup.port) == PortKind::kTrial) hints.push_back(kTrialPort);
    } else {
        std::wstring hint = BaseHint(message);
        if (!hint.empty()) hints.push_back(hint);
    }
    const bool timed_out = message == L"Err code 12002" || message == L"Err code 12030";
    if (timed_out && internet && PortKindOf(setup.port) != PortKind::kHttp) {
        const std::wstring number = std::to_wstring(setup.port);
        hints.push_back(L"port=" + number + L" で応答がありません。ウェブサーバーは、ふつう port=80 で受けます。"
                        L"ほかのポートは途中で止められて、応答がないことがあります / no answer on port=" + number +
                        L": a web server takes port=80; other ports are often blocked on the way and never answer");
    }
    const bool settings = message.compare(0, 11, L"plugin.txtに") == 0;
    if ((settings || message == L"Err code 12007" || message == L"Err code 12029") &&
        !setup.review.mistakes.empty()) {
        hints.push_back(kMistakeAbove);
    }
    return hints;
}

// What was found of the server's addresses, and how this PC could reach them.
struct AddressCheck {
    bool looked_up = false;      // false: through a proxy, which looks the name up itself
    bool found = false;
    AddressFindings findings;
    std::string ipv4_tried, ipv6_tried;  // the address each connection went to
    int ipv4_error = 0, ipv6_error = 0;
};

// Whether WinINet, as the plugin opens it, goes through a proxy: then the
// proxy looks the name up and connects, and this PC's own kinds of address
// say nothing of the users'.
bool ThroughProxy() {
    DWORD size = 0;
    InternetQueryOptionW(nullptr, INTERNET_OPTION_PROXY, nullptr, &size);
    if (size == 0) return false;
    std::vector<BYTE> buffer(size);
    if (!InternetQueryOptionW(nullptr, INTERNET_OPTION_PROXY, buffer.data(), &size)) return false;
    return reinterpret_cast<const INTERNET_PROXY_INFO*>(buffer.data())->dwAccessType == INTERNET_OPEN_TYPE_PROXY;
}

// Whether this PC has an address of each kind of its own, loopback and
// link-local ones left out: without one, the internet is out of reach over
// that kind.
void PcAddressKinds(bool* ipv4, bool* ipv6) {
    *ipv4 = *ipv6 = false;
    ULONG size = 16 * 1024;
    std::vector<BYTE> buffer;
    ULONG result = ERROR_BUFFER_OVERFLOW;
    for (int tries = 0; tries < 3 && result == ERROR_BUFFER_OVERFLOW; ++tries) {
        buffer.assign(size, 0);
        result = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                                                     GAA_FLAG_SKIP_DNS_SERVER, nullptr,
                                      reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    }
    if (result != NO_ERROR) {
        *ipv4 = *ipv6 = true;  // unknown: say nothing of this PC
        return;
    }
    for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter != nullptr;
         adapter = adapter->Next) {
        if (adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK || adapter->OperStatus != IfOperStatusUp) continue;
        for (auto* unicast = adapter->FirstUnicastAddress; unicast != nullptr; unicast = unicast->Next) {
            const sockaddr* address = unicast->Address.lpSockaddr;
            if (address == nullptr) continue;
            if (address->sa_family == AF_INET) {
                const auto* in = reinterpret_cast<const sockaddr_in*>(address);
                const uint32_t ip = ntohl(in->sin_addr.s_addr);
                if ((ip >> 24) != 127 && (ip >> 16) != 0xA9FE) *ipv4 = true;
            } else if (address->sa_family == AF_INET6) {
                const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
                const BYTE* b = in6->sin6_addr.s6_addr;
                const bool link_local = b[0] == 0xFE && (b[1] & 0xC0) == 0x80;
                if (!IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr) && !link_local) *ipv6 = true;
            }
        }
    }
}

std::string AddressText(const sockaddr* address, int length) {
    char text[NI_MAXHOST] = {};
    return getnameinfo(address, length, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0 ? std::string(text)
                                                                                           : std::string();
}

// A TCP connection to `address`, given up after a second; the Winsock error
// it ended with, 0 when it connected. Nothing is sent on it.
int TryConnect(const addrinfo* address) {
    SOCKET s = socket(address->ai_family, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return WSAGetLastError();
    u_long nonblocking = 1;
    int error = 0;
    if (ioctlsocket(s, FIONBIO, &nonblocking) != 0) {
        error = WSAGetLastError();
    } else if (connect(s, address->ai_addr, static_cast<int>(address->ai_addrlen)) != 0) {
        error = WSAGetLastError();
        if (error == WSAEWOULDBLOCK) {
            fd_set writable, failed;
            FD_ZERO(&writable);
            FD_ZERO(&failed);
            FD_SET(s, &writable);
            FD_SET(s, &failed);
            timeval second = {1, 0};
            const int ready = select(0, nullptr, &writable, &failed, &second);
            if (ready == 0) {
                error = WSAETIMEDOUT;
            } else if (ready < 0) {
                error = WSAGetLastError();
            } else {
                int so_error = 0;
                int size = sizeof so_error;
                getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &size);
                error = FD_ISSET(s, &failed) && so_error == 0 ? WSAECONNREFUSED : so_error;
            }
        }
    }
    closesocket(s);
    return error;
}

// Looks `host` up as the plugin's WinINet does, both kinds at once, and when
// the name has both, tries each kind's first address on `port`.
AddressCheck CheckAddresses(const std::string& host, uint32_t port) {
    AddressCheck check;
    if (ThroughProxy()) return check;
    check.looked_up = true;
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return check;
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    check.findings.literal = getaddrinfo(host.c_str(), service.c_str(), &hints, &found) == 0;
    if (!check.findings.literal) {
        hints.ai_flags = 0;
        if (getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0) found = nullptr;
    }
    const addrinfo* first4 = nullptr;
    const addrinfo* first6 = nullptr;
    for (const addrinfo* at = found; at != nullptr; at = at->ai_next) {
        const std::string text = AddressText(at->ai_addr, static_cast<int>(at->ai_addrlen));
        std::vector<std::string>* kind = at->ai_family == AF_INET    ? &check.findings.ipv4
                                         : at->ai_family == AF_INET6 ? &check.findings.ipv6
                                                                     : nullptr;
        if (kind == nullptr || text.empty() || std::find(kind->begin(), kind->end(), text) != kind->end()) continue;
        kind->push_back(text);
        if (at->ai_family == AF_INET && first4 == nullptr) first4 = at;
        if (at->ai_family == AF_INET6 && first6 == nullptr) first6 = at;
    }
    check.found = first4 != nullptr || first6 != nullptr;
    PcAddressKinds(&check.findings.pc_has_ipv4, &check.findings.pc_has_ipv6);
    if (first4 != nullptr && first6 != nullptr && !check.findings.literal) {
        check.ipv4_error = TryConnect(first4);
        check.ipv6_error = TryConnect(first6);
        check.findings.over_ipv4 = AttemptOf(check.ipv4_error);
        check.findings.over_ipv6 = AttemptOf(check.ipv6_error);
        check.ipv4_tried = check.findings.ipv4.front();
        check.ipv6_tried = check.findings.ipv6.front();
    }
    if (found != nullptr) freeaddrinfo(found);
    WSACleanup();
    return check;
}

std::wstring AddressesLine(const AddressCheck& check) {
    if (!check.looked_up) return L"プロキシ経由なので調べていません / not looked up: this PC goes through a proxy";
    if (!check.found) return L"見つかりません / none found";
    std::wstring line;
    for (const std::string& address : check.findings.ipv4) line += (line.empty() ? L"" : L", ") + FromAnsi(address);
    for (const std::string& address : check.findings.ipv6) line += (line.empty() ? L"" : L", ") + FromAnsi(address);
    const wchar_t* kinds = check.findings.ipv6.empty() ? L" (IPv4)"
                           : check.findings.ipv4.empty() ? L" (IPv6)"
                                                         : L" (IPv4, IPv6)";
    return line + kinds;
}

std::wstring AttemptLine(const std::string& address, Attempt attempt, int error) {
    std::wstring how;
    switch (attempt) {
        case Attempt::kConnected: how = L"つながりました / connected"; break;
        case Attempt::kRefused: how = L"拒否されました / refused"; break;
        case Attempt::kNoAnswer: how = L"1 秒以内に応答がありません / no answer within 1 s"; break;
        case Attempt::kNoRoute:
            how = L"このパソコンにはその種類の経路がありません / this PC has no route of that kind (error " +
                  std::to_wstring(error) + L")";
            break;
        default: how = L"つながりません / failed (error " + std::to_wstring(error) + L")"; break;
    }
    return FromAnsi(address) + L": " + how;
}

std::wstring AddressNoteLine(AddressNote note) {
    switch (note) {
        case AddressNote::kIpv4NameOnly:
            return L"server の名前には IPv4 のアドレス（A レコード）だけがあり、利用者はみな IPv4 でつながります。AAAA"
                   L" レコードを足すなら、サーバーが IPv6 でも待ち受けるようにします（nginx なら listen [::]:80;） /"
                   L" the name has an IPv4 address (A record) only, and every user connects over IPv4. If you add an"
                   L" AAAA record, make the server listen on IPv6 too (nginx: listen [::]:80;)";
        case AddressNote::kIpv6NameOnly:
            return L"server の名前には IPv6 のアドレス（AAAA レコード）だけがあり、IPv6 のない回線の利用者は届きません。"
                   L"A レコードを足してください / the name has an IPv6 address (AAAA record) only: users on a line"
                   L" without IPv6 cannot reach it. Add an A record";
        case AddressNote::kOnlyIpv4Found:
            return L"IPv4 のアドレスだけが見つかりました。このパソコンには IPv6 のアドレスがないので、IPv4 しか試せません。"
                   L"IPv6 の利用者は届かないことがあります。サイトの AAAA レコードと、サーバーが IPv6 でも待ち受けている"
                   L"こと（nginx なら listen [::]:80;）を確かめてください / only an IPv4 address was found, and this PC"
                   L" has no IPv6 address, so it could try only IPv4: users on IPv6 may still fail. Check the site's"
                   L" AAAA record and that the server listens on IPv6 (nginx: listen [::]:80;)";
        case AddressNote::kOnlyIpv6Found:
            return L"IPv6 のアドレスだけが見つかりました。このパソコンには IPv4 のアドレスがないので、IPv6 しか試せません。"
                   L"IPv4 の利用者は届かないことがあります。サイトの A レコードと、サーバーが IPv4 でも待ち受けている"
                   L"こと（nginx なら listen 80;）を確かめてください / only an IPv6 address was found, and this PC has"
                   L" no IPv4 address, so it could try only IPv6: users on IPv4 may still fail. Check the site's A"
                   L" record and that the server listens on IPv4 (nginx: listen 80;)";
        case AddressNote::kBothConnected:
            return L"IPv4 と IPv6 のどちらでもつながりました。nginx なら、サイトの設定に listen 80; と listen [::]:80; の"
                   L"両方があることを確かめてください（片方だけだと、もう片方の利用者のフォームはほかのサイトに届きます） /"
                   L" connected over both IPv4 and IPv6. With nginx, check that the site's block has both listen 80;"
                   L" and listen [::]:80; (with one alone, forms of users on the other go to another site)";
        case AddressNote::kIpv6Failed:
            return L"IPv4 ではつながりましたが、IPv6 ではつながりません。IPv6 の利用者は届かないことがあります。"
                   L"AAAA レコードがこのサーバーのアドレスであることと、サーバーが IPv6 でも待ち受けていること（nginx なら"
                   L" listen [::]:80;）を確かめてください / connected over IPv4, not over IPv6: users on IPv6 may not"
                   L" reach it. Check that the AAAA record is this server's address and that the server listens on"
                   L" IPv6 (nginx: listen [::]:80;)";
        case AddressNote::kIpv4Failed:
            return L"IPv6 ではつながりましたが、IPv4 ではつながりません。IPv4 の利用者は届きません。A レコードが"
                   L"このサーバーのアドレスであることと、サーバーが IPv4 でも待ち受けていること（nginx なら listen 80;）を"
                   L"確かめてください / connected over IPv6, not over IPv4: users on IPv4 do not reach it. Check that"
                   L" the A record is this server's address and that the server listens on IPv4 (nginx: listen 80;)";
        case AddressNote::kThisPcTriedIpv4Only:
            return L"このパソコンには IPv6 の経路がないので、IPv4 しか試せませんでした。IPv6 の利用者は届かないことが"
                   L"あります。サイトの AAAA レコードと、サーバーが IPv6 でも待ち受けていること（nginx なら"
                   L" listen [::]:80;）を確かめてください / this PC has no IPv6 route, so it could try only IPv4:"
                   L" users on IPv6 may still fail. Check the site's AAAA record and that the server listens on IPv6"
                   L" (nginx: listen [::]:80;)";
        case AddressNote::kThisPcTriedIpv6Only:
            return L"このパソコンには IPv4 の経路がないので、IPv6 しか試せませんでした。IPv4 の利用者は届かないことが"
                   L"あります。サイトの A レコードと、サーバーが IPv4 でも待ち受けていること（nginx なら listen 80;）を"
                   L"確かめてください / this PC has no IPv4 route, so it could try only IPv6: users on IPv4 may still"
                   L" fail. Check the site's A record and that the server listens on IPv4 (nginx: listen 80;)";
    }
    return std::wstring();
}

// The addresses' lines, printed after the call's.
void PrintAddresses(const AddressCheck& check) {
    Line(L"server のアドレス / server's addresses: ", AddressesLine(check));
    if (!check.ipv4_tried.empty()) {
        Line(L"IPv4 での接続 / over IPv4: ",
             AttemptLine(check.ipv4_tried, check.findings.over_ipv4, check.ipv4_error));
        Line(L"IPv6 での接続 / over IPv6: ",
             AttemptLine(check.ipv6_tried, check.findings.over_ipv6, check.ipv6_error));
    }
    if (!check.looked_up) return;
    for (AddressNote note : ReviewAddresses(check.findings)) Line(L"  -> ", AddressNoteLine(note));
}

// The name or address as getaddrinfo takes it: as the review reads server,
// an IPv6 address's brackets taken off.
std::string LookupName(const std::string& server) {
    if (server.size() >= 2 && server.front() == '[' && server.back() == ']') return server.substr(1, server.size() - 2);
    return server;
}

// In 64 bits: strtol's long is 32-bit on Windows and would stop a longer
// number at its limit instead of failing the range check.
bool ParseTone(const char* text, int* tone) {
    char* end = nullptr;
    long long value = std::strtoll(text, &end, 10);
    if (end == text || *end != '\0' || value < INT32_MIN || value > INT32_MAX) return false;
    *tone = static_cast<int>(value);
    return true;
}

// The number a `port` value writes, as text, when the plugin's reading of it
// (`read`) could not hold it; else an empty string. The reading stops a
// decimal number at the 32-bit limits and keeps the low 32 bits of a
// hexadecimal one, so such a text connects somewhere it does not say.
std::string NumberNotRead(const std::string& text, int32_t read) {
    const bool hex = text.size() >= 2 && text[0] == '&' && (text[1] == 'H' || text[1] == 'h');
    const auto digit = [&](size_t at) {
        return at < text.size() && (hex ? std::isxdigit(static_cast<unsigned char>(text[at])) != 0
                                         : text[at] >= '0' && text[at] <= '9');
    };
    size_t at = hex ? 2 : 0;
    while (at < text.size() && text[at] != '\0' && std::strchr(" \t\n\v\f\r", text[at]) != nullptr) ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    if (hex && at + 1 < text.size() && text[at] == '0' && (text[at + 1] == 'x' || text[at + 1] == 'X') &&
        digit(at + 2)) {
        at += 2;
    }
    while (at < text.size() && text[at] == '0' && digit(at + 1)) ++at;
    const size_t first = at;
    while (digit(at)) ++at;
    const std::string digits = text.substr(first, at - first);
    if (digits.size() <= (hex ? 8u : 10u)) {
        const long long magnitude = std::strtoll(digits.c_str(), nullptr, hex ? 16 : 10);
        if ((negative ? -magnitude : magnitude) == read) return std::string();
    }
    return (hex ? "&H" : "") + std::string(negative ? "-" : "") + digits;
}

// The port the plugin connects to for the `port` it read: the low 16 bits,
// 0 being the HTTP default.
uint32_t ConnectedPort(int32_t read) {
    const uint32_t low = static_cast<uint32_t>(read) & 0xFFFF;
    return low == 0 ? 80 : low;
}

// The port as plugin.txt writes it and, when that is no port, where the plugin
// connects instead (ConnectedPort).
std::wstring PortLine(const SettingFile& plugin) {
    const int32_t read = plugin.GetInt("port", 80);
    const std::wstring connects = std::to_wstring(ConnectedPort(read));
    const std::string written = NumberNotRead(plugin.GetString("port", ""), read);
    const std::wstring as = std::to_wstring(read);
    if (written.empty() && read >= 1 && read <= 65535) return as;
    const std::wstring read_ja = written.empty() ? std::wstring() : as + L" と読まれ、";
    const std::wstring read_en = written.empty() ? std::wstring() : L"read as " + as + L", ";
    return (written.empty() ? as : FromAnsi(written)) + L" (範囲 1～65535 の外: " + read_ja + connects +
           L" に接続 / out of range 1..65535: " + read_en + L"connects to " + connects + L")";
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
              L"  FOLDER   tandrevo.dll のある音源フォルダー"
              L" / the voice library folder holding tandrevo.dll (default: this program's folder)\r\n"
              L"  FILENAME ファイル名 / file name (default: check.wav)\r\n"
              L"  TONE     トーン / tone (default: 60)\r\n");
        return 2;
    }
    const std::string folder = argc > 1 ? argv[1] : OwnFolder();
    const std::string filename = argc > 2 ? argv[2] : "check.wav";
    int tone = 60;
    if (argc > 3 && !ParseTone(argv[3], &tone)) {
        Line(L"TONE は -2147483648～2147483647 の整数で指定してください"
             L" / TONE must be a whole number from -2147483648 to 2147483647: ", FromAnsi(argv[3]));
        return 2;
    }

    Line(L"フォルダー / folder: ", FromAnsi(folder));
    SettingFile plugin, character;
    plugin.Read((folder + "\\plugin.txt").c_str());
    character.Read((folder + "\\character.txt").c_str());
    Setup setup;
    setup.server = plugin.GetString("server", "");
    setup.url = plugin.GetString("url", "");
    setup.port = ConnectedPort(plugin.GetInt("port", 80));
    setup.reach = ReachOf(setup.server);
    setup.review = ReviewSettings(setup.server, setup.url, setup.port);
    Line(L"plugin.txt server: ", FromAnsi(setup.server));
    if (!setup.server.empty() && setup.reach != Reach::kInternet) Line(L"  -> ", ReachNote(setup.reach));
    Line(L"plugin.txt url: ", FromAnsi(setup.url));
    Line(L"plugin.txt port: ", PortLine(plugin));
    for (Mistake mistake : setup.review.mistakes) Line(L"  -> ", MistakeLine(mistake));
    if (setup.review.https_named) Line(L"  -> ", kHttpsSite);
    if (!setup.review.mistakes.empty()) {
        Print(L"  plugin.txt にはこう書きます / write this in plugin.txt:\r\n");
        Print(L"    server=" + FromAnsi(setup.review.server) + L"\r\n    url=" + FromAnsi(setup.review.url) +
              L"\r\n    port=" + FromAnsi(setup.review.port) + L"\r\n");
    }
    Line(L"character.txt name: ", FromAnsi(character.GetString("name", "")));

    const std::string dll_path = folder + "\\tandrevo.dll";
    HMODULE module = LoadLibraryA(dll_path.c_str());
    if (module == nullptr) {
        DWORD error = GetLastError();
        Line(L"tandrevo.dll を読み込めません"
             L" / cannot load tandrevo.dll: ", FromAnsi(dll_path) + L" (error " + std::to_wstring(error) + L")");
        return 3;
    }
    auto entry = reinterpret_cast<DataRequest>(reinterpret_cast<void*>(GetProcAddress(module, "getfrqdata")));
    if (entry == nullptr) {
        Line(L"getfrqdata がありません / no getfrqdata in: ", FromAnsi(dll_path));
        FreeLibrary(module);
        return 4;
    }
    g_send = reinterpret_cast<SendRequest>(
        ReplaceImport(module, "wininet.dll", "HttpSendRequestA", reinterpret_cast<void*>(&WatchedSend)));
    g_read = reinterpret_cast<ReadReply>(
        ReplaceImport(module, "wininet.dll", "InternetReadFile", reinterpret_cast<void*>(&WatchedRead)));
    Line(L"読み込み / loaded: ", FromAnsi(dll_path));
    Line(L"呼び出し / call: ",
         L"getfrqdata(\"" + FromAnsi(filename) + L"\", " + std::to_wstring(tone) + L")");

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
    const bool redirected = !g_answer.final_url.empty() && g_answer.final_url != g_answer.requested_url;
    if (redirected) Line(L"リダイレクト先 / redirected to: ", g_answer.final_url);
    if (g_answer.sent) {
        Line(L"サーバーの応答 / server's answer: ",
             g_answer.status != 0 ? L"HTTP " + std::to_wstring(g_answer.status) : std::wstring(L"?"));
        if (g_answer.chunked) Line(L"応答の形式 / transfer: ", L"chunked (Content-Length なし / no Content-Length)");
        if (!g_answer.receiver.empty()) Line(L"受信側 / receiver: ", FromAnsi(g_answer.receiver));
        if (!g_answer.body_start.empty()) Line(L"応答本文 / answer's body: ", BodyLine(g_answer.body_start));
    }
    // After the call, so that the server sees the plugin's request first.
    if (!setup.review.server.empty()) PrintAddresses(CheckAddresses(LookupName(setup.review.server), setup.port));
    const bool taken = g_answer.sent && g_answer.status >= 200 && g_answer.status < 300 && !redirected &&
                       g_answer.receiver == "logged";
    // Why the form was not logged, when the server's answer says.
    std::vector<std::wstring> why;
    if (g_answer.sent && !taken) {
        if (redirected) {
            why = RedirectAdvice(ReadRedirect(Utf8(g_answer.requested_url), Utf8(g_answer.final_url)));
        } else if (g_answer.status != 0) {
            // An answer no receiver gave: what the setup makes most likely
            // comes before what the status alone would say.
            const std::wstring likely = g_answer.receiver.empty() ? LikelyCause(setup) : std::wstring();
            why.push_back(likely.empty() ? StatusHint(g_answer.status, g_answer.receiver) : likely);
        }
    }
    if (seen.empty()) {
        if (taken && !setup.review.mistakes.empty()) {
            Line(L"  -> ", L"受信側には届きましたが、plugin.txt の書き方に誤りがあります（上の行）。利用者のパソコンでは"
                           L"届かないことがあるので、直してからもう一度実行してください / it reached the receiver, but"
                           L" plugin.txt is written wrong (the lines above), which users' PCs may not get past: mend it"
                           L" and run this again.");
            return Verdict(5, L"NG: plugin.txt の書き方を直してください / mend plugin.txt");
        }
        if (taken && setup.reach != Reach::kInternet) {
            Line(L"  -> ", L"受信側がフォームを記録しました。このパソコンでの試しはうまくいきましたが、このままでは配布"
                           L"できません。配布する前に、plugin.txt の server、url、port を、インターネット上の受信側の"
                           L"もの（receive.php なら、ブラウザーで開いたページに出る 3 行）に書き換え、配布するとおりの"
                           L"フォルダーでもう一度このプログラムを実行して、OK になるのを確かめてください / the receiver"
                           L" logged the form: the trial on this PC works, but the library cannot ship like this."
                           L" Before shipping, change server, url and port in plugin.txt to those of your receiver on"
                           L" the internet (for receive.php, the three lines its page shows in a browser), run this"
                           L" program again in the folder as it will ship, and see OK.");
            return Verdict(6, L"このパソコンだけ / THIS PC ONLY: このままでは配布できません / not ready to ship");
        }
        if (taken) return Verdict(0, L"OK: 受信側がフォームを記録しました / the receiver logged the form");
        if (g_send == nullptr || g_answer.status == 0) {
            return Verdict(5, L"NG: 応答の状態を読めませんでした / the answer's status could not be read");
        }
        for (const std::wstring& line : why) Line(L"  -> ", line);
        Line(L"  -> ", L"メッセージは出ませんが、プラグインはこれを知らせません / no message: the plugin does not tell");
        return Verdict(5, L"NG: フォームは記録されていません / the form was not logged");
    }
    for (const std::wstring& line : why) Line(L"  -> ", line);
    for (const std::wstring& message : seen) {
        Line(L"メッセージ / message: ", message);
        for (const std::wstring& hint : Hints(message, setup)) Line(L"  -> ", hint);
    }
    return Verdict(1, L"NG: install.ja.txt の「困ったときは」 / Troubleshooting in install.en.txt");
}

// Started by a double click, the console would close before the user could
// read it.
void PauseIfOwnConsole() {
    DWORD processes[2];
    if (GetConsoleProcessList(processes, 2) == 1) {
        Print(L"Enter キーで閉じます / press Enter to close.");
        std::getchar();
    }
}

}  // namespace

int main(int argc, char** argv) {
    // The text carries its own CR LF: written in text mode, a file or pipe
    // would get CR CR LF.
    _setmode(_fileno(stdout), _O_BINARY);
    int code = Check(argc, argv);
    PauseIfOwnConsole();
    return code;
}
