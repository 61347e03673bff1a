#!/usr/bin/env python3
"""Fails, naming file:line, on a claim of the documents that the tree does not bear out.

It reads README.md, docs/*.md and tools/devserver/README.md and checks what they name in backticks
(and the relative links):
  - a path or file name (something with a "/" or a file suffix of FILE_SUFFIXES): it is in the
    tree, from the project folder or from the document's folder. A path of the running product is
    not a tree path and is left alone: an absolute host path, a Windows path, one under a variable
    or a placeholder (`$KESTRUN_ROOT/...`, `<root>/drives/C`). A bare name the tree lacks passes
    when the code writes it as a string (`kestrun_install.log`, `registry.txt`), so a file the run
    makes stays named; a path under a build folder (`build/...`) passes when its folder is in the tree
    and the next part of it is a name the build files mention (a target, a generated folder);
  - a function or type written as `ns::Name` or `Class::Method` (a call's arguments left out): each
    part is declared by some source under src/, tools/ or tests/, the last one in a file that also
    declares the part before it; so is a constant `kName` or a call `Name()` written alone; any other
    name of ours (`snake_case`, `CamelCase`, `CAPITALS_WITH_UNDERSCORE`: a target, a test, a field) is
    declared or written in a source or a build file;
  - a setting, `section.key`: some settings record's OverlaySettings reads that key, with the section
    that record is registered under (RegisterSettingsSection); and in a table of settings and their
    defaults (a column headed "Setting (default)", or a "Default" column whose cell is a value in
    backticks), the default given is the record's initialiser, its constants and units worked out;
  - a command-line option, `--name`: the code or a script writes it, or its name as a string (the
    installer's option table);
  - the exit-code tables (headed "| Code | Meaning |"): each code is one the installer ends with, and
    every code it ends with is in the table. The codes are those ExitCodeMeaning (src/installer/
    startup.cpp) names, but one the run turns into 0 before it ends (`code == X ? 0 : code`).
A document's code blocks (indented or fenced) are examples and left alone.
Usage: check_docs.py PROJECT_FOLDER
"""
import pathlib
import re
import sys

DOCUMENTS = ["README.md", "docs/*.md", "tools/devserver/README.md"]
CODE_FOLDERS = ["src", "tools", "tests"]
# The build's and the scripts' files (a build output's name is looked up in these), from the project
# folder: every file of a folder named, and the files of a suffix below the folders.
BUILD_FILES = ["CMakeLists.txt", "cmake", "scripts", ".ci"]
BUILD_FILES_BELOW = {"CMakeLists.txt", ".cmake", ".py", ".sh"}
FILE_SUFFIXES = {".c", ".cc", ".cpp", ".h", ".hpp", ".inc", ".inl", ".py", ".md", ".json", ".jsonl", ".txt",
                 ".xml", ".db", ".cmake", ".sh", ".supp", ".png", ".svg", ".ico", ".zip", ".7z", ".log",
                 ".out", ".dll", ".exe", ".so", ".lnk", ".bak", ".part", ".pem", ".ini", ".cfg"}
SOURCE_SUFFIXES = {".c", ".cc", ".cpp", ".h", ".hpp", ".inc", ".inl", ".def", ".tcc", ".ipp", ".tpp"}
# Namespaces not ours: a name in them is the library's to declare.
FOREIGN_NAMESPACES = {"std", "nlohmann", "testing"}

SPAN = re.compile(r"`([^`\n]+(?:\n[^`\n]+)?)`")
LINK = re.compile(r"\]\(([^)\s]+)\)")
QUALIFIED = re.compile(r"^~?[A-Za-z_]\w*(?:::~?[A-Za-z_]\w*)+(?=$|[<(])")
# A constant or a call of ours named alone: `kWindowUnavailable`, `HostPath()`.
BARE_NAME = re.compile(r"^(?:k[A-Z]\w*|[A-Z]\w*(?=\(\)$))")
# Any other name of ours: snake_case, CamelCase or CAPITALS with an underscore (a target, a test, a
# field, a variable of the build).
IDENTIFIER = re.compile(r"^(?:[A-Za-z][A-Za-z0-9]*_\w+|[A-Z][a-z0-9]+(?:[A-Z]+[a-z0-9]*)+)$")
OPTION = re.compile(r"(?<![\w-])--([a-z][\w-]*)")
SETTING = re.compile(r"^([a-z][a-z0-9_]*)\.([a-z][a-z0-9_]*)$")
DEFAULT_CELL = re.compile(r"`([a-z][a-z0-9_]*\.[a-z][a-z0-9_]*)`\s*\(([^)]*)\)")
# A comment, or a string or character literal kept whole (so that "https://" is no comment).
COMMENT = re.compile(r"(\"(?:\\.|[^\"\\\n])*\"|'(?:\\.|[^'\\\n])*')|//[^\n]*|/\*.*?\*/", re.S)
UNITS = {"KiB": 1 << 10, "MiB": 1 << 20, "GiB": 1 << 30}


def line_of(text: str, offset: int) -> int:
    return text.count("\n", 0, offset) + 1


class Tree:
    """The project's files and what its sources declare, read once."""

    def __init__(self, root: pathlib.Path):
        self.root = root
        self.sources: dict[pathlib.Path, str] = {}
        for folder in CODE_FOLDERS:
            for path in sorted((root / folder).rglob("*")):
                if path.suffix in SOURCE_SUFFIXES and path.is_file():
                    text = path.read_text(encoding="utf-8", errors="replace")
                    self.sources[path] = COMMENT.sub(lambda m: m.group(1) or "", text)
        # Every string the code and the build write, for the names of files the run or build makes.
        build = [root / name for name in BUILD_FILES if (root / name).is_file()]
        build += [path for name in BUILD_FILES if (root / name).is_dir() for path in sorted((root / name).rglob("*"))]
        # (Not this check and its test, whose planted names are no names of the tree.)
        build += [path for folder in CODE_FOLDERS + ["bench", "res"] for path in sorted((root / folder).rglob("*"))
                  if (path.name in BUILD_FILES_BELOW or path.suffix in BUILD_FILES_BELOW)
                  and not path.name.startswith(pathlib.Path(__file__).stem)]
        self.build_text = "\n".join(path.read_text(encoding="utf-8", errors="replace")
                                    for path in build if path.is_file())
        self.file_names = {path.name for path in self.sources}
        self.written = "\n".join(list(self.sources.values()) + [self.build_text])
        self._declared: dict[str, list[tuple[pathlib.Path, re.Match]]] = {}

    def exists(self, relative: str, folder: pathlib.Path) -> bool:
        # src/ as well: a header is named as it is included (`platform/json_bounded.h`).
        return any((base / relative).exists() for base in (self.root, folder, self.root / "src"))

    def writes(self, name: str, text: str | None = None) -> bool:
        """Whether the code or the build (or `text`) writes `name` whole: not the tail of a longer
        name, nor a file name's head (a folder's name may go on)."""
        text = self.written if text is None else text
        at = text.find(name)
        while at >= 0:
            before = text[at - 1] if at else " "
            after = text[at + len(name)] if at + len(name) < len(text) else " "
            whole_after = name.endswith("/") or not (after.isalnum() or after in "_-")
            if not (before.isalnum() or before in "_.-") and whole_after:
                return True
            at = text.find(name, at + 1)
        return False

    def declaring(self, name: str) -> list[tuple[pathlib.Path, re.Match]]:
        """Where `name` is declared: a namespace, type, enumerator, function or variable (the source
        and the declaring line)."""
        if name not in self._declared:
            word = re.escape(name)
            declaration = re.compile(
                rf"\b(?:namespace(?:\s+\w+::)*|class|struct|union|enum(?:\s+class)?)\s+(?:\[\[[^\]]*\]\]\s*)?{word}\b"
                rf"|\busing\s+{word}\s*="
                rf"|^[ \t]*{word}\s*(?:=[^=]|,|$)"  # an enumerator
                rf"|^[ \t]*(?!(?:return|co_return|throw|else|case|delete|new|goto)\b)"
                rf"(?:[\w:<>,*&]+[ \t]+)+[*&]*(?:\w+::)*{word}\s*[(=;{{\[]"  # function, variable
                rf"|^[ \t]*(?:\w+::)+~?{word}\s*\([^;]*$")  # a constructor defined out of its class
            lines = re.compile(rf"^.*\b{word}\b.*$", re.M)  # the pattern above runs on these lines only
            self._declared[name] = [(path, line) for path, text in self.sources.items() if name in text
                                    for line in lines.finditer(text) if declaration.search(line.group(0))]
        return self._declared[name]

    def declared_in(self, name: str, outer: str) -> bool:
        """Whether `name` is declared inside the namespace, class or struct `outer`, or as `outer::name`."""
        scope = re.compile(rf"\b(?:namespace|class|struct|union|enum(?:\s+class)?)\s+(?:\w+::)*{re.escape(outer)}"
                           rf"(?:::\w+)*\b[^;{{}}()]*\{{")
        for path, line in self.declaring(name):
            if re.search(rf"\b{re.escape(outer)}::~?{re.escape(name)}\b", line.group(0)):
                return True
            text = self.sources[path]
            if any(opening.end() <= line.start() < opening.end() - 1 + len(block(text, opening.end() - 1))
                   for opening in scope.finditer(text, 0, line.start())):
                return True
        return False


# -- paths --------------------------------------------------------------------------------------

def is_runtime_path(token: str) -> bool:
    """A path of the running product or the host, not of the tree."""
    return (token[0] in "/$~<\\%" or "\\" in token or "://" in token or re.match(r"^[A-Za-z]:[\\/]", token) is not None
            or token.startswith("./"))


def is_placeholder(part: str) -> bool:
    return any(mark in part for mark in "<>*{}[]\"") or "..." in part or "XXX" in part or \
        re.fullmatch(r"[A-Z][A-Z0-9_]*", part) is not None


def path_fault(token: str, document: pathlib.Path, tree: Tree) -> str | None:
    if is_runtime_path(token):
        return None
    looks_like_path = "/" in token or pathlib.PurePosixPath(token).suffix.lower() in FILE_SUFFIXES
    if not looks_like_path:
        return None
    whole = token.rstrip("/").split("/")
    # A placeholder ends what can be checked: the folders before it must be there.
    cut = next((i for i, part in enumerate(whole) if is_placeholder(part)), len(whole))
    parts = whole[:cut]
    if not parts:
        return None
    if re.fullmatch(r"build(?:-[\w-]+)?", parts[0]):
        return build_path_fault(token, parts[1:], tree)
    relative = "/".join(parts)
    if tree.exists(relative, document.parent):
        return None
    if cut < len(whole):
        # A folder of the host the code names (`sys/...`) passes as well.
        return None if tree.writes(relative + "/") else f"{relative}/ (of `{token}`) is not in the tree"
    if len(parts) == 1 and (parts[0] in tree.file_names or tree.writes(parts[0])
                            or re.fullmatch(r"[A-Z][A-Z0-9_]*\.\w+", parts[0])):
        # A source named by its file name, a file the run makes that the code names, or a name in
        # capitals, which stands for one (`seal INSTALLER CONFIG.json OUTPUT`).
        return None
    return f"`{token}` is not in the tree, nor a name the code writes"


def build_path_fault(token: str, parts: list[str], tree: Tree) -> str | None:
    """build/<tree folder>/<a name the build makes>[/...]: the folder is there and the name is one
    the build files or scripts mention."""
    kept = 0
    while kept < len(parts) and (tree.root / "/".join(parts[:kept + 1])).is_dir():
        kept += 1
    if kept == len(parts):
        return None
    name = parts[kept]
    if tree.writes(name, tree.build_text):
        return None
    return f"`{token}`: {name} is no name the build of {'/'.join(parts[:kept]) or 'the project'} makes"


# -- functions and types ---------------------------------------------------------------------------

def name_fault(span: str, tree: Tree) -> str | None:
    match = QUALIFIED.match(span) or BARE_NAME.match(span)
    if not match:
        return None
    parts = [part.lstrip("~") for part in match.group(0).split("::")]
    if parts[0] in FOREIGN_NAMESPACES:
        return None
    for index, part in enumerate(parts):
        if not tree.declaring(part):
            return f"`{match.group(0)}`: no source under {', '.join(CODE_FOLDERS)} declares {part}"
        if index and not tree.declared_in(part, parts[index - 1]):
            return f"`{match.group(0)}`: no source declares {part} in {parts[index - 1]}"
    return None


# -- settings --------------------------------------------------------------------------------------

class Settings:
    """The keys each section's records read, with the record's default of each."""

    OVERLAY_BODY = re.compile(r"\bvoid\s+OverlaySettings\s*\([^,]*,\s*(?:[\w:]+::)?(\w+)\s*&\s*(\w+)\s*\)\s*\{")
    OVERLAY_KEY = re.compile(r"\bOverlay(?:Path|Host|Choice)?\s*\(\s*\w+\s*,\s*\"([^\"]+)\"\s*,\s*(?:\w+\.)?(\w+)")
    REGISTERED = re.compile(r"\bRegisterSettingsSection<\s*(?:[\w:]+::)?(\w+)\s*>\s*\(\s*\"([^\"]*)\"\s*\)")

    def __init__(self, tree: Tree):
        self.tree = tree
        sections: dict[str, set[str]] = {}
        for text in tree.sources.values():
            for record, section in self.REGISTERED.findall(text):
                sections.setdefault(record, set()).add(section)
        self.keys: dict[str, dict[str, list[tuple[str, str]]]] = {}  # section -> key -> (record, field)
        for text in tree.sources.values():
            for body in self.OVERLAY_BODY.finditer(text):
                record = body.group(1)
                for key, field in self.OVERLAY_KEY.findall(block(text, body.end() - 1)):
                    for section in sections.get(record, ()):
                        self.keys.setdefault(section, {}).setdefault(key, []).append((record, field))

    def fault(self, section: str, key: str) -> str | None:
        if section not in self.keys:
            return f"`{section}.{key}`: no settings record is read as section {section}"
        if key not in self.keys[section]:
            return f"`{section}.{key}`: no settings record of section {section} reads {key}"
        return None

    def default_fault(self, section: str, key: str, claimed: str) -> str | None:
        for record, field in self.keys.get(section, {}).get(key, []):
            value = self.default(record, field)
            if value is None:
                return f"`{section}.{key}`: the default of {record}::{field} cannot be read"
            if same_value(claimed, value):
                return None
            return f"`{section}.{key}` ({claimed}): the code's default is {value}"
        return None

    def default(self, record: str, field: str, depth: int = 0) -> str | None:
        """The initialiser of `record`'s member `field`, evaluated when it is a number."""
        for text in self.tree.sources.values():
            if record not in text:
                continue
            for found in re.finditer(rf"\b(?:struct|class)\s+{re.escape(record)}\s*(?:final\s*)?\{{", text):
                member = re.search(rf"[\s*&]{re.escape(field)}\s*(?:=\s*([^;]+?)|\{{([^;]*)\}})?\s*;",
                                   block(text, found.end() - 1))
                if member:
                    initialiser = (member.group(1) or member.group(2) or "").strip()
                    return self.evaluate(initialiser, depth) if initialiser else "none"
            alias = re.search(rf"\busing\s+{re.escape(record)}\s*=\s*(?:[\w:]+::)?(\w+)\s*;", text)
            if alias and depth < 8:
                return self.default(alias.group(1), field, depth + 1)
        return None

    def evaluate(self, expression: str, depth: int) -> str:
        if expression.startswith('"') or expression in ("true", "false"):
            return expression
        text = re.sub(r"\b(?:static_cast<[^>]*>|(?:std::)?u?int\d+_t|(?:std::)?size_t)\s*[({]", "(", expression)
        text = re.sub(r"\b((?:[\w]+::)*)(\w+)\{\}\.(\w+)",
                      lambda m: f"({self.default(m.group(2), m.group(3), depth + 1) or m.group(0)})", text)
        text = text.replace("}", ")").replace("'", "")
        if depth < 8:
            text = re.sub(r"\b(?:\w+::)*(k[A-Z]\w*)\b", lambda m: f"({self.constant(m.group(1), depth) or m.group(0)})",
                          text)
        text = re.sub(r"\b(\d+)(?:[uU]?[lL]{0,2}|[lL]{1,2}[uU]?)\b", r"\1", text)
        if re.fullmatch(r"[\d\s()+\-*/<>%]+", text):
            try:
                return str(eval(text.replace("/", "//")))  # noqa: S307: digits and operators only
            except (SyntaxError, ZeroDivisionError):
                pass
        return expression

    def constant(self, name: str, depth: int) -> str | None:
        for text in self.tree.sources.values():
            if name in text:
                found = re.search(rf"\b{re.escape(name)}\s*=\s*([^;]+);", text)
                if found:
                    return self.evaluate(found.group(1).strip(), depth + 1)
        return None


def block(text: str, opening: int) -> str:
    """The text of the braced block whose "{" is at `opening`."""
    depth = 0
    for index in range(opening, len(text)):
        if text[index] == "{":
            depth += 1
        elif text[index] == "}":
            depth -= 1
            if depth == 0:
                return text[opening:index + 1]
    return text[opening:]


def same_value(claimed: str, code: str) -> bool:
    """Whether a document's default ("16 MiB", "4,194,304", "4 KiB/s", "true") is the code's."""
    claimed = claimed.strip().strip("`").strip('"')
    if claimed == code.strip('"'):
        return True
    number = re.fullmatch(r"([\d,]+)\s*(KiB|MiB|GiB)?(?:/s)?", claimed)
    if number and re.fullmatch(r"\d+", code):
        return int(number.group(1).replace(",", "")) * UNITS.get(number.group(2), 1) == int(code)
    return False


# -- exit codes ------------------------------------------------------------------------------------

def exit_codes(tree: Tree) -> dict[int, str]:
    """The codes the installer ends with: those ExitCodeMeaning names, but one turned into 0."""
    startup = tree.sources.get(tree.root / "src/installer/startup.cpp", "")
    meaning = re.search(r"ExitCodeMeaning\s*\(\s*int\s+\w+\s*\)\s*\{", startup)
    names = re.findall(r"\bcase\s+(?:\w+::)*(\w+)\s*:", block(startup, meaning.end() - 1)) if meaning else []
    quiet = set(re.findall(r"==\s*(?:\w+::)*(\w+)\s*\?\s*0\s*:", startup))
    codes = {}
    for name in names:
        if name in quiet:
            continue
        for text in tree.sources.values():
            found = re.search(rf"^\s*(?:inline\s+constexpr\s+[\w:]+\s+)?{re.escape(name)}\s*=\s*(\d+)\s*[,;]",
                              text, re.M) if name in text else None
            if found:
                codes[int(found.group(1))] = name
                break
    return codes


def exit_code_faults(where: str, text: str, codes: dict[int, str]) -> list[str]:
    faults = []
    for table in re.finditer(r"^\|\s*Code\s*\|\s*Meaning\s*\|\n\|[-|\s]+\|\n((?:\|.*\n?)*)", text, re.M):
        listed = set()
        first = line_of(text, table.start(1))
        for offset, row in enumerate(table.group(1).splitlines()):
            code = re.match(r"\|\s*(\d+)\s*\|", row)
            if not code:
                continue
            listed.add(int(code.group(1)))
            if int(code.group(1)) not in codes:
                faults.append(f"{where}:{first + offset}: exit code {code.group(1)} is no code the installer ends with")
        for code, name in sorted(codes.items()):
            if code not in listed:
                faults.append(f"{where}:{line_of(text, table.start())}: the table leaves out exit code {code} ({name})")
    return faults


# -- documents -------------------------------------------------------------------------------------

def document_faults(tree: Tree, settings: Settings, codes: dict[int, str], path: pathlib.Path,
                    raw: str | None = None) -> list[str]:
    """The faults of the document at `path`, or of `raw` read as that document."""
    where = path.relative_to(tree.root).as_posix()
    raw = path.read_text(encoding="utf-8") if raw is None else raw
    # Code blocks, indented or fenced, are examples: blanked, keeping the lines' numbers.
    text = re.sub(r"^```.*?^```[^\n]*", lambda m: "\n" * m.group(0).count("\n"), raw, flags=re.M | re.S)
    text = "\n".join("" if line.startswith("    ") else line for line in text.split("\n"))
    faults = []
    for span in SPAN.finditer(text):
        content = span.group(1).strip()
        line = line_of(text, span.start())
        found = []
        setting = SETTING.match(content)
        if setting and pathlib.PurePosixPath(content).suffix not in FILE_SUFFIXES:
            found.append(settings.fault(*setting.groups()))
        elif QUALIFIED.match(content) or BARE_NAME.match(content):
            found.append(name_fault(content, tree))
        elif IDENTIFIER.match(content):
            if not tree.declaring(content) and not tree.writes(content):
                found.append(f"`{content}`: no source or build file of the tree has this name")
        else:
            found += [path_fault(token, path, tree) for token in content.split()]
        found += [f"`--{option}`: no program of the tree takes this option" for option in OPTION.findall(content)
                  if not tree.writes("--" + option) and f'"{option}"' not in tree.written]
        faults += [f"{where}:{line}: {fault}" for fault in found if fault]
    for link in LINK.finditer(text):
        fault = link_fault(link.group(1), path)
        if fault:
            faults.append(f"{where}:{line_of(text, link.start())}: {fault}")
    faults += default_faults(where, text, settings)
    faults += exit_code_faults(where, text, codes)
    return faults


def link_fault(target: str, document: pathlib.Path) -> str | None:
    """A relative link: its file is there, and so is the heading its #anchor names."""
    if "://" in target or target.startswith("mailto:"):
        return None
    file, _, anchor = target.partition("#")
    linked = (document.parent / file) if file else document
    if not linked.exists():
        return f"the link {target}: {file} is not in the tree"
    if anchor and linked.suffix == ".md":
        headings = re.findall(r"^#+\s+(.*)$", linked.read_text(encoding="utf-8"), re.M)
        slugs = {re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-") for heading in headings}
        if anchor not in slugs:
            return f"the link {target}: {linked.name} has no heading #{anchor}"
    return None


def default_faults(where: str, text: str, settings: Settings) -> list[str]:
    """The defaults of the settings tables: a "Setting (default)" cell, or a "Default" column whose
    cell is a value in backticks beside one setting."""
    faults = []
    for table in re.finditer(r"^(\|.*\|)\n\|[-|\s]+\|\n((?:\|.*\n?)*)", text, re.M):
        header = [cell.strip() for cell in table.group(1).strip("|").split("|")]
        first = line_of(text, table.start(2))
        for offset, row in enumerate(table.group(2).splitlines()):
            claims = []
            if any(cell.startswith("Setting (default)") for cell in header):
                claims = DEFAULT_CELL.findall(row)
            elif "Default" in header:
                cells = [cell.strip() for cell in row.strip().strip("|").split("|")]
                names = [name for name in re.findall(r"`([^`]+)`", cells[0]) if SETTING.match(name)]
                value = (re.fullmatch(r"`([^`]+)`", cells[header.index("Default")])
                         if len(cells) == len(header) else None)
                if len(names) == 1 and value:
                    claims = [(names[0], value.group(1))]
            for name, claimed in claims:
                fault = settings.default_fault(*name.split("."), claimed)
                if fault:
                    faults.append(f"{where}:{first + offset}: {fault}")
    return faults


def documents(root: pathlib.Path) -> list[pathlib.Path]:
    return [path for pattern in DOCUMENTS for path in sorted(root.glob(pattern))]


def main() -> int:
    root = pathlib.Path(sys.argv[1]).resolve()
    tree = Tree(root)
    settings = Settings(tree)
    codes = exit_codes(tree)
    faults = [] if codes else ["src/installer/startup.cpp: no exit codes found in ExitCodeMeaning"]
    for path in documents(root):
        faults += document_faults(tree, settings, codes, path)
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
