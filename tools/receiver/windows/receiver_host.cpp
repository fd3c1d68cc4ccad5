// tandrevo-receiver-host: tandrevo-receiver.exe built for a POSIX machine,
// for the tests. The requests, the log, its limits and retention, the
// options and their defaults, the queued lines and the serving of clients
// are the .exe's own sources (http_exchange, form_record, log_rules,
// month_log, form_log, receiver_options, line_printer, client_connection);
// this file is only the sockets and the output around them, as
// receiver_main.cpp is on Windows, so that the native lanes hold the
// Windows receiver to the receivers' contract in seconds, and under the
// sanitizers.
//
// Where it differs from the .exe, it is for what only Windows has: no
// window of its own to keep open or close (a signal stops it), so of the
// window's lines at start only the log's, the limits' and where it listens,
// which the tests read; no Documents folder to log to when started in a
// voice library and no temporary folder of Explorer's to warn of (the
// Windows lanes test those on the .exe); and SO_REUSEADDR where the .exe
// asks for SO_EXCLUSIVEADDRUSE (on Linux no second program can take a bound
// port either way, and a restarted receiver gets its port back while old
// connections linger).
//
//   tandrevo-receiver-host [--port 8080] [--host 127.0.0.1] [--log FOLDER|FILE]
//                          [--month-limit-mb 1024] [--total-limit-mb 2048]
//                          [--min-free-mb 256] [--keep-months 12]
//
// Exit codes: 1 it could not start (the log, the port), 2 bad arguments.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "client_connection.h"
#include "form_log.h"
#include "http_exchange.h"
#include "line_printer.h"
#include "log_rules.h"
#include "month_log.h"
#include "receiver_options.h"
#include "receiver_platform.h"
#include "receiver_start.h"
#include "tandrevo_version.h"

namespace {

void WriteAll(int fd, const std::string& text) {
    std::string_view left = text;
    while (!left.empty()) {
        ssize_t written = write(fd, left.data(), left.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        left.remove_prefix(static_cast<size_t>(written));
    }
}

// The receiver's lines on standard output, queued as the .exe's window's
// are: a pipe nobody reads must not hold up an answer. Never destroyed, as
// its thread may still be writing when the program ends.
LinePrinter& Out() {
    static LinePrinter* out = new LinePrinter([](const std::string& line) { WriteAll(STDOUT_FILENO, line + "\n"); }, true);
    return *out;
}

// The lines said at start are written at once, before any client is
// served: a test that reads where it listens reads all of them.
void SayNow(const std::string& line) {
    WriteAll(STDOUT_FILENO, line + "\n");
}

int Fail(int code, const std::string& line) {
    WriteAll(STDERR_FILENO, line + "\n");
    return code;
}

// A client's POSIX socket.
class SocketConnection : public ClientConnection {
public:
    explicit SocketConnection(int socket) : socket_(socket) {
        timeval send_timeout{kIdleMs / 1000, kIdleMs % 1000 * 1000};
        setsockopt(socket_, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
    }
    ~SocketConnection() override { close(socket_); }

    bool Send(std::string_view bytes) override {
        while (!bytes.empty()) {
            // MSG_NOSIGNAL: a client gone is this connection's end, not the program's.
            ssize_t sent = send(socket_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR) continue;
            if (sent <= 0) return false;
            bytes.remove_prefix(static_cast<size_t>(sent));
        }
        return true;
    }

private:
    bool Readable(int wait_ms) override {
        pollfd watched{socket_, POLLIN, 0};
        int ready;
        do {
            ready = poll(&watched, 1, wait_ms);
        } while (ready < 0 && errno == EINTR);
        return ready == 1;
    }

    size_t ReadSome(char* buffer, size_t size) override {
        ssize_t got;
        do {
            got = recv(socket_, buffer, size, 0);
        } while (got < 0 && errno == EINTR);
        return got > 0 ? static_cast<size_t>(got) : 0;
    }

    void EndSending() override { shutdown(socket_, SHUT_WR); }

    int socket_;
};

bool IsLoopback(const sockaddr* address) {
    if (address->sa_family == AF_INET) {
        return (ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr) >> 24) == 127;
    }
    if (address->sa_family == AF_INET6) {
        return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
    }
    return false;
}

std::string ProgramFolder() {
    std::vector<char> path(PATH_MAX + 1);
    ssize_t size = readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (size <= 0) return ".";
    std::string program(path.data(), static_cast<size_t>(size));
    size_t slash = program.rfind('/');
    return slash == std::string::npos || slash == 0 ? "/" : program.substr(0, slash);
}

// `path` from the folder the program was started in, as the .exe names
// its log in the window by its full path.
std::string FullPath(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    std::vector<char> here(PATH_MAX + 1);
    if (!getcwd(here.data(), here.size())) return path;
    return std::string(here.data()) + "/" + path;
}

int Serve(const Options& options) {
    // A pipe whose reader has gone ends the lines, not the receiver.
    signal(SIGPIPE, SIG_IGN);
    MonthLog log(!options.log.empty() ? FullPath(options.log) : ProgramFolder());
    int keep = static_cast<int>(options.keep_months);
    std::string month = MonthOf(RecordTime(UtcNow()));
    bool folder_made = false;
    std::string not_ready = ReadyLog(log, month, &folder_made);
    if (!not_ready.empty()) return Fail(1, not_ready);

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port_text = std::to_string(options.port);
    if (getaddrinfo(options.host.c_str(), port_text.c_str(), &hints, &found) != 0 || !found) {
        return Fail(2, NotAnAddressLine(options.host));
    }
    const std::string& host = options.host;
    bool loopback = IsLoopback(found->ai_addr);
    int listener = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    int reuse = 1;
    if (listener >= 0) setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    bool bound = listener >= 0 && bind(listener, found->ai_addr, found->ai_addrlen) == 0 &&
                 listen(listener, SOMAXCONN) == 0;
    int error = errno;
    freeaddrinfo(found);
    if (!bound) {
        if (error == EADDRINUSE) return Fail(1, PortInUseLine(options.port));
        return Fail(1, CannotListenLine(host, options.port, SystemMessage(static_cast<unsigned long>(error))));
    }
    sockaddr_storage address{};
    socklen_t address_size = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &address_size);
    unsigned port = ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                                        : reinterpret_cast<sockaddr_in*>(&address)->sin_port);

    FormLog receiver(log, options.limits, keep, [](const std::string& line) { Out().Say(line); });
    SayNow("Tandrevo 受信側 / Tandrevo receiver " TANDREVO_VERSION_TEXT " (host build)");
    for (const std::string& line : LogLines(log, month, folder_made, keep)) SayNow(line);
    receiver.StartMonth(month);
    for (const std::string& line : ListeningLines(log, month, options.limits, host, port)) SayNow(line);
    if (!loopback) SayNow("注意 / WARNING: listening on " + host + ": anyone who can reach this port can send forms");

    Workers workers(receiver);
    workers.ServeAll([listener]() -> std::unique_ptr<ClientConnection> {
        int client;
        do {
            client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        } while (client < 0 && errno == EINTR);
        if (client < 0) return nullptr;
        return std::make_unique<SocketConnection>(client);
    });
}

}  // namespace

int main(int argc, char** argv) {
    return RunReceiver(argc, argv, Serve, [](const std::string& text) { WriteAll(STDOUT_FILENO, text); }, Fail);
}
