# What the include roots cannot hold, read from the sources: cmake -DSOURCE_DIR=... -DCHECK=NAME -P this.
#   NoPosixNorSdl  the game, its pictures and its drawing include no POSIX or SDL header (the C++ library's
#                  own are theirs to use), as a program for DOS would not
#   KeysOnce       which key steers what is written in the game's controls only: no other source of the
#                  hosts or the programs names the W or the up-arrow key (key translation's own table aside)
if(CHECK STREQUAL "NoPosixNorSdl")
  file(GLOB_RECURSE sources ${SOURCE_DIR}/game/*.cpp ${SOURCE_DIR}/game/*.h ${SOURCE_DIR}/pictures/*.cpp
       ${SOURCE_DIR}/pictures/*.h ${SOURCE_DIR}/drawing/*.cpp ${SOURCE_DIR}/drawing/*.h)
  set(pattern "#include *[<\"](unistd|fcntl|pthread|dirent|termios|dlfcn|poll|signal|sys/[a-z_]+|SDL[A-Za-z0-9_]*)\\.h[>\"]")
elseif(CHECK STREQUAL "KeysOnce")
  file(GLOB_RECURSE sources ${SOURCE_DIR}/machine/*.cpp ${SOURCE_DIR}/machine/*.h ${SOURCE_DIR}/programs/*.cpp
       ${SOURCE_DIR}/programs/*.h ${SOURCE_DIR}/programs/*.js)
  list(FILTER sources EXCLUDE REGEX "/machine/host/keys\\.(cpp|h)$|/programs/common/controls\\.(cpp|h)$")
  set(pattern "usage::(W|Up)[^A-Za-z0-9_]|'(KeyW|ArrowUp)'")
else()
  message(FATAL_ERROR "no check ${CHECK}")
endif()
if(NOT sources)
  message(FATAL_ERROR "no sources under ${SOURCE_DIR}")
endif()
set(found "")
foreach(source IN LISTS sources)
  file(STRINGS ${source} lines REGEX "${pattern}")
  foreach(line IN LISTS lines)
    string(APPEND found "  ${source}: ${line}\n")
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "${CHECK}:\n${found}")
endif()
