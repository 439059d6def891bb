# Fails when program code includes the host backend, the simulator or a Linux/POSIX
# header: the programs must build unchanged against a real Velka platform layer.
#   cmake -DROOT=<source dir> -DDIRS="app;lib;base/lib" -P check_program_includes.cmake
cmake_minimum_required(VERSION 3.25)

if(NOT DEFINED ROOT OR NOT DEFINED DIRS)
  message(FATAL_ERROR "usage: cmake -DROOT=dir -DDIRS=a;b -P check_program_includes.cmake")
endif()

# Headers of the C and C++ standards are fine; these are not.
set(_forbidden_prefixes
    platform/host/ sim/ sys/ linux/ asm/ asm-generic/ bits/ gnu/ net/ netinet/ arpa/)
set(_forbidden_headers
    unistd.h fcntl.h pthread.h poll.h dirent.h dlfcn.h sched.h semaphore.h termios.h
    netdb.h mqueue.h spawn.h syslog.h pwd.h grp.h aio.h strings.h libgen.h glob.h
    fnmatch.h regex.h ifaddrs.h execinfo.h malloc.h features.h err.h error.h getopt.h
    endian.h byteswap.h alloca.h mntent.h utmp.h utmpx.h wordexp.h ftw.h ucontext.h
    link.h elf.h sysexits.h paths.h shadow.h utime.h ulimit.h search.h cpio.h tar.h
    langinfo.h nl_types.h iconv.h monetary.h stropts.h sgtty.h)

include(${CMAKE_CURRENT_LIST_DIR}/include_lines.cmake)
velka_include_lines(${ROOT} "${DIRS}" _files _headers)

set(_violations "")
foreach(inc IN ZIP_LISTS _files _headers)
  set(rel "${inc_0}")
  set(header "${inc_1}")
  # A relative path that climbs out of its directory is judged by where it lands.
  string(REGEX REPLACE "^(\\.\\./)+" "" landed "${header}")
  string(REGEX REPLACE "^\\./" "" landed "${landed}")
  set(bad FALSE)
  foreach(prefix ${_forbidden_prefixes})
    string(FIND "${landed}" "${prefix}" pos)
    if(pos EQUAL 0)
      set(bad TRUE)
    endif()
  endforeach()
  string(FIND "${header}" "platform/host/" pos)
  if(NOT pos EQUAL -1)
    set(bad TRUE)
  endif()
  if(landed IN_LIST _forbidden_headers)
    set(bad TRUE)
  endif()
  if(bad)
    list(APPEND _violations "${rel}: ${header}")
  endif()
endforeach()

if(_violations)
  list(JOIN _violations "\n  " text)
  message(FATAL_ERROR "program code includes host, simulator or Linux headers:\n  ${text}")
endif()
message(STATUS "program includes clean")
