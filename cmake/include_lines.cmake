# The #include lines of the C and C++ sources under root/dirs, for the include checks: two
# lists of the same length, the including file (relative to root) and the header as written.
function(velka_include_lines root dirs out_files out_headers)
  set(including "")
  set(included "")
  foreach(dir ${dirs})
    file(GLOB_RECURSE files ${root}/${dir}/*.h ${root}/${dir}/*.hh ${root}/${dir}/*.hpp
         ${root}/${dir}/*.c ${root}/${dir}/*.cc ${root}/${dir}/*.cpp ${root}/${dir}/*.inc)
    foreach(file ${files})
      file(RELATIVE_PATH rel ${root} ${file})
      file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include(_next)?[ \t]*[<\"]")
      foreach(line ${lines})
        string(REGEX REPLACE "^[ \t]*#[ \t]*include(_next)?[ \t]*[<\"]([^>\"]*)[>\"].*" "\\2"
               header "${line}")
        list(APPEND including "${rel}")
        list(APPEND included "${header}")
      endforeach()
    endforeach()
  endforeach()
  set(${out_files} ${including} PARENT_SCOPE)
  set(${out_headers} ${included} PARENT_SCOPE)
endfunction()
