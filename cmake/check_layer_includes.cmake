# Fails when a file under DIRS includes a header under one of the FORBIDDEN directories of
# the tree: a lower layer must not depend on one above it. Files whose path matches the
# regular expression EXCEPT, if given, are not checked (the unit tests beside program code).
#   cmake -DROOT=<source dir> -DDIRS=platform -DFORBIDDEN=sim/ -P check_layer_includes.cmake
#   cmake -DROOT=<source dir> "-DDIRS=app;lib" "-DFORBIDDEN=tests/;tools/" "-DEXCEPT=_test\\.cc$"
#         -P check_layer_includes.cmake
cmake_minimum_required(VERSION 3.25)

if(NOT DEFINED ROOT OR NOT DEFINED DIRS OR NOT DEFINED FORBIDDEN)
  message(FATAL_ERROR
          "usage: cmake -DROOT=dir -DDIRS=a;b -DFORBIDDEN=x/;y/ -P check_layer_includes.cmake")
endif()

# A directory that is not there would pass unchecked.
foreach(dir ${DIRS})
  if(NOT IS_DIRECTORY ${ROOT}/${dir})
    message(FATAL_ERROR "no directory ${dir} under ${ROOT} to check")
  endif()
endforeach()

include(${CMAKE_CURRENT_LIST_DIR}/include_lines.cmake)
velka_include_lines(${ROOT} "${DIRS}" _files _headers)
set(_violations "")
foreach(inc IN ZIP_LISTS _files _headers)
  if(DEFINED EXCEPT AND inc_0 MATCHES "${EXCEPT}")
    continue()
  endif()
  # inc_0 includes inc_1; a relative include is judged by the tree path it lands on.
  set(landed "${inc_1}")
  if(inc_1 MATCHES "^\\.\\.?/")
    get_filename_component(here ${ROOT}/${inc_0} DIRECTORY)
    get_filename_component(abs "${inc_1}" ABSOLUTE BASE_DIR "${here}")
    file(RELATIVE_PATH landed "${ROOT}" "${abs}")
  endif()
  foreach(prefix ${FORBIDDEN})
    string(FIND "${landed}" "${prefix}" pos)
    if(pos EQUAL 0)
      list(APPEND _violations "${inc_0}: ${inc_1}")
    endif()
  endforeach()
endforeach()

if(_violations)
  list(JOIN _violations "\n  " text)
  message(FATAL_ERROR "${DIRS} includes from ${FORBIDDEN}:\n  ${text}")
endif()
message(STATUS "${DIRS} includes nothing from ${FORBIDDEN}")
