#!/usr/bin/env python3
"""check_docs.py against the project's documents with one of them changed at a time: each planted
false claim must fail the check with the line naming it, true claims of each kind must pass.
Usage: check_docs_test.py PROJECT_FOLDER
"""
import pathlib
import sys
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).parent))
import check_docs  # noqa: E402

# (what is planted, document, (old text, new text): appended when old is None, the fault lines it
# must give, each as (the text whose line it names, the rest of the line))
CASES = [
    ("a source that is not there", "docs/options.md", (None, "See `src/engine/core/install_wrapper.h`.\n"),
     [("install_wrapper", "`src/engine/core/install_wrapper.h` is not in the tree, nor a name the code writes")]),
    ("a folder before a placeholder that is not there", "docs/options.md", (None, "In `tests/e2e2/<folder>/`.\n"),
     [("e2e2", "tests/e2e2/ (of `tests/e2e2/<folder>/`) is not in the tree")]),
    ("a file name neither in the tree nor written by the code", "docs/options.md", (None, "Logs `kestrun_setup.log`.\n"),
     [("kestrun_setup", "`kestrun_setup.log` is not in the tree, nor a name the code writes")]),
    ("a program the build does not make", "docs/options.md", (None, "Run `build/src/installer/KestrunSetup`.\n"),
     [("KestrunSetup",
       "`build/src/installer/KestrunSetup`: KestrunSetup is no name the build of src/installer makes")]),
    ("a relative link to no file", "docs/options.md", (None, "See [it](no_such.md).\n"),
     [("no_such", "the link no_such.md: no_such.md is not in the tree")]),
    ("a link to no heading", "docs/options.md", (None, "See [it](testing.md#no-such-heading).\n"),
     [("no-such", "the link testing.md#no-such-heading: testing.md has no heading #no-such-heading")]),
    ("a function nobody declares", "docs/options.md", (None, "Calls `engine::StartEverything()`.\n"),
     [("StartEverything", "`engine::StartEverything`: no source under src, tools, tests declares StartEverything")]),
    ("a function in another namespace than the one named (its file names that one too)", "docs/options.md",
     (None, "Calls `platform::DecidingUserHive()`.\n"),
     [("DecidingUserHive", "`platform::DecidingUserHive`: no source declares DecidingUserHive in platform")]),
    ("a constant nobody declares", "docs/options.md", (None, "Ends with `kDiskFullExitCode`.\n"),
     [("kDiskFull",
       "`kDiskFullExitCode`: no source under src, tools, tests declares kDiskFullExitCode")]),
    ("a test program the build does not make", "docs/options.md", (None, "Run `installer_crash_points_tests`.\n"),
     [("installer_crash", "`installer_crash_points_tests`: no source or build file of the tree has this name")]),
    ("an option no program takes", "docs/options.md", (None, "| `--force-mode` | whole number | the mode |\n"),
     [("--force-mode", "`--force-mode`: no program of the tree takes this option")]),
    ("a key its section does not read", "docs/options.md", (None, "Set `net.stall_secs`.\n"),
     [("stall_secs", "`net.stall_secs`: no settings record of section net reads stall_secs")]),
    ("a section no record is read as", "docs/options.md", (None, "Set `network.stall_seconds`.\n"),
     [("network", "`network.stall_seconds`: no settings record is read as section network")]),
    ("a wrong default in the bounds table", "docs/design.md", ("`net.stall_seconds` (30)", "`net.stall_seconds` (31)"),
     [("`net.stall_seconds` (31)", "`net.stall_seconds` (31): the code's default is 30")]),
    ("a wrong default with a unit", "docs/design.md", ("`ui.image_max_bytes` (8 MiB)", "`ui.image_max_bytes` (8 KiB)"),
     [("`ui.image_max_bytes` (8 KiB)", "`ui.image_max_bytes` (8 KiB): the code's default is 8388608")]),
    ("a wrong default in the README's settings table", "README.md", ('| `"sdl"` |', '| `"gl"` |'),
     [('`"gl"`', '`ui.backend` ("gl"): the code\'s default is "sdl"')]),
    ("an exit code with a wrong number", "docs/design.md", ("| 121 |", "| 122 |"),
     [("| 122 |", "exit code 122 is no code the installer ends with"),
      ("| Code | Meaning |", "the table leaves out exit code 121 (kSandboxRootRefusedExitCode)")]),
    ("an exit code left out", "docs/design.md", ("| 78 | the settings file cannot be used |\n", ""),
     [("| Code | Meaning |", "the table leaves out exit code 78 (kBadSettingsExitCode)")]),
    ("a result the run turns into 0 listed as an exit code", "docs/design.md",
     ("| 102 |", "| 101 | another installer runs |\n| 102 |"),
     [("| 101 |", "exit code 101 is no code the installer ends with")]),
    ("a fenced example is left alone, the lines after it still counted", "docs/options.md",
     (None, "```\n`src/no_such.h`\n```\nThen `src/no_such_either.h`.\n"),
     [("no_such_either", "`src/no_such_either.h` is not in the tree, nor a name the code writes")]),
    ("true claims of each kind", "docs/options.md",
     (None, "`src/platform/settings.h`, `platform/json_bounded.h`, `tests/support/<folder>/`, `kestrun_install.log`, "
            "`build/tools/devserver/test-certs/ca.pem`, `C:\\Windows\\Temp`, `$KESTRUN_ROOT/drives/C`, "
            "[design](design.md#exit-codes), `net::SetEventReporter`, `platform::LoadSettings<T>(\"x\")`, "
            "`ui::installer::testing`, `engine::InstallImpl::RollBack`, "
            "`kWindowUnavailable`, `installer_kill_points_tests`, `OpenHostCodeFile`, `teemo.stall_ms`, "
            "`ui.image_max_side`, `--window-config`, `scripts/demo --window=manual`\n"),
     []),
]


class PlantedClaims(unittest.TestCase):
    root = pathlib.Path(".")

    @classmethod
    def setUpClass(cls):
        cls.tree = check_docs.Tree(cls.root)
        cls.settings = check_docs.Settings(cls.tree)
        cls.codes = check_docs.exit_codes(cls.tree)

    def faults(self, document: pathlib.Path, text: str | None = None) -> list[str]:
        return check_docs.document_faults(self.tree, self.settings, self.codes, document, text)

    def test_the_real_documents_pass(self):
        documents = check_docs.documents(self.root)
        self.assertIn(self.root / "docs/design.md", documents)
        self.assertEqual([fault for document in documents for fault in self.faults(document)], [])

    def test_planted_claims(self):
        for what, document, (old, new), faults in CASES:
            with self.subTest(what):
                text = (self.root / document).read_text(encoding="utf-8")
                if old is None:
                    text += new
                else:
                    self.assertIn(old, text, "the case no longer fits the document")
                    text = text.replace(old, new, 1)
                expected = [f"{document}:{text[:text.index(marker)].count(chr(10)) + 1}: {rest}"
                            for marker, rest in faults]
                self.assertEqual(sorted(self.faults(self.root / document, text)), sorted(expected))


if __name__ == "__main__":
    PlantedClaims.root = pathlib.Path(sys.argv.pop(1)).resolve()
    unittest.main()
