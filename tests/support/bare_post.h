// The platform's floor: the POST the module makes, written out directly
// with WinINet, reading no settings files. What the DLL costs or keeps is
// measured against it.
#ifndef TANDREVO_TESTS_SUPPORT_BARE_POST_H
#define TANDREVO_TESTS_SUPPORT_BARE_POST_H

// Posts a fixed form body to /voice/get on 127.0.0.1:`port` with the
// module's options and reads the reply the same way; returns true when every
// step succeeded.
bool BarePost(int port);

#endif
