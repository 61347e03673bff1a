#!/usr/bin/env python3
"""check_layering.py against a copy of the project's sources with one case planted at a time: each
planted fault must fail the check with a line naming it, each planted allowed use must pass.
Usage: check_layering_test.py PROJECT_FOLDER
"""
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

CHECK = pathlib.Path(__file__).with_name("check_layering.py")

# (what is planted, file, how: write/append/remove, text, the fault line it must give; None: passes)
CASES = [
    ("quoted upward include", "src/base/planted.cpp", "write", '#include "engine/core/install.h"\n',
     "src/base/planted.cpp:1: engine/core/install.h goes from base to engine/core"),
    ("angle-bracket upward include", "src/base/planted.cpp", "write", "#include <engine/core/install.h>\n",
     "src/base/planted.cpp:1: engine/core/install.h goes from base to engine/core"),
    ("upward include by a relative path", "src/base/planted.cpp", "write", '#include "../engine/core/install.h"\n',
     "goes from base to engine/core"),
    ("upward include from a .hpp", "src/machine/planted.hpp", "write", "#include <ui/toolkit/window.h>\n",
     "src/machine/planted.hpp:1: ui/toolkit/window.h goes from machine to ui/toolkit"),
    ("upward include from a .inc", "src/machine/planted.inc", "write", '#include "ui/toolkit/window.h"\n',
     "src/machine/planted.inc:1: ui/toolkit/window.h goes from machine to ui/toolkit"),
    ("upward include from a .cc", "src/machine/planted.cc", "write", '#include "ui/toolkit/window.h"\n',
     "src/machine/planted.cc:1: ui/toolkit/window.h goes from machine to ui/toolkit"),
    ("upward include from a .c", "src/machine/planted.c", "write", '#include "ui/toolkit/window.h"\n',
     "src/machine/planted.c:1: ui/toolkit/window.h goes from machine to ui/toolkit"),
    ("include within one layer", "src/net/planted.cpp", "write", '#include "ipc/ipc_packet.h"\n',
     "ipc/ipc_packet.h goes from net to ipc"),
    ("ui/toolkit including ui/installer", "src/ui/toolkit/planted.cpp", "write", '#include "ui/installer/install_window.h"\n',
     "ui/installer/install_window.h goes from ui/toolkit to ui/installer"),
    ("engine/teemo including engine/core", "src/engine/teemo/planted.h", "write", "#include <engine/core/install.h>\n",
     "engine/core/install.h goes from engine/teemo to engine/core"),
    ("shipped code including test support", "src/base/planted.cpp", "write", '#include "tests/support/sandbox_env.h"\n',
     "tests/support/sandbox_env.h goes from base to tests"),
    ("include found nowhere", "src/base/planted.cpp", "write", '#include "base/no_such_header.h"\n',
     "src/base/planted.cpp:1: base/no_such_header.h is found in no include folder"),
    ("angle-bracket include of our folder found nowhere", "src/base/planted.cpp", "write",
     "#include <engine/no_such_header.h>\n",
     "src/base/planted.cpp:1: engine/no_such_header.h is found in no include folder"),
    ("a sub-folder the table lacks", "src/engine/planted/planted.cpp", "write", '#include "engine/core/install.h"\n',
     "src/engine/planted/planted.cpp: folder engine/planted has no place in the layering"),
    ("a shipped _support.cpp", "src/engine/core/planted_support.cpp", "write", '#include "engine/core/install.h"\n',
     "src/engine/core/planted_support.cpp: test support in the shipped tree belongs in tests/support/"),
    ("unistd.h outside the platform layer", "src/base/planted.cpp", "write", "#include <unistd.h>\n",
     "src/base/planted.cpp:1: <unistd.h> is the host's"),
    ("sys/ header outside the platform layer", "src/ui/installer/planted.cpp", "write", "#include <sys/stat.h>\n",
     "src/ui/installer/planted.cpp:1: <sys/stat.h> is the host's"),
    ("dirent.h in a header", "src/app/planted.h", "write", "#include <dirent.h>\n",
     "src/app/planted.h:1: <dirent.h> is the host's"),
    ("a listed host-header user that includes none", "src/sysinfo/crash_filter.cpp", "write",
     '#include "sysinfo/crash_filter.h"\n',
     "src/sysinfo/crash_filter.cpp: listed in host_header_users but includes no host header"),
    ("a listed host-header user that is gone", "src/sysinfo/crash_filter.cpp", "remove", "",
     "src/sysinfo/crash_filter.cpp: listed in host_header_users but not there"),
    ("upward include from a .def", "src/machine/planted.def", "write", '#include "ui/toolkit/window.h"\n',
     "src/machine/planted.def:1: ui/toolkit/window.h goes from machine to ui/toolkit"),
    ("upward include from a .tcc", "src/base/planted.tcc", "write", "#include <engine/core/install.h>\n",
     "src/base/planted.tcc:1: engine/core/install.h goes from base to engine/core"),
    ("include through a macro", "src/base/planted.cpp", "write",
     '#define PLANTED_HEADER "engine/core/install.h"\n#include PLANTED_HEADER\n',
     "src/base/planted.cpp:2: #include PLANTED_HEADER names no file"),
    # What the layering allows.
    ("angle-bracket include of a lower folder", "src/ui/installer/planted.cpp", "write",
     "#include <ui/toolkit/window.h>\n#include <engine/core/install.h>\n#include <vector>\n#include <fmt/format.h>\n", None),
    ("test code with test support and host headers", "src/base/planted_test.cpp", "write",
     '#include <unistd.h>\n#include "tests/support/sandbox_env.h"\n', None),
]


class CheckLayeringTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory(prefix="layering_")
        cls.top = pathlib.Path(cls.scratch.name)
        project = pathlib.Path(sys.argv[1]).resolve()
        for area in ("src", "tests", "tools", "cmake"):
            shutil.copytree(project / area, cls.top / area)

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def run_check(self):
        done = subprocess.run([sys.executable, str(CHECK), str(self.top)], capture_output=True, text=True, timeout=120)
        return done.returncode, done.stdout + done.stderr

    def test_the_project_as_it_is_passes(self):
        code, output = self.run_check()
        self.assertEqual(code, 0, output)

    def test_each_planted_case(self):
        for what, name, how, text, fault in CASES:
            with self.subTest(what):
                path = self.top / name
                before = path.read_bytes() if path.exists() else None
                try:
                    path.parent.mkdir(parents=True, exist_ok=True)
                    if how == "remove":
                        path.unlink()
                    else:
                        with path.open("a" if how == "append" else "w", encoding="utf-8") as out:
                            out.write(text)
                    code, output = self.run_check()
                finally:
                    if before is None:
                        path.unlink(missing_ok=True)
                    else:
                        path.write_bytes(before)
                if fault is None:
                    self.assertEqual(code, 0, output)
                else:
                    self.assertEqual(code, 1, output)
                    self.assertIn(fault, output)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
