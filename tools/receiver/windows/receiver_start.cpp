#include "receiver_start.h"

#include "form_log.h"

int RunReceiver(int argc, NativeChar** argv, const std::function<int(const Options&)>& serve,
                const std::function<void(const std::string&)>& say,
                const std::function<int(int, const std::string&)>& fail) {
    Options options;
    std::string wrong = ReadOptions(argc, argv, &options);
    if (wrong == "help") {
        say(kUsage);
        return 0;
    }
    if (!wrong.empty()) return fail(2, wrong + "\n" + kUsage);
    try {
        return serve(options);
    } catch (...) {
        return fail(1, "メモリーが足りません / out of memory");
    }
}

std::string ReadyLog(const MonthLog& log, const std::string& month, bool* folder_made) {
    *folder_made = log.FolderMissing();
    if (*folder_made) {
        std::string not_made = log.MakeFolder();
        if (!not_made.empty()) {
            return "ログのフォルダーを作れません / cannot make the log's folder " + Shown(log.Folder()) + ": " +
                   not_made;
        }
    }
    std::string failure = log.CheckAppendable(month);
    if (!failure.empty()) {
        return "記録するファイルに書けません / cannot append to the log " + Shown(log.Path(month)) + ": " + failure;
    }
    return "";
}

std::string NotAnAddressLine(const std::string& host) {
    return "待ち受けるアドレスが IP アドレスではありません / --host is not an IP address: " + host;
}

std::string PortInUseLine(uint64_t port) {
    const std::string number = std::to_string(port);
    return "ポート " + number + " はほかのプログラムが使っています。受信側をもう起動していませんか / port " + number +
           " is in use by another program: is a receiver running already?";
}

std::string CannotListenLine(const std::string& host, uint64_t port, const std::string& reason) {
    return "待ち受けられません / cannot listen on " + host + ":" + std::to_string(port) + ": " + reason;
}

std::vector<std::string> LogLines(const MonthLog& log, const std::string& month, bool folder_made, int keep_months) {
    std::vector<std::string> lines;
    if (folder_made) lines.push_back("ログのフォルダーを作りました / made the log's folder: " + Shown(log.Folder()));
    lines.push_back("記録するファイル / log: " + Shown(log.Path(month)));
    lines.push_back("  1 か月に 1 ファイル / a file per month: " + Shown(log.Pattern()));
    if (keep_months) {
        const std::string keep = std::to_string(keep_months);
        lines.push_back("保存期間 / kept: " + keep + " か月、それより古いファイルは消します / " + keep +
                        " months; older months' files are deleted");
    } else {
        lines.push_back("保存期間 / kept: すべての月 / every month");
    }
    return lines;
}

std::vector<std::string> ListeningLines(const MonthLog& log, const std::string& month, const Limits& limits,
                                        const std::string& host, unsigned port) {
    std::vector<std::string> lines{LimitsLine(limits)};
    std::string full = limits.Refusal(log.MonthBytes(month), log.TotalBytes(), log.FreeBytes(), kMonitorRoom);
    if (!full.empty()) lines.push_back("注意 / WARNING: 今は記録しません / NOT LOGGING NOW: " + full);
    std::string where = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    lines.push_back("待ち受け中 / listening: http://" + where + ":" + std::to_string(port) + "/");
    return lines;
}
