# Turns message_vectors.txt into a C++ table of expected encodings: each row's protoc text
# encoded by `protoc --encode` of the schema, then the row's retained bytes appended.
#   cmake -DPROTOC=protoc -DPROTO_DIR=dir -DPROTOS=a;b -DVECTORS=file -DOUT=file -P ...
cmake_minimum_required(VERSION 3.25)

file(STRINGS ${VECTORS} _lines)
set(_tmp ${OUT}.text)
set(_out "// Generated from message_vectors.txt by encode_vectors.cmake.\n")
foreach(line IN LISTS _lines)
  if(line MATCHES "^[ \t]*(#|$)")
    continue()
  endif()
  if(NOT line MATCHES "^([^|]*)\\|([^|]*)\\|([^|]*)\\|([^|]*)$")
    message(FATAL_ERROR "message_vectors.txt: not four columns: ${line}")
  endif()
  string(STRIP "${CMAKE_MATCH_1}" _name)
  string(STRIP "${CMAKE_MATCH_2}" _type)
  string(STRIP "${CMAKE_MATCH_3}" _text)
  string(REGEX REPLACE "[ \t]" "" _tail "${CMAKE_MATCH_4}")
  file(WRITE ${_tmp} "${_text}\n")
  execute_process(COMMAND ${PROTOC} -I${PROTO_DIR} --encode=mirrak.app.${_type} ${PROTOS}
                  INPUT_FILE ${_tmp} OUTPUT_FILE ${_tmp}.bin RESULT_VARIABLE _rc
                  ERROR_VARIABLE _err)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "protoc --encode=mirrak.app.${_type} failed for ${_name}: ${_err}")
  endif()
  file(READ ${_tmp}.bin _hex HEX)
  string(APPEND _out "{\"${_name}\", \"mirrak.app.${_type}\", \"${_hex}${_tail}\"},\n")
endforeach()
file(REMOVE ${_tmp} ${_tmp}.bin)
file(WRITE ${OUT}.new "${_out}")
# Rewrite only on change, so that the test does not rebuild for nothing.
file(COPY_FILE ${OUT}.new ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.new)
