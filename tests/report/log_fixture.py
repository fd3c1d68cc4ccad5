"""Receiver logs with known contents, and what the report must show for
them: for the report's test, its benchmark and its screenshot.

Records are written in the three receivers' own line formats (PHP: compact
JSON with the server's offset; Node.js: compact JSON in UTC; Python: JSON
with spaces, with an offset, or without one as before 1.2.0). What the report
must show is counted here from the records as generated, never by reading
the lines back. With a voice library's folder beside the log, the files each
logged name stands for are found here by trying every file of the folder."""
import calendar
import csv
import datetime
import decimal
import io
import itertools
import json
import os
import random
import re
import sys
from zoneinfo import ZoneInfo

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import clock  # noqa: E402

TIMEZONE = ZoneInfo("Asia/Tokyo")  # the browser's zone in the tests
KANA = "あいうえおかきくけこさしすせそたちつてとなにぬねのはひふへほまみむめもやゆよらりるれろわをんがぎぐげござじずぜぞ"


class Record:
    __slots__ = ("when", "function", "name", "filename", "tone", "path")

    def __init__(self, when, function, name, filename, tone, path="/tandrevo/receive.php"):
        self.when = when  # an aware datetime
        self.function, self.name, self.filename, self.tone, self.path = function, name, filename, tone, path

    @classmethod
    def from_line(cls, line):
        """A record as a receiver wrote it (bytes of one line)."""
        fields = json.loads(line)
        when = datetime.datetime.fromisoformat(fields["time"].replace("Z", "+00:00"))
        if when.tzinfo is None:
            when = when.replace(tzinfo=TIMEZONE)
        return cls(when, fields["function"], fields["name"], fields["filename"], fields["tone"], fields["path"])


def _stamp(when, style):
    millis = "%03d" % (when.microsecond // 1000)
    if style == "node":
        return when.astimezone(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.") + millis + "Z"
    local = when.astimezone(TIMEZONE)
    text = local.strftime("%Y-%m-%dT%H:%M:%S.") + millis
    return text if style == "python-naive" else text + local.strftime("%z")[:3] + ":" + local.strftime("%z")[3:]


STYLES = ("php", "node", "python", "python-naive")


def line(record, style):
    """One log line (bytes, with its line end) as the given receiver writes it."""
    fields = {"time": _stamp(record.when, style), "path": record.path, "function": record.function,
              "name": record.name, "filename": record.filename, "tone": record.tone}
    if style.startswith("python"):
        text = json.dumps(fields, ensure_ascii=False)
    else:
        text = json.dumps(fields, ensure_ascii=False, separators=(",", ":"))
    return text.encode("utf-8") + b"\n"


def records(count, seed, start, days, libraries, filenames, tones=(40, 80), pcm_share=0.3):
    """`count` records in time order over `days` days from `start`, the
    libraries and file names drawn with falling weights (the first most)."""
    rng = random.Random(seed)
    # Summed once: the same draws as weights, without summing them again for
    # each record (which, over thousands of names, is most of the time).
    name_weights = list(itertools.accumulate(1 / (i + 1) for i in range(len(libraries))))
    file_weights = list(itertools.accumulate(1 / (i + 1) ** 0.8 for i in range(len(filenames))))
    span = days * 86400
    offsets = sorted(rng.random() * span for _ in range(count))
    out = []
    for offset in offsets:
        out.append(Record(
            start + datetime.timedelta(seconds=offset),
            "getpcmdata" if rng.random() < pcm_share else "getfrqdata",
            rng.choices(libraries, cum_weights=name_weights)[0],
            rng.choices(filenames, cum_weights=file_weights)[0],
            rng.randint(*tones)))
    return out


def today():
    """Today in TIMEZONE, by the tests' one clock."""
    return clock.utc().astimezone(TIMEZONE).date()


def month_turn(days_before=0):
    """The first day of the latest month that began at least `days_before`
    days before today: records laid out about it lie across a month's end
    and, as far as `days_before` reaches, before today."""
    return (today() - datetime.timedelta(days=days_before)).replace(day=1)


def at(day, hour=0, minute=0):
    """The time `hour`:`minute` of `day` (a date) in TIMEZONE."""
    return datetime.datetime.combine(day, datetime.time(hour, minute), TIMEZONE)


def month_days(month):
    """The first and last days ("YYYY-MM-DD") of `month` ("YYYY-MM"), as
    the page's date filters hold a month picked."""
    last = calendar.monthrange(int(month[:4]), int(month[5:7]))[1]
    return "%s-01" % month, "%s-%02d" % (month, last)


def kana_filenames(n):
    return ["%s%s.wav" % (KANA[i % len(KANA)], "" if i < len(KANA) else "_%d" % (i // len(KANA))) for i in range(n)]


# ---- What the report shows, counted from records ----

def _utf16(text):
    # The page orders equal counts as JavaScript compares strings.
    return text.encode("utf-16-be")


def fmt(n):
    return "{:,}".format(n)


def percent(part, whole):
    # Number.prototype.toFixed(1): the nearer of two, the larger on a tie.
    exact = decimal.Decimal(100 * part / whole) if whole else decimal.Decimal(0)
    return str(exact.quantize(decimal.Decimal("0.1"), rounding=decimal.ROUND_HALF_UP))


def ranked(counts, top=30, rest=lambda n: "その他 %s 種類" % fmt(n), empty="(空)"):
    """The rows of a ranked table: [text, count], the rest in one row."""
    order = sorted(counts, key=lambda key: (-counts[key], _utf16(key)))
    rows = [[key if key != "" else empty, fmt(counts[key])] for key in order[:top]]
    if len(order) > top:
        rows.append([rest(len(order) - top), fmt(sum(counts[key] for key in order[top:]))])
    return rows


def local(when):
    return when.astimezone(TIMEZONE)


def shown_under(filenames):
    """The name each logged file name is listed under in the samples table:
    a whole path (from a drive, a share or the root: a host that sends the
    folders above the library) under the longest other logged name, no whole
    path itself, that its last folder and file names spell in Windows' case;
    every other name under itself. Of names that spell the same in Windows'
    case, the first as JavaScript orders strings."""
    whole = lambda name: re.match(r"([A-Za-z]:)?[\\/]", name) is not None  # noqa: E731
    folded = lambda parts: tuple("".join(c.upper() if len(c.upper()) == 1 else c for c in part)  # noqa: E731
                                 for part in parts)
    parts = lambda name: [p for p in re.split(r"[\\/]+", name) if p not in ("", ".")]  # noqa: E731
    relative = {}
    for name in sorted(filenames, key=_utf16):
        if not whole(name) and parts(name):
            relative.setdefault(folded(parts(name)), name)
    under = {}
    for name in filenames:
        tails = [folded(parts(name)[start:]) for start in range(1, len(parts(name)))] if whole(name) else []
        under[name] = next((relative[tail] for tail in tails if tail in relative), name)
    return under


def expected(records_, logged=None):
    """What every view of the report must show for these records, of a log
    whose file names are `logged` (by default the records' own)."""
    counts = lambda values: {v: values.count(v) for v in set(values)}  # noqa: E731
    under = shown_under(sorted(set(logged if logged is not None else (r.filename for r in records_))))
    total = len(records_)
    shares = {}
    for function in ("getpcmdata", "getfrqdata"):
        n = sum(1 for r in records_ if r.function == function)
        shares[function] = "%s (%s%%)" % (fmt(n), percent(n, total))
    times = sorted(local(r.when) for r in records_)
    result = {
        "total": fmt(total),
        "range": "%s – %s" % (times[0].strftime("%Y-%m-%d %H:%M"), times[-1].strftime("%Y-%m-%d %H:%M")),
        "shares": shares,
        "samples": ranked(counts([under[r.filename] for r in records_])),
        "distinct": len({under[r.filename] for r in records_}),
        "libraries": ranked(counts([r.name for r in records_]))[:30],
    }
    if (max(r.when for r in records_) - min(r.when for r in records_)) < datetime.timedelta(days=2):
        result["unit"] = "hour"
        keys = [t.replace(minute=0, second=0, microsecond=0) for t in times]
        step, label = datetime.timedelta(hours=1), lambda t: t.strftime("%m-%d %H:00")
    else:
        result["unit"] = "day"
        keys = [t.date() for t in times]
        step, label = datetime.timedelta(days=1), lambda d: d.strftime("%Y-%m-%d")
    per = counts(keys)
    rows, key = [], keys[0]
    while key <= keys[-1]:
        rows.append([label(key), fmt(per.get(key, 0))])
        key = (datetime.datetime.combine(key, datetime.time()) + step).date() if result["unit"] == "day" \
            else (key.astimezone(datetime.timezone.utc) + step).astimezone(TIMEZONE)
    result["time"] = rows
    tones = counts([r.tone for r in records_])
    low, high = min(tones), max(tones)
    assert high - low < 128, "the fixtures keep tones in a narrow range"
    result["tones"] = [[str(v), fmt(tones.get(v, 0))] for v in range(low, high + 1)]
    return result


# ---- A voice library's folder beside the log ----

SAMPLE_EXTENSIONS = (".wav", ".flac", ".ogg", ".mp3", ".aif", ".aiff")


def _split(path):
    return [name for name in re.split(r"[\\/]+", path) if name not in ("", ".")]


def _fold(name):
    # Windows' one-to-one upper-casing: a character with no single
    # upper-case form stays as it is.
    return "".join(c.upper() if len(c.upper()) == 1 else c for c in name)


def library_matches(paths, name):
    """The library files (indices into `paths`) a logged name stands for:
    those sharing the most trailing components with it, then those whose
    whole path it ends in, every one left level."""
    want = [_fold(c) for c in _split(name)]
    scored = []
    for i, path in enumerate(paths):
        have = [_fold(c) for c in _split(path)]
        n = 0
        while n < len(have) and n < len(want) and have[-1 - n] == want[-1 - n]:
            n += 1
        if n:
            scored.append(((n, n == len(have)), i))
    if not scored:
        return []
    best = max(score for score, _ in scored)
    return [i for score, i in scored if score == best]


def library_expected(records_, paths):
    """What the library's views must show for these records and the
    folder's sample paths: calls per file, coverage, the never-used rows
    grouped by sub-folder, the rarely used rows, the unmatched names, the
    summary's three figures and each table as the rows of its CSV."""
    per_name = {}
    for r in records_:
        per_name[r.filename] = per_name.get(r.filename, 0) + 1
    under = shown_under(per_name)
    per_shown = {}
    for name, n in per_name.items():
        per_shown[under[name]] = per_shown.get(under[name], 0) + n
    calls = [0] * len(paths)
    names_per_file = [0] * len(paths)
    unmatched, ambiguous = {}, 0
    for name, n in per_name.items():
        files = library_matches(paths, name)
        if not files:
            unmatched[name] = n
        ambiguous += len(files) > 1
        for i in files:
            calls[i] += n
            names_per_file[i] += 1
    order = sorted(range(len(paths)), key=lambda i: _utf16(paths[i]))
    folder = lambda i: paths[i].rpartition("/")[0]  # noqa: E731
    never_rows, never_csv, groups = [], [], {}
    for i in order:
        if not calls[i]:
            groups.setdefault(folder(i), []).append(i)
    for key, members in groups.items():
        never_rows.append([key or "(フォルダー直下)", fmt(len(members))])
        for i in members:
            base = paths[i][len(key) + 1 if key else 0:]
            never_rows.append([base, ""])
            never_csv.append([key, base, paths[i]])
    used = sorted((i for i in range(len(paths)) if calls[i]), key=lambda i: (calls[i], _utf16(paths[i])))
    unmatched_order = sorted(unmatched, key=lambda k: (-unmatched[k], _utf16(k)))
    n_used = sum(1 for c in calls if c)
    return {
        "calls": calls,
        "coverage": "%s 個のうち %s 個のサンプルを使用 (%s %%)" % (fmt(len(paths)), fmt(n_used), percent(n_used, len(paths))),
        "never": never_rows,
        "never_count": len(order) - n_used,
        "rarely": [[paths[i], fmt(calls[i])] for i in used[:30]],
        "unmatched": [[k, fmt(unmatched[k])] for k in unmatched_order],
        "summary": (len(unmatched), sum(1 for n in names_per_file if n > 1), ambiguous),
        "csv": {
            "never": [["フォルダー", "ファイル名", "パス"]] + never_csv,
            "rarely": [["パス", "回数"]] + [[paths[i], calls[i]] for i in used],
            "unmatched": [["ファイル名", "回数"]] + [[k, unmatched[k]] for k in unmatched_order],
            "top": [["ファイル名", "回数"]] + [[k, per_shown[k]] for k in
                                             sorted(per_shown, key=lambda k: (-per_shown[k], _utf16(k)))],
        },
    }


def cell(value):
    """A table's value as the page copies it: a text that a spreadsheet
    would take for a formula given an apostrophe."""
    if isinstance(value, int):
        return str(value)
    return "'" + value if value[:1] in ("=", "+", "-", "@", "\t", "\r") else value


def csv_bytes(rows):
    """A table as the page saves it: UTF-8 after a byte-order mark, CR LF."""
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\r\n")
    for row in rows:
        writer.writerow([cell(v) for v in row])
    return b"\xef\xbb\xbf" + out.getvalue().encode("utf-8")
