# mote_add_plugin(<target> CLASS <class name> SOURCES <files...> [LIBS <libs...>] [NO_INSTALL])
# Builds <class name>.mxe into the plug-in folder; `main` is its only export.
# With MOTE_PD the same sources also make <class name>.pd_linux (cmake/MotePd.cmake).
add_custom_target(mote_plugins)
set_property(GLOBAL PROPERTY MOTE_PLUGIN_CLASSES "")

function(mote_add_plugin target)
  cmake_parse_arguments(P "NO_INSTALL" "CLASS" "SOURCES;LIBS" ${ARGN})
  add_library(${target} MODULE ${P_SOURCES})
  set_target_properties(${target} PROPERTIES
    OUTPUT_NAME "${P_CLASS}"
    PREFIX ""
    SUFFIX ".mxe"
    LIBRARY_OUTPUT_DIRECTORY ${MOTE_PLUGIN_DIR}
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON)
  target_compile_definitions(${target} PRIVATE MOTE_CLASS_NAME="${P_CLASS}")
  # Plug-ins are built for speed but for any x86-64: no -march; kernels that
  # pay get an AVX2 form chosen at run time. No floating-point contraction, so
  # every form rounds as the plain arithmetic does.
  target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-O3> -ffp-contract=off)
  target_link_libraries(${target} PRIVATE mote_host mote_objects_common ${P_LIBS})
  target_link_options(${target} PRIVATE
    "LINKER:--version-script=${PROJECT_SOURCE_DIR}/cmake/plugin.map")
  if(NOT MOTE_SANITIZE AND NOT MOTE_TSAN)
    target_link_options(${target} PRIVATE "LINKER:--no-undefined")
  endif()
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/plugin.map)
  add_dependencies(mote_plugins ${target})
  set_property(GLOBAL APPEND PROPERTY MOTE_PLUGIN_CLASSES "${P_CLASS}")
  if(MOTE_PD AND NOT P_NO_INSTALL)
    mote_add_pd_external(${target} CLASS "${P_CLASS}" SOURCES ${P_SOURCES})
  endif()
  if(NOT P_NO_INSTALL)
    # Installed in <libdir>/mote/plugins, one folder below libmote-host.so.
    set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/..")
    install(TARGETS ${target} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/mote/plugins)
  endif()
endfunction()
