// plugin.txt's server and url and a redirect's two addresses, as bytes from
// a file an author wrote: the reading must not fail, and what it says to
// write must hold no byte the plugin could not take back in plugin.txt.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "setting_review.h"

namespace {

// A value written back as a plugin.txt line: no line end, no NUL.
void CheckWritable(const std::string& value) {
    if (value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    // The input is split at its first NUL: server before, url after.
    const size_t cut = bytes.find('\0');
    const std::string server = bytes.substr(0, cut);
    const std::string url = cut == std::string::npos ? std::string() : bytes.substr(cut + 1);
    ReachOf(server);
    const SettingReview review = ReviewSettings(server, url, 80);
    if (review.mistakes.empty() && (review.server != server || review.url != url || review.port != "80")) {
        std::abort();  // nothing found, nothing changed
    }
    CheckWritable(review.server);
    CheckWritable(review.port);
    ReadRedirect(server, url);
    return 0;
}
