#!/usr/bin/env python3
"""Fails, naming each, when a settings section is read but not checked at start.

A module reads its section with `platform::LoadSettings<Record>("section")` and registers the same
record for the start's check with `platform::RegisterSettingsSection<Record>("section")`. A section
read without that registration is never checked: a wrong value in it would silently keep the
built-in one. The registration must sit in the same source file as the read, so that the program
that links the read links the check too. A read whose section is not written out as a string cannot
be matched and fails as well.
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


def main() -> int:
    root = pathlib.Path(sys.argv[1])
    folders = sys.argv[2:] or ["src"]
    found = unchecked_reads(root, folders)
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
