# The Debian package: `cpack -G DEB` in the build folder, or `scripts/release`.
# Version, revision and date come from version/version.cmake when cpack runs
# (cmake/MoteCPackVersion.cmake.in), so the package always says the version
# of the build it holds.
set(CPACK_PACKAGE_NAME mote)
set(CPACK_PACKAGE_VENDOR "mote")
set(CPACK_PACKAGE_CONTACT "${MOTE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "granular audio plug-ins and a renderer for patches of them")
set(CPACK_PACKAGE_DESCRIPTION "Ten audio plug-ins for a Max/MSP-style host: four granular players,
two multi-phase generators, a constant-power panner and three list
utilities. The package holds them with the host stand-in, the program mote,
which renders text patches to sound files, plays them on the sound card and
draws pictures of them, and the same ten objects as a Pure Data library in
/usr/lib/pd/extra/mote.")
set(CPACK_PACKAGE_HOMEPAGE_URL "${MOTE_MAKER_URL}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
# Stripped: the binaries in the package carry no symbol tables (the debug
# information stays in the build folder).
set(CPACK_STRIP_FILES ON)
# Depends comes from dpkg-shlibdeps over the built binaries, run when cpack
# runs (MoteCPackVersion.cmake.in), not by CPack's own shlibdeps: that one
# also adds ldconfig calls to postinst and postrm for any library below
# /usr/lib, where the private libmote-host.so needs none. Its folder and
# libmote-pd.so's are where dpkg-shlibdeps finds our own libraries.
set(MOTE_SHLIBDEPS_DIRS "${CMAKE_BINARY_DIR}/lib")
set(MOTE_SHLIBDEPS_GLOBS "${MOTE_BIN_DIR}/mote" "${MOTE_LIB_DIR}/libmote-host.so" "${MOTE_PLUGIN_DIR}/*.mxe")
if(MOTE_PD)
  list(APPEND MOTE_SHLIBDEPS_DIRS "${MOTE_PD_DIR}")
  list(APPEND MOTE_SHLIBDEPS_GLOBS "${MOTE_PD_DIR}/*.pd_linux" "${MOTE_PD_DIR}/libmote-pd.so")
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "puredata")
endif()
# cairo draws the picture's text with a font that fontconfig finds.
set(MOTE_EXTRA_DEPENDS "fonts-dejavu-core")
configure_file(${PROJECT_SOURCE_DIR}/cmake/MoteCPackVersion.cmake.in ${CMAKE_BINARY_DIR}/MoteCPackVersion.cmake @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/MoteCPackVersion.cmake)
include(CPack)
