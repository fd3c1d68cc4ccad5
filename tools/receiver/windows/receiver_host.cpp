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
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client_connection.h"
#include "form_log.h"
#include "http_exchange.h"
#include "line_printer.h"
#include "log_rules.h"
#include "month_log.h"
#include "receiver_options.h"
#include "receiver_platform.h"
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
    std::string path = log.Path(month);
    const bool folder_made = log.FolderMissing();
    if (folder_made) {
        std::string not_made = log.MakeFolder();
        if (!not_made.empty()) {
            return Fail(1, "ログのフォルダーを作れません / cannot make the log's folder " + log.Folder() + ": " +
                               not_made);
        }
    }
    std::string failure = log.CheckAppendable(month);
    if (!failure.empty()) {
        return Fail(1, "記録するファイルに書けません / cannot append to the log " + path + ": " + failure);
    }

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port_text = std::to_string(options.port);
    if (getaddrinfo(options.host.c_str(), port_text.c_str(), &hints, &found) != 0 || !found) {
        return Fail(2, "待ち受けるアドレスが IP アドレスではありません / --host is not an IP address: " + options.host);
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
        if (error == EADDRINUSE) {
            return Fail(1, "ポート " + port_text + " はほかのプログラムが使っています。受信側をもう起動していませんか / port " +
                               port_text + " is in use by another program: is a receiver running already?");
        }
        return Fail(1, "待ち受けられません / cannot listen on " + host + ":" + port_text + ": " +
                           SystemMessage(static_cast<unsigned long>(error)));
    }
    sockaddr_storage address{};
    socklen_t address_size = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &address_size);
    unsigned port = ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                                        : reinterpret_cast<sockaddr_in*>(&address)->sin_port);

    FormLog receiver(log, options.limits, keep, [](const std::string& line) { Out().Say(line); });
    SayNow("Tandrevo 受信側 / Tandrevo receiver " TANDREVO_VERSION_TEXT " (host build)");
    if (folder_made) SayNow("ログのフォルダーを作りました / made the log's folder: " + log.Folder());
    SayNow("記録するファイル / log: " + path);
    SayNow("  1 か月に 1 ファイル / a file per month: " + log.Pattern());
    receiver.StartMonth(month);
    SayNow(LimitsLine(options.limits));
    std::string full = options.limits.Refusal(log.MonthBytes(month), log.TotalBytes(), log.FreeBytes(), kMonitorRoom);
    if (!full.empty()) SayNow("注意 / WARNING: 今は記録しません / NOT LOGGING NOW: " + full);
    std::string where = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    SayNow("待ち受け中 / listening: http://" + where + ":" + std::to_string(port) + "/");
    if (!loopback) SayNow("注意 / WARNING: listening on " + host + ": anyone who can reach this port can send forms");

    Workers workers(receiver);
    while (true) {
        workers.WaitForRoom();
        int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            // Out of sockets or memory for a moment: the next may be had.
            if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        workers.Serve(std::make_unique<SocketConnection>(client));
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    std::string wrong = ReadOptions(argc, argv, &options);
    if (wrong == "help") {
        WriteAll(STDOUT_FILENO, kUsage);
        return 0;
    }
    if (!wrong.empty()) return Fail(2, wrong + "\n" + kUsage);
    try {
        return Serve(options);
    } catch (...) {
        return Fail(1, "メモリーが足りません / out of memory");
    }
}
