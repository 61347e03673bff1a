#!/usr/bin/env python3
"""Fails, naming each, when the shipped program holds test code.

The shipped program must hold no function of a `testing` namespace (the UI driver and its kind), of
the shared test support (`testsupport`) or of the devserver (`devserver`), no recording fake, no
...ForTesting function (the linker drops what the program does not reach), and
must not read the driver's setting "ui.driver_socket". The layer's fault seams
(platform::fault_seams, src/platform/fault_seams.h) must be there and weak (nm's W), so that only a
program linked with the test library that injects faults can define them again: a strong definition
in a shipped source would put an injected fault into the shipped program. This is the second line: configuring already
fails when a program of src/ links a test-only target (kestrun_check_shipped_links in
cmake/Kestrun.cmake); this one sees test code that came in another way, as a source of its own. The
program with the UI driver, built from the same libraries, is checked to hold the driver, so that a
check that cannot see symbols (a stripped program, another nm) fails instead of passing on nothing.
Usage: check_no_test_code.py SHIPPED_PROGRAM DRIVEN_PROGRAM
"""
import re
import subprocess
import sys

# What counts as test code, by demangled symbol; and one function every installer program holds.
TEST_SYMBOLS = re.compile(r"(?<!\w)(?:testing|testsupport|devserver)::|\bRecording\w*(?:EventReporter|Notify)\b")
# A function only tests call, by its code: a sanitizer's metadata keeps data named after one (its
# lambdas' type information) in an instrumented tree, not the function.
TESTING_ONLY_FUNCTION = re.compile(r"^[^(]*ForTesting(?:\[abi:\w+\])*\(")
CODE = {"T", "t", "W", "i"}
ALWAYS_THERE = re.compile(r"\binstaller::WinMain\(")
SEAM = re.compile(r"(?<!\w)platform::fault_seams::\w+")
WEAK = {"W", "w", "V", "v"}
DRIVER_SETTING = b"driver_socket"


def typed_symbols(program: str) -> list[tuple[str, str]]:
    """Each defined symbol, demangled, with nm's letter for its kind."""
    out = subprocess.run(["nm", "-C", "--defined-only", program], check=True, capture_output=True, text=True).stdout
    return [(fields[1], fields[2]) for line in out.splitlines() for fields in [line.split(" ", 2)] if len(fields) == 3]


def symbols(program: str) -> list[str]:
    return [name for _, name in typed_symbols(program)]


def strong_seams(program: str) -> list[str] | None:
    """The fault seams the program defines strongly; None when it defines none at all."""
    seams = [(kind, name) for kind, name in typed_symbols(program) if SEAM.match(name)]
    return sorted(f"{name} is defined strongly ({kind})" for kind, name in seams if kind not in WEAK) if seams else None


def test_code(program: str) -> list[str]:
    """What of the program is test code: its test symbols and the driver's setting."""
    found = sorted({s for kind, s in typed_symbols(program)
                    if TEST_SYMBOLS.search(s) or kind in CODE and TESTING_ONLY_FUNCTION.search(s)})
    with open(program, "rb") as f:
        if DRIVER_SETTING in f.read():
            found.append(f'the setting text "{DRIVER_SETTING.decode()}"')
    return found


def main() -> int:
    shipped, driven = sys.argv[1], sys.argv[2]
    failed = False
    for program in (shipped, driven):
        if not any(ALWAYS_THERE.search(s) for s in symbols(program)):
            print(f"{program}: no installer::WinMain among its symbols: nothing can be checked")
            failed = True
    if failed:
        return 1
    if not any("testing::" in s for s in test_code(driven)):
        print(f"{driven}: the driven program shows no driver symbol: the check would see none either")
        return 1
    found = test_code(shipped)
    seams = strong_seams(shipped)
    found += seams if seams is not None else ["no fault seam among its symbols: their weakness cannot be checked"]
    for item in found:
        print(f"{shipped}: test code: {item}")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
