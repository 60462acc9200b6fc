# CPack runs this on the staged files before it builds the packages: every
# program must carry DWARF debug information (a RelWithDebInfo or Debug
# build), or the -dbgsym package would hold nothing a crash could be read
# with.
find_program(UPDATER_READELF readelf REQUIRED)
file(GLOB UPDATER_STAGED_PROGRAMS
     ${CPACK_TEMPORARY_DIRECTORY}/usr/bin/* ${CPACK_TEMPORARY_DIRECTORY}/usr/sbin/*)
if(NOT UPDATER_STAGED_PROGRAMS)
  message(FATAL_ERROR "no programs staged in ${CPACK_TEMPORARY_DIRECTORY}/usr/bin and /usr/sbin")
endif()
foreach(program IN LISTS UPDATER_STAGED_PROGRAMS)
  execute_process(COMMAND ${UPDATER_READELF} -S --wide ${program}
                  OUTPUT_VARIABLE sections RESULT_VARIABLE result ERROR_VARIABLE error)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "readelf -S ${program}: ${error}")
  endif()
  if(NOT sections MATCHES "\\.debug_info")
    message(FATAL_ERROR "${program} has no debug information: build with "
                        "-DCMAKE_BUILD_TYPE=RelWithDebInfo (or Debug) to package it")
  endif()
endforeach()
