# zun_library(<name> [DEPS ...]) builds src/<name>/*.cpp into the static library zun_<name>.
# Headers are included as "<name>/<file>.hpp" from src/. A library may include
# the headers of the zun libraries in its DEPS only: the build checks this
# (cmake/CheckIncludes.cmake) before compiling the library, so an include
# across an undeclared edge fails the build.
set(ZUN_CHECK_INCLUDES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/CheckIncludes.cmake)

function(zun_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.hpp)
  if(sources)
    add_library(zun_${name} STATIC ${sources})
    target_include_directories(zun_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(zun_${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(zun_${name} INTERFACE)
    target_include_directories(zun_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(zun_${name} INTERFACE ${ARG_DEPS})
  endif()

  string(REPLACE ";" "," deps_text "${ARG_DEPS}")
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/includes_checked.stamp)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DSOURCE_ROOT=${PROJECT_SOURCE_DIR}/src -DLIBRARY=${name}
            -DDEPS=${deps_text} -DSTAMP=${stamp} -P ${ZUN_CHECK_INCLUDES_SCRIPT}
    DEPENDS ${sources} ${headers} ${ZUN_CHECK_INCLUDES_SCRIPT} ${CMAKE_CURRENT_SOURCE_DIR}/CMakeLists.txt
    COMMENT "Checking the includes of zun_${name} against its dependencies"
    VERBATIM)
  add_custom_target(zun_${name}_includes DEPENDS ${stamp})
  add_dependencies(zun_${name} zun_${name}_includes)
endfunction()

# zun_plugin_module(<library> <file> SOURCES ... LIBS ...) builds the plugin
# module <file>.so of zun_<library> (target zun_<library>_plugin): hidden
# visibility but for its entry point, every symbol resolved at link time. It
# lands beside zun in the build tree, where the loader looks first, and is
# installed into <libdir>/zun. Anything that links zun_<library> gets the
# module built too.
function(zun_plugin_module library file)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  set(target zun_${library}_plugin)
  add_library(${target} MODULE ${ARG_SOURCES})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME ${file}
    PREFIX ""
    LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${target} PRIVATE ${ARG_LIBS})
  target_link_options(${target} PRIVATE -Wl,--no-undefined -Wl,--as-needed)
  add_dependencies(zun_${library} ${target})
  install(TARGETS ${target} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/zun)
  set_property(GLOBAL APPEND PROPERTY ZUN_PLUGIN_MODULES ${target})
endfunction()
