#!/usr/bin/env python3
"""Fails, naming each, on a built tree whose own graph crosses the layering, ships test code or
leaves code out; the rules are in layers.toml (docs/design.md states them). It reads what the build
did, not what its files say, and fails on what it cannot place:
  - the targets, their sources, kinds and link edges from CMake's file API (the codemodel reply,
    queried by scripts/build and the top CMakeLists.txt) and kestrun_target_kinds.json
    (cmake/Kestrun.cmake); every word of a link command that names a file (an option's archive
    included) and every object a target takes by path is an edge;
  - every file each object was compiled from: Ninja's record of the compiler's dependency output,
    the object's other inputs in the build graph, and the files an assembler source .incbins; a file
    of the build folder stands for what the command that made it read (not the program it ran) and
    for a file of the project with the same bytes (a copy);
  - every symbol each object defines and uses, weakly or not, from nm and readelf; the strings of
    each shipped object (a file it would load or start by name); the symbols of each shipped program.
Usage: check_build_graph.py [--only-tests-call] BUILD_FOLDER
"""
import collections
import hashlib
import json
import pathlib
import re
import subprocess
import sys

sys.dont_write_bytecode = True  # the table's module is read from the source tree, which stays clean
sys.path.insert(0, str(pathlib.Path(__file__).parent))
from check_layering import HOST_HEADER_USERS, RULES, Layering  # noqa: E402

HOST = RULES["host_libraries"]
SEAMS = RULES["seams"]
TESTING_ONLY = RULES["testing_only"]
TEST_NAME = re.compile(r"(?<!\w)(?:%s)::|%s\b" % ("|".join(RULES["test_namespaces"]), TESTING_ONLY))
PROGRAMS = {"EXECUTABLE", "SHARED_LIBRARY", "MODULE_LIBRARY"}
SOURCE_SUFFIXES = {".c", ".cc", ".cpp", ".cxx", ".S", ".s"}
UNITY_INCLUDE = re.compile(r'^#include "([^"]+)"', re.M)
INCBIN = re.compile(r'\.incbin\s+\\?"([^"\\]+)\\?"')
# Places of the project a copy in the build folder may come from.
COPIED_FROM = ("src", "tests", "tools", "bench")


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
        self.object_folders = {(build / t["paths"]["build"] / "CMakeFiles" / f"{t['name']}.dir").resolve(): t
                               for t in self.targets.values()}
        self.inputs = self.graph_inputs()
        self.copies = {}
        for area in COPIED_FROM:
            for path in (self.top / area).rglob("*"):
                if path.is_file() and 0 < path.stat().st_size < 1 << 22:
                    self.copies.setdefault(hashlib.sha256(path.read_bytes()).digest(), path.resolve())
        self.made_from: dict[pathlib.Path, list[pathlib.Path]] = {}

    def graph_inputs(self) -> dict[pathlib.Path, list[pathlib.Path]]:
        """What each object and each custom command's output of the build graph is made from, its
        explicit and implicit inputs (not the order-only ones)."""
        listed = subprocess.run(["ninja", "-C", str(self.build), "-t", "targets", "all"], check=True,
                                capture_output=True, text=True).stdout
        made = [line.rsplit(": ", 1)[0] for line in listed.splitlines()
                if line.endswith(": CUSTOM_COMMAND") or line.split(": ")[0].endswith(".o")]
        out = subprocess.run(["ninja", "-C", str(self.build), "-t", "query", *made], check=True, capture_output=True,
                             text=True).stdout if made else ""
        inputs, current, reading = {}, None, False
        for line in out.splitlines():
            if not line.startswith(" "):
                current, reading = self.path(line.rstrip(":"), self.build), False
                inputs[current] = []
            elif line.startswith("  ") and not line.startswith("    "):
                reading = line.strip().startswith("input:")
            elif reading and not line.strip().startswith("||"):
                inputs[current].append(self.path(line.strip().removeprefix("| "), self.build))
        return inputs

    def path(self, name: str, base: pathlib.Path | None = None) -> pathlib.Path:
        path = pathlib.Path(name)
        return (path if path.is_absolute() else (base or self.top) / path).resolve()

    def place(self, path: pathlib.Path) -> str:
        for root in (self.build, self.top):
            if path.is_relative_to(root):
                return path.relative_to(root).as_posix()
        return path.as_posix()

    def origins(self, path: pathlib.Path) -> list[pathlib.Path]:
        """The project's files a file stands for: itself; for a file of the build folder, what the
        command that made it read (not a program of the build it ran) and the file of the project
        with its bytes; none for the host's."""
        if not path.is_relative_to(self.build):
            return [path] if path.is_relative_to(self.top) else []
        if path not in self.made_from:
            self.made_from[path] = []  # a cycle ends here
            found = []
            if path.is_file() and path.stat().st_size < 1 << 22:
                copy = self.copies.get(hashlib.sha256(path.read_bytes()).digest())
                found += [copy] if copy else []
            for made_from in self.inputs.get(path, []) if path.suffix != ".o" else []:
                program = self.by_artifact.get(made_from)
                if not (program and program["type"] == "EXECUTABLE"):
                    found += self.origins(made_from)
            self.made_from[path] = found
        return self.made_from[path]

    def folder(self, path: pathlib.Path) -> str:
        """The layering's folder of a file of the project, its folder's own path for a place of src/
        the table lacks, the top folder (tests, tools, res, ...) elsewhere."""
        relative = path.parent.relative_to(self.top)
        return self.layering.folder_of(path.parent) or (relative.as_posix() if relative.parts[:1] == ("src",)
                                                        else (relative.parts or ("",))[0])

    def may_use(self, target: dict, folder: str, kind: str = "") -> bool:
        """Whether a target may link or read what lies in `folder` (of a target of `kind`): test code
        outside src/ anything; a target of src/ its own folder, the layers below and the shared
        folders, test code tests/, tools/ and the places outside src/ too; a shipped one no target of
        a kind."""
        own = target["folder"]
        if own not in self.layering.rank:
            return True  # test code outside src/; a target there of no kind fails once (check_places)
        if kind and not target["kind"]:
            return False
        if folder in self.layering.rank or folder in self.layering.beside or folder.startswith("src"):
            return self.layering.may_use(own, folder, bool(target["kind"]))
        return folder in RULES["shared"] or bool(target["kind"])

    def judge(self, target: dict, path: pathlib.Path, how: str, faults: list[str]) -> None:
        """A fault for each file of the project `path` stands for that `target` may not use."""
        for origin in self.origins(path):
            if not self.may_use(target, self.folder(origin)):
                through = f" (made from {self.place(origin)})" if origin != path else ""
                faults.append(f"{what(target)} {how} {self.place(path)}{through}")


def what(target: dict) -> str:
    return f"{target['name']} ({target['folder'] or target['paths']['source']}" + \
        (f", {target['kind']})" if target["kind"] else ")")


def check_places(b: Build, faults: list[str]) -> None:
    """Every target is of a folder of the table or of a kind the rules name; a custom target
    (UTILITY) builds, links and ships nothing of its own."""
    for target in b.targets.values():
        if target["kind"] and target["kind"] not in RULES["kinds"]:
            faults.append(f"{what(target)}: the kind {target['kind']} is none of layers.toml's kinds")
        elif not target["kind"] and target["type"] != "UTILITY" and target["folder"] not in b.layering.rank:
            faults.append(f"{what(target)}: a target of no kind outside the layering's folders")


def check_links(b: Build, faults: list[str]) -> int:
    edges = 0
    for target in b.targets.values():
        linked = [b.targets[d["id"]] for d in target.get("dependencies", [])]
        linked += [b.by_name[name] for name in target["links"] if name in b.by_name]
        # Any file the link command names, by itself or inside an option (-Wl,--whole-archive,x.a),
        # and an object taken by path (EXTERNAL_OBJECT) is an edge to the target that made it.
        paths = [b.path(word, b.build) for fragment in target.get("link", {}).get("commandFragments", [])
                 for word in re.split(r"[,=\s]+", fragment["fragment"]) if word and not word.startswith("-")]
        paths += [b.path(s["path"]) for s in target.get("sources", []) if s["path"].endswith((".o", ".obj"))]
        for path in paths:
            maker = b.by_artifact.get(path) or next((t for folder, t in b.object_folders.items()
                                                     if path.is_relative_to(folder)), None)
            if maker is not None:
                linked.append(maker)
            elif path.is_file():
                b.judge(target, path, "links", faults)
        for other in {o["id"]: o for o in linked}.values():
            if other["type"] == "EXECUTABLE" or other is target or other["kind"] == "precompiled":
                continue  # a program the build runs (a custom command's tool), headers reused: not linked
            edges += 1
            if not b.may_use(target, other["folder"] or "", other["kind"]):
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
            b.judge(target, path, "builds", faults)
    for path in sorted((b.top / "src").rglob("*")):
        if path.suffix in SOURCE_SUFFIXES and path.is_file() and path.resolve() not in built:
            faults.append(f"{b.place(path)}: no target builds it")


def compiled_objects(b: Build) -> dict[pathlib.Path, tuple[dict, list[pathlib.Path]]]:
    """Each object of the build: its target and the sources it was compiled from (a unity unit's)."""
    objects = {}
    for command in json.loads((b.build / "compile_commands.json").read_text()):
        words = command["command"].split()
        obj = (pathlib.Path(command["directory"]) / words[words.index("-o") + 1]).resolve()
        target = next((t for folder, t in b.object_folders.items() if obj.is_relative_to(folder)), None)
        source = pathlib.Path(command["file"]).resolve()
        if target is None or obj.suffix != ".o":
            continue  # a precompiled header is read through the objects that use it
        sources = [source]
        if source.is_relative_to(b.build) and "/Unity/" in source.as_posix():
            sources = [pathlib.Path(name).resolve() for name in UNITY_INCLUDE.findall(source.read_text())]
        objects[obj] = (target, sources)
    return objects


def files_read(b: Build, objects) -> dict[pathlib.Path, set[pathlib.Path]]:
    """Every file the compiler read for each object: Ninja's dependency log, the object's inputs in
    the graph, and what an assembler source of it .incbins."""
    out = subprocess.run(["ninja", "-C", str(b.build), "-t", "deps"], check=True, capture_output=True,
                         text=True).stdout
    read = {obj: set(b.inputs.get(obj, [])) for obj in objects}
    obj = None
    for line in out.splitlines():
        if line and not line.startswith(" "):
            obj = (b.build / line.split(": #deps", 1)[0]).resolve()
        elif line.strip() and obj in read:
            read[obj].add(b.path(line.strip(), b.build))
    incbins = {}  # each file read: the files it .incbins (an assembler source's, an asm statement's)
    for files in read.values():
        for path in list(files):
            if path not in incbins:
                text = path.read_text(errors="replace") if path.is_file() and path.stat().st_size < 1 << 22 else ""
                incbins[path] = {b.path(name, path.parent) for name in INCBIN.findall(text)}
            files |= incbins[path]
    return read


def check_includes(b: Build, objects, read, faults: list[str]) -> int:
    for obj, files in read.items():
        for path in files:
            b.judge(objects[obj][0], path, f"compiles {b.place(obj)} from", faults)
    return sum(map(len, read.values()))


# Comments, raw and plain string literals, character literals (not a digit separator: 1'000).
NOT_CODE = re.compile(r'//[^\n]*|/\*.*?\*/|R"([^(\s\\]{0,16})\(.*?\)\1"|"(?:\\.|[^"\\\n])*"'
                      r"|(?<![0-9A-Fa-f])'(?:\\.|[^'\\\n])*'", re.S)
# A name counts as declared or defined when declaration words (a return type, static, a template's
# head) alone open its statement and a "(" follows it; any other mention is a use, in a macro too.
TESTING_ONLY_NAME = re.compile(r"(?:::\s*)?(?:\w+\s*(?:<[^<>;{}()]*>\s*)?::\s*)*(\w*%s)\b" % TESTING_ONLY)
STATEMENT_START = re.compile(r"[;{}]|^[ \t]*#(?:[^\n\\]|\\.)*\n|\b(?:public|protected|private)\s*:(?!:)|\[\[.*?\]\]",
                             re.M | re.S)
DECLARATION_WORDS = re.compile(r"(?:[\w<>,*&\s]|::|\.\.\.)*")
# Keywords that open an expression, and operators: a shift, or a sign with blanks on both sides.
NOT_DECLARATION_WORDS = re.compile(
    r"\b(?:return|co_return|co_yield|co_await|throw|new|delete|case|default|else|do|using|goto|sizeof|decltype"
    r"|typeid|alignof|noexcept|static_assert|namespace|operator)\b|<<|\s(?:>>|&&|[<>*&])\s")


def check_testing_only_uses(b: Build, objects, read, faults: list[str]) -> None:
    """A use of a ...ForTesting name in any file of the project a shipped object was compiled from,
    an inline call the compiler expanded in place included (which leaves no symbol)."""
    files = {f for obj, fs in read.items() if not objects[obj][0]["kind"] for f in fs | set(objects[obj][1])}
    for path in sorted(f for f in files if (f.is_relative_to(b.top) or f.is_relative_to(b.build)) and f.is_file()):
        text = path.read_text(encoding="utf-8", errors="replace")
        if TESTING_ONLY not in text or path.suffix in (".S", ".s"):
            continue
        # Comments and literals become blanks that keep the line count.
        code = NOT_CODE.sub(lambda m: "\n" * m.group(0).count("\n") + " ", text)
        for name in TESTING_ONLY_NAME.finditer(code):
            opening = max((m.end() for m in STATEMENT_START.finditer(code, 0, name.start())), default=0)
            before = code[opening:name.start()]
            if not (re.search(r"\w", before) and DECLARATION_WORDS.fullmatch(before)
                    and not NOT_DECLARATION_WORDS.search(before) and re.match(r"\s*\(", code[name.end():])):
                faults.append(f"{b.place(path)}:{code.count(chr(10), 0, name.start()) + 1}: shipped code uses "
                              f"{name.group(1)}, which only tests may call")


def symbol_table(b: Build, objects):
    """Per object: the symbols it defines (with nm's letter) and those it uses, weakly or not."""
    out = subprocess.run(["nm", "-A", "-P", "--no-sort", *map(str, objects)], check=True, capture_output=True,
                         text=True).stdout
    defined, used = collections.defaultdict(dict), collections.defaultdict(set)
    paths = {}
    for line in out.splitlines():
        fields = line.split()
        if len(fields) < 3:
            continue
        obj, name, kind = paths.setdefault(fields[0], pathlib.Path(fields[0].rstrip(":"))), fields[1], fields[2]
        if kind in "Uw":
            used[obj].add(name)
        elif kind not in "Nn?":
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
    text = "".join(f"#include <{h}>\n" for h in HOST["standard_c_headers"])
    cc = compiler.replace("clang++", "clang").replace("g++", "gcc")
    out = subprocess.run([cc, "-std=c17", "-E", "-P", "-x", "c", "-"], input=text, check=True, capture_output=True,
                         text=True).stdout
    return set(re.findall(r"\b([A-Za-z_]\w*)\s*\(", out)) | set(HOST["standard_calls"])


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
    listed = {(b.top / "src" / name).resolve(): set(entry["calls"]) for name, entry in HOST_HEADER_USERS.items()}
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
            if shipped and TESTING_ONLY in name:
                faults.append(f"{where} calls {readable}, which only tests may call")
            owners = definers.get(name)
            if owners:
                if not any(t is target or b.may_use(target, t["folder"] or "", t["kind"]) for t in owners):
                    faults.append(f"{where} calls {readable}, defined in {', '.join(sorted({what(t) for t in owners}))}")
                continue
            library = host.get(name)
            if library is None or library in HOST["portable"] or target["kind"] or target["folder"] == "platform":
                continue
            if library in HOST["c_library"]:
                if name.startswith("_") or name in standard:
                    continue
                if mentions([s for s in sources if name in listed.get(s, ())], name):
                    continue
                faults.append(f"{where} calls {readable} of the host's {library}: only the platform layer does "
                              f"(or a file layers.toml's host_header_users lists, with the call among its calls)")
            elif target["folder"] not in HOST["users"].get(library, []):
                faults.append(f"{where} calls {readable} of the host's {library}, which "
                              f"{', '.join(HOST['users'].get(library, [])) or 'no folder'} may call")
    check_weak(b, objects, names, host, faults)
    return calls


def check_weak(b: Build, objects, names, host, faults: list[str]) -> None:
    """Every weak definition a shipped object makes itself (one in no COMDAT group: not an inline
    function's or a template's copy) is a declared seam whose body is its no-fault answer, read from
    the source that defines it; every weak reference is to a seam or to the host's runtime."""
    shipped = [o for o, (t, _) in objects.items() if not t["kind"] and t["folder"] in b.layering.rank]
    out = subprocess.run(["readelf", "-W", "-g", "-s", *map(str, shipped)], check=True, capture_output=True,
                         text=True).stdout if shipped else ""
    per_object = {}
    for part in re.split(r"^File: ", out, flags=re.M)[1:] if len(shipped) > 1 else [f"{shipped[0]}\n{out}"] * bool(shipped):
        path, text = part.split("\n", 1)
        grouped = set(re.findall(r"^\s+\[\s*(\d+)\]\s+\S", "\n".join(
            line for block in re.findall(r"COMDAT group section.*?(?:\n\n|\Z)", text, re.S) for line in block.splitlines()[2:]),
            re.M))
        per_object[pathlib.Path(path.strip().rstrip(":"))] = [
            (f[7], f[6]) for line in text.splitlines() for f in [line.split()] if len(f) >= 8 and f[4] == "WEAK"
            and (f[6] == "UND" or f[6] not in grouped)]
    for obj, weak in sorted(per_object.items()):
        target, sources = objects[obj.resolve()]
        for name, section in weak:
            seam = names.get(name, name).split("(")[0]
            if re.match(r"_[_A-Z]", name) and not name.startswith("_Z"):
                continue  # the compiler's and the runtime's own (a sanitizer's, __start_ of a section)
            where = f"{what(target)}: {b.place(obj)}"
            if section == "UND":
                if seam not in SEAMS and name not in host:
                    faults.append(f"{where} refers weakly to {seam}, no seam layers.toml declares")
                continue
            if seam not in SEAMS:
                faults.append(f"{where} defines {seam} weakly, no seam layers.toml declares")
                continue
            bodies = [body for s in sources if s.is_file() for body in weak_bodies(s.read_text(), seam.split("::")[-1])]
            if not bodies or any(re.sub(r"\s", "", body) != re.sub(r"\s", "", SEAMS[seam]) for body in bodies):
                faults.append(f"{where} defines the seam {seam} weakly as {{{' / '.join(bodies) or '(unread)'}}}, not its "
                              f"no-fault {{{SEAMS[seam]}}}")


def weak_bodies(text: str, name: str):
    """The bodies of the weak definitions of `name` in a source."""
    for found in re.finditer(r"\bweak\b[^;{}]*?\b%s\s*\([^)]*\)[^;{]*\{" % name, text):
        depth, at = 1, found.end()
        while depth and at < len(text):
            depth += {"{": 1, "}": -1}.get(text[at], 0)
            at += 1
        yield text[found.end():at - 1].strip()


def check_shipped_files(b: Build, objects, faults: list[str]) -> None:
    """A shipped object names no file of test code to load or start (its strings, narrow or wide),
    and a shipped program, as linked, defines no test code (a ...ForTesting function, a test
    namespace's)."""
    test_files = {a.name: t for a, t in b.by_artifact.items() if t["kind"] and t["type"] in PROGRAMS}
    beside = tuple(str(b.top / area) for area in RULES["beside"])
    for obj, (target, _) in sorted(objects.items()):
        if target["kind"] or target["folder"] not in b.layering.rank:
            continue
        data = obj.read_bytes()
        strings = [s.decode() for s in re.findall(rb"[\x20-\x7e]{4,}", data)]
        strings += [s.decode("utf-32-le") for s in re.findall(rb"(?:[\x20-\x7e]\x00\x00\x00){4,}", data)]
        for string in (s for s in strings if not re.search(r"\s", s)):  # a path or a file's name, not a message
            named = [test_files[w] for w in re.split(r"[/\\\"'=:]+", string) if w in test_files]
            if named or string.startswith(beside):
                faults.append(f"{what(target)}: {b.place(obj)} names {string!r}, a file of "
                              f"{what(named[0]) if named else 'tests/ or tools/'}")
    for path, target in sorted(b.by_artifact.items()):
        if target["kind"] or target["type"] not in PROGRAMS or target["folder"] not in b.layering.rank:
            continue
        out = subprocess.run(["nm", "-C", "--defined-only", "--no-sort", str(path)], capture_output=True, text=True)
        if out.returncode != 0:
            faults.append(f"{what(target)}: {b.place(path)} cannot be read: build the tree first")
        # Of a ...ForTesting function only its code counts: a sanitizer's metadata keeps the data
        # named after it (a static of its body, its lambdas' type information) in an instrumented tree.
        faults += [f"{what(target)}: {b.place(path)} holds {name}, test code"
                   for line in out.stdout.splitlines() for _, kind, name in [line.split(" ", 2)]
                   if TEST_NAME.search(name) and (kind in "TtWi" or not name.count(TESTING_ONLY))]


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
             if kind == "T" and name in test_uses and name not in referred and TESTING_ONLY not in name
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
    check_places(b, faults)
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
    read = files_read(b, objects)
    files = check_includes(b, objects, read, faults)
    check_testing_only_uses(b, objects, read, faults)
    calls = check_symbols(b, objects, compiler, faults)
    check_shipped_files(b, objects, faults)
    for fault in dict.fromkeys(faults):
        print(fault)
    if faults:
        print(f"{len(dict.fromkeys(faults))} place(s) against the layering or the shipped code (rules: layers.toml)")
        return 1
    print(f"{len(b.targets)} targets, {edges} link edges, {len(objects)} objects, {files} files read and {calls} "
          f"symbols used follow the layering")
    return 0


if __name__ == "__main__":
    sys.exit(main())
