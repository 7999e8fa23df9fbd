# cmake -DBUILD_DIR= -DOUT_DIR= -DVERSION_FILE= -DPD_INSTALL_DIR= -DARCH= -P MoteDeken.cmake
# The Pd library as a deken package: the install component "pd", stripped,
# zipped as the folder mote/ in name order with every time the commit's, so
# that one commit always gives the same bytes; then the .sha256 (the hex
# digest) and the .dek.txt (what deken shows of it).
include("${VERSION_FILE}")
set(stage "${OUT_DIR}/stage")
file(REMOVE_RECURSE "${stage}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${stage}" --component pd --strip
  RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "installing the Pd library failed")
endif()
file(RENAME "${stage}/${PD_INSTALL_DIR}" "${stage}/mote")
file(GLOB_RECURSE files RELATIVE "${stage}" "${stage}/mote/*")
list(SORT files)
set(ENV{SOURCE_DATE_EPOCH} "${MOTE_SOURCE_DATE_EPOCH}")
set(name "mote[v${MOTE_VERSION}](${ARCH})")
file(GLOB old "${OUT_DIR}/mote*.dek*")
if(old)
  file(REMOVE ${old})
endif()
# zip -X keeps no extra fields (a file's access and change times would differ
# between builds); every member's time is the commit's, set by touch in UTC.
find_program(ZIP zip REQUIRED)
find_program(TOUCH touch REQUIRED)
execute_process(COMMAND "${TOUCH}" -d "@${MOTE_SOURCE_DATE_EPOCH}" ${files} WORKING_DIRECTORY "${stage}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "touch failed")
endif()
set(ENV{TZ} UTC)
execute_process(COMMAND "${ZIP}" -q -X -D -9 "${OUT_DIR}/${name}.dek" ${files}
  WORKING_DIRECTORY "${stage}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "zipping ${name}.dek failed")
endif()
file(SHA256 "${OUT_DIR}/${name}.dek" digest)
file(WRITE "${OUT_DIR}/${name}.dek.sha256" "${digest}\n")
file(WRITE "${OUT_DIR}/${name}.dek.txt"
  "mote ${MOTE_VERSION}: granular players (mote.flow~, mote.sweep~, mote.strike~, mote.gate~), multi-phase\n"
  "generators (rampfan~, clickfan~), a constant-power panner (arcbal~) and list utilities (spill, Kgather,\n"
  "Kstash). BSD 3-Clause. Open mote-overview.pd for all of them.\n")
file(REMOVE_RECURSE "${stage}")
message(STATUS "${OUT_DIR}/${name}.dek")
