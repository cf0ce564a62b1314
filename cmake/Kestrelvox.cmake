# Helpers shared by every folder's CMakeLists.txt.
#
#   kv_library(<target> [SOURCES ...] [DEPS ...] [PRIVATE_DEPS ...])
#     A static library (an interface library when it has no sources) made of
#     one folder. Headers are included by their path from the repository
#     root, e.g. #include "kestrelvox/shared/base/app_logger.h", but a target
#     sees only the headers of its own folder and of the libraries it links:
#     each library publishes a small include tree of its own (links to its
#     folder's headers, not to the folder), so an #include of a folder that
#     the target does not link fails to compile. A public header that
#     includes another library's header needs that library in DEPS.
#
#   kv_add_folders(<folder>...)
#     Adds each folder (relative to the current CMakeLists.txt) to the build;
#     a folder without its CMakeLists.txt stops the configuration, naming it.
#
#   kv_test_family(<executable> <folder>...)
#     Called before the folders are added: the tests of every folder under
#     one of <folder> are compiled and linked into one GoogleTest executable
#     (the longest matching folder's family wins). A test unit mostly parses
#     and instantiates the same GoogleTest and standard headers, so one unit
#     per family instead of one per folder saves most of the tests' build.
#     NONE as <executable> keeps the folders' tests out of any family: each
#     test process loads every library its executable links, so a folder
#     whose tests bring up heavy ones (PulseAudio, X11, GLib, Qt) stays apart.
#
#   kv_tests(<name> SOURCES ... [DEPS ...])
#     The GoogleTest tests of the current folder, registered with CTest as one
#     test (or test by test, see KV_CTEST_EACH_TEST), labelled <name> and run
#     in the folder's build directory through cmake/run_gtest_to_end.sh, which
#     fails a run that did not reach GoogleTest's end. In a
#     family, the folder's tests are those of the test suites its sources
#     define, and <name> is a target that builds the family's executable;
#     `kv_test_executable(<name> <var>)` gives the executable, for compile
#     definitions and dependencies. Outside a family <name> is the
#     executable itself.
#
#   kv_fuzzer(<target> [DEPS ...])
#     A libFuzzer target made of <target>.cpp in the current folder, built
#     only with KV_BUILD_FUZZ (clang; scripts/fuzz builds and runs it). Like
#     tests, it may link test_support.
#
#   kv_fuzz_seeds(<target> [DEPS ...])
#     The program made of <target>.cpp that writes the seed corpora of its
#     folder's fuzz targets with the tests' own writers; built only with
#     KV_BUILD_FUZZ and KV_BUILD_TESTS (the writers report through
#     GoogleTest).
#
#   kv_refuse_test_support_in_production()
#     Called once after every folder is added: stops the configuration when a
#     production target links a library of test_support/ (or GoogleTest),
#     directly or through other libraries. Tests and benchmarks may link
#     anything.

# Link feature: $<LINK_LIBRARY:KV_AS_NEEDED,lib> records a shared library as
# needed only by binaries that use one of its symbols. Defined here, in the
# top scope, because it is read where each binary is linked.
set(CMAKE_LINK_LIBRARY_USING_KV_AS_NEEDED "LINKER:--push-state,--as-needed" "<LINK_ITEM>" "LINKER:--pop-state")
set(CMAKE_LINK_LIBRARY_USING_KV_AS_NEEDED_SUPPORTED TRUE)

# The folder of the current CMakeLists.txt, from the repository root.
function(kv_folder out)
  file(RELATIVE_PATH folder "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  set(${out} "${folder}" PARENT_SCOPE)
endfunction()

# Publishes the headers of the current folder as <build>/kv_include/<target>/<folder>/*.h.
function(kv_publish_headers target scope)
  kv_folder(folder)
  set(root "${CMAKE_BINARY_DIR}/kv_include/${target}")
  file(GLOB headers CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.h" "${CMAKE_CURRENT_SOURCE_DIR}/*.hpp")
  file(REMOVE_RECURSE "${root}")
  file(MAKE_DIRECTORY "${root}/${folder}")
  foreach(header IN LISTS headers)
    get_filename_component(name "${header}" NAME)
    file(CREATE_LINK "${header}" "${root}/${folder}/${name}" SYMBOLIC)
  endforeach()
  target_include_directories(${target} ${scope} "${root}")
endfunction()

function(kv_add_folders)
  foreach(dir IN LISTS ARGN)
    if(NOT EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt")
      file(RELATIVE_PATH missing "${PROJECT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt")
      message(FATAL_ERROR "${missing} is missing; the folder is listed as part of the build.")
    endif()
    add_subdirectory(${dir})
  endforeach()
endfunction()

function(kv_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(A_SOURCES)
    add_library(${name} STATIC ${A_SOURCES})
    kv_publish_headers(${name} PUBLIC)
    target_link_libraries(${name} PUBLIC ${A_DEPS} PRIVATE ${A_PRIVATE_DEPS})
    kv_folder(folder)
    if(folder MATCHES "^test_support(/|$)")
      target_compile_options(${name} PRIVATE ${KV_TEST_SUPPORT_OPTIMIZATION})
    endif()
  else()
    add_library(${name} INTERFACE)
    kv_publish_headers(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${A_DEPS} ${A_PRIVATE_DEPS})
  endif()
endfunction()

# Per-test limits; scripts/sanitize raises them, sanitized code being slower.
set(KV_TEST_TIMEOUT 300 CACHE STRING "Seconds a test may run")
set(KV_TEST_DISCOVERY_TIMEOUT 60 CACHE STRING "Seconds listing a test executable's tests may take")

# Optimisation of the test executables' own sources (not of the libraries
# they test); empty keeps the build type's.
set(KV_TEST_SOURCE_OPTIMIZATION "$<$<CONFIG:Release>:-O0>" CACHE STRING
    "Compile options for the sources of test executables")

# The same for the libraries of test_support/: their writers and oracles do
# more work than the test sources, so they keep some optimisation; -O3 took
# about a third more compile time than -O1, and the tests ran no faster. A
# build with the benchmarks keeps the build type's, the benchmarks' set-up
# and peers being written with these libraries.
set(test_support_optimization "$<$<CONFIG:Release>:-O1>")
if(KV_BUILD_BENCH)
  set(test_support_optimization "")
endif()
set(KV_TEST_SUPPORT_OPTIMIZATION "${test_support_optimization}" CACHE STRING
    "Compile options for the libraries of test_support/")

set(KV_TEST_MALLOC_TUNABLES
    "glibc.malloc.hugetlb=1:glibc.malloc.mmap_threshold=67108864:glibc.malloc.trim_threshold=268435456:glibc.malloc.top_pad=67108864"
    CACHE STRING "GLIBC_TUNABLES of every test process")

# How CTest runs the GoogleTest tests. ON registers every test on its own, in
# a process of its own: a failure or time-out names its test, and
# `ctest -R <Suite.Test>` selects one. OFF registers each folder's tests as one
# CTest test, named by its label, that runs them in one process: starting a
# test executable costs 30-50 ms (its shared libraries, relocations and page
# faults), which over some 2,400 short tests was about a quarter of the test
# run on two cores. scripts/sanitize turns it on, sanitized tests being slow
# enough to need a time-out each.
option(KV_CTEST_EACH_TEST "Run every GoogleTest test in a CTest test and process of its own" OFF)
set(KV_TEST_FOLDER_TIMEOUT 1200 CACHE STRING "Seconds one folder's tests may run together")

# The environment of every test process.
# OpenBLAS starts one thread per core when it is loaded, which then spin
# before they sleep; the engine sets OpenBLAS to one thread at its first call
# anyway, so the tests start it that way and a short test does not pay for the
# threads.
# The tests build and drop model-sized buffers over and over; by default glibc
# hands each one back to the kernel and the next is faulted in again page by
# page, which was about a sixth of the test run's time. Huge pages and higher
# return thresholds for malloc keep the memory in the process.
set(kv_test_environment
  ENVIRONMENT OPENBLAS_NUM_THREADS=1
  ENVIRONMENT_MODIFICATION GLIBC_TUNABLES=set:${KV_TEST_MALLOC_TUNABLES})

# CTest runs every GoogleTest program through this script, which fails a run
# that ended before GoogleTest finished it (a test calling exit(0), say) even
# when its status is 0.
set(KV_GTEST_RUNNER "${CMAKE_CURRENT_LIST_DIR}/run_gtest_to_end.sh")
# ... and each of those programs keeps the runner's file to itself.
set(KV_GTEST_RUN_MARKER "${CMAKE_CURRENT_LIST_DIR}/gtest_run_marker.cpp")

# Registers the tests of `executable` that `filter` selects (all when empty),
# labelled `label`, run in `dir`: as one CTest test named `label`, or each on
# its own (see KV_CTEST_EACH_TEST).
function(kv_register_tests executable label dir filter)
  if(KV_CTEST_EACH_TEST)
    kv_discover_tests(${executable} ${label} "${dir}" "${filter}")
    return()
  endif()
  set(filter_args "")
  if(filter)
    set(filter_args "--gtest_filter=${filter}")
  endif()
  add_test(NAME ${label} COMMAND "${KV_GTEST_RUNNER}" "$<TARGET_FILE:${executable}>" ${filter_args}
           WORKING_DIRECTORY ${dir})
  set_tests_properties(${label} PROPERTIES TIMEOUT ${KV_TEST_FOLDER_TIMEOUT} LABELS ${label}
    ${kv_test_environment})
endfunction()

# Registers each test of `executable` that `filter` selects (all when empty)
# as a CTest test of its own, labelled `label`, run in `dir`.
function(kv_discover_tests executable label dir filter)
  set(filter_args "")
  if(filter)
    set(filter_args TEST_FILTER "${filter}")
  endif()
  # gtest_discover_tests runs the program (to list its tests and to run each
  # one) behind the target's emulator, which it reads here: the runner, set
  # for the call only, so that nothing else takes it for one.
  set_property(TARGET ${executable} PROPERTY CROSSCOMPILING_EMULATOR "${KV_GTEST_RUNNER}")
  gtest_discover_tests(${executable}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT ${KV_TEST_DISCOVERY_TIMEOUT}
    ${filter_args}
    TEST_LIST ${label}_TESTS
    PROPERTIES TIMEOUT ${KV_TEST_TIMEOUT} LABELS ${label} ${kv_test_environment}
    WORKING_DIRECTORY ${dir})
  set_property(TARGET ${executable} PROPERTY CROSSCOMPILING_EMULATOR)
endfunction()

# In a unity build, the test executables share one precompiled header of
# GoogleTest and the standard library, which each test unit otherwise parses
# again. The plain build goes without, so that it still finds a missing
# #include.
option(KV_TEST_PRECOMPILED_HEADERS "Precompile the tests' common headers in a unity build" ON)

function(kv_test_executable_options name)
  set_property(TARGET ${name} PROPERTY KV_TEST_TARGET ON)
  target_link_libraries(${name} PRIVATE GTest::gmock GTest::gtest_main)
  target_sources(${name} PRIVATE "${KV_GTEST_RUN_MARKER}")
  # The test sources themselves are compiled without optimisation in a
  # Release build: they are mostly GoogleTest macros and set-up, the work they
  # check runs in the libraries, which stay optimised, and the optimiser's
  # passes over them were about half of a cold build's compile time.
  target_compile_options(${name} PRIVATE ${KV_TEST_SOURCE_OPTIMIZATION})
endfunction()

function(kv_add_test_executable name)
  add_executable(${name} ${ARGN})
  kv_test_executable_options(${name})
endfunction()

# Gives the family executable `name` the shared precompiled header. The header
# is compiled once, by a target with the test executables' own options: one
# compiled with other options is refused, and with warnings as errors fails
# the build, so the executables outside a family (built with Qt's -fPIC,
# -pthread or C++17) go without. A header of their own did not pay for the Qt
# units, libraries or tests: GCC took over twice one unit's parse of the Qt
# headers to write it, and each unit still spent about two seconds loading it
# and finishing its templates, so their total was no smaller.
function(kv_use_test_headers name)
  if(NOT KV_TEST_PRECOMPILED_HEADERS OR NOT CMAKE_UNITY_BUILD)
    return()
  endif()
  if(NOT TARGET kv_test_headers)
    # (A C source as well: a test executable with C sources reuses a C header.)
    add_executable(kv_test_headers "${PROJECT_SOURCE_DIR}/cmake/test_headers.cpp"
                                   "${PROJECT_SOURCE_DIR}/cmake/test_headers.c")
    kv_test_executable_options(kv_test_headers)
    target_precompile_headers(kv_test_headers PRIVATE "${PROJECT_SOURCE_DIR}/cmake/test_headers.h")
  endif()
  target_precompile_headers(${name} REUSE_FROM kv_test_headers)
  # ccache caches a unit that includes a precompiled header only when told
  # that the header's macros and __DATE__ may be taken from the header file.
  if(CCACHE_PROGRAM)
    foreach(language CXX C)
      set_property(TARGET kv_test_headers ${name} PROPERTY ${language}_COMPILER_LAUNCHER
                   env CCACHE_SLOPPINESS=pch_defines,time_macros "${CCACHE_PROGRAM}")
    endforeach()
  endif()
endfunction()

function(kv_test_family executable)
  if(NOT KV_BUILD_TESTS)
    return()
  endif()
  set(family "")
  if(NOT executable STREQUAL "NONE")
    set(family "${executable}")
    kv_add_test_executable(${family})
    kv_use_test_headers(${family})
    # Tests of suites that no folder's sources name (a suite made by a macro,
    # say) still run, under the executable's own label.
    # (EVAL, so that the name is read now, not when the call is made.)
    cmake_language(EVAL CODE
      "cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]] CALL kv_discover_family_rest [[${family}]])")
  endif()
  foreach(folder IN LISTS ARGN)
    set_property(GLOBAL APPEND PROPERTY KV_TEST_FAMILY_FOLDERS "${folder}=${family}")
  endforeach()
endfunction()

function(kv_discover_family_rest executable)
  get_target_property(patterns ${executable} KV_TEST_PATTERNS)
  set(filter "")
  if(patterns)
    list(JOIN patterns ":" filter)
    set(filter "-${filter}")
  endif()
  kv_discover_tests(${executable} ${executable} "${CMAKE_CURRENT_BINARY_DIR}" "${filter}")
endfunction()

# The family executable of the current folder, or empty.
function(kv_test_family_of out)
  kv_folder(folder)
  get_property(entries GLOBAL PROPERTY KV_TEST_FAMILY_FOLDERS)
  set(best "")
  set(best_length -1)
  foreach(entry IN LISTS entries)
    string(REGEX MATCH "^([^=]*)=(.*)$" _ "${entry}")
    set(prefix "${CMAKE_MATCH_1}")
    set(family "${CMAKE_MATCH_2}")
    string(LENGTH "${prefix}" length)
    if((folder STREQUAL prefix OR folder MATCHES "^${prefix}/") AND length GREATER best_length)
      set(best "${family}")
      set(best_length ${length})
    endif()
  endforeach()
  set(${out} "${best}" PARENT_SCOPE)
endfunction()

# The GoogleTest names that `sources` define, by their TEST-family macros:
# suites, and "Prefix/Suite" for each instantiation of a suite (which may be
# defined elsewhere).
function(kv_test_suites out)
  set(suites "")
  set(word "[A-Za-z_][A-Za-z0-9_]*")
  foreach(source IN LISTS ARGN)
    get_filename_component(path "${source}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    if(NOT path MATCHES "\\.(cpp|cc|cxx)$" OR NOT EXISTS "${path}")
      continue()
    endif()
    file(STRINGS "${path}" lines REGEX
         "^[ \t]*((TEST|TEST_F|TEST_P|TYPED_TEST|TYPED_TEST_P)[ \t]*\\([ \t]*${word}[ \t]*,|INSTANTIATE_(TEST_SUITE_P|TYPED_TEST_SUITE_P)[ \t]*\\([ \t]*${word}[ \t]*,[ \t]*${word})")
    foreach(line IN LISTS lines)
      if(line MATCHES "^[ \t]*INSTANTIATE_[A-Z_]+[ \t]*\\([ \t]*(${word})[ \t]*,[ \t]*(${word})")
        list(APPEND suites "${CMAKE_MATCH_1}/${CMAKE_MATCH_2}")
      elseif(line MATCHES "^[ \t]*[A-Z_]+[ \t]*\\([ \t]*(${word})")
        list(APPEND suites "${CMAKE_MATCH_1}")
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES suites)
  set(${out} "${suites}" PARENT_SCOPE)
endfunction()

function(kv_test_executable name out)
  get_property(executable GLOBAL PROPERTY KV_TEST_EXECUTABLE_OF_${name})
  set(${out} "${executable}" PARENT_SCOPE)
endfunction()

function(kv_tests name)
  if(NOT KV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  kv_test_family_of(family)
  if(NOT family)
    kv_add_test_executable(${name} ${A_SOURCES})
    target_link_libraries(${name} PRIVATE ${A_DEPS})
    set_property(GLOBAL PROPERTY KV_TEST_EXECUTABLE_OF_${name} ${name})
    kv_register_tests(${name} ${name} "${CMAKE_CURRENT_BINARY_DIR}" "")
    return()
  endif()
  target_sources(${family} PRIVATE ${A_SOURCES})
  target_link_libraries(${family} PRIVATE ${A_DEPS})
  add_custom_target(${name} DEPENDS ${family})
  set_property(GLOBAL PROPERTY KV_TEST_EXECUTABLE_OF_${name} ${family})
  # The folder's tests are those of its suites: plain and fixture suites
  # ("Suite.Test"), typed ones ("Suite/0.Test") and their instantiations
  # ("Prefix/Suite.Test", "Prefix/Suite/0.Test"), and those of the suites it
  # instantiates. A suite named in two folders of one family would run
  # twice, so it stops the configuration.
  kv_test_suites(suites ${A_SOURCES})
  kv_folder(folder)
  set(patterns "")
  foreach(suite IN LISTS suites)
    get_property(owner GLOBAL PROPERTY KV_TEST_SUITE_OWNER_${family}_${suite})
    if(owner AND NOT owner STREQUAL name)
      message(FATAL_ERROR "The test suite ${suite} is defined by the tests ${owner} and ${name} (${folder}), "
                          "which share the executable ${family}: rename one of them.")
    endif()
    set_property(GLOBAL PROPERTY KV_TEST_SUITE_OWNER_${family}_${suite} ${name})
    if(suite MATCHES "/")
      list(APPEND patterns "${suite}.*" "${suite}/*")
    else()
      list(APPEND patterns "${suite}.*" "${suite}/*" "*/${suite}.*" "*/${suite}/*")
    endif()
  endforeach()
  if(NOT patterns)
    message(FATAL_ERROR "${folder}: the tests ${name} define no test suite.")
  endif()
  set_property(TARGET ${family} APPEND PROPERTY KV_TEST_PATTERNS ${patterns})
  list(JOIN patterns ":" filter)
  kv_register_tests(${family} ${name} "${CMAKE_CURRENT_BINARY_DIR}" "${filter}")
endfunction()

function(kv_fuzzer name)
  if(NOT KV_BUILD_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  add_executable(${name} ${name}.cpp)
  set_property(TARGET ${name} PROPERTY KV_TEST_TARGET ON)
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()

function(kv_fuzz_seeds name)
  if(NOT KV_BUILD_FUZZ OR NOT KV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  add_executable(${name} ${name}.cpp)
  set_property(TARGET ${name} PROPERTY KV_TEST_TARGET ON)
  target_link_libraries(${name} PRIVATE test_support_fuzz ${A_DEPS})
endfunction()

# Whether `target` only serves tests: a test executable, a library of
# test_support/, a benchmark, or GoogleTest itself.
function(kv_is_test_only target out)
  set(result OFF)
  if(target MATCHES "^GTest::|^gtest|^gmock|^benchmark::")
    set(result ON)
  elseif(TARGET ${target})
    get_target_property(aliased ${target} ALIASED_TARGET)
    if(aliased)
      set(target ${aliased})
    endif()
    get_target_property(test ${target} KV_TEST_TARGET)
    get_target_property(imported ${target} IMPORTED)
    if(test)
      set(result ON)
    elseif(NOT imported)
      get_target_property(dir ${target} SOURCE_DIR)
      file(RELATIVE_PATH folder "${PROJECT_SOURCE_DIR}" "${dir}")
      if(folder MATCHES "^(test_support|bench)(/|$)")
        set(result ON)
      endif()
    endif()
  endif()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# The libraries `target` links, directly or through others, as "name" or
# "name (through other)".
function(kv_link_closure target out)
  set(seen "")
  set(queue ${target})
  set(result "")
  while(queue)
    list(POP_FRONT queue current)
    if(NOT TARGET ${current})
      continue()
    endif()
    get_target_property(type ${current} TYPE)
    set(links "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(direct ${current} LINK_LIBRARIES)
      if(direct)
        list(APPEND links ${direct})
      endif()
    endif()
    get_target_property(interface ${current} INTERFACE_LINK_LIBRARIES)
    if(interface)
      list(APPEND links ${interface})
    endif()
    foreach(link IN LISTS links)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" link "${link}")
      if(link MATCHES "^\\$<" OR link IN_LIST seen)
        continue()
      endif()
      list(APPEND seen ${link})
      list(APPEND queue ${link})
      if(current STREQUAL target)
        list(APPEND result "${link}")
      else()
        list(APPEND result "${link} (through ${current})")
      endif()
    endforeach()
  endwhile()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

function(kv_collect_targets dir out)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    kv_collect_targets("${sub}" more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} "${targets}" PARENT_SCOPE)
endfunction()

function(kv_refuse_test_support_in_production)
  kv_collect_targets("${PROJECT_SOURCE_DIR}" targets)
  set(problems "")
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "UTILITY")
      continue()
    endif()
    kv_is_test_only(${target} testOnly)
    if(testOnly)
      continue()
    endif()
    kv_link_closure(${target} links)
    foreach(entry IN LISTS links)
      string(REGEX REPLACE " \\(through .*\\)$" "" link "${entry}")
      kv_is_test_only(${link} linkTestOnly)
      if(linkTestOnly)
        string(APPEND problems "\n  ${target} links ${entry}")
      endif()
    endforeach()
  endforeach()
  if(problems)
    message(FATAL_ERROR "Production targets must not link test-only libraries:${problems}")
  endif()
endfunction()
