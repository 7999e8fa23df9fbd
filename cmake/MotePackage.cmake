# What `cmake --install` and the Debian package put where, under the prefix:
#   bin/mote                          RUNPATH $ORIGIN/../lib/mote
#   lib/mote/libmote-host.so          private to mote: no SONAME, no ldconfig
#   lib/mote/plugins/CLASS.mxe        RUNPATH $ORIGIN/..
#   lib/pd/extra/mote/                the Pd library (host/pd/CMakeLists.txt)
#   share/man/man1/mote.1.gz
#   share/doc/mote/                   README.md with the docs/ it links to
#                                     (docs/images, docs/objects, docs/patch-format.md),
#                                     the examples, changelog.gz (CHANGELOG.md),
#                                     changelog.Debian.gz and copyright (DEP-5)
# Compressed files are made with gzip -n: no name or time inside, the same bytes every build.
set(MOTE_GEN_DOC_DIR ${CMAKE_BINARY_DIR}/doc)
function(mote_gzip in out)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DIN=${in} -DOUT=${out} -P ${PROJECT_SOURCE_DIR}/cmake/gzip.cmake
    DEPENDS ${in} ${PROJECT_SOURCE_DIR}/cmake/gzip.cmake VERBATIM)
endfunction()
mote_gzip(${PROJECT_SOURCE_DIR}/docs/mote.1 ${MOTE_GEN_DOC_DIR}/mote.1.gz)
mote_gzip(${PROJECT_SOURCE_DIR}/CHANGELOG.md ${MOTE_GEN_DOC_DIR}/changelog.gz)
# changelog.Debian carries the version and the commit's date, so it is written at every build, from version.cmake.
add_custom_command(OUTPUT ${MOTE_GEN_DOC_DIR}/changelog.Debian.gz
  COMMAND ${CMAKE_COMMAND} -DVERSION_FILE=${MOTE_VERSION_DIR}/version.cmake -DIN=${PROJECT_SOURCE_DIR}/packaging/deb/changelog.Debian.in
    -DOUT=${MOTE_GEN_DOC_DIR}/changelog.Debian.gz -DMAINTAINER=${MOTE_MAINTAINER} -P ${PROJECT_SOURCE_DIR}/cmake/gzip.cmake
  DEPENDS mote_version ${MOTE_VERSION_DIR}/version.cmake ${PROJECT_SOURCE_DIR}/packaging/deb/changelog.Debian.in
    ${PROJECT_SOURCE_DIR}/cmake/gzip.cmake VERBATIM)
add_custom_target(mote_docs ALL DEPENDS ${MOTE_GEN_DOC_DIR}/mote.1.gz ${MOTE_GEN_DOC_DIR}/changelog.gz
  ${MOTE_GEN_DOC_DIR}/changelog.Debian.gz)

install(FILES ${MOTE_GEN_DOC_DIR}/mote.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES README.md ${MOTE_GEN_DOC_DIR}/changelog.gz ${MOTE_GEN_DOC_DIR}/changelog.Debian.gz
  DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES packaging/deb/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES docs/patch-format.md DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
install(DIRECTORY docs/objects docs/images DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
# The example patches with the sounds they use, not the sound files rendered from them.
install(DIRECTORY examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
  FILES_MATCHING PATTERN "*.mote" REGEX "/sounds/[^/]+$")
# Where lintian is told why a tag does not apply.
install(FILES packaging/deb/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME mote)

# `mote info` run from this build names the reference pages of the source tree: the build says where that is,
# in a file of its own beside bin/, which nothing installs (the program itself holds no path of this machine).
file(WRITE ${CMAKE_BINARY_DIR}/mote-source-dir "${PROJECT_SOURCE_DIR}\n")
