/*
 * Keeps one library folder and one peer for a whole test suite, and restores the settings files,
 * the script and the request list before each test. Call runs an entry on the test's own thread
 * under a box catcher and gathers what came of it into an Outcome. The DLL path must be stored
 * before the tests run, since the suite setup builds the folder from it.
 */
#include "support/module_fixture.h"

#include <chrono>
#include <cstdio>

const wchar_t kMissingSettings[] = L"plugin.txtにserverとurlを指定してください";
const wchar_t kBodyTooLong[] = L"送信データが長すぎます";
const wchar_t kSendFailed[] = L"HttpSendRequest失敗";
const wchar_t kQueryFailed[] = L"HttpQueryInfo失敗";
const wchar_t kReadFailed[] = L"InternetReadFile失敗";

std::string g_dll_source;

VoiceFolder* ModuleTest::folder_ = nullptr;
HttpPeer* ModuleTest::peer_ = nullptr;

bool HasHeader(const ReceivedRequest& request, const std::string& header) {
    for (const std::string& h : request.headers) {
        // The whole line must match, including letter case and spacing.
        if (h == header) return true;
    }
    return false;
}

std::string Joined(const std::vector<std::wstring>& texts) {
    std::string out;
    for (const std::wstring& t : texts) out += "[" + Utf8(t) + "] ";
    return out;
}

void ModuleTest::SetUpTestSuite() {
    folder_ = new VoiceFolder(g_dll_source);
    peer_ = new HttpPeer;
}

void ModuleTest::TearDownTestSuite() {
    delete peer_;
    delete folder_;
}

void ModuleTest::SetUp() {
    folder_->WritePlugin(peer_->port());
    folder_->Write("character.txt", "name=Sample Voice\r\n");
    peer_->SetScript(PeerScript{});
    // Discards requests left over from an earlier test.
    peer_->TakeRequests();
}

Outcome ModuleTest::Call(DataRequest entry, const char* filename, int tone) {
    Outcome outcome;
    // Must exist before the entry runs: an uncaught box would block the test until someone closed
    // it.
    BoxCatcher catcher;
    auto start = std::chrono::steady_clock::now();
    outcome.result = entry(filename, tone);
    // Taken before the results are gathered, so the time covers the entry and the dismissal of its
    // boxes.
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    outcome.boxes = catcher.Take();
    for (const CaughtBox& box : outcome.boxes) outcome.texts.push_back(box.text);
    outcome.requests = peer_->TakeRequests();
    return outcome;
}

Outcome ModuleTest::Call(const char* function, const char* filename, int tone) {
    return Call(folder_->Export(function), filename, tone);
}

int RunModuleTests(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // InitGoogleTest has removed its own options from argv by now, so the first argument left is
    // the DLL.
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PATH_TO_TANDREVO_DLL [gtest options]\n", argv[0]);
        return 2;
    }
    g_dll_source = argv[1];
    return RUN_ALL_TESTS();
}
