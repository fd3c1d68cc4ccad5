// The two exports the host calls and the loader's notifications.
#include <windows.h>

#include <clocale>

#include "entry/request.h"

extern "C" {

// Exported by the module definition file alone (plain names, fixed
// ordinals): a dllexport here would add the decorated name as well.
// A null file name is taken as an empty one rather than read.
int WINAPI getfrqdata(const char* filename, int32_t tone) {
    RequestData("getfrqdata", filename ? filename : "", tone);
    return 0;
}

int WINAPI getpcmdata(const char* filename, int32_t tone) {
    RequestData("getpcmdata", filename ? filename : "", tone);
    return 0;
}

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID /*reserved*/) {
    if (reason == DLL_PROCESS_ATTACH) {
        setlocale(LC_ALL, "Japanese");
        g_module = instance;
    }
    return TRUE;
}

}  // extern "C"
