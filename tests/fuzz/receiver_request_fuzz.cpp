// A client's bytes, cut into pieces as the network may deliver them, served
// as one connection: every answer must be whole HTTP with a true length,
// and every form logged must make one line of valid UTF-8 JSON text with
// no control byte unescaped. The first byte sets the size of the pieces.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "form_record.h"
#include "http_exchange.h"
#include "support/scripted_connection.h"

namespace {

class CheckingSink : public FormSink {
public:
    Outcome LogForm(const std::string& path, const FormFields& fields) override {
        std::string line = RecordLine("2026-12-18T14:05:09.123Z", path, fields);
        if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1) __builtin_trap();
        for (unsigned char c : line.substr(0, line.size() - 1)) {
            if (c < 0x20) __builtin_trap();
        }
        if (Utf8WithReplacement(line) != line) __builtin_trap();
        ++logged;
        return logged % 3 == 0 ? Outcome{507, "less than 256 MiB free on the log's disk"} : Outcome{};
    }
    void Refused(const std::string& path, int, const std::string&) override {
        if (Utf8WithReplacement(path) != path) __builtin_trap();
    }
    std::string Now() override { return "Fri, 18 Dec 2026 14:05:09 GMT"; }
    std::string MonitorRefusal() override { return logged % 2 ? "cannot append to the log" : ""; }
    size_t logged = 0;
};

// Walks the answers: each a status line, headers and as many body bytes as
// its Content-Length says (none after HEAD, which ends the connection).
void CheckAnswers(const std::string& out, size_t logged) {
    size_t at = 0, answers = 0;
    while (at < out.size()) {
        if (out.compare(at, 9, "HTTP/1.1 ") != 0) __builtin_trap();
        size_t end = out.find("\r\n\r\n", at);
        if (end == std::string::npos) __builtin_trap();
        std::string head = out.substr(at, end - at);
        at = end + 4;
        int status = std::atoi(head.c_str() + 9);
        if (status < 100 || status > 599) __builtin_trap();
        if (status == 100) continue;
        ++answers;
        size_t length = head.find("\r\nContent-Length: ");
        if (length == std::string::npos) __builtin_trap();
        size_t body = std::strtoul(head.c_str() + length + 18, nullptr, 10);
        size_t tandrevo = head.find("\r\nX-Tandrevo: ");
        if (tandrevo != std::string::npos) {
            size_t stop = head.find("\r\n", tandrevo + 2);
            for (size_t i = tandrevo + 14; i < (stop == std::string::npos ? head.size() : stop); ++i) {
                if (head[i] < ' ' || head[i] > '~') __builtin_trap();
            }
        }
        if (out.size() - at < body) {
            // Only an answer to HEAD goes without its body, and it is the last.
            if (at != out.size()) __builtin_trap();
            break;
        }
        at += body;
    }
    if (answers < logged) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    size_t piece = 1 + data[0] % 64 * 37;
    ScriptedConnection connection(std::string(reinterpret_cast<const char*>(data) + 1, size - 1), piece);
    CheckingSink sink;
    ServeConnection(connection, sink);
    CheckAnswers(connection.output, sink.logged);
    return 0;
}
