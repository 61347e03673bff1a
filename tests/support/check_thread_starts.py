#!/usr/bin/env python3
"""Fails, naming each, when a thread of the program starts without platform::WithSignalStack.

A thread without an alternate signal stack of its own dies of a stack overflow before the crash
filter sees it, so every thread start in src/ (tests, benchmarks, test support and fuzz targets
aside) wraps its body: std::thread, std::jthread, std::async, and the emplace_back or push_back of
a container of threads.
Usage: check_thread_starts.py SRC_FOLDER
"""
import pathlib
import re
import sys

STARTS = re.compile(r"std::(?:j?thread|async)\s*[({]|std::j?thread\s+\w+\s*[({]")
THREAD_CONTAINER = re.compile(r"std::(?:vector|deque|list)<std::j?thread>\s+(\w+)")


def shipped(path: pathlib.Path) -> bool:
    name = path.name
    parts = set(path.parts)
    return not (name.endswith(("_test.cpp", "_bench.cpp")) or "testing" in parts or "fuzz" in parts)


def main() -> int:
    files = [p for p in sorted(pathlib.Path(sys.argv[1]).rglob("*")) if p.suffix in (".cpp", ".h") and shipped(p)]
    texts = {p: p.read_text(encoding="utf-8", errors="replace") for p in files}
    containers = {name for text in texts.values() for name in THREAD_CONTAINER.findall(text)}
    adds = re.compile(r"\b(?:%s)\s*\.\s*(?:emplace_back|push_back)\s*\(" % "|".join(map(re.escape, containers))) if containers else None
    # The thread's body is the first argument (after std::async's launch policy).
    wrapped = re.compile(r"\s*(?:std::launch::async\s*,\s*)?(?:platform::)?WithSignalStack\(")
    unwrapped = []
    for path, text in texts.items():
        code = "\n".join(line.split("//", 1)[0] for line in text.splitlines())
        for pattern in filter(None, (STARTS, adds)):
            for start in pattern.finditer(code):
                if not wrapped.match(code, start.end()):
                    number = code.count("\n", 0, start.start()) + 1
                    unwrapped.append(f"{path}:{number}: {text.splitlines()[number - 1].strip()}")
    for entry in unwrapped:
        print(entry)
    if unwrapped:
        print(f"{len(unwrapped)} thread start(s) without platform::WithSignalStack")
        return 1
    print(f"every thread start of {len(files)} files runs with its own signal stack")
    return 0


if __name__ == "__main__":
    sys.exit(main())
