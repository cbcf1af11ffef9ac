# Project-wide compile settings and helpers.

# Numeric thresholds must behave exactly as written: no contraction into fused multiply-adds, no fast math.
# Options structs are filled with designated initializers that name only what differs from the defaults.
add_compile_options(-Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers -ffp-contract=off
  -fno-fast-math)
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
