#!/usr/bin/env python3
"""Writes the contract module's facts that C++ tests hold code to as a
header, so that they are written once, in tests/contract.py.

usage: contract_header.py OUTPUT"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import contract  # noqa: E402


def literal(text):
    """`text` as a C++ string literal (the contract's texts are ASCII)."""
    assert text.isascii(), text
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def header():
    reasons = ",\n".join("    {%s, %s}" % tuple(literal(piece) for piece in reason.split("{}"))
                         for reason in contract.LIMIT_REASONS.values())
    defaults = "\n".join("constexpr unsigned long long k%s = %d;" % (
        "".join(word.capitalize() for word in key.split("_")), value) for key, value in contract.DEFAULTS.items())
    return """// Made from tests/contract.py by tests/contract_header.py at build time.
#ifndef TANDREVO_CONTRACT_FACTS_H
#define TANDREVO_CONTRACT_FACTS_H

#include <cstddef>

namespace contract {

// The longest body a receiver reads, and its reason for a longer one.
constexpr std::size_t kMaxBody = %d;
constexpr const char* kBodyOverLimit = %s;
// The defaults of a receiver's bounds.
%s
// The reasons a bound gives, the number between the two pieces.
struct LimitReason {
    const char* before;
    const char* after;
};
constexpr LimitReason kLimitReasons[] = {
%s,
};
constexpr const char* kAppendFailed = %s;
constexpr const char* kNotLogged = %s;

}  // namespace contract

#endif
""" % (contract.MAX_BODY, literal(contract.BODY_OVER_LIMIT), defaults, reasons, literal(contract.APPEND_FAILED),
       literal(contract.refused("")))


def main(output):
    text = header()
    os.makedirs(os.path.dirname(os.path.abspath(output)), exist_ok=True)
    with open(output, "w", encoding="utf-8") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:]))
