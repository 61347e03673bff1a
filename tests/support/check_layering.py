#!/usr/bin/env python3
"""Fails, naming each, on code in src/ that crosses the folder layering the wrong way.

The folders of src/ form layers (LAYERS): a folder's code includes its own folder and the folders of
the layers below it, never one of its own layer or above; a folder split into sub-folders is ordered
inside the same table, and any sub-folder the table does not name has no place. The rule holds for
  - every #include, "..." or <...>, of every file under src/ whatever its suffix (a .def or .tcc is
    included as well as a header), resolved as the compiler does: "..." from the including file's
    folder, then src/, the project folder and every folder a CMakeLists.txt exports as an include
    folder of its own; <...> the same without the including file's folder. One that resolves nowhere
    fails, unless it is <...> and names no folder of src/: that is the host's or a library's. One
    that names no file at all (a macro) fails, as the check cannot follow it;
  - the code a folder's CMakeLists.txt generates: an #include written in its text (file(WRITE ...),
    file(CONFIGURE ...)) is that folder's (one a helper of cmake/ writes is the lowest layer's, as
    the helper may write it into any target), and so is a file outside the folder that it builds into a
    target (target_sources, add_library, add_executable) or configures (configure_file): each such
    file must lie in a folder the target's may use, and its includes are judged as the target's;
  - every link edge, of target_link_libraries, add_dependencies, the objects target_sources takes
    ($<TARGET_OBJECTS:...>) and of the targets a kestrun_test, kestrun_bench or kestrun_fuzz call
    names, a name inside a generator expression counting as if the expression chose it: a target of src/ links (or waits for) the targets of
    its own folder and of the layers below, the folder being the one whose CMakeLists.txt adds it.
Test code in a folder (unit tests, benchmarks, fuzz targets) may also include and link tests/ and
tools/, which sit beside the layers; the code that ships never does, and support code belongs in
tests/support/, so a file of src/ named as support (SUPPORT_CODE) fails.
Only the platform layer includes the host's own headers (HOST_HEADER): the code that ships elsewhere
goes through the layer, or is listed in HOST_HEADER_USERS with the reason it cannot yet, which keeps
the list of what a build for another host must replace true. A listed file that includes no host
header any more fails too, so the list stays exact. A host header a header of the layer includes
reaches the code that includes that header too: such code calls none of the functions the host
header declares (as the compiler's preprocessor shows them), unless it is listed. Test code runs on
the host it tests and is free.
Usage: check_layering.py PROJECT_FOLDER
"""
import functools
import os
import pathlib
import re
import subprocess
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
    "installer/startup.cpp": "tells a read-only sandbox volume by statvfs",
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

HOST_HEADER = re.compile(
    r"(sys|arpa|netinet|net|linux|asm|bits|X11|xcb)/.+"
    r"|(unistd|fcntl|dirent|pthread|poll|dlfcn|link|pwd|grp|spawn|signal|termios|semaphore|sched|netdb|syslog"
    r"|ifaddrs|mntent|utmp|execinfo|ucontext|elf|glob|fnmatch|libgen|ftw|mqueue|aio|wordexp|sysexits)\.h")
# Every include directive; what follows it is a file's name in quotes or brackets, or something the
# preprocessor expands (a macro), which the check cannot follow.
INCLUDE = re.compile(r'^[ \t]*#[ \t]*(?:include|include_next|import)\b[ \t]*(.*)', re.M)
INCLUDED_NAME = re.compile(r'"([^"\n]+)"|<([^>\n]+)>')
TEST_CODE = re.compile(r"(^|/)(fuzz|\w*fuzz_seeds)/|_(test|bench|fuzz)\.\w+$")  # fuzz_seeds: a fuzz target's inputs
SUPPORT_CODE = re.compile(r"(^|/)testing/|_(support|fixture)\.\w+$|(^|/)test_util\.\w+$")
OWN_INCLUDE_FOLDER = re.compile(r"target_include_directories\([^)]*\$\{CMAKE_CURRENT_SOURCE_DIR\}")
CMAKE_COMMENT = re.compile(r'"(?:[^"\\]|\\.)*"|#[^\n]*')
TEST_TARGET_MAKERS = {"kestrun_test", "kestrun_bench", "kestrun_fuzz"}
CMAKE_CALL = re.compile(r"\b(add_library|add_executable|target_link_libraries|target_sources|add_dependencies|configure_file|%s)"
                        r"\s*\(([^)]*)\)" % "|".join(TEST_TARGET_MAKERS))
CMAKE_WORD = re.compile(r"[A-Za-z0-9_.+:-]+")
LINKED_NAME = re.compile(r"[A-Za-z0-9_.+-]+(?:::[A-Za-z0-9_.+-]+)*")
CMAKE_ARGUMENT = re.compile(r'"((?:[^"\\]|\\.)*)"|[^\s"]+')
# The project's own folders as CMake names them; a path through any other variable (the build
# folder's) names a generated file, whose text the folder's CMakeLists.txt writes.
CMAKE_FOLDER = re.compile(r"\$\{(CMAKE_CURRENT_SOURCE_DIR|CMAKE_CURRENT_LIST_DIR|PROJECT_SOURCE_DIR|CMAKE_SOURCE_DIR)\}")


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


def cmake_files(top: pathlib.Path):
    """Each CMakeLists.txt of src/, tests/ and tools/ with its text, comments left out."""
    for area in ("src", "tests", "tools"):
        for cmake in sorted((top / area).rglob("CMakeLists.txt")):
            text = cmake.read_text(encoding="utf-8")
            yield cmake, CMAKE_COMMENT.sub(lambda m: m.group(0) if m.group(0).startswith('"') else "", text)


def cmake_calls(top: pathlib.Path):
    for cmake, text in cmake_files(top):
        for call in CMAKE_CALL.finditer(text):
            line = text.count("\n", 0, call.start()) + 1
            yield cmake, line, call.group(1), call.group(2)


def defined_targets(layering: Layering, calls) -> dict:
    """Each target the CMakeLists.txt files add: (its folder, whether it is test code)."""
    defined = {}
    for cmake, _, command, arguments in calls:
        words = CMAKE_WORD.findall(arguments)
        if command in TEST_TARGET_MAKERS and "NAME" in words[:-1]:
            defined[words[words.index("NAME") + 1]] = (layering.folder_of(cmake.parent), True)
        elif command in ("add_library", "add_executable") and words:
            test_code = bool(TEST_CODE.search(cmake.relative_to(layering.top).as_posix()))
            defined[words[0]] = (layering.folder_of(cmake.parent), test_code)
    return defined


class Includes:
    """Judges the includes of a text as the code of a folder of the layering."""

    def __init__(self, layering: Layering):
        top = layering.top
        self.layering = layering
        self.roots = [top / "src", top] + sorted(cmake.parent for cmake, text in cmake_files(top)
                                                 if OWN_INCLUDE_FOLDER.search(text))
        self.included: dict[pathlib.Path, list[pathlib.Path]] = {}  # each file of src/: the files it includes
        self.host: dict[pathlib.Path, list[str]] = {}  # each file of src/: the host headers it includes

    def check(self, source: str, folder: pathlib.Path, text: str, own: str, test_code: bool,
              faults: list[str], first_line: int = 1) -> list:
        """Adds a fault for each include `own` may not make; gives the host headers, with their lines."""
        top = self.layering.top
        host_headers = []
        included = self.included.setdefault(folder / pathlib.Path(source).name, [])
        for include in INCLUDE.finditer(text):
            line = text.count("\n", 0, include.start()) + first_line
            named = INCLUDED_NAME.match(include.group(1))
            if not named:
                faults.append(f"{source}:{line}: #include {include.group(1).strip()} names no file: the check "
                              f"cannot follow it")
                continue
            quoted, angled = named.groups()
            name = quoted or angled
            places = ([folder] if quoted else []) + self.roots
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
            included.append(target)
            other = self.layering.folder_of(target.parent)
            if not self.layering.may_use(own, other, test_code):
                faults.append(f"{source}:{line}: {name} goes from {own} to {other or target.relative_to(top).as_posix()}")
        self.host[folder / pathlib.Path(source).name] = [name for _, name in host_headers]
        return host_headers

    def reexported(self, path: pathlib.Path) -> dict[str, pathlib.Path]:
        """The host headers that reach `path` through the headers of the platform layer it includes,
        each with the first such header."""
        platform = self.layering.top / "src" / "platform"
        found: dict[str, pathlib.Path] = {}
        seen, queue = {path}, list(self.included.get(path, []))
        while queue:
            header = queue.pop(0)
            if header in seen:
                continue
            seen.add(header)
            if header.is_relative_to(platform):
                for name in self.host.get(header, []):
                    found.setdefault(name, header)
            queue += self.included.get(header, [])
        return found


# A host function as the preprocessed host header declares it.
DECLARED_FUNCTION = re.compile(r"\bextern\b[^;(){}]*?\b([A-Za-z]\w*)\s*\(")


@functools.cache
def host_functions(header: str) -> frozenset[str]:
    """The functions the host header declares, with all it includes in turn, as C++ code sees them."""
    compiler = os.environ.get("CXX", "c++")
    text = subprocess.run([compiler, "-E", "-P", "-x", "c++", "-"], input=f"#include <{header}>\n", check=True,
                          capture_output=True, text=True).stdout
    return frozenset(DECLARED_FUNCTION.findall(text))


def host_calls(names, code: str):
    """The calls in `code` of one of `names` as the host's: unqualified or by ::name, not a member's,
    nor an object of that name made by its constructor (`Statement select(...)`)."""
    call = re.compile(r"(?:^|(?<=[^\w.>:]))(?:::\s*)?\b(%s)\s*\(" % "|".join(sorted(names)), re.M)
    for found in call.finditer(code):
        before = re.search(r"(\w*)\s*$", code[max(0, found.start() - 80):found.start()]).group(1)
        if not before or before in EXPRESSION_WORDS:
            yield found


EXPRESSION_WORDS = {"return", "co_return", "co_await", "throw", "else", "do", "case", "not", "and", "or"}


def check_includes(layering: Layering, faults: list[str]) -> int:
    top = layering.top
    includes = Includes(layering)
    listed_users = set(HOST_HEADER_USERS)
    outside_the_layer = []  # the shipped files outside the platform layer, listed ones left out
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
        text = path.read_text(encoding="utf-8", errors="replace")
        host_headers = includes.check(source, path.parent, text, own, test_code, faults)
        relative = path.relative_to(top / "src").as_posix()
        if own == "platform" or test_code:
            continue
        if relative in HOST_HEADER_USERS:
            listed_users.discard(relative)
            if not host_headers:
                faults.append(f"{source}: listed in HOST_HEADER_USERS but includes no host header")
            continue
        faults += [f"{source}:{line}: <{name}> is the host's: only the platform layer includes it"
                   for line, name in host_headers]
        outside_the_layer.append((path, source, text))
    faults += [f"src/{name}: listed in HOST_HEADER_USERS but not there" for name in sorted(listed_users)]
    # Once every header's includes are known: the host's functions that reach code through the layer.
    for path, source, text in outside_the_layer:
        reached = includes.reexported(path)
        if not reached:
            continue
        declared = {function: header for header in sorted(reached) for function in host_functions(header)}
        code = NOT_CODE.sub(lambda m: "\n" * m.group(0).count("\n") + " ", text)
        for call in host_calls(declared, code):
            line = code.count("\n", 0, call.start(1)) + 1
            header = declared[call.group(1)]
            via = reached[header].relative_to(top / "src").as_posix()
            faults.append(f"{source}:{line}: calls {call.group(1)}, which <{header}> declares (through {via}): "
                          f"only the platform layer calls the host")
    return len(files)


def check_generated(layering: Layering, faults: list[str]) -> None:
    """The code the CMakeLists.txt files of src/ and the helpers of cmake/ write or pull in from elsewhere."""
    top = layering.top
    includes = Includes(layering)
    # A helper of cmake/ may write code into a target of any folder: its code is the lowest layer's.
    helpers = [(helper, helper.read_text(encoding="utf-8"), "platform")
               for helper in sorted((top / "cmake").glob("*.cmake"))]
    for cmake, text, own in helpers + [(cmake, text, layering.folder_of(cmake.parent)) for cmake, text in cmake_files(top)]:
        if own not in layering.rank:
            continue
        place = cmake.relative_to(top).as_posix()
        # Text a file(WRITE ...) or file(CONFIGURE ...) makes a source of: its includes are the folder's.
        for literal in re.finditer(r'"((?:[^"\\]|\\.)*)"', text):
            if "include" in literal.group(1):
                written = re.sub(r"\\(.)", lambda m: "\n" if m.group(1) == "n" else m.group(1), literal.group(1))
                first_line = text.count("\n", 0, literal.start()) + 1
                includes.check(place, cmake.parent, written, own, False, faults, first_line)
    calls = list(cmake_calls(top))
    defined = defined_targets(layering, calls)
    for cmake, line, command, arguments in calls:
        caller = layering.folder_of(cmake.parent)
        if command not in ("add_library", "add_executable", "target_sources", "configure_file"):
            continue
        words = [quoted if quoted is not None else whole.group(0)
                 for whole in CMAKE_ARGUMENT.finditer(arguments) for quoted in [whole.group(1)]]
        if command == "configure_file":
            target, own, test_code, named = None, caller, False, words[:1]
        elif words and words[0] in defined:
            target, (own, test_code), named = words[0], defined[words[0]], words[1:]
        else:
            continue
        if own not in layering.rank:
            continue
        place = f"{cmake.relative_to(top).as_posix()}:{line}"
        if command == "target_sources" and not layering.may_use(own, caller, test_code):
            faults.append(f"{place}: {target} takes sources from {caller}, which goes from {own} to {caller}")
        for word in named:
            path = cmake.parent / CMAKE_FOLDER.sub(lambda m: str(cmake.parent if "CURRENT" in m.group(1) else top), word)
            if "$" in word and "$" in str(path) or not path.is_file():
                continue  # a keyword, or a file the build writes (its text is checked above)
            path = path.resolve()
            other = layering.folder_of(path.parent) if path.is_relative_to(top) else None
            if not layering.may_use(own, other, test_code or bool(TEST_CODE.search(path.as_posix()))):
                what = f"{target} builds" if target else "configures"
                faults.append(f"{place}: {what} {word}, which goes from {own} to {other or path.as_posix()}")


def check_links(layering: Layering, faults: list[str]) -> int:
    top = layering.top
    calls = list(cmake_calls(top))
    defined = defined_targets(layering, calls)
    edges = 0
    for cmake, line, command, arguments in calls:
        # Names inside generator expressions ($<BUILD_INTERFACE:name>, $<TARGET_OBJECTS:name>) count.
        words = LINKED_NAME.findall(arguments)
        if command in ("target_link_libraries", "add_dependencies", "target_sources") and words:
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
    check_generated(layering, faults)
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
