#!/usr/bin/env python3
"""Fails, naming each, on a file of src/ whose text crosses the layering of layers.toml where the
build graph (check_build_graph.py, which holds the links, sources, files read and symbols of a built
tree) cannot see it: an #include in a header that only higher folders' objects read (the compiler's
record holds each object's files, not who included whom), or one the check cannot follow; a host
header included outside the platform layer and the files listed in host_header_users; test support
named so in src/. Every file under src/ whatever its suffix, its includes resolved as the compiler
does ("..." from the including file's folder, then src/, the project folder and every folder a
CMakeLists.txt exports as its own include folder; <...> the same without the including file's
folder); one that resolves nowhere fails unless it is <...> and names no folder of src/ (the host's
or a library's). Test code (by its file's name) may also include tests/ and tools/ and host headers.
Usage: check_layering.py PROJECT_FOLDER
"""
import pathlib
import re
import sys
import tomllib

# The rules both checks read: the layers, the host headers, libraries and calls of each file, the seams.
RULES = tomllib.loads(pathlib.Path(__file__).with_name("layers.toml").read_text())
LAYERS = RULES["layers"]
BESIDE = set(RULES["beside"])  # for test code only
HOST_HEADER_USERS = RULES["host_header_users"]
HOST_HEADER = re.compile(RULES["host_header"])
# Every include directive; what follows it is a file's name in quotes or brackets, or something the
# preprocessor expands (a macro), which the check cannot follow.
INCLUDE = re.compile(r'^[ \t]*#[ \t]*(?:include|include_next|import)\b[ \t]*(.*)', re.M)
INCLUDED_NAME = re.compile(r'"([^"\n]+)"|<([^>\n]+)>')
TEST_CODE = re.compile(r"(^|/)(fuzz|\w*fuzz_seeds)/|_(test|bench|fuzz)\.\w+$")  # fuzz_seeds: a fuzz target's inputs
SUPPORT_CODE = re.compile(r"(^|/)testing/|_(support|fixture)\.\w+$|(^|/)test_util\.\w+$")
OWN_INCLUDE_FOLDER = re.compile(r"target_include_directories\([^)]*\$\{CMAKE_CURRENT_SOURCE_DIR\}")


class Layering:
    def __init__(self, top: pathlib.Path):
        self.top = top
        self.rank = {folder: i for i, layer in enumerate(LAYERS) for folder in layer}
        self.beside = BESIDE

    def folder_of(self, folder: pathlib.Path) -> str | None:
        """The table's folder for a folder of the project: the longest one that holds it under src/,
        else the top folder (tests, tools, ...); None for a place in src/ the table lacks."""
        parts = folder.relative_to(self.top).parts
        if parts[:1] != ("src",):
            return parts[0] if parts else None
        inner = parts[1:]
        for n in range(len(inner), 0, -1):
            name = "/".join(inner[:n])
            if name in self.rank:
                split = any(other.startswith(name + "/") for other in self.rank)
                # A split folder holds its own files and its named sub-folders, nothing else.
                return name if n == len(inner) or not split else None
        return None

    def may_use(self, own: str, other: str | None, test_code: bool) -> bool:
        return other == own or (other in self.rank and self.rank[other] < self.rank[own]) or (test_code and other in BESIDE)


def includes(layering: Layering, roots: list, source: str, path: pathlib.Path, text: str, own: str,
             test_code: bool, faults: list[str]) -> list:
    """Adds a fault for each include `own` may not make; gives the host headers, with their lines."""
    top = layering.top
    host_headers = []
    for include in INCLUDE.finditer(text):
        line = text.count("\n", 0, include.start()) + 1
        named = INCLUDED_NAME.match(include.group(1))
        if not named:
            faults.append(f"{source}:{line}: #include {include.group(1).strip()} names no file: the check cannot follow it")
            continue
        quoted, angled = named.groups()
        name = quoted or angled
        target = next((root / name for root in ([path.parent] if quoted else []) + roots if (root / name).is_file()), None)
        if target is None:
            if angled and HOST_HEADER.fullmatch(name):
                host_headers.append((line, name))
            elif quoted or (top / "src" / name.split("/")[0]).is_dir():
                faults.append(f"{source}:{line}: {name} is found in no include folder")
            continue
        target = target.resolve()
        if not target.is_relative_to(top):
            faults.append(f"{source}:{line}: {name} lies outside the project")
            continue
        other = layering.folder_of(target.parent)
        if not layering.may_use(own, other, test_code):
            faults.append(f"{source}:{line}: {name} goes from {own} to {other or target.relative_to(top).as_posix()}")
    return host_headers


def check_files(layering: Layering, faults: list[str]) -> int:
    top = layering.top
    listed_users = set(HOST_HEADER_USERS)
    roots = [top / "src", top] + sorted(cmake.parent for area in ("src", "tests", "tools")
                                        for cmake in (top / area).rglob("CMakeLists.txt")
                                        if OWN_INCLUDE_FOLDER.search(cmake.read_text(encoding="utf-8")))
    files = [p for p in sorted((top / "src").rglob("*")) if p.is_file() and p.name != "CMakeLists.txt"]
    for path in files:
        source = path.relative_to(top).as_posix()
        test_code = bool(TEST_CODE.search(source))
        own = layering.folder_of(path.parent)
        if own is None and test_code:  # a fuzz target's inputs belong to the folder that holds them
            own = next(filter(None, (layering.folder_of(up) for up in path.parents if up.is_relative_to(top / "src"))), None)
        if own is None:
            faults.append(f"{source}: folder {path.parent.relative_to(top / 'src').as_posix()} has no place in the layering")
            continue
        if SUPPORT_CODE.search(source):
            faults.append(f"{source}: test support in the shipped tree belongs in tests/support/")
            continue
        host_headers = includes(layering, roots, source, path, path.read_text(encoding="utf-8", errors="replace"), own,
                                test_code, faults)
        relative = path.relative_to(top / "src").as_posix()
        if own == "platform" or test_code:
            continue
        if relative in HOST_HEADER_USERS:
            listed_users.discard(relative)
            if not host_headers:
                faults.append(f"{source}: listed in host_header_users but includes no host header")
            continue
        faults += [f"{source}:{line}: <{name}> is the host's: only the platform layer includes it"
                   for line, name in host_headers]
    faults += [f"src/{name}: listed in host_header_users but not there" for name in sorted(listed_users)]
    return len(files)


def main() -> int:
    layering = Layering(pathlib.Path(sys.argv[1]).resolve())
    faults: list[str] = []
    files = check_files(layering, faults)
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} place(s) against the layering (rules: layers.toml)")
        return 1
    print(f"the includes of {files} files follow the layering")
    return 0


if __name__ == "__main__":
    sys.exit(main())
