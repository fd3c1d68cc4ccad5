// What the tests of the DLL share: one voice library folder holding a copy
// of the DLL under test, one scripted peer, and calls whose message boxes
// and received requests are collected.
#ifndef TANDREVO_TESTS_SUPPORT_MODULE_FIXTURE_H
#define TANDREVO_TESTS_SUPPORT_MODULE_FIXTURE_H

#include <winsock2.h>  // before windows.h, which gtest brings

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/box_catcher.h"
#include "support/http_peer.h"
#include "support/voice_folder.h"

extern const wchar_t kMissingSettings[];
extern const wchar_t kBodyTooLong[];
extern const wchar_t kSendFailed[];
extern const wchar_t kQueryFailed[];
extern const wchar_t kReadFailed[];

// The DLL under test, from the command line.
extern std::string g_dll_source;

struct Outcome {
    int result = -99;
    std::vector<CaughtBox> boxes;
    std::vector<std::wstring> texts;
    std::vector<ReceivedRequest> requests;
    double seconds = 0;
};

bool HasHeader(const ReceivedRequest& request, const std::string& header);
std::string Joined(const std::vector<std::wstring>& texts);

class ModuleTest : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    static void TearDownTestSuite();
    void SetUp() override;  // plugin.txt naming the peer, character.txt naming "Sample Voice"

    // Calls `entry` on this thread, catching its boxes and the requests it caused.
    static Outcome Call(DataRequest entry, const char* filename, int tone);
    static Outcome Call(const char* function, const char* filename, int tone);

    static VoiceFolder* folder_;
    static HttpPeer* peer_;
};

// main() of a test program of the DLL: `program DLL [gtest options]`.
int RunModuleTests(int argc, char** argv);

#endif
