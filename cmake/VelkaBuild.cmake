# Build flags and helpers shared by every target.

set(VELKA_WARNINGS -Wall -Wextra -Werror -Wno-unused-parameter)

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

# velka_test(name SOURCES ... [LIBS ...]): a GoogleTest binary registered with CTest.
function(velka_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  velka_code(${name})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30
                       PROPERTIES ENVIRONMENT "VELKA_BIN_DIR=${CMAKE_BINARY_DIR}/bin"
                       ENVIRONMENT_MODIFICATION "VELKA_SOURCE_DIR=set:${CMAKE_SOURCE_DIR}")
endfunction()

include(GoogleTest)
