include(GoogleTest)

# ov_test(NAME SOURCES... LIBS ... [LABELS ...] [NO_MAIN | SCALED_CLOCK]) : one gtest executable per call.
# NO_MAIN: the sources bring their own main. SCALED_CLOCK: a shared main sets the scaled clock
# (20 times faster) before any test reads it, for threaded code that waits the product's lengths.
# Tests labelled "threads" also run under ThreadSanitizer (make tsan).
function(ov_test name)
  if(NOT OV_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "NO_MAIN;SCALED_CLOCK" "" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  if(T_NO_MAIN AND T_SCALED_CLOCK)
    message(FATAL_ERROR "ov_test(${name}): NO_MAIN and SCALED_CLOCK both choose the main")
  endif()
  # Left out of a build that runs only some programs; the target stays for its settings.
  set(chosen ON)
  if(OV_TESTS_ONLY AND NOT name IN_LIST OV_TESTS_ONLY)
    set(chosen OFF)
  endif()
  if(chosen)
    add_executable(${name} ${T_SOURCES})
  else()
    add_executable(${name} EXCLUDE_FROM_ALL ${T_SOURCES})
  endif()
  ov_warnings(${name})
  if(T_SCALED_CLOCK)
    target_link_libraries(${name} PRIVATE ${T_LIBS} ov_test_scaled_main GTest::gtest GTest::gmock Threads::Threads)
  elseif(T_NO_MAIN)
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock Threads::Threads)
  else()
    target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest_main GTest::gmock Threads::Threads)
  endif()
  set(props "")
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  # The environment goes through a launcher: gtest_discover_tests keeps only the first
  # entry of an ENVIRONMENT list.
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR
    "${CMAKE_COMMAND};-E;env;OV_SOURCE_DIR=${CMAKE_SOURCE_DIR};OV_BINARY_DIR=${CMAKE_BINARY_DIR};${T_ENV}")
  # Tests are listed when ctest starts, not as a build step: a listing that fails then stops
  # that ctest run loudly, where at build time it failed the build of a binary that was fine
  # and ran every freshly linked test program amid a loaded parallel build.
  if(chosen)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
  endif()
endfunction()

# ov_fuzz(NAME SOURCES... LIBS ...) : a libFuzzer target, built only with OV_FUZZ (clang).
set_property(GLOBAL PROPERTY OV_FUZZ_TARGETS "")
function(ov_fuzz name)
  if(NOT OV_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${F_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  set_property(GLOBAL APPEND PROPERTY OV_FUZZ_TARGETS ${name})
endfunction()

function(ov_finish_fuzz_targets)
  if(NOT OV_FUZZ)
    return()
  endif()
  get_property(targets GLOBAL PROPERTY OV_FUZZ_TARGETS)
  add_custom_target(fuzz_all DEPENDS ${targets})
  string(REPLACE ";" "\n" lines "${targets}")
  file(WRITE ${CMAKE_BINARY_DIR}/fuzz-targets.txt "${lines}\n")
endfunction()

# ov_bench(NAME SOURCES... LIBS ...) : a Google Benchmark program, built only with OV_BENCH.
set_property(GLOBAL PROPERTY OV_BENCH_TARGETS "")
function(ov_bench name)
  if(NOT OV_BENCH)
    return()
  endif()
  find_package(benchmark REQUIRED)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
  set_property(GLOBAL APPEND PROPERTY OV_BENCH_TARGETS ${name})
  get_property(targets GLOBAL PROPERTY OV_BENCH_TARGETS)
  string(REPLACE ";" "\n" lines "${targets}")
  file(WRITE ${CMAKE_BINARY_DIR}/bench-targets.txt "${lines}\n")
endfunction()
