#!/usr/bin/env python3
"""check_build_graph.py against a scratch project laid out like this one (folders of src/ by the
layering's names, test support in tests/support/, the helpers of cmake/), built in one tree again
for each case: the clean project passes, and each planted breach fails the check naming it.
Usage: check_build_graph_test.py CMAKE CMAKE_MODULE_FOLDER WORK_FOLDER
"""
import pathlib
import shutil
import subprocess
import sys

CHECK = pathlib.Path(__file__).with_name("check_build_graph.py")

TOP = """cmake_minimum_required(VERSION 3.25)
project(build_graph_scratch LANGUAGES C CXX ASM)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
include({module}/Kestrun.cmake)
include_directories(${{PROJECT_SOURCE_DIR}}/src ${{PROJECT_SOURCE_DIR}})
find_library(SDL2_LIBRARY SDL2 REQUIRED)
foreach(folder tests/support src/platform src/base src/engine/core src/ui/installer src/installer)
  add_subdirectory(${{folder}})
endforeach()
kestrun_mark_test_support()
kestrun_drop_unreached_code()
kestrun_write_target_kinds()
"""
FILES = {
    "tests/support/CMakeLists.txt": "add_library(kestrun_test_support STATIC sandbox_env.cpp)\n",
    "tests/support/sandbox_env.h": "int SandboxValue();\n",
    "tests/support/sandbox_env.cpp": '#include "tests/support/sandbox_env.h"\nint SandboxValue() { return 1; }\n',
    "src/platform/CMakeLists.txt": "add_library(kestrun_platform STATIC platform.cpp)\n",
    "src/platform/platform.h": "namespace platform { int ProcessId(); }\n"
                               "namespace platform::fault_seams { bool Openat2Missing(); }\n",
    "src/platform/platform.cpp": '#include "platform/platform.h"\n#include <unistd.h>\n'
                                 "int platform::ProcessId() { return ::getpid(); }\n"
                                 "__attribute__((weak)) bool platform::fault_seams::Openat2Missing() { return false; }\n",
    "src/base/CMakeLists.txt": "add_library(kestrun_base STATIC base.cpp)\n"
                               "target_link_libraries(kestrun_base PUBLIC kestrun_platform)\n"
                               "add_executable(base_tests base_test.cpp)\n"
                               "set_target_properties(base_tests PROPERTIES KESTRUN_KIND test)\n"
                               "target_link_libraries(base_tests PRIVATE kestrun_base kestrun_test_support)\n",
    "src/base/base.h": "namespace base { int Twice(); }\n",
    "src/base/base.cpp": '#include "base/base.h"\n#include "platform/platform.h"\n'
                         "int base::Twice() { return 2 * platform::ProcessId(); }\n",
    "src/base/base_test.cpp": '#include "base/base.h"\n#include "tests/support/sandbox_env.h"\n'
                              "int main() { return base::Twice() == SandboxValue() ? 1 : 0; }\n",
    "src/engine/core/CMakeLists.txt": "add_library(kestrun_engine STATIC engine.cpp)\n"
                                      "target_link_libraries(kestrun_engine PUBLIC kestrun_base)\n",
    "src/engine/core/engine.h": "namespace engine { int Run(); void SetTimingsForTesting(int); }\n",
    "src/engine/core/engine.cpp": '#include "engine/core/engine.h"\n#include "base/base.h"\n'
                                  "static int timings = 1;\n"
                                  "int engine::Run() { return base::Twice() * timings; }\n"
                                  "void engine::SetTimingsForTesting(int value) { timings = value; }\n",
    "src/ui/installer/CMakeLists.txt": "add_library(kestrun_installer_ui STATIC window.cpp)\n"
                                       "target_link_libraries(kestrun_installer_ui PUBLIC kestrun_engine)\n",
    "src/ui/installer/window.cpp": '#include "engine/core/engine.h"\n'
                                   "namespace ui::installer { int RunInstallWindowFromBase() { return engine::Run(); } }\n",
    "src/installer/CMakeLists.txt": "add_library(kestrun_installer_core STATIC startup.cpp)\n"
                                    "target_link_libraries(kestrun_installer_core PUBLIC kestrun_installer_ui)\n"
                                    "add_executable(kestrun_installer main.cpp)\n"
                                    "target_link_libraries(kestrun_installer PRIVATE kestrun_installer_core)\n",
    "src/installer/startup.cpp": "namespace ui::installer { int RunInstallWindowFromBase(); }\n"
                                 "int Start() { return ui::installer::RunInstallWindowFromBase(); }\n",
    "src/installer/main.cpp": "int Start();\nint main() { return Start(); }\n",
}
ENGINE_INCLUDE = "src/engine/core/engine.h"
# (what is planted, {file: text to add (a CMakeLists.txt: at its end; "^" first: at its start)}, the
# fault line it must give)
CASES = [
    ("a shipped *_test.cpp with test support and a test-only call",
     {"src/installer/planted_test.cpp": '#include "engine/core/engine.h"\n#include "tests/support/sandbox_env.h"\n'
                                        "int Planted() { engine::SetTimingsForTesting(SandboxValue()); return 0; }\n",
      "src/installer/CMakeLists.txt": "target_sources(kestrun_installer_core PRIVATE planted_test.cpp)\n"},
     "from tests/support/sandbox_env.h"),
    ("a test-only call from shipped code", {"src/installer/startup.cpp": "void Planted() { engine::SetTimingsForTesting(2); }\n"
                                           "namespace engine { void SetTimingsForTesting(int); }\n"},
     None),  # replaced below: the declaration must come first
    ("an upward link through a variable",
     {"src/base/CMakeLists.txt": "set(extra_libs kestrun_engine)\ntarget_link_libraries(kestrun_base PRIVATE ${extra_libs})\n"},
     "kestrun_base (base) links kestrun_engine (engine/core)"),
    ("an upward link by link_libraries",
     {"src/base/CMakeLists.txt": "^link_libraries(kestrun_engine)\n"},
     "kestrun_base (base) links kestrun_engine (engine/core)"),
    ("an upward link by a property",
     {"src/base/CMakeLists.txt": "set_property(TARGET kestrun_base APPEND PROPERTY INTERFACE_LINK_LIBRARIES kestrun_engine)\n"},
     "base_tests (base, test) links kestrun_engine (engine/core)"),
    ("a test library linked by its file path",
     {"src/installer/CMakeLists.txt": "target_link_libraries(kestrun_installer PRIVATE "
                                      "${CMAKE_BINARY_DIR}/tests/support/libkestrun_test_support.a)\n"},
     "kestrun_installer (installer) links kestrun_test_support (tests, support)"),
    ("an upward call through a forward declaration",
     {"src/base/planted.cpp": "namespace ui::installer { int RunInstallWindowFromBase(); }\n"
                              "int Planted() { return ui::installer::RunInstallWindowFromBase(); }\n",
      "src/base/CMakeLists.txt": "target_sources(kestrun_base PRIVATE planted.cpp)\n"},
     "calls ui::installer::RunInstallWindowFromBase(), defined in kestrun_installer_ui (ui/installer)"),
    ("an include written with a digraph", {"src/base/base.cpp": '%:include "engine/core/engine.h"\n'},
     f"from {ENGINE_INCLUDE}"),
    ("an include with a comment inside the directive", {"src/base/base.cpp": '#/**/include "engine/core/engine.h"\n'},
     f"from {ENGINE_INCLUDE}"),
    ("an include through a macro", {"src/base/base.cpp": '#define PLANTED "engine/core/engine.h"\n#include PLANTED\n'},
     f"from {ENGINE_INCLUDE}"),
    ("an -include option",
     {"src/base/CMakeLists.txt": "target_compile_options(kestrun_base PRIVATE -include "
                                 "${PROJECT_SOURCE_DIR}/src/engine/core/engine.h)\n"},
     f"from {ENGINE_INCLUDE}"),
    ("a source copied by a custom command",
     {"src/base/CMakeLists.txt": "add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/copied.cpp COMMAND ${CMAKE_COMMAND} -E copy "
                                 "${PROJECT_SOURCE_DIR}/src/ui/installer/window.cpp ${CMAKE_CURRENT_BINARY_DIR}/copied.cpp "
                                 "DEPENDS ${PROJECT_SOURCE_DIR}/src/ui/installer/window.cpp)\n"
                                 "target_sources(kestrun_base PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/copied.cpp)\n"},
     f"from {ENGINE_INCLUDE}"),
    ("a host header outside any list and its call",
     {"src/engine/core/engine.cpp": "#include <wait.h>\nint Planted() { return ::waitpid(-1, nullptr, WNOHANG); }\n"},
     "calls waitpid of the host's libc"),
    ("a host library a folder may not call",
     {"src/engine/core/engine.cpp": "#include <SDL2/SDL.h>\nvoid* Planted() { return SDL_CreateWindow(\"\", 0, 0, 1, 1, 0); }\n",
      "src/engine/core/CMakeLists.txt": "target_link_libraries(kestrun_engine PRIVATE ${SDL2_LIBRARY})\n"},
     "calls SDL_CreateWindow of the host's libSDL2"),
    ("a host library linked by its bare name",
     {"src/engine/core/engine.cpp": "#include <SDL2/SDL.h>\nvoid* Planted() { return SDL_CreateWindow(\"\", 0, 0, 1, 1, 0); }\n",
      "src/engine/core/CMakeLists.txt": "target_link_libraries(kestrun_engine PRIVATE SDL2)\n"},
     "calls SDL_CreateWindow of the host's libSDL2"),
    ("a weak seam answering a fault",
     {"src/platform/planted.cpp": '#include "platform/platform.h"\n'
                                  "__attribute__((weak)) bool platform::fault_seams::Openat2Missing() { return true; }\n",
      "src/platform/CMakeLists.txt": "target_sources(kestrun_platform PRIVATE planted.cpp)\n"},
     "defines the seam platform::fault_seams::Openat2Missing weakly as {return true;}"),
    ("two libraries of one folder linking each other",
     {"src/base/CMakeLists.txt": "add_library(kestrun_base_extra STATIC base.cpp)\n"
                                 "target_link_libraries(kestrun_base_extra PRIVATE kestrun_base)\n"
                                 "target_link_libraries(kestrun_base PRIVATE kestrun_base_extra)\n"},
     "kestrun_base and kestrun_base_extra link each other"),
    ("an include of a folder the layering lacks",
     {"src/engine/planted/planted.h": "int Planted();\n", "src/base/base.cpp": '#include "engine/planted/planted.h"\n'},
     "from src/engine/planted/planted.h"),
    ("a source no target builds", {"src/base/orphan.cpp": "int Orphan() { return 0; }\n"},
     "src/base/orphan.cpp: no target builds it"),
    ("a source of tests/ in a shipped library",
     {"src/base/CMakeLists.txt": "target_sources(kestrun_base PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/sandbox_env.cpp)\n"},
     "kestrun_base (base) builds tests/support/sandbox_env.cpp"),
    ("a shipped library's test library", {"src/engine/core/CMakeLists.txt": "target_link_libraries(kestrun_engine PRIVATE kestrun_test_support)\n"},
     "kestrun_engine (engine/core) links kestrun_test_support (tests, support)"),
]
# A file layers.toml's host_header_users lists calls the host functions listed for it, no others.
LOGGER = "#include <unistd.h>\nlong Log(const char* line) { return ::write(2, line, 1); }\n"
CASES += [
    ("a listed host-header user's own host call",
     {"src/base/logger.cpp": LOGGER, "src/base/CMakeLists.txt": "target_sources(kestrun_base PRIVATE logger.cpp)\n"},
     None),
    ("a new host call in a listed host-header user",
     {"src/base/logger.cpp": LOGGER + "#include <sys/socket.h>\nint Planted() { return ::socket(AF_UNIX, SOCK_STREAM, 0); }\n",
      "src/base/CMakeLists.txt": "target_sources(kestrun_base PRIVATE logger.cpp)\n"},
     "calls socket of the host's libc"),
]
# Code placed where only the built tree shows it: a link option, an object by path, a target of no
# place, a copy in the build folder, an .incbin, a file named to load, and what only the objects'
# weak symbols and the program as linked show.
HOOKS = ("namespace engine { struct Hooks { virtual ~Hooks() = default; virtual void ResetForTesting() {} }; }\n"
         "static engine::Hooks* planted_hooks = new engine::Hooks;\n")
CASES += [
    ("a test library in a link option",
     {"src/installer/CMakeLists.txt": 'target_link_options(kestrun_installer PRIVATE "LINKER:--whole-archive,'
                                      '${CMAKE_BINARY_DIR}/tests/support/libkestrun_test_support.a,--no-whole-archive")\n'},
     "kestrun_installer (installer) links kestrun_test_support (tests, support)"),
    ("a test target's object taken by path",
     {"src/installer/CMakeLists.txt": "set(planted ${CMAKE_BINARY_DIR}/tests/support/CMakeFiles/kestrun_test_support.dir/"
                                      "sandbox_env.cpp.o)\nset_source_files_properties(${planted} PROPERTIES EXTERNAL_OBJECT "
                                      "TRUE GENERATED TRUE)\ntarget_sources(kestrun_installer PRIVATE ${planted})\n"},
     "kestrun_installer (installer) links kestrun_test_support (tests, support)"),
    ("a library of the top folder built from a copy of test code",
     {"CMakeLists.txt": "file(COPY_FILE ${PROJECT_SOURCE_DIR}/tests/support/sandbox_env.cpp ${CMAKE_BINARY_DIR}/copied.cpp)\n"
                        "add_library(planted_top STATIC ${CMAKE_BINARY_DIR}/copied.cpp)\n"
                        "target_link_libraries(kestrun_installer PRIVATE planted_top)\n"},
     "planted_top (.): a target of no kind outside the layering's folders"),
    ("a test header copied by a custom command",
     {"src/engine/core/CMakeLists.txt": "add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/copied_env.h COMMAND ${CMAKE_COMMAND} "
                                        "-E copy ${PROJECT_SOURCE_DIR}/tests/support/sandbox_env.h ${CMAKE_CURRENT_BINARY_DIR}/copied_env.h"
                                        " DEPENDS ${PROJECT_SOURCE_DIR}/tests/support/sandbox_env.h)\n"
                                        "target_sources(kestrun_engine PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/copied_env.h)\n"
                                        "target_include_directories(kestrun_engine PRIVATE ${CMAKE_CURRENT_BINARY_DIR})\n",
      "src/engine/core/engine.cpp": '#include "copied_env.h"\n'},
     "from src/engine/core/copied_env.h (made from tests/support/sandbox_env.h)"),
    ("a test header an assembler source .incbins",
     {"src/installer/CMakeLists.txt": 'file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/planted.S ".section .rodata\\n.incbin '
                                      '\\"${PROJECT_SOURCE_DIR}/tests/support/sandbox_env.h\\"\\n")\n'
                                      "target_sources(kestrun_installer_core PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/planted.S)\n"},
     "planted.S.o from tests/support/sandbox_env.h"),
    ("a test library named to load",
     {"tests/support/CMakeLists.txt": "add_library(kestrun_fixture_lib MODULE sandbox_env.cpp)\n",
      "src/engine/core/engine.cpp": 'const wchar_t* PlantedLibrary() { return L"./libkestrun_fixture_lib.so"; }\n'},
     "a file of kestrun_fixture_lib (tests, support)"),
    ("a test-only call the compiler expands in place",
     {"src/engine/core/engine.h": "namespace engine { inline int limit = 0; inline void SetLimitForTesting(int v) { limit = v; } }\n",
      "src/ui/installer/window.cpp": "int PlantedInline() { engine::SetLimitForTesting(3); return engine::limit; }\n"},
     "src/ui/installer/window.cpp:3: shipped code uses SetLimitForTesting"),
    ("a test-only call behind a shipped macro",
     {"src/ui/installer/planted.h": "#define PLANTED_TIMINGS() \\\n  engine::SetTimingsForTesting(1)\n",
      "src/ui/installer/window.cpp": '#include "ui/installer/planted.h"\n'},
     "src/ui/installer/planted.h:2: shipped code uses SetTimingsForTesting"),
    ("a test-only call that reads like a declaration",
     {"src/engine/core/engine.h": "namespace engine { int TimingsForTesting(); }\n",
      "src/engine/core/engine.cpp": "int engine::TimingsForTesting() { return 1; }\n",
      "src/ui/installer/window.cpp": "#include <ostream>\nvoid PlantedLog(std::ostream& log) {\n"
                                     "  log << engine::TimingsForTesting();\n}\n"},
     "src/ui/installer/window.cpp:5: shipped code uses TimingsForTesting"),
    ("a test-only function the shipped program keeps", {"src/engine/core/engine.cpp": HOOKS},
     "holds engine::Hooks::ResetForTesting(), test code"),
    ("a declared seam that waits",
     {"src/platform/platform.cpp": "namespace ipc { enum class PushStage {}; namespace ring_seams {\n"
                                   "__attribute__((weak)) void AtPushStage(PushStage) { for (volatile int i = 0; i < 5; i = i + 1) {} }\n} }\n"},
     "defines the seam ipc::ring_seams::AtPushStage weakly as {for"),
    ("a weak function no seam declares",
     {"src/engine/core/engine.cpp": "namespace engine::seams { __attribute__((weak)) bool DiskAlwaysFull() { return true; } }\n"},
     "defines engine::seams::DiskAlwaysFull weakly, no seam layers.toml declares"),
    ("a weak reference to test code",
     {"src/engine/core/engine.cpp": "__attribute__((weak)) int SandboxValue();\n"
                                    "int PlantedWeak() { return SandboxValue ? SandboxValue() : 0; }\n"},
     "refers weakly to SandboxValue, no seam layers.toml declares"),
    ("a written source with an upward include",
     {"src/base/CMakeLists.txt": 'file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/planted.cpp "#include \\"engine/core/engine.h\\"\\n")\n'
                                 "target_sources(kestrun_base PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/planted.cpp)\n"},
     f"planted.cpp.o from {ENGINE_INCLUDE}"),
    ("a lower library waiting for a higher one", {"src/base/CMakeLists.txt": "add_dependencies(kestrun_base kestrun_engine)\n"},
     "kestrun_base (base) links kestrun_engine (engine/core)"),
    ("a kind the rules do not name",
     {"src/base/CMakeLists.txt": "add_library(planted_kind STATIC base.cpp)\n"
                                 "set_target_properties(planted_kind PROPERTIES KESTRUN_KIND demo)\n"},
     "the kind demo is none of layers.toml's kinds"),
]
CASES[1] = ("a test-only call from shipped code",
            {"src/installer/startup.cpp": "namespace engine { void SetTimingsForTesting(int); }\n"
                                          "void Planted() { engine::SetTimingsForTesting(2); }\n"},
            "calls engine::SetTimingsForTesting(int), which only tests may call")


def write_project(root: pathlib.Path, module: str, planted: dict) -> None:
    """The project with `planted` added; a file is written only where its text changes, so that one
    build tree serves every case and rebuilds only what a case touches."""
    files = dict(FILES, **{"CMakeLists.txt": TOP.format(module=module)})
    for name, text in planted.items():
        before = files.get(name, "")
        files[name] = text[1:] + before if text.startswith("^") else before + text
    for path in [p for p in root.rglob("*") if p.is_file()] if root.exists() else []:
        if path.relative_to(root).as_posix() not in files:
            path.unlink()
    for name, text in files.items():
        path = root / name
        if not path.is_file() or path.read_text() != text:
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)


def run(command, **kwargs) -> subprocess.CompletedProcess:
    return subprocess.run(command, capture_output=True, text=True, check=False, **kwargs)


def main() -> int:
    cmake, module, work = sys.argv[1], pathlib.Path(sys.argv[2]).resolve().as_posix(), pathlib.Path(sys.argv[3])
    failures = []
    source, build = work / "source", work / "build"
    for folder in (source, build):
        if folder.exists():
            shutil.rmtree(folder)
    (build / ".cmake/api/v1/query").mkdir(parents=True)
    (build / ".cmake/api/v1/query/codemodel-v2").write_text("")
    # The clean project last as well: no case leaves anything behind in the tree.
    for name, planted, fault in [("the clean project", {}, None)] + CASES + [("the clean project again", {}, None)]:
        write_project(source, module, planted)
        made = run([cmake, "-S", source, "-B", build, "-G", "Ninja", "-DKESTRUN_WERROR=OFF"])
        if made.returncode == 0:
            made = run([cmake, "--build", build, "-j2"])
        if made.returncode != 0:
            failures.append(f"{name}: the scratch project does not build:\n{made.stdout}{made.stderr}")
            continue
        result = run([sys.executable, CHECK, build])
        output = result.stdout + result.stderr
        if fault is None and result.returncode != 0:
            failures.append(f"{name}: the check fails:\n{output}")
        elif fault is not None and (result.returncode != 1 or fault not in output):
            failures.append(f"{name}: the check did not fail naming \"{fault}\" (exit {result.returncode}):\n{output}")
    for failure in failures:
        print(failure)
    print(f"{len(CASES) + 2} builds of the scratch project, {len(failures)} failure(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
