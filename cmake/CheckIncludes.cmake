# Checks that the sources of one library include headers only of itself and of
# the libraries it declares as dependencies, so every edge between libraries
# is written down where the library is defined.
#
#   cmake -DSOURCE_ROOT=<src> -DLIBRARY=<name> -DDEPS=<zun_a,zun_b,...> [-DSTAMP=<file>] -P CheckIncludes.cmake
#
# A library is a folder of SOURCE_ROOT with a CMakeLists.txt; its headers are
# included as "<name>/<file>". DEPS may also name other targets (fmt::fmt),
# which are ignored. Fails listing every include across a missing edge;
# touches STAMP when all is well.
cmake_minimum_required(VERSION 3.25)

foreach(required SOURCE_ROOT LIBRARY)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "CheckIncludes.cmake: ${required} is not set")
  endif()
endforeach()

get_filename_component(SOURCE_ROOT "${SOURCE_ROOT}" ABSOLUTE)
file(GLOB library_lists RELATIVE ${SOURCE_ROOT} ${SOURCE_ROOT}/*/CMakeLists.txt)
set(libraries "")
foreach(list IN LISTS library_lists)
  get_filename_component(dir ${list} DIRECTORY)
  list(APPEND libraries ${dir})
endforeach()

set(allowed ${LIBRARY})
string(REPLACE "," ";" deps "${DEPS}")
foreach(dep IN LISTS deps)
  if(dep MATCHES "^zun_(.+)$")
    list(APPEND allowed ${CMAKE_MATCH_1})
  endif()
endforeach()

set(problems "")
file(GLOB_RECURSE sources ${SOURCE_ROOT}/${LIBRARY}/*.cpp ${SOURCE_ROOT}/${LIBRARY}/*.hpp ${SOURCE_ROOT}/${LIBRARY}/*.h)
list(SORT sources)
foreach(source IN LISTS sources)
  file(STRINGS ${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"/]+/")
  file(RELATIVE_PATH shown ${SOURCE_ROOT} ${source})
  foreach(line IN LISTS includes)
    string(REGEX MATCH "\"(([^\"/]+)/[^\"]*)\"" _ "${line}")
    set(header ${CMAKE_MATCH_1})
    set(used ${CMAKE_MATCH_2})
    if(used IN_LIST libraries AND NOT used IN_LIST allowed)
      string(APPEND problems "\n  ${shown}: includes \"${header}\" but zun_${LIBRARY} does not depend on zun_${used}")
    endif()
  endforeach()
endforeach()

if(problems)
  message(FATAL_ERROR "include across an undeclared library edge:${problems}\n"
                      "Add the library to the DEPS of zun_library(${LIBRARY} ...) or drop the include.")
endif()
if(DEFINED STAMP)
  file(TOUCH ${STAMP})
endif()
