# Project-wide compile settings and helpers.

# Numeric thresholds must behave exactly as written: no contraction into fused multiply-adds, no fast math.
# Options structs are filled with designated initializers that name only what differs from the defaults.
# -pthread everywhere: Asio needs threads in every program anyway, and GTK's and libvips' flags bring it to
# some units; with one set of options every unit can share the precompiled headers below.
add_compile_options(-Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers -ffp-contract=off
  -fno-fast-math -pthread)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fcoroutines>)
endif()

# Asio and Beast are compiled once (in common/asio) instead of in every translation unit.
add_compile_definitions(
  BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED
  BOOST_URL_NO_SOURCE_LOCATION
  SPDLOG_FMT_EXTERNAL
  $<$<BOOL:${KELVO_PACKAGED}>:KELVO_PACKAGED=1>)

include(GoogleTest)

# The faster linker when the system has it (Debian's `mold`); the compiler's default otherwise.
option(KELVO_USE_MOLD "Link with mold when it is installed" ON)
if(KELVO_USE_MOLD)
  find_program(KELVO_MOLD_PROGRAM mold)
  if(KELVO_MOLD_PROGRAM)
    include(CheckLinkerFlag)
    check_linker_flag(CXX -fuse-ld=mold KELVO_LINKER_MOLD_WORKS)
    if(KELVO_LINKER_MOLD_WORKS)
      add_link_options(-fuse-ld=mold)
    endif()
  endif()
endif()

# kelvo_add_module_dirs(root): add_subdirectory for every child of root with a CMakeLists.txt. The glob is
# checked again at every build, so a new module folder is picked up without configuring by hand.
function(kelvo_add_module_dirs root)
  file(GLOB lists CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${root}/*/CMakeLists.txt)
  list(SORT lists)
  foreach(list_file IN LISTS lists)
    get_filename_component(dir ${list_file} DIRECTORY)
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${dir})
    add_subdirectory(${dir} ${CMAKE_BINARY_DIR}/${rel})
  endforeach()
endfunction()

# kelvo_add_test(name [SERIAL] SOURCES a.cpp ... LIBS lib ...): a GoogleTest program whose cases CTest runs
# one by one; SERIAL cases run while no other test does (real input on the shared display). Test programs run
# with the source tree's fixtures folder in KELVO_TEST_FIXTURES.
function(kelvo_add_test name)
  cmake_parse_arguments(T "SERIAL" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  # Test helpers shared by every suite (common/testing) are reachable from any test.
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/common)
  target_compile_definitions(${name} PRIVATE
    KELVO_SOURCE_DIR="${CMAKE_SOURCE_DIR}" KELVO_BINARY_DIR="${CMAKE_BINARY_DIR}")
  set_target_properties(${name} PROPERTIES KELVO_TEST ON)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 RUN_SERIAL ${T_SERIAL})
endfunction()

# kelvo_add_fuzzer(name SOURCES ... LIBS ...): a fuzz target defining LLVMFuzzerTestOneInput. Built with
# clang and KELVO_BUILD_FUZZERS it is a libFuzzer program; otherwise it links a small driver that replays
# the files named on its command line, so every build at least compiles and links it.
function(kelvo_add_fuzzer name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  # A fuzzer is only as good as the inputs it tries per second.
  set_target_properties(${name} PROPERTIES KELVO_OPTIMIZED ON)
  if(KELVO_BUILD_FUZZERS AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address)
  else()
    target_link_libraries(${name} PRIVATE kelvo_fuzz_replay)
  endif()
endfunction()

# kelvo_engine_module(target): link target into the engine program.
function(kelvo_engine_module target)
  set_property(GLOBAL APPEND PROPERTY KELVO_ENGINE_MODULES ${target})
endfunction()

# kelvo_coroutine_false_positives(FRAME_LINKAGE|FRAME_DELETE targets...): silences one of two warnings GCC 12
# gives about correct coroutine code, in the targets named (those that show it) and nowhere else.
# - FRAME_LINKAGE, -Wsubobject-linkage: GCC gives a coroutine's frame, a type of its own making, the linkage of
#   the coroutine, then finds it holding a lambda or a type of the file's anonymous namespace. The frame never
#   leaves its unit. GCC says so only for files other than the main one, so only in unity units.
# - FRAME_DELETE, -Wmismatched-new-delete: where Asio's frame allocation is inlined into a coroutine and its
#   operator delete is not, GCC takes them for a mismatched pair (https://gcc.gnu.org/bugzilla/show_bug.cgi?id=109224).
function(kelvo_coroutine_false_positives kind)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  if(kind STREQUAL "FRAME_LINKAGE")
    set(option -Wno-subobject-linkage)
  elseif(kind STREQUAL "FRAME_DELETE")
    set(option -Wno-mismatched-new-delete)
  else()
    message(FATAL_ERROR "kelvo_coroutine_false_positives: FRAME_LINKAGE or FRAME_DELETE, not ${kind}")
  endif()
  foreach(target IN LISTS ARGN)
    target_compile_options(${target} PRIVATE ${option})
  endforeach()
endfunction()

# kelvo_add_benchmark(name SOURCES ... LIBS ...): a Google Benchmark program in build/bench/. Never run by
# the tests; bench/README.md records its figures.
function(kelvo_add_benchmark name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
  target_compile_definitions(${name} PRIVATE
    KELVO_SOURCE_DIR="${CMAKE_SOURCE_DIR}" KELVO_BINARY_DIR="${CMAKE_BINARY_DIR}")
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# Test code: every target defined below a tests folder (common/tests, engine/tests, shell/tests) or in
# common/testing. It is half of the build's compile work and each unit of it runs for moments, so it is
# compiled without optimisation; the product code it exercises keeps the build type's flags. A test-code
# target that does heavy work itself and is shared with the benchmarks (the test chapters' generator) sets
# KELVO_OPTIMIZED.
option(KELVO_OPTIMIZE_TEST_CODE "Compile test code with the build type's optimisation too" OFF)
option(KELVO_UNITY_BUILD "Compile each target's files as one unit" ON)
set(kelvo_test_code_roots common/tests common/testing engine/tests shell/tests)
# A build that only runs the tests (CI's) compiles the benchmarks to show that they still build and link, never
# to measure with them: there they are compiled as test code is (they are a tenth of the build's compile work).
option(KELVO_OPTIMIZE_BENCHMARKS "Compile the benchmarks with the build type's optimisation" ON)
if(NOT KELVO_OPTIMIZE_BENCHMARKS)
  list(APPEND kelvo_test_code_roots bench)
endif()

# kelvo_is_test_code(target out): whether target is test code compiled at -O0.
function(kelvo_is_test_code target out)
  set(${out} FALSE PARENT_SCOPE)
  get_target_property(optimized ${target} KELVO_OPTIMIZED)
  if(KELVO_OPTIMIZE_TEST_CODE OR optimized)
    return()
  endif()
  get_target_property(source_dir ${target} SOURCE_DIR)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${source_dir})
  foreach(root IN LISTS kelvo_test_code_roots)
    if(rel STREQUAL root OR rel MATCHES "^${root}/")
      set(${out} TRUE PARENT_SCOPE)
    endif()
  endforeach()
endfunction()

# Walks every target defined below dir: test code is compiled without optimisation (after the build type's
# flags, so it wins), and the files of each C++ target as one unit. A target's files include the same headers
# and instantiate the same templates, which one unit parses and compiles once: about half the compile work.
# Their file-local names must therefore differ (the compiler says where they do not).
function(kelvo_compile_settings dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      continue()
    endif()
    kelvo_is_test_code(${target} test_code)
    if(test_code)
      target_compile_options(${target} PRIVATE -O0)
    endif()
    get_target_property(sources ${target} SOURCES)
    list(FILTER sources INCLUDE REGEX "\\.c$")
    if(NOT sources)
      set_target_properties(${target} PROPERTIES UNITY_BUILD ${KELVO_UNITY_BUILD} UNITY_BUILD_BATCH_SIZE 0)
    endif()
  endforeach()
  get_property(children DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(child IN LISTS children)
    kelvo_compile_settings(${child})
  endforeach()
endfunction()

# Precompiled headers. Nearly every unit parses the standard library, nlohmann's JSON and Asio's coroutine
# headers, and every test unit GoogleTest and GoogleMock as well; each set is compiled once per build, in a
# holder target, and reused by every target (most of our targets have one or two units, so a header of
# their own would cost more than it saves). GCC takes a precompiled header only when the macros it was built
# with are defined alike where it is used: the holders are built with the project-wide definitions alone
# (and the tests' two paths), so no library's own definitions slip in. A unit GCC cannot use it for still
# compiles from the header text (-Winvalid-pch says so). Turn the option off to check that every file
# includes what it uses.
option(KELVO_PRECOMPILED_HEADERS "Reuse precompiled library headers across all targets" ON)
set(kelvo_pch_common
  <algorithm> <array> <chrono> <cstddef> <cstdint> <cstdlib> <filesystem> <fstream> <functional> <map>
  <memory> <mutex> <optional> <set> <sstream> <stdexcept> <string> <string_view> <system_error> <thread>
  <utility> <variant> <vector>
  <nlohmann/json.hpp>)
set(kelvo_pch_tests <gmock/gmock.h> <gtest/gtest.h>)
# Asio's headers refer to what kelvo_asio compiles, so only targets linking it get them.
set(kelvo_pch_asio
  <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
  <boost/asio/io_context.hpp> <boost/asio/post.hpp> <boost/asio/use_awaitable.hpp>)
set(kelvo_pch_tests_asio <boost/asio/detached.hpp> <boost/asio/use_future.hpp>)

if(KELVO_PRECOMPILED_HEADERS AND CCACHE_PROGRAM)
  # ccache hashes the precompiled header into every unit that uses it; it caches such units only with these.
  set(CMAKE_C_COMPILER_LAUNCHER ${CMAKE_COMMAND} -E env CCACHE_SLOPPINESS=pch_defines,time_macros
    ${CCACHE_PROGRAM})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_C_COMPILER_LAUNCHER})
endif()

# kelvo_pch_holder(name [TEST] [TEST_CODE] HEADERS headers...): an object library whose only unit is empty;
# it exists to build the precompiled header the other targets reuse. TEST: with GoogleTest and the test
# programs' definitions; TEST_CODE: compiled as test code is.
function(kelvo_pch_holder name)
  cmake_parse_arguments(H "TEST;TEST_CODE" "" "HEADERS" ${ARGN})
  set(unit ${CMAKE_BINARY_DIR}/${name}.cpp)
  if(NOT EXISTS ${unit})
    file(WRITE ${unit} "// The unit of a precompiled-header holder: intentionally empty.\n")
  endif()
  add_library(${name} OBJECT ${unit})
  # Object libraries link nothing: these bring only the libraries' include folders and definitions.
  target_link_libraries(${name} PRIVATE nlohmann_json::nlohmann_json Boost::boost)
  if(H_TEST)
    # What every test program is compiled with: kelvo_add_test's definitions and GoogleTest's own.
    target_link_libraries(${name} PRIVATE GTest::gmock)
    target_compile_definitions(${name} PRIVATE
      KELVO_SOURCE_DIR="${CMAKE_SOURCE_DIR}" KELVO_BINARY_DIR="${CMAKE_BINARY_DIR}")
  endif()
  # Test code's headers are built the way test code is compiled.
  if(H_TEST_CODE AND NOT KELVO_OPTIMIZE_TEST_CODE)
    target_compile_options(${name} PRIVATE -O0)
  endif()
  target_precompile_headers(${name} PRIVATE ${H_HEADERS})
endfunction()

# kelvo_linked_targets(target out): every target that target links, directly or through others.
function(kelvo_linked_targets target out)
  set(found ${${out}})
  get_target_property(direct ${target} LINK_LIBRARIES)
  get_target_property(interface ${target} INTERFACE_LINK_LIBRARIES)
  foreach(library IN LISTS direct interface)
    if(TARGET ${library} AND NOT library IN_LIST found)
      list(APPEND found ${library})
      kelvo_linked_targets(${library} found)
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Walks every target defined below dir and lets it reuse a holder's header: the tests' holder for programs
# built with kelvo_add_test, the libraries' holder for everything else compiled from C++ alone.
function(kelvo_reuse_pch dir)
  get_property(project_options_no_warnings DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTY COMPILE_OPTIONS)
  list(FILTER project_options_no_warnings EXCLUDE REGEX "^-W")
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$" OR target MATCHES "^kelvo_pch_")
      continue()
    endif()
    get_target_property(sources ${target} SOURCES)
    get_target_property(options ${target} COMPILE_OPTIONS)
    get_target_property(source_dir ${target} SOURCE_DIR)
    set(cxx_only TRUE)
    set(has_cxx FALSE)
    foreach(source IN LISTS sources)
      if(source MATCHES "\\.c$")
        set(cxx_only FALSE)
      elseif(source MATCHES "\\.cpp$")
        set(has_cxx TRUE)
        # A unit with options of its own (a different optimisation level) could not use the header.
        cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} OUTPUT_VARIABLE source_path)
        get_source_file_property(source_options ${source_path} TARGET_DIRECTORY ${target} COMPILE_OPTIONS)
        if(source_options)
          set_source_files_properties(${source_path} TARGET_DIRECTORY ${target}
            PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
        endif()
      endif()
    endforeach()
    # Targets with options of their own (sanitizers) are compiled apart; warning options do not matter, and
    # test code's -O0 is its holder's too.
    list(FILTER options EXCLUDE REGEX "^-W")
    kelvo_is_test_code(${target} test_code)
    if(test_code)
      list(REMOVE_ITEM options -O0)
    endif()
    if(NOT has_cxx OR NOT cxx_only OR NOT "${options}" STREQUAL "${project_options_no_warnings}")
      continue()
    endif()
    get_target_property(is_test ${target} KELVO_TEST)
    if(is_test)
      set(holder kelvo_pch_tests)
    elseif(test_code)
      set(holder kelvo_pch_test_helpers)
    else()
      set(holder kelvo_pch_libraries)
    endif()
    set(linked)
    kelvo_linked_targets(${target} linked)
    if(kelvo_asio IN_LIST linked)
      string(APPEND holder _asio)
    endif()
    target_precompile_headers(${target} REUSE_FROM ${holder})
  endforeach()
  get_property(children DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(child IN LISTS children)
    kelvo_reuse_pch(${child})
  endforeach()
endfunction()

# kelvo_precompile_headers(): called once every target exists.
function(kelvo_precompile_headers)
  if(NOT KELVO_PRECOMPILED_HEADERS)
    return()
  endif()
  kelvo_pch_holder(kelvo_pch_libraries HEADERS ${kelvo_pch_common})
  kelvo_pch_holder(kelvo_pch_libraries_asio HEADERS ${kelvo_pch_common} ${kelvo_pch_asio})
  kelvo_pch_holder(kelvo_pch_tests TEST TEST_CODE HEADERS ${kelvo_pch_common} ${kelvo_pch_tests})
  kelvo_pch_holder(kelvo_pch_tests_asio TEST TEST_CODE HEADERS
    ${kelvo_pch_common} ${kelvo_pch_asio} ${kelvo_pch_tests_asio} ${kelvo_pch_tests})
  if(NOT KELVO_OPTIMIZE_TEST_CODE)
    # The fakes and helpers the tests link, compiled without optimisation but without GoogleTest either.
    kelvo_pch_holder(kelvo_pch_test_helpers TEST_CODE HEADERS ${kelvo_pch_common})
    kelvo_pch_holder(kelvo_pch_test_helpers_asio TEST_CODE HEADERS ${kelvo_pch_common} ${kelvo_pch_asio})
  endif()
  kelvo_reuse_pch(${CMAKE_SOURCE_DIR})
endfunction()
