// The DLL as the host meets it: loaded from a voice library folder, called
// through its exports, talking to a scripted peer on 127.0.0.1, its message
// boxes read and dismissed on the calling thread.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "support/module_fixture.h"
#include "tandrevo_version.h"

namespace {

// Drives the DLL's two exports on settings files rewritten between calls, and compares what
// reaches the scripted peer with the exact text expected. A typical test puts plugin.txt and
// character.txt into the voice folder, calls through Call, then checks the Outcome: the export's
// result, the boxes and their texts, and the requests received. The files must be in place first,
// because the call is what reads them. A refused call is told by a box with no request, a served
// one by a request with no box; the result is expected to be 0 either way.
TEST_F(ModuleTest, TypicalRequestArrivesByteForByte) {
    folder_->WritePlugin(peer_->port(), "/voice/get");
    Outcome out = Call("getfrqdata", "a i.wav", 60);
    EXPECT_EQ(out.result, 0);
    EXPECT_TRUE(out.texts.empty()) << Joined(out.texts);
    ASSERT_EQ(out.requests.size(), 1u);
    const ReceivedRequest& r = out.requests[0];
    // Compared whole, so the order of the fields and their escaping both count; the spaces in the
    // voice's name and in the file name must arrive as '+'.
    const std::string body = "function=getfrqdata&name=Sample+Voice&filename=a+i.wav&tone=60";
    EXPECT_EQ(r.request_line, "POST /voice/get HTTP/1.1");
    EXPECT_TRUE(HasHeader(r, "User-Agent: Tandrevo"));
    EXPECT_TRUE(HasHeader(r, "Content-Type: application/x-www-form-urlencoded"));
    EXPECT_TRUE(HasHeader(r, "Content-Length: " + std::to_string(body.size())));
    EXPECT_TRUE(HasHeader(r, "Host: 127.0.0.1:" + std::to_string(peer_->port())));
    EXPECT_EQ(r.body, body);
}

TEST_F(ModuleTest, ExportsByNameAndOrdinal) {
    ASSERT_NE(folder_->Export("getfrqdata"), nullptr);
    ASSERT_NE(folder_->Export("getpcmdata"), nullptr);
    // A host may bind by number, so the ordinals are fixed: 1 is getfrqdata, 2 is getpcmdata. If
    // they were swapped, such a host would call the other function without any error.
    EXPECT_EQ(folder_->ExportByOrdinal(1), folder_->Export("getfrqdata"));
    EXPECT_EQ(folder_->ExportByOrdinal(2), folder_->Export("getpcmdata"));
    Outcome out = Call(folder_->ExportByOrdinal(2), "x.wav", 1);
    ASSERT_EQ(out.requests.size(), 1u);
    EXPECT_EQ(out.requests[0].body, "function=getpcmdata&name=Sample+Voice&filename=x.wav&tone=1");
}

struct BodyCase {
    const char* label;
    const char* function;
    const char* character;  // bytes of character.txt; nullptr: no such file
    const char* filename;  // nullptr: the host passes no string at all
    int tone;
    const char* body;
};

// The escaping differs from a browser's form encoding: '~' goes through as it is and '*' becomes
// %2A. A literal '+' must become %2B, or a form reader would take it for a space. A missing
// character.txt or name line gives an empty name and the request is still sent. 2147483647 is the
// largest 32-bit tone.
const BodyCase kBodyCases[] = {
    {"separators", "getpcmdata", "name=Sample Voice", "a&b=c.wav", 60,
     "function=getpcmdata&name=Sample+Voice&filename=a%26b%3Dc.wav&tone=60"},
    {"unreserved and reserved", "getfrqdata", "name=~-._*+", "~-._*+", 0,
     "function=getfrqdata&name=~-._%2A%2B&filename=~-._%2A%2B&tone=0"},
    {"negative tone", "getfrqdata", "name=v", "a.wav", -1, "function=getfrqdata&name=v&filename=a.wav&tone=-1"},
    {"empty file name", "getpcmdata", "name=v", "", 3, "function=getpcmdata&name=v&filename=&tone=3"},
    {"null file name", "getpcmdata", "name=v", nullptr, 3, "function=getpcmdata&name=v&filename=&tone=3"},
    {"no character.txt", "getfrqdata", nullptr, "a.wav", 5, "function=getfrqdata&name=&filename=a.wav&tone=5"},
    {"no name line", "getfrqdata", "author=x\r\n", "a.wav", 5, "function=getfrqdata&name=&filename=a.wav&tone=5"},
    {"last name line wins", "getfrqdata", "name=old\nname=new\n", "a", 2147483647,
     "function=getfrqdata&name=new&filename=a&tone=2147483647"},
};

TEST_F(ModuleTest, BodyCases) {
    for (const BodyCase& c : kBodyCases) {
        SCOPED_TRACE(c.label);
        folder_->WriteOrRemove("character.txt", c.character);
        Outcome out = Call(c.function, c.filename, c.tone);
        EXPECT_EQ(out.result, 0);
        EXPECT_TRUE(out.texts.empty()) << Joined(out.texts);
        ASSERT_EQ(out.requests.size(), 1u);
        EXPECT_EQ(out.requests[0].body, c.body);
    }
}

TEST_F(ModuleTest, ShiftJisTextIsSentAsUtf8) {
    if (GetACP() != 932) GTEST_SKIP() << "needs the ANSI code page 932, this process has " << GetACP();
    // 音声表: the last character's trail byte is '\'.
    folder_->Write("character.txt", "name=\x89\xb9\x90\xba\x95\x5c\r\n");
    Outcome out = Call("getfrqdata", "\x82\xa0.wav", 60);
    ASSERT_EQ(out.requests.size(), 1u);
    EXPECT_EQ(out.requests[0].body,
              "function=getfrqdata&name=%E9%9F%B3%E5%A3%B0%E8%A1%A8&filename=%E3%81%82.wav&tone=60");
    EXPECT_TRUE(out.texts.empty()) << Joined(out.texts);
}

TEST_F(ModuleTest, WesternTextIsSentAsUtf8) {
    if (GetACP() != 1252) GTEST_SKIP() << "needs the ANSI code page 1252, this process has " << GetACP();
    folder_->Write("character.txt", "name=Caf\xe9\r\n");
    // A hex escape takes in every hex digit that follows it. Here 't' and '.' end it, but a letter
    // from a to f would need the literal split in two.
    Outcome out = Call("getfrqdata", "\xe9t\xe9.wav", 60);
    ASSERT_EQ(out.requests.size(), 1u);
    EXPECT_EQ(out.requests[0].body, "function=getfrqdata&name=Caf%C3%A9&filename=%C3%A9t%C3%A9.wav&tone=60");
}

TEST_F(ModuleTest, HexadecimalPort) {
    char hex[16];
    // Port 50000, for example, is written &HC350. The request can reach the peer only if the value
    // is read back as hexadecimal.
    std::snprintf(hex, sizeof hex, "&H%X", peer_->port());
    folder_->Write("plugin.txt", std::string("server=127.0.0.1\nurl=/p\nport=") + hex + "\n");
    Outcome out = Call("getfrqdata", "a.wav", 1);
    EXPECT_TRUE(out.texts.empty()) << Joined(out.texts);
    ASSERT_EQ(out.requests.size(), 1u);
    EXPECT_EQ(out.requests[0].request_line, "POST /p HTTP/1.1");
}

TEST_F(ModuleTest, SettingsChangesTakeEffectOnTheNextCall) {
    // The first call runs on the fixture's settings, and the DLL stays loaded while both files
    // change. Values kept from this call would show as the old path or the old name in the second
    // request.
    Outcome first = Call("getfrqdata", "a.wav", 1);
    folder_->Write("character.txt", "name=Other\r\n");
    folder_->WritePlugin(peer_->port(), "/other");
    Outcome second = Call("getfrqdata", "a.wav", 1);
    ASSERT_EQ(first.requests.size(), 1u);
    ASSERT_EQ(second.requests.size(), 1u);
    EXPECT_EQ(first.requests[0].request_line, "POST /voice/get HTTP/1.1");
    EXPECT_EQ(second.requests[0].request_line, "POST /other HTTP/1.1");
    EXPECT_EQ(second.requests[0].body, "function=getfrqdata&name=Other&filename=a.wav&tone=1");
}

struct RefusalCase {
    const char* label;
    const char* plugin;  // bytes of plugin.txt; nullptr: no such file
};

// A missing or empty server or url is what gets refused; the port plays no part. Keys are matched
// with their spaces, so in the last row "server " and " url" are not the keys looked for, and both
// values count as missing.
const RefusalCase kRefusalCases[] = {
    {"no plugin.txt", nullptr},
    {"empty plugin.txt", ""},
    {"empty server", "server=\nurl=/voice/get\nport=80\n"},
    {"empty url", "server=127.0.0.1\nurl=\nport=80\n"},
    {"keys with spaces", "server =127.0.0.1\n url=/voice/get\n"},
};

TEST_F(ModuleTest, MissingServerSettingsAreRefusedWithOneMessage) {
    for (const RefusalCase& c : kRefusalCases) {
        SCOPED_TRACE(c.label);
        folder_->WriteOrRemove("plugin.txt", c.plugin);
        // Taken before the calls and compared after them, so that a connection opened and dropped
        // without a request would be noticed as well.
        int connections = peer_->connections();
        for (const char* function : {"getfrqdata", "getpcmdata"}) {
            Outcome out = Call(function, "a.wav", 60);
            EXPECT_EQ(out.result, 0);
            EXPECT_EQ(out.texts, std::vector<std::wstring>{kMissingSettings}) << Joined(out.texts);
        }
        EXPECT_EQ(peer_->connections(), connections);
    }
}

TEST_F(ModuleTest, BoxesHaveNoOwnerNoCaptionOfTheirOwnAndOnlyOk) {
    folder_->Remove("plugin.txt");
    Outcome out = Call("getfrqdata", "a.wav", 60);
    ASSERT_EQ(out.boxes.size(), 1u);
    EXPECT_FALSE(out.boxes[0].has_owner);
    EXPECT_TRUE(out.boxes[0].ok_only);
    // No caption of its own: the platform's default one, whatever it says.
    EXPECT_FALSE(out.boxes[0].caption.empty());
    EXPECT_EQ(out.boxes[0].caption.find(L"Tandrevo"), std::wstring::npos);
}

// A host calls from its window thread. While a box is open the host's
// windows must take no input, or their handlers would run inside our call
// and could call us again; once the box is closed they work as before.
TEST_F(ModuleTest, BoxesDisableTheCallingThreadsWindowsWhileOpen) {
    WNDCLASSW window_class = {};
    window_class.lpfnWndProc = DefWindowProcW;
    window_class.hInstance = GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"TandrevoTestHost";
    RegisterClassW(&window_class);
    HWND host = CreateWindowExW(0, L"TandrevoTestHost", L"host", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 320,
                                240, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(host, nullptr);
    struct Step {
        const char* label;
        std::string plugin;  // empty: none
        size_t boxes;
    };
    // The steps reach a box by different ways. The first is refused for want of settings; the
    // second finds nobody listening on the port and shows two boxes, one for the failure and one
    // for its code.
    const Step steps[] = {
        {"settings message", "", 1},
        {"failure and its code", "server=127.0.0.1\nurl=/v\nport=" + std::to_string(ClosedLoopbackPort()) + "\n", 2},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.label);
        folder_->WriteOrRemove("plugin.txt", step.plugin.empty() ? nullptr : step.plugin.c_str());
        Outcome out = Call("getfrqdata", "a.wav", 60);
        ASSERT_EQ(out.boxes.size(), step.boxes) << Joined(out.texts);
        for (const CaughtBox& box : out.boxes) {
            // The count of 1 shows that the host's window was seen. Without it, 0 enabled windows
            // would also be true of a thread that has no windows.
            EXPECT_EQ(box.thread_windows, 1) << Utf8(box.text);
            EXPECT_EQ(box.thread_windows_enabled, 0) << Utf8(box.text);
        }
        EXPECT_TRUE(IsWindowEnabled(host));
    }
    DestroyWindow(host);
}

TEST_F(ModuleTest, BodyOf1023CharactersIsSentWholeAnd1024IsRefused) {
    folder_->Write("character.txt", "");
    // "function=getfrqdata&name=&filename=" + name + "&tone=60" is 43 + name.
    std::string name(1023 - 43, 'a');
    Outcome fits = Call("getfrqdata", name.c_str(), 60);
    EXPECT_TRUE(fits.texts.empty()) << Joined(fits.texts);
    ASSERT_EQ(fits.requests.size(), 1u);
    EXPECT_EQ(fits.requests[0].body.size(), 1023u);
    EXPECT_EQ(fits.requests[0].body, "function=getfrqdata&name=&filename=" + name + "&tone=60");

    int connections = peer_->connections();
    name += 'a';
    Outcome too_long = Call("getfrqdata", name.c_str(), 60);
    EXPECT_EQ(too_long.result, 0);
    EXPECT_EQ(too_long.texts, std::vector<std::wstring>{kBodyTooLong}) << Joined(too_long.texts);
    EXPECT_TRUE(too_long.requests.empty());
    EXPECT_EQ(peer_->connections(), connections);

    // Three bytes per escaped character: the limit counts encoded bytes.
    std::string escaped((1023 - 43) / 3 + 1, '*');
    // 980 / 3 + 1 is 327 asterisks, each sent as %2A: 981 bytes, and with the fixed 43 that makes
    // 1024. Counted unescaped they would come to 370 and fit.
    Outcome escaped_too_long = Call("getfrqdata", escaped.c_str(), 60);
    EXPECT_EQ(escaped_too_long.texts, std::vector<std::wstring>{kBodyTooLong});
}

TEST_F(ModuleTest, CarriesItsVersionInformation) {
    std::string dll = folder_->path() + "\\tandrevo.dll";
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeA(dll.c_str(), &ignored);
    ASSERT_GT(size, 0u);
    // VerQueryValueA hands back pointers into this buffer, not copies, so it must outlive value
    // and fixed.
    std::vector<char> info(size);
    ASSERT_TRUE(GetFileVersionInfoA(dll.c_str(), 0, size, info.data()));
    for (auto [key, expected] : {std::pair<const char*, const char*>{"ProductName", "Tandrevo"},
                                 {"ProductVersion", TANDREVO_VERSION_TEXT},
                                 {"FileVersion", TANDREVO_VERSION_TEXT},
                                 {"OriginalFilename", "tandrevo.dll"}}) {
        char* value = nullptr;
        UINT length = 0;
        // The middle part names a string table by language and code page in hexadecimal. It must
        // match the table in the DLL's resource, or the query finds nothing.
        std::string path = std::string("\\StringFileInfo\\040904B0\\") + key;
        ASSERT_TRUE(VerQueryValueA(info.data(), path.c_str(), reinterpret_cast<void**>(&value), &length)) << key;
        EXPECT_STREQ(value, expected);
    }
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT fixed_size = 0;
    ASSERT_TRUE(VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &fixed_size));
    // MAKELONG takes the low word first, so minor comes before major. Version 1.2.3 would give
    // 0x00010002 here and 0x00030000 in the next check.
    EXPECT_EQ(fixed->dwFileVersionMS, static_cast<DWORD>(MAKELONG(TANDREVO_VERSION_MINOR, TANDREVO_VERSION_MAJOR)));
    EXPECT_EQ(fixed->dwFileVersionLS, static_cast<DWORD>(MAKELONG(0, TANDREVO_VERSION_PATCH)));
    EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
}

TEST_F(ModuleTest, AttachSetsTheJapaneseLocale) {
    // The test program shares the module's C runtime, so it sees the setting.
    const char* locale = setlocale(LC_ALL, nullptr);
    ASSERT_NE(locale, nullptr);
    // Searching backwards from position 0 can match at the start alone, so this asks whether the
    // name begins with "Japanese" and leaves open what follows.
    EXPECT_EQ(std::string(locale).rfind("Japanese", 0), 0u) << locale;
}

// A voice library folder whose path has exactly `length` characters.
std::string FolderOfLength(size_t length) {
    // length must be at least the base folder's length plus one for the separator; otherwise the
    // subtraction below wraps around and append throws. With a base of 40 characters and a length
    // of 246, it adds 205 letters.
    std::string folder = TempFolder("tandrevo-long");
    CreateDirectoryA(folder.c_str(), nullptr);
    folder += "\\";
    folder.append(length - folder.size(), 'd');
    return folder;
}

// The install guide's longest folder path (TANDREVO_GUIDE_FOLDER_LIMIT,
// read from docs/install.md at configure time), at its edge: the module's
// MAX_PATH buffer holds "\\character.txt" after it with the terminator.
TEST_F(ModuleTest, TheGuidesFolderPathLimitHoldsAtItsEdge) {
    constexpr size_t kLimit = TANDREVO_GUIDE_FOLDER_LIMIT;
    const struct {
        size_t length;
        const char* sent;  // the form's name; nullptr: nothing sent, the guide's box instead
    } cases[] = {
        {kLimit, "Sample+Voice"},
        // One byte more: character.txt no longer fits, plugin.txt still does;
        // the name goes out empty, without a box, as the guide says.
        {kLimit + 1, ""},
        // From two more: the module's own path is cut at 260 bytes. A cut path
        // cannot be trusted to name the module's folder, so neither file is read.
        {kLimit + 2, nullptr},
        {kLimit + 5, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("a folder path of " + std::to_string(c.length) + " bytes");
        VoiceFolder folder(g_dll_source, FolderOfLength(c.length));
        folder.WritePlugin(peer_->port());
        folder.Write("character.txt", "name=Sample Voice\r\n");
        Outcome out = Call(folder.Export("getfrqdata"), "a.wav", 60);
        if (c.sent == nullptr) {
            EXPECT_EQ(out.texts, std::vector<std::wstring>{kMissingSettings}) << Joined(out.texts);
            EXPECT_TRUE(out.requests.empty());
        } else {
            EXPECT_TRUE(out.texts.empty()) << Joined(out.texts);
            ASSERT_EQ(out.requests.size(), 1u);
            EXPECT_EQ(out.requests[0].body,
                      "function=getfrqdata&name=" + std::string(c.sent) + "&filename=a.wav&tone=60");
        }
    }
    RemoveDirectoryA(TempFolder("tandrevo-long").c_str());
}

}  // namespace

int main(int argc, char** argv) {
    return RunModuleTests(argc, argv);
}
