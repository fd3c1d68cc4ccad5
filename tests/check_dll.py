#!/usr/bin/env python3
"""Static checks of the built DLL, as the host and the user's machine see it:
only system DLLs among its imports, exactly the two exports by plain name
with their ordinals and, for 32-bit x86, each export pops its two 4-byte
arguments itself (ret $0x8).

usage: check_dll.py OBJDUMP DLL ARCH   (ARCH: i686 or x86_64)
"""
import re
import subprocess
import sys

SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "shlwapi.dll", "user32.dll", "wininet.dll"}
EXPECTED_EXPORTS = {"getfrqdata": 1, "getpcmdata": 2}


def main():
    objdump, dll, arch = sys.argv[1:4]
    headers = subprocess.run([objdump, "-p", dll], check=True, capture_output=True, text=True).stdout
    failures = []

    imports = {m.lower() for m in re.findall(r"DLL Name: (\S+)", headers)}
    if not imports <= SYSTEM_DLLS:
        failures.append(f"imports beyond the system DLLs: {sorted(imports - SYSTEM_DLLS)}")
    print(f"imports: {sorted(imports)}")

    base = int(re.search(r"ImageBase\s+([0-9a-fA-F]+)", headers).group(1), 16)
    # Export Address Table rows: "[index] +base[ordinal] rva Export RVA".
    rva_by_index = {int(i): (int(o), int(rva, 16))
                    for i, o, rva in re.findall(r"\[\s*(\d+)\] \+base\[\s*(\d+)\] ([0-9a-f]+) Export RVA", headers)}
    names_part = headers.split("[Ordinal/Name Pointer] Table", 1)[-1]
    names = {name: int(i) for i, name in re.findall(r"^\s*\[\s*(\d+)\] (\S+)\s*$", names_part, re.M)}
    exports = {name: rva_by_index[i][0] for name, i in names.items() if i in rva_by_index}
    print(f"exports: {exports}")
    if exports != EXPECTED_EXPORTS or len(rva_by_index) != len(EXPECTED_EXPORTS):
        failures.append(f"exports {exports} (of {len(rva_by_index)} addresses), expected {EXPECTED_EXPORTS}")

    if arch == "i686":
        for name, i in names.items():
            if i not in rva_by_index:
                continue
            start = base + rva_by_index[i][1]
            code = subprocess.run([objdump, "-d", dll, f"--start-address={start:#x}",
                                   f"--stop-address={start + 64:#x}"],
                                  check=True, capture_output=True, text=True).stdout
            rets = re.findall(r"\tret\s*(\S*)", code)
            first = rets[0] if rets else "none"
            print(f"{name}: first return 'ret {first}'")
            if first != "$0x8":
                failures.append(f"{name} returns with 'ret {first}', expected 'ret $0x8'")

    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
