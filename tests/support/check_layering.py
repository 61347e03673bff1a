#!/usr/bin/env python3
"""Fails, naming each, on code in src/ that crosses the folder layering the wrong way.

The folders of src/ form layers (LAYERS): a folder's code includes its own folder and the folders of
the layers below it, never one of its own layer or above; a folder split into sub-folders is ordered
inside the same table, and any sub-folder the table does not name has no place. The rule holds for
  - every #include, "..." or <...>, of every C and C++ source (SOURCE_SUFFIXES), resolved as the
    compiler does: "..." from the including file's folder, then src/, the project folder and every
    folder a CMakeLists.txt exports as an include folder of its own; <...> the same without the
    including file's folder. One that resolves nowhere fails, unless it is <...> and names no
    folder of src/: that is the host's or a library's;
  - every link edge, of target_link_libraries and of the targets a kestrun_test, kestrun_bench or
    kestrun_fuzz call names: a target of src/ links the targets of its own folder and of the layers
    below, the folder being the one whose CMakeLists.txt adds it.
Test code in a folder (unit tests, benchmarks, fuzz targets) may also include and link tests/ and
tools/, which sit beside the layers; the code that ships never does, and support code belongs in
tests/support/, so a file of src/ named as support (SUPPORT_CODE) fails.
Only the platform layer includes the host's own headers (HOST_HEADER): the code that ships elsewhere
goes through the layer, or is listed in HOST_HEADER_USERS with the reason it cannot yet, which keeps
the list of what a build for another host must replace true. A listed file that includes no host
header any more fails too, so the list stays exact. Test code runs on the host it tests and is free.
Usage: check_layering.py PROJECT_FOLDER
"""
import pathlib
import re
import sys

# Each layer may use the layers before it; the folders of one layer do not use each other. A folder
# split into sub-folders is placed by its sub-folders ("ui" alone holds the folder's own CMakeLists.txt,
# the skin resources).
LAYERS = [
    {"platform"},
    {"base"},
    {"machine"},
    {"app"},
    {"identity", "archive"},
    {"ipc", "net"},
    {"ipc/store_launch", "net/api"},
    {"report"},
    {"sysinfo"},
    {"engine/teemo", "engine/shell_registry"},
    {"engine/core"},
    {"ui"},
    {"ui/toolkit", "ui/toast"},
    {"ui/installer"},
    {"installer"},
]
BESIDE = {"tests", "tools"}  # for test code only

# The shipped files outside the platform layer that include host headers, and why each still does.
HOST_HEADER_USERS = {
    # The host's halves of seams: a build for another host gives these files a sibling of its own.
    "archive/bit7z_compressor_posix.cpp": "the codec library's output streams on descriptors",
    "archive/bit7z_extractor_posix.cpp": "the codec library's extraction into descriptors opened beneath the target folder",
    "archive/file_streams_posix.cpp": "the codec library's in and out streams on descriptors",
    "engine/teemo/partial_file_posix.cpp": "the partial download file: positioned writes, its size, a reader opened beside it and checked to be the same file",
    "installer/stop_request_posix.cpp": "the stop signals turned into a stop request through a self-pipe",
    "net/body_file_posix.cpp": "a request body streamed from a descriptor",
    "report/tcp_uploader_posix.cpp": "the report upload's TCP socket: resolve, connect with a time-out, poll",
    # Host calls inside shared code, not yet behind the layer.
    "base/logger.cpp": "appends each line with one write on an O_APPEND descriptor and stamps the thread's id",
    "base/md5.cpp": "hashes a file read from a descriptor opened with the host's flags",
    "base/text.cpp": "a new GUID's random bytes come from getrandom",
    "engine/teemo/prefix_digest.cpp": "reads the download's written prefix back by pread on a read-only descriptor of its own",
    "engine/core/reinstall.cpp": "measures the held codec library with fstat before it reads it",
    "installer/startup.cpp": "tells a read-only sandbox volume by statvfs; leaves by _exit while a detached task runs",
    "ipc/shm_diagnostics.cpp": "writes each diagnostic line unbuffered to descriptor 1 or 2",
    "ipc/shm_kernel.cpp": "the shared memory's owner checks: pthread_atfork, kill(pid, 0), the monotonic clock",
    "machine/system_probe.cpp": "reads a probe program's output through a pipe with poll",
    "net/curl_client.cpp": "close-on-exec sockets for the transfer library; upload bodies read, sized and rewound by descriptor",
    "net/http_stack.cpp": "name resolution within a time-out through getaddrinfo; a TLS reply's reads wait on the socket by poll",
    "report/event_journal.cpp": "the event store's journals: flock, openat and unlinkat in the store folder",
    "report/travik_log.cpp": "appends the SDK's log by descriptor with gettimeofday stamps",
    "sysinfo/crash_filter.cpp": "names the module of a crash address with dladdr",
    "sysinfo/diagnosis.cpp": "writes the diagnosis log copies by descriptor",
    "sysinfo/probes.cpp": "the path of the module this code is in, from dladdr1 and its link map",
    "ui/toolkit/backend.cpp": "the window's shape through Xlib and its shape extension",
}

SOURCE_SUFFIXES = {".c", ".cc", ".cpp", ".cxx", ".c++", ".h", ".hh", ".hpp", ".hxx", ".h++", ".inc", ".inl", ".ipp", ".tpp"}
HOST_HEADER = re.compile(
    r"(sys|arpa|netinet|net|linux|asm|bits|X11|xcb)/.+"
    r"|(unistd|fcntl|dirent|pthread|poll|dlfcn|link|pwd|grp|spawn|signal|termios|semaphore|sched|netdb|syslog"
    r"|ifaddrs|mntent|utmp|execinfo|ucontext|elf|glob|fnmatch|libgen|ftw|mqueue|aio|wordexp|sysexits)\.h")
INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*(?:"([^"\n]+)"|<([^>\n]+)>)', re.M)
TEST_CODE = re.compile(r"(^|/)fuzz/|_(test|bench|fuzz)\.\w+$")
SUPPORT_CODE = re.compile(r"(^|/)testing/|_(support|fixture)\.\w+$|(^|/)test_util\.\w+$")
OWN_INCLUDE_FOLDER = re.compile(r"target_include_directories\([^)]*\$\{CMAKE_CURRENT_SOURCE_DIR\}")
CMAKE_COMMENT = re.compile(r'"(?:[^"\\]|\\.)*"|#[^\n]*')
TEST_TARGET_MAKERS = {"kestrun_test", "kestrun_bench", "kestrun_fuzz"}
CMAKE_CALL = re.compile(r"\b(add_library|add_executable|target_link_libraries|%s)\s*\(([^)]*)\)" % "|".join(TEST_TARGET_MAKERS))
CMAKE_WORD = re.compile(r"[A-Za-z0-9_.+:-]+")


class Layering:
    def __init__(self, top: pathlib.Path):
        self.top = top
        self.rank = {folder: i for i, layer in enumerate(LAYERS) for folder in layer}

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


def cmake_calls(top: pathlib.Path):
    for area in ("src", "tests", "tools"):
        for cmake in sorted((top / area).rglob("CMakeLists.txt")):
            text = cmake.read_text(encoding="utf-8")
            text = CMAKE_COMMENT.sub(lambda m: m.group(0) if m.group(0).startswith('"') else "", text)
            for call in CMAKE_CALL.finditer(text):
                line = text.count("\n", 0, call.start()) + 1
                yield cmake, line, call.group(1), CMAKE_WORD.findall(call.group(2))


def check_includes(layering: Layering, faults: list[str]) -> int:
    top = layering.top
    roots = [top / "src", top] + sorted(
        cmake.parent for area in ("src", "tests", "tools") for cmake in (top / area).rglob("CMakeLists.txt")
        if OWN_INCLUDE_FOLDER.search(cmake.read_text(encoding="utf-8")))
    listed_users = set(HOST_HEADER_USERS)
    files = [p for p in sorted((top / "src").rglob("*")) if p.suffix in SOURCE_SUFFIXES and p.is_file()]
    for path in files:
        source = path.relative_to(top).as_posix()
        own = layering.folder_of(path.parent)
        if own is None:
            faults.append(f"{source}: folder {path.parent.relative_to(top / 'src').as_posix()} has no place in the layering")
            continue
        if SUPPORT_CODE.search(source):
            faults.append(f"{source}: test support in the shipped tree belongs in tests/support/")
            continue
        test_code = bool(TEST_CODE.search(source))
        text = path.read_text(encoding="utf-8", errors="replace")
        host_headers = []
        for include in INCLUDE.finditer(text):
            quoted, angled = include.groups()
            name = quoted or angled
            line = text.count("\n", 0, include.start()) + 1
            places = ([path.parent] if quoted else []) + roots
            target = next((root / name for root in places if (root / name).is_file()), None)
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
        relative = path.relative_to(top / "src").as_posix()
        if own == "platform" or test_code:
            continue
        if relative in HOST_HEADER_USERS:
            listed_users.discard(relative)
            if not host_headers:
                faults.append(f"{source}: listed in HOST_HEADER_USERS but includes no host header")
        else:
            faults += [f"{source}:{line}: <{name}> is the host's: only the platform layer includes it"
                       for line, name in host_headers]
    faults += [f"src/{name}: listed in HOST_HEADER_USERS but not there" for name in sorted(listed_users)]
    return len(files)


def check_links(layering: Layering, faults: list[str]) -> int:
    top = layering.top
    calls = list(cmake_calls(top))
    defined = {}  # target: (folder, test code)
    for cmake, _, command, words in calls:
        if command in TEST_TARGET_MAKERS and "NAME" in words[:-1]:
            defined[words[words.index("NAME") + 1]] = (layering.folder_of(cmake.parent), True)
        elif command in ("add_library", "add_executable") and words:
            test_code = bool(TEST_CODE.search(cmake.relative_to(top).as_posix()))
            defined[words[0]] = (layering.folder_of(cmake.parent), test_code)
    edges = 0
    for cmake, line, command, words in calls:
        if command == "target_link_libraries" and words:
            target, used = words[0], words[1:]
        elif command in TEST_TARGET_MAKERS and "NAME" in words[:-1]:
            target, used = words[words.index("NAME") + 1], words
        else:
            continue
        if target not in defined:
            continue
        own, test_code = defined[target]
        if own not in layering.rank:
            continue  # the targets of tests/ and tools/ are not layered
        for other in used:
            if other == target or other not in defined:
                continue
            edges += 1
            if not layering.may_use(own, defined[other][0], test_code):
                place = f"{cmake.relative_to(top).as_posix()}:{line}"
                faults.append(f"{place}: {target} links {other}, which goes from {own} to {defined[other][0]}")
    return edges


# Functions named ...ForTesting (a setter that swaps a service, a clock, the timings) ship in the
# libraries but only tests call them. The shipped sources may declare and define them, nothing else:
# a name counts as declared or defined when declaration words (a return type, static, a template's
# head) alone open its statement and a "(" follows it; any other mention is a use, in a macro too
# (a name pasted with ## counts by its ForTesting half).
TESTING_ONLY_NAME = re.compile(r"(?:::\s*)?(?:\w+\s*(?:<[^<>;{}()]*>\s*)?::\s*)*(\w*ForTesting)\b")
# Comments, raw and plain string literals, character literals (not a digit separator: 1'000).
NOT_CODE = re.compile(r'//[^\n]*|/\*.*?\*/|R"([^(\s\\]{0,16})\(.*?\)\1"|"(?:\\.|[^"\\\n])*"'
                      r"|(?<![0-9A-Fa-f])'(?:\\.|[^'\\\n])*'", re.S)
STATEMENT_START = re.compile(r"[;{}]|^[ \t]*#(?:[^\n\\]|\\.)*\n|\b(?:public|protected|private)\s*:(?!:)|\[\[.*?\]\]",
                             re.M | re.S)
DECLARATION_WORDS = re.compile(r"(?:[\w<>,*&\s]|::|\.\.\.)*")
# Keywords that open an expression, and operators: a shift, or a sign with blanks on both sides
# (stream << x, a > b, a && b, where a type would be written T&& or T*).
NOT_DECLARATION_WORDS = re.compile(
    r"\b(?:return|co_return|co_yield|co_await|throw|new|delete|case|default|else|do|using|goto|sizeof|decltype"
    r"|typeid|alignof|noexcept|static_assert|namespace|operator)\b|<<|\s(?:>>|&&|[<>*&])\s")
CALL_PARENTHESIS = re.compile(r"\s*\(")


def check_testing_only_calls(top: pathlib.Path, faults: list[str]) -> None:
    for path in sorted((top / "src").rglob("*")):
        source = path.relative_to(top).as_posix()
        if not path.is_file() or path.name == "CMakeLists.txt" or TEST_CODE.search(source):
            continue
        text = path.read_text(encoding="utf-8", errors="replace")
        if "ForTesting" not in text:
            continue
        # Comments and literals become blanks that keep the line count.
        code = NOT_CODE.sub(lambda m: "\n" * m.group(0).count("\n") + " ", text)
        for name in TESTING_ONLY_NAME.finditer(code):
            opening = max((m.end() for m in STATEMENT_START.finditer(code, 0, name.start())), default=0)
            before = code[opening:name.start()]
            declared = (re.search(r"\w", before) and DECLARATION_WORDS.fullmatch(before)
                        and not NOT_DECLARATION_WORDS.search(before) and CALL_PARENTHESIS.match(code, name.end()))
            if not declared:
                line = code.count("\n", 0, name.start()) + 1
                faults.append(f"{source}:{line}: uses {name.group(1)}, which only tests may call")


def main() -> int:
    layering = Layering(pathlib.Path(sys.argv[1]).resolve())
    faults: list[str] = []
    files = check_includes(layering, faults)
    edges = check_links(layering, faults)
    check_testing_only_calls(layering.top, faults)
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} place(s) against the layering")
        return 1
    print(f"the includes of {files} files and {edges} link edges follow the layering")
    return 0


if __name__ == "__main__":
    sys.exit(main())
