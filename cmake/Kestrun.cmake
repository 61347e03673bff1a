# Helpers shared by every folder's CMakeLists.txt.

# kestrun_test(NAME <name> LABEL <label> [LABELS <more>...] SOURCES <files>... [LIBS <targets>...]
#              [SLOW])
# One GoogleTest executable; every test case runs in its own process under CTest, with the label
# naming its folder. Tests link kestrun_test_support (sandbox fixture, gtest_main). SLOW marks a
# program whose tests wait on real time for long (whole runs of programs, deadlines, retries): CTest
# starts them first, so that the short tests fill the cores while they wait instead of one of them
# running alone at the end of a pass.
function(kestrun_test)
  cmake_parse_arguments(T "SLOW" "NAME;LABEL" "LABELS;SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  set_target_properties(${T_NAME} PROPERTIES KESTRUN_KIND test)
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} kestrun_test_support GTest::gmock)
  target_compile_options(${T_NAME} PRIVATE ${KESTRUN_TEST_COMPILE_OPTIONS})
  if(KESTRUN_SANITIZE MATCHES "undefined")
    # The undefined-behaviour checks are for the code under test, which its own libraries build with
    # them; in a test's own sources (test bodies, GoogleTest's templates) they added about 40% to
    # each source's compile time and checked nothing that ships.
    target_compile_options(${T_NAME} PRIVATE -fno-sanitize=undefined)
  endif()
  gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  # Labels go on after discovery: a list-valued property does not survive the discovery script.
  set(label_file ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_labels.cmake)
  set(properties "LABELS \"${T_LABEL};${T_LABELS}\"")
  if(T_SLOW)
    string(APPEND properties " COST 100")
  endif()
  file(WRITE ${label_file}
    "if(${T_NAME}_TESTS)\n  set_tests_properties(\${${T_NAME}_TESTS} PROPERTIES ${properties})\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_file})
  foreach(label ${T_LABEL} ${T_LABELS})
    set_property(GLOBAL APPEND PROPERTY KESTRUN_TEST_LABELS ${label})
    set_property(GLOBAL APPEND PROPERTY KESTRUN_TESTS_OF_${label} ${T_NAME})
  endforeach()
endfunction()

# kestrun_label_targets(): a target "tests_<label>" for every test label, which builds the test
# programs of that label and what they run, so that a build for one pass of some folders' tests
# builds nothing else; "programs", every program that is neither a test nor a benchmark (the
# installer, the tools, the fixtures); "benchmarks", every benchmark. Called once, after every
# folder has been added.
function(kestrun_label_targets)
  get_property(labels GLOBAL PROPERTY KESTRUN_TEST_LABELS)
  list(REMOVE_DUPLICATES labels)
  foreach(label ${labels})
    get_property(targets GLOBAL PROPERTY KESTRUN_TESTS_OF_${label})
    add_custom_target(tests_${label})
    add_dependencies(tests_${label} ${targets})
  endforeach()
  kestrun_targets(executables EXECUTABLE)
  add_custom_target(programs)
  add_custom_target(benchmarks)
  foreach(target ${executables})
    get_target_property(kind ${target} KESTRUN_KIND)
    get_target_property(optional ${target} EXCLUDE_FROM_ALL)
    if(kind STREQUAL "bench" AND KESTRUN_BENCHMARKS)
      add_dependencies(benchmarks ${target})
    elseif((NOT kind OR kind STREQUAL "support") AND NOT optional)
      add_dependencies(programs ${target})
    endif()
  endforeach()
endfunction()

# kestrun_targets(<out> <type>...): every target of the build of one of the given types.
function(kestrun_targets out)
  set(result "")
  set(folders ${CMAKE_SOURCE_DIR})
  while(folders)
    list(POP_FRONT folders folder)
    get_property(children DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
    list(APPEND folders ${children})
    get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target ${targets})
      get_target_property(type ${target} TYPE)
      if(type IN_LIST ARGN)
        list(APPEND result ${target})
      endif()
    endforeach()
  endwhile()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# kestrun_shipped_targets(<out> <type>...): the targets of the given types that ship: those of src/
# without a kind.
function(kestrun_shipped_targets out)
  kestrun_targets(targets ${ARGN})
  set(result "")
  set(src_folder ${CMAKE_SOURCE_DIR}/src)
  foreach(target ${targets})
    get_target_property(kind ${target} KESTRUN_KIND)
    get_target_property(folder ${target} SOURCE_DIR)
    cmake_path(IS_PREFIX src_folder "${folder}" NORMALIZE shipped)
    if(shipped AND NOT kind)
      list(APPEND result ${target})
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# kestrun_precompile_common_headers(): the standard library's most used headers and the JSON library
# (and GoogleTest for the tests) parsed once instead of in every source: one precompiled header for
# the static libraries, one for the libraries that fuzz targets cover (compiled with the fuzzer's
# coverage) and one for the test programs (a precompiled header serves only sources compiled
# position-independent the same way). Programs, shared libraries (stand-ins for other makers'
# libraries) and targets with options of their own that the header would contradict (the fuzz
# targets, another optimisation level) compile without. Called once, after every folder has been
# added, where KESTRUN_PRECOMPILED_HEADERS is on.
function(kestrun_precompile_common_headers)
  set(common <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <filesystem> <fstream>
             <functional> <map> <memory> <mutex> <optional> <set> <sstream> <string> <string_view>
             <thread> <vector> <nlohmann/json.hpp>)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/precompiled/library_host.cpp CONTENT "")
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/precompiled/test_host.cpp CONTENT "int main() { return 0; }\n")
  add_library(kestrun_precompiled_library STATIC ${CMAKE_BINARY_DIR}/precompiled/library_host.cpp)
  target_link_libraries(kestrun_precompiled_library PRIVATE nlohmann_json::nlohmann_json)
  target_precompile_headers(kestrun_precompiled_library PRIVATE ${common})
  if(KESTRUN_FUZZ_TARGETS)
    add_library(kestrun_precompiled_covered_library STATIC ${CMAKE_BINARY_DIR}/precompiled/library_host.cpp)
    target_link_libraries(kestrun_precompiled_covered_library PRIVATE nlohmann_json::nlohmann_json)
    target_compile_options(kestrun_precompiled_covered_library PRIVATE -fsanitize=fuzzer-no-link)
    target_precompile_headers(kestrun_precompiled_covered_library PRIVATE ${common})
    set_target_properties(kestrun_precompiled_covered_library PROPERTIES KESTRUN_KIND precompiled)
  endif()
  add_executable(kestrun_precompiled_test EXCLUDE_FROM_ALL ${CMAKE_BINARY_DIR}/precompiled/test_host.cpp)
  # Hosts of the headers only, reused and never linked: of a kind of their own for the graph check.
  set_target_properties(kestrun_precompiled_library kestrun_precompiled_test PROPERTIES KESTRUN_KIND precompiled)
  target_link_libraries(kestrun_precompiled_test PRIVATE nlohmann_json::nlohmann_json GTest::gmock)
  if(KESTRUN_SANITIZE MATCHES "undefined")
    target_compile_options(kestrun_precompiled_test PRIVATE -fno-sanitize=undefined)
  endif()
  target_compile_options(kestrun_precompiled_test PRIVATE ${KESTRUN_TEST_COMPILE_OPTIONS})
  target_precompile_headers(kestrun_precompiled_test PRIVATE ${common} <gtest/gtest.h> <gmock/gmock.h>)

  kestrun_targets(targets STATIC_LIBRARY OBJECT_LIBRARY EXECUTABLE)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    get_target_property(kind ${target} KESTRUN_KIND)
    get_target_property(options ${target} COMPILE_OPTIONS)
    if(kind STREQUAL "test")
      # The test programs' options are the test header's own.
      list(REMOVE_ITEM options ${KESTRUN_TEST_COMPILE_OPTIONS})
    endif()
    if(target MATCHES "^kestrun_precompiled_" OR options MATCHES "-fsanitize=fuzzer( |;|$)|-O[0-3s]")
      continue()
    elseif(options MATCHES "-fsanitize=fuzzer-no-link")
      target_precompile_headers(${target} REUSE_FROM kestrun_precompiled_covered_library)
    elseif(type STREQUAL "EXECUTABLE" AND kind STREQUAL "test")
      target_precompile_headers(${target} REUSE_FROM kestrun_precompiled_test)
    elseif(NOT type STREQUAL "EXECUTABLE")
      target_precompile_headers(${target} REUSE_FROM kestrun_precompiled_library)
    endif()
  endforeach()
endfunction()

# kestrun_bench(NAME <name> SOURCES <files>... [LIBS <targets>...])
# A Google Benchmark program; registered under the label "bench", which the default run leaves out.
# With KESTRUN_BENCHMARKS off (the sanitizer builds) the target is still defined, so callers may add
# to it, but only an explicit build of it builds it.
function(kestrun_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(KESTRUN_BENCHMARKS)
    add_executable(${B_NAME} ${B_SOURCES})
    add_test(NAME ${B_NAME} COMMAND ${B_NAME})
    set_tests_properties(${B_NAME} PROPERTIES LABELS bench)
  else()
    add_executable(${B_NAME} EXCLUDE_FROM_ALL ${B_SOURCES})
  endif()
  set_target_properties(${B_NAME} PROPERTIES KESTRUN_KIND bench)
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark kestrun_test_support_nomain)
endfunction()

# The libFuzzer options of the targets that read outside text whose cost may grow faster than its
# length (JSON, a reply's header block): inputs long enough to reach those costs. The common time-out
# (5 s) stays: in the unoptimised sanitizer tree a 64 KiB input that cost the square of its length
# ran past it, while a linear read of 60 KB takes up to 3 s there on a loaded machine.
set(KESTRUN_FUZZ_COST_OPTIONS -max_len=65536)

# kestrun_fuzz(NAME <name> SOURCES <files>... LIBS <targets>... [COVER <targets>...] [OPTIONS <flags>...])
# A libFuzzer target, defined only where KESTRUN_FUZZ_TARGETS is on. OPTIONS are libFuzzer flags its
# runs take after the common ones (build folder's fuzz-options/<name>, read by the smoke runs and
# scripts/fuzz), e.g. ${KESTRUN_FUZZ_COST_OPTIONS}. The libraries named by COVER
# are compiled with the fuzzer's coverage (a fuzz tree compiles everything so), so that it follows
# the branches of the code under test and not only of the target's own source. The target's own
# source is optimised whatever the tree's level: the templates it instantiates (the JSON parser's
# among them) then run at a rate a campaign can use.
function(kestrun_fuzz)
  cmake_parse_arguments(F "" "NAME" "SOURCES;LIBS;COVER;OPTIONS" ${ARGN})
  if(NOT KESTRUN_FUZZ_TARGETS)
    # Still sources of the project: the layering check does not count them as built by no target.
    foreach(source ${F_SOURCES})
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE)
      set_property(GLOBAL APPEND PROPERTY KESTRUN_FUZZ_SOURCES_LEFT_OUT ${source})
    endforeach()
    return()
  endif()
  list(JOIN F_OPTIONS " " options)
  file(WRITE ${CMAKE_BINARY_DIR}/fuzz-options/${F_NAME} "${options}\n")
  add_executable(${F_NAME} ${F_SOURCES})
  set_target_properties(${F_NAME} PROPERTIES KESTRUN_KIND fuzz)
  target_compile_options(${F_NAME} PRIVATE -fsanitize=fuzzer -O1)
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  if(NOT KESTRUN_FUZZ)
    foreach(library ${F_COVER})
      target_compile_options(${library} PRIVATE -fsanitize=fuzzer-no-link)
    endforeach()
  endif()
endfunction()

# kestrun_fuzz_smoke(NAME <test> LABEL <label> SECONDS <n> TARGETS <target>=<seed folder>...)
# A test that runs each libFuzzer target over its seeds (every target has some) for a bounded number
# of inputs and seconds (tests/support/fuzz_smoke.sh); defined only where the targets are. The build
# folder's fuzz-seeds/<target> names each target's seed folder (for scripts/fuzz).
function(kestrun_fuzz_smoke)
  cmake_parse_arguments(S "" "NAME;LABEL;SECONDS" "TARGETS" ${ARGN})
  if(NOT KESTRUN_FUZZ_TARGETS)
    return()
  endif()
  set(specs "")
  foreach(spec ${S_TARGETS})
    string(FIND "${spec}" "=" at)
    if(at EQUAL -1)
      list(APPEND specs "$<TARGET_FILE:${spec}>")
    else()
      string(SUBSTRING "${spec}" 0 ${at} target)
      string(SUBSTRING "${spec}" ${at} -1 seeds)
      list(APPEND specs "$<TARGET_FILE:${target}>${seeds}")
      # Where scripts/fuzz finds the target's seeds for a longer run.
      string(SUBSTRING "${seeds}" 1 -1 folder)
      file(WRITE ${CMAKE_BINARY_DIR}/fuzz-seeds/${target} "${folder}\n")
    endif()
  endforeach()
  add_test(NAME ${S_NAME}
    COMMAND ${PROJECT_SOURCE_DIR}/tests/support/fuzz_smoke.sh ${CMAKE_CURRENT_BINARY_DIR}/${S_NAME}
            ${S_SECONDS} ${CMAKE_BINARY_DIR}/fuzz-options ${specs})
  set_tests_properties(${S_NAME} PROPERTIES LABELS ${S_LABEL} TIMEOUT 280)
endfunction()

# kestrun_embed_resources(<target> TYPE <type> ID <id> FILE <path> [TYPE ... ID ... FILE ...]...)
# Links files into <target> as resources found by type and id (platform/resources.h). The bytes are
# pulled in with .incbin, so a large resource costs no compile time.
function(kestrun_embed_resources target)
  set(args ${ARGN})
  list(LENGTH args n)
  math(EXPR last "${n} - 1")
  set(asm "")
  set(cpp "#include \"platform/resources.h\"\n")
  foreach(i RANGE 0 ${last} 6)
    math(EXPR i1 "${i} + 1")
    math(EXPR i3 "${i} + 3")
    math(EXPR i5 "${i} + 5")
    list(GET args ${i1} type)
    list(GET args ${i3} id)
    list(GET args ${i5} file)
    get_filename_component(file "${file}" ABSOLUTE)
    string(MAKE_C_IDENTIFIER "kres_${target}_${type}_${id}" sym)
    string(APPEND asm ".section .rodata\n.balign 16\n.global ${sym}_begin\n.global ${sym}_end\n"
                      "${sym}_begin:\n.incbin \"${file}\"\n${sym}_end:\n.byte 0\n")
    string(APPEND cpp "extern \"C\" const unsigned char ${sym}_begin[];\n"
                      "extern \"C\" const unsigned char ${sym}_end[];\n"
                      "static const platform::ResourceRegistration ${sym}_reg(L\"${type}\", ${id}, ${sym}_begin, ${sym}_end);\n")
    set_property(SOURCE ${CMAKE_CURRENT_BINARY_DIR}/${target}_resources.S APPEND PROPERTY OBJECT_DEPENDS ${file})
  endforeach()
  string(APPEND asm ".section .note.GNU-stack,\"\",@progbits\n")
  # Written only when the text changes, so a new configure does not rebuild them.
  file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${target}_resources.S CONTENT "${asm}" @ONLY)
  file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${target}_resources.cpp CONTENT "${cpp}" @ONLY)
  target_sources(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${target}_resources.S
                                   ${CMAKE_CURRENT_BINARY_DIR}/${target}_resources.cpp)
  target_link_libraries(${target} PRIVATE kestrun_platform)
endfunction()

# kestrun_stamp_executables(): gives every executable target of the build its version record, the
# project version as "major.minor.patch.0" in the ELF section ".kestrun_version" (read back by
# platform/version_record.h, as Windows reads a program's version resource). Called once, after every
# folder has been added.
function(kestrun_stamp_executables)
  set(record ${CMAKE_BINARY_DIR}/kestrun_version_record.S)
  set(version "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
  file(CONFIGURE OUTPUT ${record} CONTENT
    ".section .kestrun_version,\"\",@progbits\n.asciz \"${version}\"\n.section .note.GNU-stack,\"\",@progbits\n")
  kestrun_targets(executables EXECUTABLE)
  foreach(target ${executables})
    target_sources(${target} PRIVATE ${record})
  endforeach()
endfunction()

# kestrun_mark_test_support(): every target defined below tests/ or tools/ that has no kind is of
# kind "support": test support, fixtures, peers, the devserver and the other developer tools, none
# of them part of the product. Called once, after every folder has been added.
function(kestrun_mark_test_support)
  kestrun_targets(targets STATIC_LIBRARY SHARED_LIBRARY MODULE_LIBRARY OBJECT_LIBRARY INTERFACE_LIBRARY EXECUTABLE)
  foreach(target ${targets})
    get_target_property(kind ${target} KESTRUN_KIND)
    get_target_property(folder ${target} SOURCE_DIR)
    foreach(area tests tools)
      set(area_folder ${CMAKE_SOURCE_DIR}/${area})
      cmake_path(IS_PREFIX area_folder "${folder}" NORMALIZE below)
      if(below AND NOT kind)
        set_target_properties(${target} PROPERTIES KESTRUN_KIND support)
      endif()
    endforeach()
  endforeach()
endfunction()

# kestrun_drop_unreached_code(): what ships (every target of src/ without a kind) is compiled one
# function and one datum to a section, and its programs and loadable libraries are linked without
# the sections nothing reaches: a function only tests call (...ForTesting) stays in the libraries
# the tests link, not in the shipped program. What the linker keeps whatever refers to it stays:
# the static registrations' constructors, exported symbols, non-allocated sections (the version
# record). Called once, after kestrun_mark_test_support().
function(kestrun_drop_unreached_code)
  kestrun_shipped_targets(targets STATIC_LIBRARY SHARED_LIBRARY MODULE_LIBRARY OBJECT_LIBRARY EXECUTABLE)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    target_compile_options(${target} PRIVATE -ffunction-sections -fdata-sections)
    if(NOT type MATCHES "STATIC_LIBRARY|OBJECT_LIBRARY")
      target_link_options(${target} PRIVATE -Wl,--gc-sections)
    endif()
  endforeach()
endfunction()

# kestrun_check_shipped_links(): configuring fails when a program or loadable library of src/ (the
# installer and the product's own tools) takes in what never ships: a target of any kind (test,
# benchmark, fuzz target or test support), or a source file of tests/ or tools/, itself or through
# any target it links or whose objects it takes ($<TARGET_OBJECTS:...>), whatever generator
# expression wraps the name; the message names the chain. Called once, after
# kestrun_mark_test_support().
function(kestrun_check_shipped_links)
  kestrun_shipped_targets(programs EXECUTABLE MODULE_LIBRARY SHARED_LIBRARY)
  foreach(program ${programs})
    # Breadth first over the link edges; chain_<target> is how the program reaches it.
    set(queue ${program})
    set(seen ${program})
    set(chain_${program} ${program})
    while(queue)
      list(POP_FRONT queue current)
      kestrun_check_shipped_sources(${current} "${chain_${current}}")
      kestrun_linked_targets(${current} linked)
      foreach(next ${linked})
        if(next IN_LIST seen)
          continue()
        endif()
        list(APPEND seen ${next})
        set(chain_${next} "${chain_${current}} -> ${next}")
        get_target_property(next_kind ${next} KESTRUN_KIND)
        if(next_kind)
          message(FATAL_ERROR "${program} links ${next}, a target of kind \"${next_kind}\" that never ships: "
                              "${chain_${next}}")
        endif()
        list(APPEND queue ${next})
      endforeach()
    endwhile()
  endforeach()
endfunction()

# kestrun_check_shipped_sources(<target> <chain>): fails when a source of <target> lies under tests/
# or tools/. A source inside a generator expression counts as if the expression chose it.
function(kestrun_check_shipped_sources target chain)
  get_target_property(folder ${target} SOURCE_DIR)
  foreach(property SOURCES INTERFACE_SOURCES)
    get_target_property(sources ${target} ${property})
    foreach(source ${sources})
      string(REGEX REPLACE "^.*[:,]" "" source "${source}")
      string(REGEX REPLACE ">+$" "" source "${source}")
      if(source STREQUAL "")
        continue()
      endif()
      cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${folder} NORMALIZE OUTPUT_VARIABLE path)
      foreach(area tests tools)
        set(area_folder ${CMAKE_SOURCE_DIR}/${area})
        cmake_path(IS_PREFIX area_folder "${path}" NORMALIZE below)
        if(below)
          message(FATAL_ERROR "${chain} builds ${path}, a source of ${area}/ that never ships")
        endif()
      endforeach()
    endforeach()
  endforeach()
endfunction()

# kestrun_linked_targets(<target> <out>): the targets of the build that <target> links, privately or
# for its dependents, or takes the objects of (imported packages and plain flags left out). A name
# inside a generator expression ($<LINK_ONLY:...>, $<BUILD_INTERFACE:...>, a condition) counts as
# if the expression chose it.
function(kestrun_linked_targets target out)
  set(result "")
  get_target_property(type ${target} TYPE)
  set(properties INTERFACE_LINK_LIBRARIES SOURCES INTERFACE_SOURCES)
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    list(APPEND properties LINK_LIBRARIES)
  endif()
  foreach(property ${properties})
    get_target_property(items ${target} ${property})
    if(NOT items)
      continue()
    endif()
    # Every word of the items, generator expressions taken apart; links made from another folder
    # stand between the marks "::@(...)" and "::@", whose words are no targets.
    string(REGEX MATCHALL "[A-Za-z0-9_.+-]+(::[A-Za-z0-9_.+-]+)*" words "${items}")
    foreach(word ${words})
      string(FIND "${items}" "TARGET_OBJECTS:${word}>" objects)
      if(property MATCHES "SOURCES$" AND objects EQUAL -1)
        continue()
      endif()
      if(TARGET "${word}")
        get_target_property(imported ${word} IMPORTED)
        if(NOT imported AND NOT word STREQUAL target)
          list(APPEND result ${word})
        endif()
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES result)
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# kestrun_write_target_kinds(): writes <build>/kestrun_target_kinds.json, each target's
# KESTRUN_KIND ("" for what ships) and the targets it links (kestrun_linked_targets), which the file
# API's codemodel does not carry (it drops an edge of each cycle), and the sources of
# the fuzz targets a tree without them leaves out; and the query that
# asks CMake for the codemodel on the next configure (scripts/build writes it before the first).
# tests/support/check_build_graph.py reads both. Called once, after kestrun_mark_test_support().
function(kestrun_write_target_kinds)
  kestrun_targets(targets STATIC_LIBRARY SHARED_LIBRARY MODULE_LIBRARY OBJECT_LIBRARY INTERFACE_LIBRARY EXECUTABLE)
  set(entries "")
  foreach(target ${targets})
    get_target_property(kind ${target} KESTRUN_KIND)
    if(NOT kind)
      set(kind "")
    endif()
    kestrun_linked_targets(${target} linked)
    list(TRANSFORM linked REPLACE "(.+)" "\"\\1\"")
    list(JOIN linked ", " linked)
    list(APPEND entries "\"${target}\": {\"kind\": \"${kind}\", \"links\": [${linked}]}")
  endforeach()
  list(JOIN entries ",\n    " kinds)
  get_property(left_out GLOBAL PROPERTY KESTRUN_FUZZ_SOURCES_LEFT_OUT)
  list(TRANSFORM left_out REPLACE "(.+)" "\"\\1\"")
  list(JOIN left_out ",\n    " left_out)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/kestrun_target_kinds.json
       CONTENT "{\n  \"kinds\": {\n    ${kinds}\n  },\n  \"fuzz_sources_left_out\": [\n    ${left_out}\n  ]\n}\n")
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/.cmake/api/v1/query/codemodel-v2 CONTENT "")
endfunction()
