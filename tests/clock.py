"""Today, for every test that depends on the date: the one clock of the tests.

It is the real clock, or, where TANDREVO_TEST_NOW names a time in UTC
("2027-12-31T23:59:30Z"), a clock that stands at that time when the test
process starts and runs on from there as the real one does. The receivers a
test starts run on the same clock with `receiver_env()` in their
environment (libfaketime, an offset of whole seconds from the real clock,
so that they and the test read the same second); a test that moves a
receiver's clock while it runs gives it a clock file (`file_env`) and
writes the time it wants with `move`.

Dates a test needs (a year's end, the twelfth month back) are computed
from `now()`, never written as a year. Wine keeps the real clock whatever
libfaketime says: a test of the Windows receiver expects `real_now()`."""
import datetime
import os
import time

VARIABLE = "TANDREVO_TEST_NOW"
FORMAT = "%Y-%m-%dT%H:%M:%SZ"
# The variant safe for threads: the other keeps one flag for all threads
# while it reads the clock file, and a second thread asking for the time
# meanwhile gets the real one (a record of this month, deleted as a year old
# by a receiver whose clock stands at the next new year).
FAKETIME = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1"
UTC = datetime.timezone.utc


def parse(text):
    """The seconds since the epoch of `text`, a time as VARIABLE takes it;
    ValueError for any other text."""
    return datetime.datetime.strptime(text, FORMAT).replace(tzinfo=UTC).timestamp()


GIVEN = os.environ.get(VARIABLE, "")
# Whole seconds: libfaketime's offset is given in them, and a receiver must
# read the very second the test reads.
OFFSET = round(parse(GIVEN) - time.time()) if GIVEN else 0


def moved():
    """Whether the tests run on a clock other than the real one."""
    return bool(GIVEN)


def now():
    """The test clock's time, in seconds since the epoch."""
    return time.time() + OFFSET


def real_now():
    """The real clock's time, in seconds since the epoch: what a receiver
    whose clock cannot be moved reads."""
    return time.time()


def utc(seconds=None):
    """`seconds` (default: now) as a datetime in UTC."""
    return datetime.datetime.fromtimestamp(now() if seconds is None else seconds, UTC)


def month_of(seconds=None):
    """The UTC month ("YYYY-MM") of `seconds` (default: now), as the
    receivers name their months' files."""
    return utc(seconds).strftime("%Y-%m")


def months_back(month, count):
    """The month ("YYYY-MM") `count` months before `month` (after it for a
    negative count)."""
    index = int(month[:4]) * 12 + int(month[5:7]) - 1 - count
    return "%04d-%02d" % (index // 12, index % 12 + 1)


def month_start(month):
    """The first second of `month` ("YYYY-MM"), UTC, in seconds since the epoch."""
    return datetime.datetime(int(month[:4]), int(month[5:7]), 1, tzinfo=UTC).timestamp()


def new_year(seconds=None):
    """The first second of the year after that of `seconds` (default: now),
    UTC, in seconds since the epoch."""
    return datetime.datetime(utc(seconds).year + 1, 1, 1, tzinfo=UTC).timestamp()


def faketime_offset(at):
    """libfaketime's text for a clock that reads `at` (seconds since the
    epoch) now: an offset from the real clock, signed either way ("-259200s")."""
    return "%+ds" % round(at - time.time())


def move(path, at):
    """Writes the clock file `path` so that the processes on it read `at`
    (seconds since the epoch) at their next call for the time."""
    with open(path, "w") as f:
        f.write(faketime_offset(at) + "\n")


# Only the time of day moves: a monotonic clock that jumped would close
# connections as idle for days (Node.js does).
_FAKETIME_ENV = {"LD_PRELOAD": FAKETIME, "FAKETIME_DONT_FAKE_MONOTONIC": "1"}


def file_env(path):
    """The environment that runs a process on the clock file `path` (read
    again at every call for the time, so that a clock moved is seen by the
    next request, with no wait); the file must exist before it starts."""
    return dict(_FAKETIME_ENV, FAKETIME_TIMESTAMP_FILE=path, FAKETIME_NO_CACHE="1")


def receiver_env():
    """The environment that runs a receiver on the test clock: {} on the real one."""
    if not moved():
        return {}
    return dict(_FAKETIME_ENV, FAKETIME="%+ds" % OFFSET)


def on_test_clock(argv):
    """The command line `argv` run on the test clock: for a process started
    where no environment of its own can be given."""
    return ["env"] + ["%s=%s" % item for item in receiver_env().items()] + argv if moved() else argv


def months_since(start, now_of=now):
    """The months ("YYYY-MM") from that of `start` to that of now (by the
    clock `now_of`), the earliest first: the months a receiver may have
    logged in since `start`."""
    months, last = [month_of(start)], month_of(now_of())
    while months[-1] < last:
        months.append(months_back(months[-1], -1))
    return months


def in_one_month(steps, now_of=now):
    """Runs `steps()`, steps that take the month once and then act on it
    (fill its file to a limit, say), and runs them once more if they failed
    while the clock `now_of` passed a month's end: the second run lies in
    the new month. Returns what the run that counts returned."""
    start = now_of()
    try:
        return steps()
    except AssertionError:
        if len(months_since(start, now_of)) == 1:
            raise
    return steps()
