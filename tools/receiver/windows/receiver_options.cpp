#include "receiver_options.h"

#include <vector>

const char kUsage[] =
    "使い方 / usage: tandrevo-receiver [--port 8080] [--host 127.0.0.1] [--log FOLDER|FILE]\n"
    "                [--month-limit-mb 1024] [--total-limit-mb 2048] [--min-free-mb 256] [--keep-months 12]\n"
    "  --port            待ち受けるポート / TCP port to listen on (0: any free one)\n"
    "  --host            待ち受けるアドレス / address to listen on (127.0.0.1: this PC only)\n"
    "  --log             記録のフォルダーか名前 / the log's folder or name (default: this program's folder)\n"
    "  --month-limit-mb  1 か月のファイルの上限 / a month's file at most (0: no limit)\n"
    "  --total-limit-mb  全ファイルの上限 / all the log's files at most (0: no limit)\n"
    "  --min-free-mb     ディスクに残す空き / free space left on the disk (0: not checked)\n"
    "  --keep-months     この月数たったファイルを消す / delete a month's file this many months old (0: keep all)\n";

namespace {

// Reads a whole number from 0 to `most`; returns false when `text` is not one.
bool ReadNumber(const NativeText& text, uint64_t most, uint64_t* value) {
    if (text.empty() || text.size() > 12) return false;
    uint64_t number = 0;
    for (NativeChar c : text) {
        if (c < NativeChar('0') || c > NativeChar('9')) return false;
        number = number * 10 + static_cast<uint64_t>(c - NativeChar('0'));
    }
    if (number > most) return false;
    *value = number;
    return true;
}

}  // namespace

std::string ReadOptions(int argc, NativeChar** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        NativeText argument = argv[i];
        NativeText name = argument, value;
        size_t equals = argument.find(NativeChar('='));
        const bool has_value = equals != NativeText::npos;
        if (has_value) {
            name = argument.substr(0, equals);
            value = argument.substr(equals + 1);
        }
        const std::string shown = Shown(name);
        if (shown == "--help" || shown == "-h" || shown == "/?") return "help";
        if (shown != "--port" && shown != "--host" && shown != "--log" && shown != "--month-limit-mb" &&
            shown != "--total-limit-mb" && shown != "--min-free-mb" && shown != "--keep-months") {
            return "知らないオプションです / unknown option: " + Shown(argument);
        }
        if (!has_value) {
            if (i + 1 >= argc) return shown + " の値がありません / " + shown + " needs a value";
            value = argv[++i];
        }
        // Sizes in MiB up to 2^32: any disk, and no overflow in bytes.
        const uint64_t most_mb = uint64_t{1} << 32;
        bool ok = true;
        if (shown == "--port") {
            ok = ReadNumber(value, 65535, &options->port);
        } else if (shown == "--host") {
            options->host = value;
            ok = !value.empty();
        } else if (shown == "--log") {
            options->log = value;
            ok = !value.empty();
        } else if (shown == "--month-limit-mb") {
            ok = ReadNumber(value, most_mb, &options->limits.month_mb);
        } else if (shown == "--total-limit-mb") {
            ok = ReadNumber(value, most_mb, &options->limits.total_mb);
        } else if (shown == "--min-free-mb") {
            ok = ReadNumber(value, most_mb, &options->limits.free_mb);
        } else {
            ok = ReadNumber(value, 12000, &options->keep_months);
        }
        if (!ok) return shown + " の値が違います / bad value for " + shown + ": " + Shown(value);
    }
    return "";
}

std::string LimitsLine(const Limits& limits) {
    std::vector<std::string> ja, en;
    if (limits.month_mb) {
        ja.push_back("1 か月のファイルが " + std::to_string(limits.month_mb) + " MiB");
        en.push_back("a month's file reaches " + std::to_string(limits.month_mb) + " MiB");
    }
    if (limits.total_mb) {
        ja.push_back("全ファイルで " + std::to_string(limits.total_mb) + " MiB");
        en.push_back("the log's files reach " + std::to_string(limits.total_mb) + " MiB in all");
    }
    if (limits.free_mb) {
        ja.push_back("ディスクの空きが " + std::to_string(limits.free_mb) + " MiB 未満");
        en.push_back("the disk has less than " + std::to_string(limits.free_mb) + " MiB free");
    }
    if (ja.empty()) return "上限 / limits: なし / none";
    std::string line = "上限 / limits: ";
    for (size_t i = 0; i < ja.size(); ++i) line += (i ? "、" : "") + ja[i];
    line += "になったら記録を止めます / stops logging when ";
    for (size_t i = 0; i < en.size(); ++i) {
        line += (i == 0 ? "" : i + 1 == en.size() ? " or " : ", ") + en[i];
    }
    return line;
}
