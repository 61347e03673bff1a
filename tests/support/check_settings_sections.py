#!/usr/bin/env python3
"""Fails, naming each, when a settings section is read but not checked at start.

A module reads its section with `platform::LoadSettings<Record>("section")` and registers the same
record for the start's check with `platform::RegisterSettingsSection<Record>("section")`. A section
read without that registration is never checked: a wrong value in it would silently keep the
built-in one. The registration must sit in the same source file as the read, so that the program
that links the read links the check too. A read whose section is not written out as a string cannot
be matched and fails as well.

The start's check refuses a section no program of the project reads; no one program links every
registration, so the list of them is written out (kProjectSections in src/platform/settings.cpp).
It must hold each section a program's source registers (test sources' own sample sections aside) and
no other.
Usage: check_settings_sections.py SOURCE_ROOT [FOLDER ...]   (folders default to src)
"""
import pathlib
import re
import sys

COMMENT = re.compile(r"//[^\n]*")
READ = re.compile(r"\bLoadSettings<\s*([\w:]+)\s*>\s*\(([^)]*)\)")
CHECKED = re.compile(r"\bRegisterSettingsSection<\s*([\w:]+)\s*>\s*\(\s*\"([^\"]*)\"\s*\)")
LITERAL = re.compile(r"^\s*\"([^\"]*)\"\s*$")


def unchecked_reads(root: pathlib.Path, folders: list[str]) -> list[str]:
    found = []
    for folder in folders:
        for path in sorted((root / folder).rglob("*")):
            if path.suffix not in (".cpp", ".h") or not path.is_file():
                continue
            text = COMMENT.sub("", path.read_text(encoding="utf-8", errors="replace"))
            checked = {(record.split("::")[-1], section) for record, section in CHECKED.findall(text)}
            for record, argument in READ.findall(text):
                where = path.relative_to(root)
                literal = LITERAL.match(argument)
                if not literal:
                    if record != "T":  # the template itself, in settings.h
                        found.append(f"{where}: LoadSettings<{record}>({argument.strip()}): the section is not a string")
                    continue
                if (record.split("::")[-1], literal.group(1)) not in checked:
                    found.append(f'{where}: LoadSettings<{record}>("{literal.group(1)}") with no '
                                 f'RegisterSettingsSection<{record}>("{literal.group(1)}") in the same file')
    return found


PROJECT_SECTIONS = re.compile(r"\bkProjectSections\[\]\s*=\s*\{([^}]*)\}")
SECTIONS_FILE = "src/platform/settings.cpp"


def unlisted_sections(root: pathlib.Path, folders: list[str]) -> list[str]:
    listing = PROJECT_SECTIONS.search(COMMENT.sub("", (root / SECTIONS_FILE).read_text(encoding="utf-8")))
    if not listing:
        return [f"{SECTIONS_FILE}: no kProjectSections list"]
    listed = set(re.findall(r"\"([^\"]*)\"", listing.group(1)))
    registered: dict[str, str] = {}
    for folder in folders:
        for path in sorted((root / folder).rglob("*")):
            if path.suffix not in (".cpp", ".h") or not path.is_file() or path.stem.endswith("_test"):
                continue
            text = COMMENT.sub("", path.read_text(encoding="utf-8", errors="replace"))
            for _, section in CHECKED.findall(text):
                registered.setdefault(section, str(path.relative_to(root)))
    found = [f'{where}: section "{section}" is registered but not in kProjectSections ({SECTIONS_FILE})'
             for section, where in sorted(registered.items()) if section not in listed]
    found += [f'{SECTIONS_FILE}: kProjectSections lists "{section}", which no program registers'
              for section in sorted(listed - registered.keys())]
    return found


def main() -> int:
    root = pathlib.Path(sys.argv[1])
    folders = sys.argv[2:] or ["src"]
    found = unchecked_reads(root, folders) + unlisted_sections(root, folders)
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
