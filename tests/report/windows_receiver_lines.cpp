// The lines the Windows receiver logs, written on the host by its own code:
// each file named is one client's bytes, served as the receiver serves a
// connection (its reading of the request and the form, and its line), and
// each form it would log is printed as the line it appends, at the time
// given (the tests' clock, not the host's). For the report's test of its
// reading of the receivers' real lines (receivers_lines_test.py).
//
// usage: windows_receiver_lines YEAR MONTH DAY HOUR MINUTE SECOND MILLISECOND FILE...
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "form_record.h"
#include "http_exchange.h"
#include "log_rules.h"
#include "support/scripted_connection.h"

namespace {

class LinePrinter : public FormSink {
public:
    explicit LinePrinter(const UtcTime& time) : time_(RecordTime(time)) {}
    Outcome LogForm(const std::string& path, const FormFields& fields) override {
        const std::string line = RecordLine(time_, path, fields);
        std::fwrite(line.data(), 1, line.size(), stdout);
        return Outcome{};
    }
    void Refused(const std::string&, int, const std::string&) override {}
    std::string Now() override { return "Fri, 18 Dec 2026 14:05:09 GMT"; }  // the answers' Date: not looked at
    std::string MonitorRefusal() override { return ""; }

private:
    std::string time_;
};

// The number `text` is, when it is one from 0 to `most`; else -1.
int Number(const char* text, int most) {
    char* end = nullptr;
    long value = std::strtol(text, &end, 10);
    return *text != '\0' && *end == '\0' && value >= 0 && value <= most ? static_cast<int>(value) : -1;
}

}  // namespace

int main(int argc, char** argv) {
    const int most[7] = {9999, 12, 31, 23, 59, 59, 999};
    int numbers[7];
    for (int i = 0; i < 7 && i + 1 < argc; i++) numbers[i] = Number(argv[i + 1], most[i]);
    if (argc < 9 || std::find(numbers, numbers + 7, -1) != numbers + 7) {
        std::fprintf(stderr, "usage: windows_receiver_lines YEAR MONTH DAY HOUR MINUTE SECOND MILLISECOND FILE...\n");
        return 2;
    }
    LinePrinter sink(UtcTime{numbers[0], numbers[1], numbers[2], numbers[3], numbers[4], numbers[5], numbers[6]});
    for (int i = 8; i < argc; i++) {
        std::ifstream in(argv[i], std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!in.good() && !in.eof()) {
            std::fprintf(stderr, "windows_receiver_lines: cannot read %s\n", argv[i]);
            return 1;
        }
        ScriptedConnection connection(bytes, bytes.size() + 1);
        ServeConnection(connection, sink);
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
