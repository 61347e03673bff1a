#!/usr/bin/env python3
"""Fails, naming each, on an #include "..." in src/ that crosses the folder layering the wrong way.

The folders of src/ form layers: a folder's code includes its own folder and the folders of the
layers below it, never one of its own layer or above. Test code in a folder (unit tests, benchmarks,
fuzz targets, peers and test support) may include what its folder may, plus tests/ and tools/, which
sit beside the layers; the code that ships never includes them. An include is resolved as the
compiler does: from the including file's folder, then src/, the project folder and every folder a
CMakeLists.txt exports as an include folder of its own; one that resolves nowhere fails too.
Usage: check_layering.py PROJECT_FOLDER
"""
import pathlib
import re
import sys

# Each layer may include the layers before it; the folders of one layer do not include each other.
LAYERS = [
    {"platform"},
    {"base"},
    {"machine"},
    {"app"},
    {"identity", "archive"},
    {"ipc", "net"},
    {"report"},
    {"sysinfo"},
    {"engine"},
    {"ui"},
    {"installer"},
]
BESIDE = {"tests", "tools"}  # for test code only

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
TEST_CODE = re.compile(r"(^|/)(testing|fuzz)/|_(test|bench|fuzz)\.cpp$|_(support|fixture)\.(h|cpp)$|(^|/)test_util\.h$")
OWN_INCLUDE_FOLDER = re.compile(r"target_include_directories\([^)]*\$\{CMAKE_CURRENT_SOURCE_DIR\}")


def main() -> int:
    top = pathlib.Path(sys.argv[1]).resolve()
    roots = [top / "src", top] + sorted(
        cmake.parent for area in ("src", "tests", "tools") for cmake in (top / area).rglob("CMakeLists.txt")
        if OWN_INCLUDE_FOLDER.search(cmake.read_text(encoding="utf-8")))
    rank = {folder: i for i, layer in enumerate(LAYERS) for folder in layer}

    def folder_of(path: pathlib.Path) -> str:
        parts = path.relative_to(top).parts
        return parts[1] if parts[0] == "src" else parts[0]

    faults = []
    files = [p for p in sorted((top / "src").rglob("*")) if p.suffix in (".cpp", ".h")]
    for path in files:
        source = path.relative_to(top).as_posix()
        own = folder_of(path)
        if own not in rank:
            faults.append(f"{source}: folder {own} has no place in the layering")
            continue
        test_code = bool(TEST_CODE.search(source))
        text = path.read_text(encoding="utf-8", errors="replace")
        for include in INCLUDE.finditer(text):
            name = include.group(1)
            line = text.count("\n", 0, include.start()) + 1
            target = next((root / name for root in [path.parent] + roots if (root / name).is_file()), None)
            if target is None:
                faults.append(f"{source}:{line}: \"{name}\" is found in no include folder")
                continue
            other = folder_of(target.resolve())
            allowed = other == own or (other in rank and rank[other] < rank[own]) or (test_code and other in BESIDE)
            if not allowed:
                faults.append(f"{source}:{line}: \"{name}\" goes from {own} to {other}")
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} include(s) against the layering")
        return 1
    print(f"the includes of {len(files)} files follow the layering")
    return 0


if __name__ == "__main__":
    sys.exit(main())
