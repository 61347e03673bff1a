#!/usr/bin/env python3
"""Fails, naming each, on a built tree whose own graph crosses the folder layering, ships test code or
leaves code out. It reads what the build did, not what its files say:
  - the targets, their sources, kinds and link edges from CMake's file API (the codemodel reply,
    queried by scripts/build and the top CMakeLists.txt) and the kinds
    and links (kestrun_write_target_kinds in cmake/Kestrun.cmake), whatever wrote the edge: a variable,
    link_libraries, a property, a generator expression or a library's file path;
  - every file each object was compiled from, from Ninja's record of the compiler's dependency output
    (so an include through a macro, a digraph, -include, a generated or copied source counts as the
    compiler saw it);
  - every symbol each object defines and uses, from one nm run over the objects.
The rules, with the table of check_layering.py (a folder uses its own folder and the layers below):
  - a target of src/ links, and its objects were compiled from, only files of the folders its own
    may use; a shipped target (no KESTRUN_KIND) never links a target of a kind, and never builds or
    reads a file of tests/ or tools/; test code is what a test, benchmark, fuzz or support target
    builds, whatever its files are named;
  - an object uses only symbols defined by targets its folder may use (a shipped one: by shipped
    targets), which catches a call through a forward declaration; a shipped object uses no
    ...ForTesting function;
  - a host library's symbols are used only by the folders HOST_LIBRARY_USERS names for it; of the C
    library, code outside the platform layer uses the standard C and C++ runtime only
    (STANDARD_C_HEADERS, STANDARD_LIBRARY_CALLS),
    unless one of the object's sources is listed in HOST_HEADER_USERS, names the function and has it
    among its HOST_CALLS;
  - a weak definition of a fault seam in a shipped target answers the seam's no-fault default
    (NO_FAULT);
  - every C, C++ or assembler source under src/ is built by a target; no two libraries link each
    other.
check_build_graph.py --only-tests-call lists the functions of shipped libraries that only test code
calls (a built tree without optimisation shows every call): each is to be used, removed or named
...ForTesting, which the rules above keep out of shipped calls.
Usage: check_build_graph.py [--only-tests-call] BUILD_FOLDER
"""
import collections
import json
import pathlib
import re
import subprocess
import sys

sys.dont_write_bytecode = True  # the table's module is read from the source tree, which stays clean
sys.path.insert(0, str(pathlib.Path(__file__).parent))
from check_layering import HOST_HEADER_USERS, Layering  # noqa: E402

# The folders whose code may call each host library, by the library's file name. The C++ runtime and
# the formatting library are everyone's; the C library's standard part too (STANDARD_C), the rest of
# it is the platform layer's.
HOST_LIBRARY_USERS = {
    "libSDL2": {"ui/toolkit"},
    "libSDL2_ttf": {"ui/toolkit"},
    "libSDL2_image": {"ui/toolkit"},
    "libX11": {"ui/toolkit"},
    "libXext": {"ui/toolkit"},
    "libxcb": {"ui/toolkit"},
    "libpng": {"ui/toolkit"},
    "libjpeg": {"ui/toolkit"},
    "libgif": {"ui/toolkit"},
    "libzip": {"ui/toolkit"},
    "libpugixml": {"ui/toolkit"},
    "libnotify": set(),
    "libgdk_pixbuf-2.0": set(),
    "libgio-2.0": set(),
    "libgobject-2.0": set(),
    "libglib-2.0": set(),
    "libcurl": {"net", "net/api", "engine/teemo", "engine/core"},
    "libcpp-httplib": {"net"},
    "libssl": {"net"},
    "libcrypto": {"report"},
    "libz": {"report"},
    "libsqlite3": {"report"},
    "libSQLiteCpp": {"report", "net/api", "engine/core"},
}
PORTABLE = {"libstdc++", "libgcc_s", "libc++", "libc++abi", "libunwind", "libfmt"}
C_LIBRARY = {"libc", "libm", "libpthread", "libdl", "librt"}
# The C library's functions that standard C and C++ code calls, the C++ runtime's inline code among
# it (its threads, locks, clocks, errno and futex waits) and what the next C standard adds
# (localtime_r, strdup); names of the implementation (_x, __x) count too.
STANDARD_C_HEADERS = ["assert.h", "ctype.h", "errno.h", "fenv.h", "inttypes.h", "locale.h", "math.h",
                      "setjmp.h", "signal.h", "stdio.h", "stdlib.h", "string.h", "time.h", "uchar.h",
                      "wchar.h", "wctype.h"]
STANDARD_LIBRARY_CALLS = {
    "pthread_once", "pthread_mutex_lock", "pthread_mutex_unlock", "pthread_mutex_trylock", "pthread_mutex_timedlock",
    "pthread_mutex_clocklock", "pthread_mutex_init", "pthread_mutex_destroy", "pthread_cond_wait",
    "pthread_cond_timedwait", "pthread_cond_clockwait", "pthread_cond_signal", "pthread_cond_broadcast",
    "pthread_cond_destroy", "pthread_rwlock_rdlock", "pthread_rwlock_wrlock", "pthread_rwlock_unlock",
    "pthread_rwlock_tryrdlock", "pthread_rwlock_trywrlock", "pthread_rwlock_destroy", "pthread_key_create",
    "pthread_key_delete", "pthread_getspecific", "pthread_setspecific", "pthread_self", "pthread_equal",
    "pthread_join", "pthread_detach", "pthread_create", "sched_yield", "nanosleep", "clock_gettime",
    "strdup", "strnlen", "wcsnlen", "getentropy", "posix_memalign", "aligned_alloc", "stdin", "stdout", "stderr",
    "syscall", "localtime_r", "gmtime_r", "strndup", "memccpy",
}
# The C library's functions beyond the standard that each file HOST_HEADER_USERS lists calls: a call
# of another one, from a listed file too, fails.
HOST_CALLS = {
    "archive/bit7z_compressor_posix.cpp": {"close", "fchmod", "fcntl", "write"},
    "archive/bit7z_extractor_posix.cpp": {"close", "fchmod", "fcntl", "futimens", "mkdirat", "open", "openat",
                                          "sync_file_range", "unlinkat", "write"},
    "archive/file_streams_posix.cpp": {"close", "fcntl", "fstat", "ftruncate", "lseek", "open", "pread", "write"},
    "base/logger.cpp": {"close", "getpid", "write"},
    "base/md5.cpp": {"close", "pread"},
    "base/text.cpp": {"getrandom"},
    "engine/core/reinstall.cpp": {"fstat"},
    "engine/teemo/partial_file_posix.cpp": {"close", "fstat", "ftruncate", "openat", "posix_fallocate", "pwrite",
                                            "renameat"},
    "engine/teemo/prefix_digest.cpp": {"pread"},
    "installer/startup.cpp": {"read", "statvfs", "write"},
    "installer/stop_request_posix.cpp": {"fcntl", "pipe2", "read", "sigaction", "sigaddset", "sigemptyset",
                                         "sigprocmask", "write"},
    "ipc/shm_diagnostics.cpp": {"write"},
    "ipc/shm_kernel.cpp": {"clock_nanosleep", "getpid", "kill", "pthread_atfork"},
    "machine/system_probe.cpp": {"poll", "read"},
    "net/body_file_posix.cpp": {"close", "ftruncate", "renameat", "unlinkat", "write"},
    "net/curl_client.cpp": {"close", "environ", "fstat", "lseek", "read", "send", "socket", "unsetenv"},
    "net/http_stack.cpp": {"close", "freeaddrinfo", "getaddrinfo", "poll", "read", "recv", "send", "socket", "write"},
    "report/event_journal.cpp": {"close", "flock", "fstat", "getpid", "openat", "read", "renameat2", "unlinkat"},
    "report/tcp_uploader_posix.cpp": {"close", "connect", "fcntl", "freeaddrinfo", "getaddrinfo", "getsockopt",
                                      "htons", "inet_pton", "poll", "recv", "send", "setsockopt", "shutdown",
                                      "socket"},
    "report/travik_log.cpp": {"close", "gettimeofday", "lseek", "write"},
    "sysinfo/crash_filter.cpp": {"dladdr"},
    "sysinfo/diagnosis.cpp": {"close", "write"},
    "sysinfo/probes.cpp": {"dladdr1"},
}
# The no-fault answer of each fault seam (src/platform/fault_seams.h): the one body a shipped weak
# definition may have.
NO_FAULT = {"RegistryFault": "std::nullopt", "KernelObjectFailure": "0", "Openat2Missing": "false"}
SEAM = re.compile(r"platform::fault_seams::(\w+)\(")
SOURCE_SUFFIXES = {".c", ".cc", ".cpp", ".cxx", ".S", ".s"}
UNITY_INCLUDE = re.compile(r'^#include "([^"]+)"', re.M)


class Build:
    def __init__(self, build: pathlib.Path):
        self.build = build
        reply = build / ".cmake" / "api" / "v1" / "reply"
        index = sorted(reply.glob("index-*.json"))
        if not index:
            # The first configure of a tree wrote the query but read none (scripts/build writes it
            # before): one more configure answers it and changes nothing else.
            cache = (build / "CMakeCache.txt").read_text()
            cmake = re.search(r"^CMAKE_COMMAND:INTERNAL=(.*)$", cache, re.M).group(1)
            subprocess.run([cmake, str(build)], check=True, capture_output=True)
            index = sorted(reply.glob("index-*.json"))
        if not index:
            raise SystemExit(f"{build}: CMake wrote no codemodel reply")
        objects = json.loads(index[-1].read_text())["objects"]
        codemodel = json.loads((reply / next(o["jsonFile"] for o in objects if o["kind"] == "codemodel")).read_text())
        self.top = pathlib.Path(codemodel["paths"]["source"]).resolve()
        self.layering = Layering(self.top)
        written = json.loads((build / "kestrun_target_kinds.json").read_text())
        kinds = written["kinds"]
        self.left_out = {pathlib.Path(name).resolve() for name in written["fuzz_sources_left_out"]}
        self.targets = {}
        for entry in codemodel["configurations"][0]["targets"]:
            target = json.loads((reply / entry["jsonFile"]).read_text())
            written_target = kinds.get(target["name"], {"kind": "", "links": []})
            target["kind"], target["links"] = written_target["kind"], written_target["links"]
            target["folder"] = self.layering.folder_of(self.top / target["paths"]["source"])
            self.targets[target["id"]] = target
        self.by_name = {t["name"]: t for t in self.targets.values()}
        self.by_artifact = {(build / a["path"]).resolve(): t for t in self.targets.values()
                            for a in t.get("artifacts", [])}

    def path(self, name: str) -> pathlib.Path:
        path = pathlib.Path(name)
        return (path if path.is_absolute() else self.top / path).resolve()

    def place(self, path: pathlib.Path) -> str:
        for root in (self.build, self.top):
            if path.is_relative_to(root):
                return path.relative_to(root).as_posix()
        return path.as_posix()

    def folder(self, path: pathlib.Path) -> str | None:
        """The layering's folder of a file of the project, its folder's own path for a place of src/
        the table lacks, the top folder (tests, tools, ...) elsewhere; "" for the build's own files and
        the host's."""
        if path.is_relative_to(self.build) or not path.is_relative_to(self.top):
            return ""
        relative = path.parent.relative_to(self.top)
        return self.layering.folder_of(path.parent) or (relative.as_posix() if relative.parts[:1] == ("src",)
                                                        else relative.parts[0])

    def may_use(self, target: dict, folder: str | None, kind: str = "") -> bool:
        """Whether a target of src/ may link or read what lies in `folder` (of a target of `kind`)."""
        if folder == "" or target["folder"] not in self.layering.rank:
            return True
        if not target["kind"] and kind:
            return False
        if folder is None or folder not in self.layering.rank and folder not in ("tests", "tools") \
                and not folder.startswith("src"):
            return True  # the top folder's helpers (the precompiled headers), bench/'s
        return self.layering.may_use(target["folder"], folder, bool(target["kind"]))


def what(target: dict) -> str:
    return f"{target['name']} ({target['folder'] or target['paths']['source']}" + \
        (f", {target['kind']})" if target["kind"] else ")")


def check_links(b: Build, faults: list[str]) -> int:
    edges = 0
    for target in b.targets.values():
        linked = [b.targets[d["id"]] for d in target.get("dependencies", [])]
        # A library linked by its file path is no dependency of the build; its file names it.
        for fragment in target.get("link", {}).get("commandFragments", []):
            path = (b.build / fragment["fragment"]).resolve() if fragment["role"] == "libraries" else None
            if path in b.by_artifact:
                linked.append(b.by_artifact[path])
        linked += [b.by_name[name] for name in target["links"] if name in b.by_name]
        for other in {o["id"]: o for o in linked}.values():
            if other["type"] == "EXECUTABLE":
                continue  # a program the build runs (a custom command's tool), not linked
            edges += 1
            if not b.may_use(target, other["folder"], other["kind"]):
                faults.append(f"{what(target)} links {what(other)}")
    check_cycles(b, faults)
    return edges


def check_cycles(b: Build, faults: list[str]) -> None:
    """Libraries that link each other, directly or through others."""
    links = {t["name"]: {n for n in t["links"] if n in b.by_name} for t in b.targets.values()}
    reach = {}
    for start in links:
        seen, queue = set(), list(links[start])
        while queue:
            name = queue.pop()
            if name not in seen:
                seen.add(name)
                queue += links.get(name, ())
        reach[start] = seen
    for one in sorted(reach):
        for other in sorted(reach[one]):
            if one < other and one in reach.get(other, ()):
                faults.append(f"{one} and {other} link each other")


def check_sources(b: Build, faults: list[str]) -> None:
    built = set(b.left_out)
    for target in b.targets.values():
        for source in target.get("sources", []):
            path = b.path(source["path"])
            built.add(path)
            if not b.may_use(target, b.folder(path)):
                faults.append(f"{what(target)} builds {b.place(path)}")
    for path in sorted((b.top / "src").rglob("*")):
        if path.suffix in SOURCE_SUFFIXES and path.is_file() and path.resolve() not in built:
            faults.append(f"{b.place(path)}: no target builds it")


def compiled_objects(b: Build) -> dict[pathlib.Path, tuple[dict, list[pathlib.Path]]]:
    """Each object of the build: its target and the sources it was compiled from (a unity unit's)."""
    owner = {}
    for target in b.targets.values():
        owner[(b.build / target["paths"]["build"] / "CMakeFiles" / f"{target['name']}.dir").resolve()] = target
    objects = {}
    for command in json.loads((b.build / "compile_commands.json").read_text()):
        words = command["command"].split()
        obj = (pathlib.Path(command["directory"]) / words[words.index("-o") + 1]).resolve()
        target = next((t for folder, t in owner.items() if obj.is_relative_to(folder)), None)
        source = pathlib.Path(command["file"]).resolve()
        if target is None or obj.suffix != ".o":
            continue  # a precompiled header is read through the objects that use it
        sources = [source]
        if source.is_relative_to(b.build) and "/Unity/" in source.as_posix():
            sources = [pathlib.Path(name).resolve() for name in UNITY_INCLUDE.findall(source.read_text())]
        objects[obj] = (target, sources)
    return objects


def check_includes(b: Build, objects, faults: list[str]) -> int:
    """Every file the compiler read for each object, from Ninja's dependency log."""
    out = subprocess.run(["ninja", "-C", str(b.build), "-t", "deps"], check=True, capture_output=True,
                         text=True).stdout
    read = 0
    obj = None
    folders = {}  # each file named in the log: its path and folder
    for line in out.splitlines():
        if line and not line.startswith(" "):
            obj = (b.build / line.split(": #deps", 1)[0]).resolve()
            continue
        if not line.strip() or obj not in objects:
            continue
        target, _ = objects[obj]
        name = line.strip()
        if name not in folders:
            path = b.path(name)
            folders[name] = (path, b.folder(path))
        path, folder = folders[name]
        read += 1
        if not b.may_use(target, folder):
            faults.append(f"{what(target)} compiles {b.place(obj)} from {b.place(path)}")
    return read


def symbol_table(b: Build, objects):
    """Per object: the symbols it defines (with nm's letter) and those it uses."""
    out = subprocess.run(["nm", "-A", "-P", "--no-sort", *map(str, objects)], check=True, capture_output=True,
                         text=True).stdout
    defined, used = collections.defaultdict(dict), collections.defaultdict(set)
    paths = {}
    for line in out.splitlines():
        fields = line.split()
        if len(fields) < 3:
            continue
        obj, name, kind = paths.setdefault(fields[0], pathlib.Path(fields[0].rstrip(":"))), fields[1], fields[2]
        if kind == "U":
            used[obj].add(name)
        elif kind not in "wNn?":
            defined[obj][name] = kind
    return defined, used


def demangled(names) -> dict[str, str]:
    names = sorted(names)
    out = subprocess.run(["c++filt"], input="\n".join(names), check=True, capture_output=True, text=True).stdout
    return dict(zip(names, out.splitlines()))


def host_symbols(b: Build, compiler: str) -> dict[str, str]:
    """Each symbol a host library the programs link defines: the library's name."""
    libraries = set()
    # The C runtime's, and those linked by a bare name ("-lSDL2"), where the linker would find them.
    by_name = {"libc.so.6", "libm.so.6", "libstdc++.so.6", "libgcc_s.so.1"}
    for target in b.targets.values():
        for fragment in target.get("link", {}).get("commandFragments", []):
            if fragment["role"] != "libraries":
                continue
            path = pathlib.Path(fragment["fragment"])
            if path.is_absolute() and (".so" in path.name or path.suffix == ".a"):
                libraries.add(path)
            elif fragment["fragment"].startswith("-l"):
                by_name.add(f"lib{fragment['fragment'][2:]}.so")
    for name in sorted(by_name):
        found = pathlib.Path(subprocess.run([compiler, f"-print-file-name={name}"], capture_output=True,
                                            text=True).stdout.strip())
        if found.is_absolute():
            libraries.add(found)
    owner = {}
    for library in sorted(libraries):
        dynamic = ["-D"] if ".so" in library.name else []
        out = subprocess.run(["nm", *dynamic, "--defined-only", str(library)], capture_output=True, text=True).stdout
        stem = library.name.split(".so")[0].removesuffix(".a")
        for line in out.splitlines():
            fields = line.split()
            if len(fields) >= 3:
                owner.setdefault(fields[2].split("@")[0], stem)
    return owner


def standard_c(compiler: str) -> set[str]:
    """The functions the standard C headers declare in strict ISO mode."""
    text = "".join(f"#include <{h}>\n" for h in STANDARD_C_HEADERS)
    cc = compiler.replace("clang++", "clang").replace("g++", "gcc")
    out = subprocess.run([cc, "-std=c17", "-E", "-P", "-x", "c", "-"], input=text, check=True, capture_output=True,
                         text=True).stdout
    return set(re.findall(r"\b([A-Za-z_]\w*)\s*\(", out)) | STANDARD_LIBRARY_CALLS


def mentions(sources, name: str) -> bool:
    word = re.compile(r"\b%s\b" % re.escape(name))
    return any(word.search(s.read_text(errors="replace")) for s in sources if s.is_file())


def check_symbols(b: Build, objects, compiler: str, faults: list[str]) -> int:
    defined, used = symbol_table(b, objects)
    definers = collections.defaultdict(list)
    for obj, names in defined.items():
        for name in names:
            definers[name].append(objects[obj][0])
    host = host_symbols(b, compiler)
    standard = standard_c(compiler)
    names = demangled({n for names in used.values() for n in names} | {n for names in defined.values() for n in names})
    listed = {(b.top / "src" / name).resolve(): HOST_CALLS.get(name, set()) for name in HOST_HEADER_USERS}
    faults.extend(f"HOST_CALLS lists {name}, which HOST_HEADER_USERS does not" for name in HOST_CALLS
                  if name not in HOST_HEADER_USERS)
    calls = 0
    for obj, uses in sorted(used.items()):
        target, sources = objects[obj]
        if target["folder"] not in b.layering.rank:
            continue
        shipped = not target["kind"]
        for name in sorted(uses):
            calls += 1
            readable = names.get(name, name)
            where = f"{what(target)}: {b.place(obj)}"
            if shipped and "ForTesting" in name:
                faults.append(f"{where} calls {readable}, which only tests may call")
            owners = definers.get(name)
            if owners:
                if not any(t is target or b.may_use(target, t["folder"], t["kind"]) for t in owners):
                    faults.append(f"{where} calls {readable}, defined in {', '.join(sorted({what(t) for t in owners}))}")
                continue
            library = host.get(name)
            if library is None or library in PORTABLE or target["kind"] or target["folder"] == "platform":
                continue
            if library in C_LIBRARY:
                if name.startswith("_") or name in standard:
                    continue
                if mentions([s for s in sources if name in listed.get(s, ())], name):
                    continue
                faults.append(f"{where} calls {readable} of the host's {library}: only the platform layer does "
                              f"(or a file HOST_HEADER_USERS lists, with the call in HOST_CALLS)")
            elif target["folder"] not in HOST_LIBRARY_USERS.get(library, set()):
                faults.append(f"{where} calls {readable} of the host's {library}, which "
                              f"{', '.join(sorted(HOST_LIBRARY_USERS.get(library, ()))) or 'no folder'} may call")
    check_seams(b, objects, defined, names, faults)
    return calls


def check_seams(b: Build, objects, defined, names, faults: list[str]) -> None:
    """A shipped weak seam definition is the no-fault default, read from the source that defines it."""
    for obj, symbols in sorted(defined.items()):
        target, sources = objects[obj]
        if target["kind"]:
            continue
        for name, kind in symbols.items():
            seam = SEAM.match(names.get(name, ""))
            if not seam or kind not in "WV":
                continue
            body = re.compile(r"__attribute__\(\(weak\)\)[^;{]*fault_seams::%s\([^)]*\)\s*\{\s*return\s+([^;]+);\s*\}"
                              % seam.group(1))
            answers = [m.group(1).strip() for s in sources if s.is_file() for m in body.finditer(s.read_text())]
            if not answers or any(a != NO_FAULT.get(seam.group(1)) for a in answers):
                faults.append(f"{what(target)}: {b.place(obj)} defines the seam {seam.group(1)} weakly answering "
                              f"{' / '.join(answers) or 'what the check cannot read'}, not its no-fault "
                              f"{NO_FAULT.get(seam.group(1), '(none declared)')}")


ONE_STRUCTOR = re.compile(r"([CD])[0-2]E")


def only_tests_call(b: Build, objects) -> list[str]:
    """The functions shipped libraries define that only test code (and tools) call, ...ForTesting ones
    left out:
    defined in a shipped object's text, used by a test object, and named by no relocation of any
    shipped object (which sees calls inside one object too, where the compiler did not inline them)."""
    shipped = [o for o, (t, _) in objects.items() if not t["kind"] and t["folder"] in b.layering.rank]
    defined, used = symbol_table(b, objects)
    test_uses = set().union(*(used[o] for o, (t, _) in objects.items() if t["kind"]))
    out = subprocess.run(["readelf", "-rW", *map(str, shipped)], check=True, capture_output=True, text=True).stdout
    referred = {fields[4].split("@")[0] for line in out.splitlines() for fields in [line.split()]
                if len(fields) >= 5 and re.fullmatch(r"[0-9a-f]{8,}", fields[0])}
    # A constructor or destructor has several names for one body (C1/C2, D0/D1/D2): a use of one is a
    # use of all.
    referred |= {ONE_STRUCTOR.sub(r"\1E", name) for name in referred}
    found = {name: objects[o][0]["name"] for o in shipped for name, kind in defined[o].items()
             if kind == "T" and name in test_uses and name not in referred and "ForTesting" not in name
             and ONE_STRUCTOR.sub(r"\1E", name) not in referred}
    names = demangled(found)
    return sorted(f"{names[name]} ({target})" for name, target in found.items())


def main() -> int:
    if sys.argv[1] == "--only-tests-call":
        b = Build(pathlib.Path(sys.argv[2]).resolve())
        found = only_tests_call(b, {o: owner for o, owner in compiled_objects(b).items() if o.is_file()})
        print("\n".join(found + [f"{len(found)} shipped function(s) only test code and tools call"]))
        return 0
    b = Build(pathlib.Path(sys.argv[1]).resolve())
    compiler = json.loads((b.build / "compile_commands.json").read_text())[0]["command"].split()[0]
    faults: list[str] = []
    edges = check_links(b, faults)
    check_sources(b, faults)
    objects = compiled_objects(b)
    # A tree builds some targets only on request (the benchmarks where they are off): their objects
    # are left out; what ships is always built.
    missing = [o for o, (target, _) in objects.items() if not o.is_file()]
    unbuilt = [o for o in missing if not objects[o][0]["kind"]]
    if unbuilt or len(missing) == len(objects):
        print(f"{len(missing)} object(s) not built, {b.place((unbuilt or missing)[0])} among them: build the tree first")
        return 1
    objects = {o: owner for o, owner in objects.items() if o not in missing}
    read = check_includes(b, objects, faults)
    calls = check_symbols(b, objects, compiler, faults)
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} place(s) against the layering or the shipped code")
        return 1
    print(f"{len(b.targets)} targets, {edges} link edges, {len(objects)} objects, {read} files read and {calls} "
          f"symbols used follow the layering")
    return 0


if __name__ == "__main__":
    sys.exit(main())
