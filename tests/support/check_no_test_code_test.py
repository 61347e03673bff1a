#!/usr/bin/env python3
"""The test of check_no_test_code.py: it passes a clean stand-in of the installer and fails each
stand-in with one kind of test code planted, naming what it found.
Usage: check_no_test_code_test.py CHECK DRIVEN_STAND_IN CLEAN_STAND_IN [PLANTED_STAND_IN=SYMBOL]...
"""
import subprocess
import sys


def run(check: str, program: str, driven: str) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, check, program, driven], capture_output=True, text=True, check=False)


def main() -> int:
    check, driven, clean = sys.argv[1:4]
    failures = []
    result = run(check, clean, driven)
    if result.returncode != 0:
        failures.append(f"the clean stand-in fails: {result.stdout.strip()}")
    for spec in sys.argv[4:]:
        program, symbol = spec.split("=", 1)
        result = run(check, program, driven)
        if result.returncode == 0 or symbol not in result.stdout:
            failures.append(f"{program}: the planted {symbol} is not reported (exit {result.returncode}): "
                            f"{result.stdout.strip()}")
    for failure in failures:
        print(failure)
    print(f"{len(sys.argv) - 4} planted stand-ins, {len(failures)} failure(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
