# cmake -DIN=file -DOUT=file.gz [-DVERSION_FILE=version.cmake -DMAINTAINER=...] -P gzip.cmake
# gzip -9n: no file name or time in the header. With VERSION_FILE, IN is first
# configured with MOTE_VERSION, MOTE_DEBIAN_DATE (the commit's date) and MAINTAINER.
set(src "${IN}")
if(VERSION_FILE)
  include("${VERSION_FILE}")
  set(ENV{SOURCE_DATE_EPOCH} "${MOTE_SOURCE_DATE_EPOCH}")
  string(TIMESTAMP MOTE_DEBIAN_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
  set(src "${OUT}.in")
  configure_file("${IN}" "${src}" @ONLY)
endif()
get_filename_component(dir "${OUT}" DIRECTORY)
file(MAKE_DIRECTORY "${dir}")
find_program(GZIP gzip REQUIRED)
execute_process(COMMAND "${GZIP}" -9 -n -c "${src}" OUTPUT_FILE "${OUT}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip ${src}: ${rc}")
endif()
