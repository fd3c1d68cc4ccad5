// The Windows receiver's request handling and log rules, on the host: a
// connection is bytes in and bytes out, however the client's bytes are cut.
// The receivers' shared table runs against the program itself under Wine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "contract_facts.h"
#include "form_record.h"
#include "http_exchange.h"
#include "log_rules.h"
#include "support/scripted_connection.h"
#include "tandrevo_version.h"

namespace {

// Stands in for the log on the other side of ServeConnection: each call is kept as one line of
// text, and the verdict is whatever the test put in next beforehand. One verdict serves every
// request on the connection.
class RecordingSink : public FormSink {
public:
    // The path and the decoded fields are joined by spaces, so a form posted to /t is kept as "/t
    // getfrqdata a b 1". The entry is made even when next is a refusal: it shows that the form
    // reached the sink, not that it was accepted.
    Outcome LogForm(const std::string& path, const FormFields& fields) override {
        logged.push_back(path + " " + fields.function + " " + fields.name + " " + fields.filename + " " +
                         std::to_string(fields.tone));
        return next;
    }
    void Refused(const std::string&, int status, const std::string& reason) override {
        refused.push_back(std::to_string(status) + " " + reason);
    }
    // The sink's own clock, a day of its own: the answers' Date is taken
    // from it, so they hold on any day the test runs.
    std::string Now() override { return "Fri, 18 Dec 2026 14:05:09 GMT"; }
    // An empty reason means a form would be accepted now, so the monitor's answer turns on
    // next.reason alone and not on its status.
    std::string MonitorRefusal() override { return next.reason; }
    std::vector<std::string> logged, refused;
    // Left as it is, this must be the accepting outcome: the cases that expect "200 logged" never
    // set it.
    Outcome next;
};

// The answers' status lines and X-Tandrevo values, in order, and whether the last closed.
std::string Summary(const std::string& output) {
    std::string summary;
    size_t at = 0;
    // The search goes on from the end of the last head, and bodies are not skipped by their
    // length. If a head has no end, at becomes npos and the loop stops after that answer.
    while ((at = output.find("HTTP/1.1 ", at)) != std::string::npos) {
        // "HTTP/1.1 " is 9 characters, so the three digits of the status follow it.
        summary += output.substr(at + 9, 3);
        size_t end = output.find("\r\n\r\n", at);
        std::string head = output.substr(at, end - at);
        size_t tandrevo = head.find("X-Tandrevo: ");
        // "X-Tandrevo: " is 12 characters. When it is the head's last header, no line end follows
        // within head; find then gives npos, and substr cuts the oversized count at the end of
        // head, so the value still comes out whole.
        if (tandrevo != std::string::npos) summary += " " + head.substr(tandrevo + 12, head.find("\r\n", tandrevo) - tandrevo - 12);
        // An answer without a Connection header gets neither mark, so a connection kept by
        // HTTP/1.1's default reads "200 logged; " while a kept HTTP/1.0 one reads "200 logged
        // (kept); ".
        if (head.find("Connection: close") != std::string::npos) summary += " (close)";
        if (head.find("Connection: keep-alive") != std::string::npos) summary += " (kept)";
        summary += "; ";
        at = end;
    }
    return summary;
}

// This is 44 bytes long, and the cases below write that number out in their Content-Length headers
// and search for ": 44". A change of length here has to be carried into them.
const std::string kForm = "function=getfrqdata&name=a&filename=b&tone=1";

// The plugin's form, `size` bytes long, its name making up the rest.
std::string FormOfSize(size_t size) {
    std::string form = kForm;
    // The added letters go in front of "&filename", which lengthens the name: size 100 adds 56 to
    // the one already there. A size below 44 would wrap the unsigned count.
    return form.insert(form.find("&filename"), size - kForm.size(), 'a');
}

// A limit's reason with `number` in its place, as the contract gives it.
std::string LimitReason(size_t which, const std::string& number) {
    // The index follows the order of the limits: 0 is the month's, 1 the total, 2 the free space.
    return std::string(contract::kLimitReasons[which].before) + number + contract::kLimitReasons[which].after;
}

const std::string kBodyOverLimit = std::string("not logged: ") + contract::kBodyOverLimit;

std::string Post(const std::string& body, const std::string& extra = "") {
    // The text in extra must be whole header lines, each with its own CR LF, because
    // Content-Length follows it directly.
    return "POST /t HTTP/1.1\r\nHost: x\r\n" + extra + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

TEST(Connection, AnswersAlikeHoweverTheBytesAreCut) {
    // (what, the client's bytes, the answers, the forms logged)
    struct Case {
        const char* what;
        std::string input, answers;
        // Checked apart from the answers, so that a refused request which still reached the log
        // would be noticed.
        size_t logged;
    };
    // Where the end of a refused request is in doubt, the connection must close and the bytes
    // after it must get no answer: the form behind a chunked body or a GET is never logged. A bad
    // form of known length leaves the next request readable, so there the connection goes on.
    const std::vector<Case> cases = {
        {"two forms on one connection", Post(kForm) + Post(kForm), "200 logged; 200 logged; ", 2},
        {"bare LF line ends", "POST /t HTTP/1.1\nContent-Length: 44\n\n" + kForm, "400 (close); ", 0},
        {"a length given both ways", "POST /t HTTP/1.1\r\nContent-Length: 44\r\nTransfer-Encoding: chunked\r\n\r\n" +
             kForm, "400 (close); ", 0},
        {"a line end before a request", "\r\n" + Post(kForm) + "\r\n" + Post(kForm), "200 logged; 200 logged; ", 2},
        {"nothing but line ends", std::string(5, '\n') + Post(kForm), "", 0},
        {"more than 100 headers within the head's limit", "POST /t HTTP/1.1\r\n" + [] {
             // The 101 short headers come to about 900 bytes, far below 16 KiB, so only a limit on
             // their number could refuse them. Content-Length comes after them, so the form is
             // logged only if the reader gets past them all.
             std::string many;
             for (int i = 0; i < 101; ++i) many += "X-" + std::to_string(i) + ": a\r\n";
             return many;
         }() + "Content-Length: 44\r\n\r\n" + kForm, "200 logged; ", 1},
        {"a bad form keeps the connection", Post("x") + Post(kForm),
         "400 not logged: field without \"=\"; 200 logged; ", 1},
        {"HTTP/1.0 closes", "POST /t HTTP/1.0\r\nContent-Length: 44\r\n\r\n" + kForm + Post(kForm),
         "200 logged (close); ", 1},
        {"HTTP/1.0 asking to keep the connection is told it is kept",
         "POST /t HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 44\r\n\r\n" + kForm + Post(kForm),
         "200 logged (kept); 200 logged; ", 2},
        {"Connection: close", Post(kForm, "Connection: close\r\n") + Post(kForm), "200 logged (close); ", 1},
        {"a body cut short by silence", Post(kForm).substr(0, Post(kForm).size() - 1),
         "400 not logged: body shorter than its Content-Length (close); ", 0},
        {"a chunked body is not read as a request", "POST /t HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
             Post(kForm), "411 not logged: a Content-Length is required (close); ", 0},
        {"a GET's body is not read as a request", "GET /t HTTP/1.1\r\nContent-Length: 97\r\n\r\n" + Post(kForm),
         "405 (close); ", 0},
        {"a head that is not HTTP's", "POST /t HTTP/1.1\r\nno colon\r\n\r\n", "400 (close); ", 0},
        {"a header folded onto the one before", "POST /t HTTP/1.1\r\nContent-Length: 4\r\n 4\r\n\r\n" + kForm,
         "400 (close); ", 0},
        {"another HTTP version", "POST /t HTTP/2.0\r\n\r\n", "505 (close); ", 0},
        {"a request line of two words", "POST /t\r\n\r\n", "400 (close); ", 0},
        {"a head over 16 KiB", "POST /t HTTP/1.1\r\nX: " + std::string(17000, 'a') + "\r\n\r\n", "431 (close); ", 0},
        {"a head over 16 KiB, not ended", "POST /t HTTP/1.1\r\n" + std::string(17000, 'a'), "431 (close); ", 0},
        {"a head of 15 KiB", Post(kForm, "X: " + std::string(15 * 1024, 'a') + "\r\n"), "200 logged; ", 1},
        {"a long length of zeros", Post(kForm).replace(Post(kForm).find(": 44"), 4, ": 0000000000000000044"),
         "200 logged; ", 1},
        {"a length beyond any number", Post(kForm).replace(Post(kForm).find(": 44"), 4, ": 99999999999999999999999"),
         "413 " + kBodyOverLimit + " (close); ", 0},
        {"a body of the limit exactly", Post(FormOfSize(contract::kMaxBody)), "200 logged; ", 1},
        {"a body a byte over the limit", Post(FormOfSize(contract::kMaxBody + 1)), "413 " + kBodyOverLimit +
             " (close); ", 0},
    };
    for (const Case& c : cases) {
        // Pieces of one byte part every CR from its LF and spread each blank line over several
        // reads. The largest piece lets a head, its body and the next request arrive together, as
        // far as the reader's buffer takes them.
        for (size_t piece : {size_t{1}, size_t{2}, size_t{7}, size_t{1} << 20}) {
            SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(piece));
            ScriptedConnection connection(c.input, piece);
            RecordingSink sink;
            ServeConnection(connection, sink);
            // The whole summary is compared, so an extra answer after a close fails too. An empty
            // one means that nothing was answered at all.
            EXPECT_EQ(Summary(connection.output), c.answers);
            EXPECT_EQ(sink.logged.size(), c.logged);
        }
    }
}

TEST(Connection, EachRequestStartsItsOwnDeadline) {
    // Pipelined requests come in one piece: each is still a request of its own.
    class Counting : public ScriptedConnection {
    public:
        using ScriptedConnection::ScriptedConnection;
        void RequestBegins() override { ++begun; }
        int begun = 0;
    };
    // All three requests fit in one piece, so a deadline started on each read instead of each
    // request would be counted too few times.
    Counting connection(Post(kForm) + Post(kForm) + Post(kForm), 1 << 20);
    RecordingSink sink;
    ServeConnection(connection, sink);
    EXPECT_EQ(connection.begun, 3);
    EXPECT_EQ(sink.logged.size(), 3u);
}

TEST(Connection, AnswersWithALengthADateAndTheLogsOutcome) {
    ScriptedConnection connection(Post(kForm) + Post(kForm), 1 << 20);
    RecordingSink sink;
    // The sink's status becomes the answer's, and its reason follows "not logged: " in X-Tandrevo.
    // A full disk is no fault in the request, so the connection stays open for the second form.
    sink.next = Outcome{507, "less than 256 MiB free on the log's disk"};
    ServeConnection(connection, sink);
    const std::string answer =
        "HTTP/1.1 507 Insufficient Storage\r\nServer: TandrevoReceiver/" TANDREVO_VERSION_TEXT
        " (tandrevo-receiver.exe)\r\n"
        "Date: Fri, 18 Dec 2026 14:05:09 GMT\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Content-Length: 0\r\nCache-Control: no-store\r\n"
        "X-Tandrevo: not logged: less than 256 MiB free on the log's disk\r\n\r\n";
    // The second answer must start right where the first ends, as Content-Length: 0 promises, with
    // no stray body byte between them.
    EXPECT_EQ(connection.output, answer + answer);
    EXPECT_EQ(sink.logged, (std::vector<std::string>{"/t getfrqdata a b 1", "/t getfrqdata a b 1"}));
}

// The monitor's address says what a form would get now, and logs nothing;
// any other query or method is no monitor's.
TEST(Connection, TheMonitorSaysWhatAFormWouldGet) {
    const struct {
        std::string request, refusal, answer;
    } cases[] = {
        {"GET /tandrevo?monitor HTTP/1.1\r\nHost: a\r\n\r\n", "", "200 monitor: OK"},
        {"HEAD /tandrevo?monitor HTTP/1.1\r\nHost: a\r\n\r\n", "", "200 monitor: OK"},
        {"GET /tandrevo?monitor HTTP/1.1\r\nHost: a\r\n\r\n", "less than 256 MiB free on the log's disk",
         "503 monitor: NOT OK: less than 256 MiB free on the log's disk"},
        {"GET /tandrevo?monitors HTTP/1.1\r\nHost: a\r\n\r\n", "", "405 -"},
        {"GET /tandrevo HTTP/1.1\r\nHost: a\r\n\r\n", "", "405 -"},
        {"PUT /tandrevo?monitor HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n", "", "405 -"},
    };
    for (const auto& c : cases) {
        ScriptedConnection connection(c.request, 1 << 20);
        RecordingSink sink;
        // Only the reason is set, so the 503 has to come from MonitorRefusal and not from a status
        // in next.
        sink.next.reason = c.refusal;
        ServeConnection(connection, sink);
        const std::string& out = connection.output;
        const std::string status = out.substr(9, 3);
        const size_t header = out.find("\r\nX-Tandrevo: ");
        // The text searched for is 14 characters with its leading CR LF. The search for the
        // value's end starts 2 further on, since from header itself it would find that same CR LF
        // and the count would wrap.
        const std::string tandrevo =
            header == std::string::npos ? "-" : out.substr(header + 14, out.find("\r\n", header + 2) - header - 14);
        EXPECT_EQ(status + " " + tandrevo, c.answer) << c.request;
        const std::string body = out.substr(out.find("\r\n\r\n") + 4);
        if (status != "405") {
            // "monitor: " is 9 characters, so the body repeats the header's value without it, as
            // "OK" and a line end. A HEAD request gets the same header but no body.
            EXPECT_EQ(body, c.request.rfind("HEAD", 0) == 0 ? "" : tandrevo.substr(9) + "\n") << c.request;
        }
        EXPECT_TRUE(sink.logged.empty());
    }
}

TEST(Connection, ExpectContinueIsAnsweredBeforeTheBody) {
    // The client waits for the interim answer before it sends the body.
    class Waiting : public ScriptedConnection {
    public:
        using ScriptedConnection::ScriptedConnection;
        // The script holds only the head, so the base runs dry and returns 0. The form is handed
        // over at that moment, and only if the interim answer is already in output; a server that
        // waited without sending it would never get the body.
        size_t Receive(char* buffer, size_t size, Wait wait) override {
            size_t got = ScriptedConnection::Receive(buffer, size, wait);
            if (got == 0 && output.find("100 Continue") != std::string::npos && !body_sent) {
                body_sent = true;
                // The copy does not look at size, so the reader's buffer must have room for the
                // form's 44 bytes.
                kForm.copy(buffer, kForm.size());
                return kForm.size();
            }
            return got;
        }
        // Keeps the form from being sent twice: the next dry read returns 0 and the connection can
        // end.
        bool body_sent = false;
    };
    std::string head = Post(kForm, "Expect: 100-continue\r\n");
    // The body is cut off, but the Content-Length: 44 that Post worked out stays in the head.
    Waiting connection(head.substr(0, head.size() - kForm.size()), 1 << 20);
    RecordingSink sink;
    ServeConnection(connection, sink);
    EXPECT_EQ(connection.output.rfind("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n", 0), 0u);
    EXPECT_EQ(sink.logged.size(), 1u);
}

TEST(FormRecord, PathsBecomeUtf8ByMaximalParts) {
    // Each broken part becomes one U+FFFD, the bytes EF BF BD. E3 81 is a good beginning and
    // counts as one part, while ED cannot be followed by A0, so each of those three bytes stands
    // alone. The literals before "a" are split because a hex escape would otherwise take the
    // letter as a further digit.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/t?a=\xC3\xA9", "/t?a=\xC3\xA9"},
        {"\xFF", "\xEF\xBF\xBD"},
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate: three parts
        {"\xE3\x81", "\xEF\xBF\xBD"},                               // cut short: one part
        {"\xE3\x81" "a", "\xEF\xBF\xBD" "a"},
        {"\xF0\x9F\x8E\xB5", "\xF0\x9F\x8E\xB5"},
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // beyond U+10FFFF
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                   // overlong
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(Utf8WithReplacement(bytes), text);
}

// The log's line escapes what JSON must; the window shows a field as it
// came, escaping only what would break its line.
TEST(FormRecord, FieldsInTheLogAndInTheWindow) {
    const struct {
        std::string text, json, shown;
    } cases[] = {
        {"C:\\voice\\\xE3\x81\x82.wav", "\"C:\\\\voice\\\\\xE3\x81\x82.wav\"", "\"C:\\voice\\\xE3\x81\x82.wav\""},
        {"say \"a\"", "\"say \\\"a\\\"\"", "\"say \"a\"\""},
        {"a\nb\r\t\x01", "\"a\\nb\\r\\t\\u0001\"", "\"a\\nb\\r\\t\\u0001\""},
        {"", "\"\"", "\"\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(JsonString(c.text), c.json);
        EXPECT_EQ(ShownString(c.text), c.shown);
    }
}

TEST(LogRules, LimitsAllowUpToTheirSizeExactly) {
    const uint64_t mib = 1 << 20;
    // In MiB: the month's file, all files together, and the space that must stay free. Refusal
    // takes the present figures in the same order, in bytes, and then the size of the line to be
    // added.
    Limits limits{1, 2, 1};
    EXPECT_EQ(limits.Refusal(mib - 10, 0, 100 * mib, 10), "");
    EXPECT_EQ(limits.Refusal(mib - 10, 0, 100 * mib, 11), LimitReason(0, "1"));
    EXPECT_EQ(limits.Refusal(0, 2 * mib - 10, 100 * mib, 11), LimitReason(1, "2"));
    // Here the line is taken off the free space: mib + 10 less 10 leaves exactly the minimum, and
    // one byte more goes below it.
    EXPECT_EQ(limits.Refusal(0, 0, mib + 10, 10), "");
    EXPECT_EQ(limits.Refusal(0, 0, mib + 10, 11), LimitReason(2, "1"));
    // A limit of 0 is switched off, so even a disk with nothing free refuses nothing.
    EXPECT_EQ((Limits{0, 0, 0}).Refusal(UINT64_MAX / 2, UINT64_MAX / 2, 0, 1000), "");
}

TEST(LogRules, TheDefaultLimitsAreTheContracts) {
    const uint64_t mib = 1 << 20;
    const Limits limits;
    const uint64_t month = contract::kMonthLimitMb * mib, total = contract::kTotalLimitMb * mib,
                   free = contract::kMinFreeMb * mib;
    // Twice the minimum free space keeps that limit out of play, so that only the size limits can
    // answer.
    EXPECT_EQ(limits.Refusal(month - 10, month - 10, 2 * free, 10), "");
    EXPECT_EQ(limits.Refusal(month - 10, month - 10, 2 * free, 11),
              LimitReason(0, std::to_string(contract::kMonthLimitMb)));
    // The month is given as 0 so that the total alone decides.
    EXPECT_EQ(limits.Refusal(0, total - 10, 2 * free, 10), "");
    EXPECT_EQ(limits.Refusal(0, total - 10, 2 * free, 11), LimitReason(1, std::to_string(contract::kTotalLimitMb)));
    EXPECT_EQ(limits.Refusal(0, 0, free + 10, 10), "");
    EXPECT_EQ(limits.Refusal(0, 0, free + 10, 11), LimitReason(2, std::to_string(contract::kMinFreeMb)));
}

// The dates are the functions' inputs, none of them today: a year's turn
// and leap days, read and written.
TEST(LogRules, MonthFilesAndTheirAge) {
    EXPECT_EQ(MonthOfFileName("tandrevo-log-2026-12.jsonl", "tandrevo-log", ".jsonl"), "2026-12");
    EXPECT_EQ(MonthOfFileName("log-2026-12.txt", "log", ".txt"), "2026-12");
    // Each name breaks the pattern in one way: a month of one digit, something after the suffix,
    // no date, a wrong separator, a letter in the year. An empty result marks a file that is not
    // one of the log's months.
    for (const char* name : {"tandrevo-log-2026-1.jsonl", "tandrevo-log-2026-12.jsonl.bak", "tandrevo-log-old.jsonl",
                             "tandrevo-log-2026_12.jsonl", "tandrevo-log-20x6-12.jsonl"}) {
        EXPECT_EQ(MonthOfFileName(name, "tandrevo-log", ".jsonl"), "") << name;
    }
    EXPECT_EQ(MonthsBetween("2025-12", "2026-12"), 12);
    // The year's turn counts as 12 months: 12 + 1 - 11 = 2.
    EXPECT_EQ(MonthsBetween("2026-11", "2027-01"), 2);
    // Seconds are padded to two digits and milliseconds to three, so 5 and 7 become 05.007.
    EXPECT_EQ(RecordTime(UtcTime{2027, 1, 1, 0, 0, 5, 7}), "2027-01-01T00:00:05.007Z");
    // The weekday is not among the inputs, so HttpDate must work it out from the date; a slip in
    // the leap day rule would show in it.
    EXPECT_EQ(HttpDate(UtcTime{2026, 12, 18, 14, 5, 9, 0}), "Fri, 18 Dec 2026 14:05:09 GMT");
    EXPECT_EQ(HttpDate(UtcTime{2024, 2, 29, 0, 0, 0, 0}), "Thu, 29 Feb 2024 00:00:00 GMT");
}

}  // namespace
