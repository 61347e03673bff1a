#!/usr/bin/env python3
"""The test of kestrun_check_shipped_links (cmake/Kestrun.cmake): a scratch project shaped like this
one (a program and a library in src/, support in tests/ and tools/) configures cleanly, and fails
to configure, naming the chain of links, with a test-only target or source planted into the link
closure of a program or loadable library in each way one can come.
Usage: check_shipped_links_test.py CMAKE CMAKE_MODULE_FOLDER WORK_FOLDER
"""
import pathlib
import shutil
import subprocess
import sys

TOP = """cmake_minimum_required(VERSION 3.25)
project(shipped_links_scratch LANGUAGES C)
include({module}/Kestrun.cmake)
add_subdirectory(tests)
add_subdirectory(tools)
add_subdirectory(src)
add_subdirectory(src/more)
kestrun_mark_test_support()
kestrun_check_shipped_links()
"""
FOLDERS = {
    "tests": "add_library(helper STATIC helper.c)\nadd_library(helper_path INTERFACE)\n"
             "add_library(helper_objects OBJECT helper.c)\n",
    "tools": "add_library(devtool STATIC devtool.c)\n",
    "src": "add_library(product STATIC product.c)\nadd_executable(shipped main.c)\n"
           "target_link_libraries(shipped PRIVATE product)\n",
    "src/more": "add_library(middle STATIC middle.c)\n",
}
# Each case adds one line to src/CMakeLists.txt (or src/more's) and names what the failure must say.
CASES = [
    ("clean", "", "", None),
    ("the program itself", "src", "target_link_libraries(shipped PRIVATE helper)", "shipped -> helper"),
    ("a library's public link", "src", "target_link_libraries(product PUBLIC devtool)", "shipped -> product -> devtool"),
    ("a static library's private link", "src", "target_link_libraries(product PRIVATE helper)",
     "shipped -> product -> helper"),
    ("a link made in another folder", "src/more",
     "target_link_libraries(product INTERFACE middle)\ntarget_link_libraries(middle INTERFACE helper_path)",
     "shipped -> product -> middle -> helper_path"),
    ("a target of src/ marked test-only", "src",
     "add_library(src_fake STATIC product.c)\nset_target_properties(src_fake PROPERTIES KESTRUN_KIND test)\n"
     "target_link_libraries(shipped PRIVATE src_fake)", "shipped -> src_fake"),
    ("a generator expression around the link", "src",
     "add_library(wrapper INTERFACE)\ntarget_link_libraries(wrapper INTERFACE $<BUILD_INTERFACE:helper>)\n"
     "target_link_libraries(product PUBLIC wrapper)", "shipped -> product -> wrapper -> helper"),
    ("a conditional link", "src", "target_link_libraries(shipped PRIVATE $<$<CONFIG:Release>:devtool>)",
     "shipped -> devtool"),
    ("an object library's objects", "src", "target_sources(shipped PRIVATE $<TARGET_OBJECTS:helper_objects>)",
     "shipped -> helper_objects"),
    ("objects through an interface library", "src",
     "add_library(bundle INTERFACE)\ntarget_sources(bundle INTERFACE $<TARGET_OBJECTS:helper_objects>)\n"
     "target_link_libraries(product PUBLIC bundle)", "shipped -> product -> bundle -> helper_objects"),
    ("a loadable library of src/", "src/more",
     "add_library(plugin MODULE middle.c)\ntarget_link_libraries(plugin PRIVATE helper)", "plugin -> helper"),
    ("a source of tests/ in a shipped library", "src", "target_sources(product PRIVATE ../tests/helper.c)",
     "shipped -> product builds"),
    ("a globbed source of tests/", "src", "file(GLOB planted ${CMAKE_SOURCE_DIR}/tests/*.c)\n"
     "add_executable(globbed main.c ${planted})", "globbed builds"),
    ("a source of tools/ chosen by a generator expression", "src",
     "target_sources(shipped PRIVATE $<$<CONFIG:Release>:${CMAKE_SOURCE_DIR}/tools/devtool.c>)", "shipped builds"),
]


def write_project(root: pathlib.Path, module: str, folder: str, extra: str) -> None:
    if root.exists():
        shutil.rmtree(root)
    (root / "src" / "more").mkdir(parents=True)
    (root / "tests").mkdir()
    (root / "tools").mkdir()
    (root / "CMakeLists.txt").write_text(TOP.format(module=module))
    for name, text in FOLDERS.items():
        (root / name / "CMakeLists.txt").write_text(text + (extra + "\n" if name == folder else ""))
    for source in ("tests/helper.c", "tools/devtool.c", "src/product.c", "src/more/middle.c"):
        (root / source).write_text(f"int {pathlib.Path(source).stem}_value(void) {{ return 1; }}\n")
    (root / "src" / "main.c").write_text("int main(void) { return 0; }\n")


def main() -> int:
    cmake, module, work = sys.argv[1], sys.argv[2], pathlib.Path(sys.argv[3])
    failures = []
    for number, (name, folder, extra, chain) in enumerate(CASES):
        root = work / f"case{number}"
        write_project(root / "source", module, folder, extra)
        result = subprocess.run([cmake, "-S", root / "source", "-B", root / "build"], capture_output=True, text=True,
                                check=False)
        output = result.stdout + result.stderr
        words = " ".join(output.split())  # CMake wraps its messages
        if chain is None and result.returncode != 0:
            failures.append(f"{name}: configuring failed:\n{output}")
        elif chain is not None and (result.returncode == 0 or chain not in words or "never ships" not in words):
            failures.append(f"{name}: configuring did not fail naming \"{chain}\" (exit {result.returncode}):\n{output}")
    for failure in failures:
        print(failure)
    print(f"{len(CASES)} scratch projects, {len(failures)} failure(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
