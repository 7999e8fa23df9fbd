# The plug-ins as Pure Data externals: each class's own sources, compiled
# against host/pd (libmote-pd.so) instead of the stand-in, as CLASS.pd_linux
# in one folder with the help patches and the sounds they load.
set(MOTE_PD_DIR ${CMAKE_BINARY_DIR}/pd)
# Debian's Pd looks in <prefix>/lib/pd/extra; the folder is the library's name.
set(MOTE_PD_INSTALL_DIR lib/pd/extra/mote CACHE STRING "Where cmake --install puts the Pd externals, under the prefix")
# Pd's t_word holds a float in a pointer-wide word.
math(EXPR MOTE_PD_TABLE_STRIDE "${CMAKE_SIZEOF_VOID_P} / 4")
add_custom_target(mote_pd_externals)

# The setup function Pd calls for a class: the name with "~" as "_tilde" and
# any other character that is neither a letter, a digit nor "_" as 0xNN; a
# name that needed 0xNN takes "setup_" in front, any other "_setup" behind.
function(mote_pd_setup_name class out)
  string(LENGTH "${class}" n)
  set(name "")
  set(hex OFF)
  math(EXPR last "${n} - 1")
  foreach(i RANGE ${last})
    string(SUBSTRING "${class}" ${i} 1 c)
    if(c STREQUAL "~")
      string(APPEND name "_tilde")
    elseif(c MATCHES "^[A-Za-z0-9_]$")
      string(APPEND name "${c}")
    else()
      string(HEX "${c}" code)
      string(APPEND name "0x${code}")
      set(hex ON)
    endif()
  endforeach()
  if(hex)
    set(${out} "setup_${name}" PARENT_SCOPE)
  else()
    set(${out} "${name}_setup" PARENT_SCOPE)
  endif()
endfunction()

# mote_add_pd_external(<plug-in target> CLASS <class> SOURCES <files, from the calling folder>)
function(mote_add_pd_external target)
  cmake_parse_arguments(P "" "CLASS" "SOURCES" ${ARGN})
  set(sources "")
  foreach(s IN LISTS P_SOURCES)
    list(APPEND sources ${CMAKE_CURRENT_SOURCE_DIR}/${s})
  endforeach()
  mote_pd_setup_name("${P_CLASS}" entry)
  set(gen ${CMAKE_CURRENT_BINARY_DIR}/pd)
  set(MOTE_PD_CLASS "${P_CLASS}")
  set(MOTE_PD_ENTRY "${entry}")
  configure_file(${PROJECT_SOURCE_DIR}/host/pd/entry.c.in ${gen}/entry.c @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/host/pd/external.map.in ${gen}/external.map @ONLY)
  set(pd_target ${target}_pd)
  add_library(${pd_target} MODULE ${sources} ${gen}/entry.c)
  set_target_properties(${pd_target} PROPERTIES
    OUTPUT_NAME "${P_CLASS}"
    PREFIX ""
    SUFFIX ".pd_linux"
    LIBRARY_OUTPUT_DIRECTORY ${MOTE_PD_DIR}
    CXX_VISIBILITY_PRESET hidden
    C_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    INSTALL_RPATH "$ORIGIN")
  target_compile_definitions(${pd_target} PRIVATE MOTE_CLASS_NAME="${P_CLASS}"
    MOTE_TABLE_STRIDE=${MOTE_PD_TABLE_STRIDE} MOTE_MAKER_URL="${MOTE_MAKER_URL}")
  target_include_directories(${pd_target} PRIVATE ${PROJECT_SOURCE_DIR}/host/include
    ${PROJECT_SOURCE_DIR}/grain/include ${PROJECT_SOURCE_DIR}/objects/common)
  # Compiled as the plug-in is, so both hosts run the same arithmetic.
  get_target_property(plugin_options ${target} COMPILE_OPTIONS)
  if(plugin_options)
    target_compile_options(${pd_target} PRIVATE ${plugin_options})
  endif()
  target_link_libraries(${pd_target} PRIVATE mote_pd)
  target_link_options(${pd_target} PRIVATE "LINKER:--version-script=${gen}/external.map")
  set_property(TARGET ${pd_target} APPEND PROPERTY LINK_DEPENDS ${gen}/external.map)
  add_dependencies(mote_pd_externals ${pd_target})
  install(TARGETS ${pd_target} LIBRARY DESTINATION ${MOTE_PD_INSTALL_DIR} COMPONENT pd)
endfunction()
