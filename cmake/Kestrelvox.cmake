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
#   kv_tests(<target> SOURCES ... [DEPS ...])
#     One GoogleTest executable, registered with CTest test by test.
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

function(kv_tests name)
  if(NOT KV_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  set_property(TARGET ${name} PROPERTY KV_TEST_TARGET ON)
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main)
  # The test sources themselves are compiled without optimisation in a
  # Release build: they are mostly GoogleTest macros and set-up, the work they
  # check runs in the libraries, which stay optimised, and the optimiser's
  # passes over them were about half of a cold build's compile time.
  target_compile_options(${name} PRIVATE ${KV_TEST_SOURCE_OPTIMIZATION})
  # Every test runs in a process of its own, and OpenBLAS starts one thread
  # per core when it is loaded, which then spin before they sleep; the engine
  # sets OpenBLAS to one thread at its first call anyway, so the tests start it
  # that way and a short test does not pay for the threads.
  # The tests build and drop model-sized buffers over and over; by default
  # glibc hands each one back to the kernel and the next is faulted in again
  # page by page, which was about a sixth of the test run's time. Huge pages and
  # higher return thresholds for malloc keep the memory in the process.
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT ${KV_TEST_DISCOVERY_TIMEOUT}
    PROPERTIES TIMEOUT ${KV_TEST_TIMEOUT} LABELS ${name}
      ENVIRONMENT OPENBLAS_NUM_THREADS=1
      ENVIRONMENT_MODIFICATION GLIBC_TUNABLES=set:${KV_TEST_MALLOC_TUNABLES}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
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
