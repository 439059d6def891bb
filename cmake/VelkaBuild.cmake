# Build flags and helpers shared by every target.

set(VELKA_WARNINGS -Wall -Wextra -Werror -Wno-unused-parameter)
# GCC 12 at -O2 reports out-of-bounds and overlapping copies inside libstdc++'s vector and
# string code that cannot happen (known false positives of -Warray-bounds, -Wstringop-* and
# -Wrestrict); it must not fail the build.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND VELKA_WARNINGS -Wno-array-bounds -Wno-stringop-overread -Wno-stringop-overflow
       -Wno-restrict)
endif()

if(VELKA_FUZZ)
  # Everything is built with coverage for libFuzzer and with the sanitizers; only the fuzz
  # targets link the fuzzer's main.
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VELKA_FUZZ needs clang (e.g. -DCMAKE_CXX_COMPILER=clang++-14)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

if(VELKA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# velka_code(target): our own code, warnings as errors, the repository root and the
# Velka interface headers on the include path.
function(velka_code target)
  target_compile_options(${target} PRIVATE ${VELKA_WARNINGS})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
endfunction()

# velka_program(name SOURCES ... [LIBS ...]): a Velka program. It sees only the Velka
# interfaces; on the host it links the host backend of the platform.
function(velka_program name)
  cmake_parse_arguments(P "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${P_SOURCES})
  velka_code(${name})
  target_link_libraries(${name} PRIVATE ${P_LIBS} velka_vipc velka_rt velka_host)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
endfunction()

# velka_test(name SOURCES ... [LIBS ...] [LABELS ...]): a GoogleTest binary registered with
# CTest. The label "repeat" marks fast tests of the platform between real processes, which
# `./dev repeat` runs many times under parallel load so that races show.
function(velka_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  velka_code(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30
                       PROPERTIES ENVIRONMENT "VELKA_BIN_DIR=${CMAKE_BINARY_DIR}/bin"
                       ENVIRONMENT_MODIFICATION "VELKA_SOURCE_DIR=set:${CMAKE_SOURCE_DIR}"
                       LABELS "${T_LABELS}")
endfunction()

include(GoogleTest)

# velka_fuzz(name SOURCES ... [LIBS ...]): a libFuzzer target (the sources define
# LLVMFuzzerTestOneInput). With VELKA_FUZZ the binary goes to <build>/fuzz-bin/, where
# fuzz/run-all finds it, and fuzz/corpus/<name>/ (if present) seeds it. Without VELKA_FUZZ
# the same sources are linked with a small driver that replays the seed files, and CTest
# runs that replay, so the target keeps building and its seeds keep passing.
add_custom_target(velka_fuzz_targets)
function(velka_fuzz name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  if(VELKA_FUZZ)
    add_executable(${name} ${F_SOURCES})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz-bin)
    add_dependencies(velka_fuzz_targets ${name})
  else()
    add_executable(${name} ${F_SOURCES} ${CMAKE_SOURCE_DIR}/cmake/fuzz_replay_main.cc)
    set(corpus ${CMAKE_SOURCE_DIR}/fuzz/corpus/${name})
    if(EXISTS ${corpus})
      # Replayed 20 times: catches a seed that fails its target's checks, and a target whose
      # inputs leave heap behind (a fuzzing run of hours would grow until it runs out).
      add_test(NAME fuzz_replay.${name} COMMAND ${name} --rounds 20 ${corpus})
    endif()
  endif()
  velka_code(${name})
  target_link_libraries(${name} PRIVATE ${F_LIBS})
endfunction()
