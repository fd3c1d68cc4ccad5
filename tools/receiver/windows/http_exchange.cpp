#include "http_exchange.h"

#include <utility>
#include <vector>

#include "tandrevo_version.h"

namespace {

struct RequestHead {
    std::string method, target, version;
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
};

bool IsTokenChar(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-':
        case '.': case '^': case '_': case '`': case '|': case '~':
            return true;
        default:
            return false;
    }
}

std::string_view TrimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Splits `head` (without its blank line) into lines ending in LF, a CR
// before it dropped; returns the next line and moves `head` past it.
std::string_view NextLine(std::string_view* head) {
    size_t end = head->find('\n');
    std::string_view line = head->substr(0, end);
    head->remove_prefix(end == std::string_view::npos ? head->size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// Returns whether every line of `head` ends in CR LF, with no CR or LF
// anywhere else: a head read two ways (LF alone taken for a line end, or a
// lone CR for a space) is refused, as the other receivers refuse it.
bool LinesEndInCrLf(std::string_view head) {
    for (size_t at = 0; at < head.size(); ++at) {
        if (head[at] == '\r' && (at + 1 == head.size() || head[at + 1] != '\n')) return false;
        if (head[at] == '\n' && (at == 0 || head[at - 1] != '\r')) return false;
    }
    return true;
}

// Reads a request head; returns false when it is not HTTP/1.x's. How many
// headers it has is bounded by kMaxHead alone, as in the other receivers.
bool ParseHead(std::string_view head, RequestHead* request) {
    std::string_view line = NextLine(&head);
    size_t first = line.find(' ');
    size_t last = line.rfind(' ');
    if (first == std::string_view::npos || first == last) return false;
    request->method = std::string(line.substr(0, first));
    request->target = std::string(line.substr(first + 1, last - first - 1));
    request->version = std::string(line.substr(last + 1));
    if (request->method.empty() || request->target.empty()) return false;
    for (unsigned char c : request->method) {
        if (!IsTokenChar(c)) return false;
    }
    // The target's bytes beyond ASCII are kept: the path is logged as sent.
    for (unsigned char c : request->target) {
        if (c <= ' ' || c == 0x7F) return false;
    }
    const std::string& version = request->version;
    if (version.size() != 8 || version.compare(0, 5, "HTTP/") != 0 || version[5] < '0' || version[5] > '9' ||
        version[6] != '.' || version[7] < '0' || version[7] > '9') {
        return false;
    }
    while (!head.empty()) {
        line = NextLine(&head);
        size_t colon = line.find(':');
        // A line without a name, or folded onto the one before, is not a header.
        if (colon == std::string_view::npos || colon == 0) return false;
        std::string_view name = line.substr(0, colon);
        for (unsigned char c : name) {
            if (!IsTokenChar(c)) return false;
        }
        std::string_view value = TrimBlanks(line.substr(colon + 1));
        for (unsigned char c : value) {
            if ((c < ' ' && c != '\t') || c == 0x7F) return false;
        }
        request->headers.emplace_back(Lower(name), std::string(value));
    }
    return true;
}

// Returns whether any of the comma-separated values of the headers `name` is `token`.
bool HasToken(const RequestHead& request, const char* name, std::string_view token) {
    for (const auto& [header, value] : request.headers) {
        if (header != name) continue;
        std::string_view rest = value;
        while (!rest.empty()) {
            size_t comma = rest.find(',');
            if (Lower(TrimBlanks(rest.substr(0, comma))) == token) return true;
            rest.remove_prefix(comma == std::string_view::npos ? rest.size() : comma + 1);
        }
    }
    return false;
}

const char* StatusText(int status) {
    switch (status) {
        case 100: return "Continue";
        case 200: return "OK";
        case 400: return "Bad Request";
        case 405: return "Method Not Allowed";
        case 411: return "Length Required";
        case 413: return "Content Too Large";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        case 505: return "HTTP Version Not Supported";
        case 507: return "Insufficient Storage";
        default: return "Unknown";
    }
}

struct Answer {
    int status = 200;
    std::string tandrevo;  // the X-Tandrevo value, "" for none
    std::string body;
    bool allow_post = false;
    bool close = false;
    bool say_kept = false;  // an HTTP/1.0 client keeps the connection only when told
    bool head_only = false;  // an answer to HEAD: the length of the body, not the body
};

bool SendAnswer(Connection& connection, FormSink& sink, const Answer& answer) {
    std::string text = "HTTP/1.1 " + std::to_string(answer.status) + " " + StatusText(answer.status) + "\r\n";
    text += "Server: TandrevoReceiver/" TANDREVO_VERSION_TEXT " (tandrevo-receiver.exe)\r\n";
    text += "Date: " + sink.Now() + "\r\n";
    text += "Content-Type: text/plain; charset=utf-8\r\n";
    text += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
    text += "Cache-Control: no-store\r\n";
    if (!answer.tandrevo.empty()) text += "X-Tandrevo: " + HeaderText(answer.tandrevo) + "\r\n";
    if (answer.allow_post) text += "Allow: POST\r\n";
    if (answer.close) text += "Connection: close\r\n";
    if (answer.say_kept && !answer.close) text += "Connection: keep-alive\r\n";
    text += "\r\n";
    if (!answer.head_only) text += answer.body;
    return connection.Send(text);
}

// Answers a request that is not HTTP's as this receiver takes it, with
// `status` and no X-Tandrevo, and closes; returns false for the caller.
bool AnswerAndClose(Connection& connection, FormSink& sink, int status) {
    Answer answer;
    answer.status = status;
    answer.close = true;
    SendAnswer(connection, sink, answer);
    return false;
}

Answer Refusal(int status, const std::string& reason, bool close) {
    Answer answer;
    answer.status = status;
    answer.tandrevo = "not logged: " + reason;
    answer.close = close;
    return answer;
}

// Reads from `connection` onto `pending` until it holds `size` bytes;
// returns false when the client stopped first.
bool ReceiveUntil(Connection& connection, std::string* pending, size_t size) {
    char buffer[16 * 1024];
    while (pending->size() < size) {
        size_t got = connection.Receive(buffer, sizeof buffer, Connection::Wait::kRestOfRequest);
        if (got == 0) return false;
        pending->append(buffer, got);
    }
    return true;
}

// Finds the end of a head in `pending`, looking from `from` on: returns
// the head's length and sets `*skip` to the length of the blank line after
// it; npos while incomplete.
size_t HeadEnd(const std::string& pending, size_t from, size_t* skip) {
    size_t at = from;
    while (true) {
        size_t lf = pending.find('\n', at);
        if (lf == std::string::npos) return std::string::npos;
        size_t next = lf + 1;
        if (next < pending.size() && pending[next] == '\n') {
            *skip = 1;
            return next;
        }
        if (next + 1 < pending.size() && pending[next] == '\r' && pending[next + 1] == '\n') {
            *skip = 2;
            return next;
        }
        if (next >= pending.size() || (next + 1 >= pending.size() && pending[next] == '\r')) {
            return std::string::npos;
        }
        at = next;
    }
}

// Reads a Content-Length of plain digits, at most `limit`; -1 when it is
// not one, limit + 1 for any larger number.
long long ReadLength(std::string_view text, size_t limit) {
    if (text.empty()) return -1;
    long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return -1;
        value = value * 10 + (c - '0');
        if (value > static_cast<long long>(limit)) value = static_cast<long long>(limit) + 1;
    }
    return value;
}

// Refuses a form with `status` for `reason` and closes: its body, if any,
// is left unread. Returns false for the caller.
bool RefuseAndClose(Connection& connection, FormSink& sink, const std::string& path, int status,
                    const std::string& reason) {
    sink.Refused(path, status, reason);
    SendAnswer(connection, sink, Refusal(status, reason, true));
    return false;
}

// Answers one POST whose head is `request`, its body's first bytes
// already in `pending`; returns whether the connection may stay.
bool AnswerPost(Connection& connection, FormSink& sink, const RequestHead& request, const std::string& path,
                bool keep_alive, std::string* pending) {
    std::vector<const std::string*> lengths;
    bool chunked = false;
    for (const auto& [name, value] : request.headers) {
        if (name == "content-length") lengths.push_back(&value);
        if (name == "transfer-encoding") chunked = true;
    }
    // A length given both ways is a head the receivers refuse (it may be
    // read two ways on the way here); one they cannot measure stays unread:
    // the connection goes with the answer, or its bytes would be read as a
    // request.
    if (chunked && !lengths.empty()) return AnswerAndClose(connection, sink, 400);
    if (chunked || lengths.empty()) {
        return RefuseAndClose(connection, sink, path, 411, "a Content-Length is required");
    }
    long long length = lengths.size() == 1 ? ReadLength(*lengths[0], kMaxBody) : -1;
    if (length < 0) {
        return RefuseAndClose(connection, sink, path, 400, "bad Content-Length");
    }
    if (length > static_cast<long long>(kMaxBody)) {
        std::string reason = "body over " + std::to_string(kMaxBody) + " bytes";
        return RefuseAndClose(connection, sink, path, 413, reason);
    }
    size_t size = static_cast<size_t>(length);
    if (pending->size() < size && HasToken(request, "expect", "100-continue") && request.version != "HTTP/1.0") {
        if (!connection.Send("HTTP/1.1 100 Continue\r\n\r\n")) return false;
    }
    if (!ReceiveUntil(connection, pending, size)) {
        // The client stopped part-way: what came may still read as a form,
        // another one than was sent.
        return RefuseAndClose(connection, sink, path, 400, "body shorter than its Content-Length");
    }
    std::string body = pending->substr(0, size);
    pending->erase(0, size);
    FormFields fields;
    std::string why = ParseForm(body, &fields);
    Answer answer;
    if (!why.empty()) {
        sink.Refused(path, 400, why);
        answer = Refusal(400, why, !keep_alive);
    } else {
        Outcome outcome = sink.LogForm(path, fields);
        answer = outcome.reason.empty() ? Answer{} : Refusal(outcome.status, outcome.reason, !keep_alive);
        if (outcome.reason.empty()) {
            answer.tandrevo = "logged";
            answer.close = !keep_alive;
        }
    }
    answer.say_kept = request.version == "HTTP/1.0";
    return SendAnswer(connection, sink, answer) && keep_alive;
}

// Answers one request from `pending`, reading more as it needs; returns
// whether the connection may stay for another.
bool ServeOneRequest(Connection& connection, FormSink& sink, std::string* pending) {
    char buffer[16 * 1024];
    // A line end or two before a request are passed over, as HTTP allows;
    // more would let a client hold the connection with nothing but those.
    size_t blank_bytes = 0;
    while (true) {
        size_t skip = pending->find_first_not_of("\r\n");
        blank_bytes += skip == std::string::npos ? pending->size() : skip;
        if (blank_bytes > 4) return false;
        pending->erase(0, skip == std::string::npos ? pending->size() : skip);
        if (!pending->empty()) break;
        size_t got = connection.Receive(buffer, sizeof buffer, Connection::Wait::kNextRequest);
        if (got == 0) return false;
        pending->append(buffer, got);
    }
    connection.RequestBegins();
    size_t blank = 0;
    size_t end;
    size_t from = 0;  // where the head's end may be, as far as it has been read
    while ((end = HeadEnd(*pending, from, &blank)) == std::string::npos) {
        from = pending->size() > 3 ? pending->size() - 3 : 0;
        if (pending->size() > kMaxHead) {
            return AnswerAndClose(connection, sink, 431);
        }
        size_t got = connection.Receive(buffer, sizeof buffer, Connection::Wait::kRestOfRequest);
        if (got == 0) return false;
        pending->append(buffer, got);
    }
    if (end > kMaxHead) {
        return AnswerAndClose(connection, sink, 431);
    }
    RequestHead request;
    const std::string_view head = std::string_view(*pending).substr(0, end);
    bool parsed = blank == 2 && LinesEndInCrLf(head) && ParseHead(head, &request);
    pending->erase(0, end + blank);
    if (!parsed) {
        return AnswerAndClose(connection, sink, 400);
    }
    if (request.version[5] != '1') {
        return AnswerAndClose(connection, sink, 505);
    }
    // HTTP/1.1 and any later 1.x keep the connection unless told; 1.0 only when told.
    bool keep_alive = request.version != "HTTP/1.0" ? !HasToken(request, "connection", "close")
                                                    : HasToken(request, "connection", "keep-alive");
    if (request.method != "POST") {
        // The request's body, if any, is not read: the connection goes with
        // the answer, or that body would be read as the next request.
        Answer answer;
        answer.close = true;
        answer.head_only = request.method == "HEAD";
        const size_t query = request.target.find('?');
        if ((request.method == "GET" || answer.head_only) && query != std::string::npos &&
            std::string_view(request.target).substr(query + 1) == kMonitorQuery) {
            const std::string refusal = sink.MonitorRefusal();
            const std::string said = refusal.empty() ? "OK" : "NOT OK: " + refusal;
            answer.status = refusal.empty() ? 200 : 503;
            answer.tandrevo = "monitor: " + said;
            answer.body = said + "\n";
        } else {
            answer.status = 405;
            answer.body = "send the plugin's form by POST\n";
            answer.allow_post = true;
        }
        SendAnswer(connection, sink, answer);
        return false;
    }
    return AnswerPost(connection, sink, request, Utf8WithReplacement(request.target), keep_alive, pending);
}

}  // namespace

void ServeConnection(Connection& connection, FormSink& sink) {
    try {
        std::string pending;
        while (ServeOneRequest(connection, sink, &pending)) {
        }
    } catch (...) {
        // Out of memory: the connection is dropped, the receiver goes on.
    }
}
