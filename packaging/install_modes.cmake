# Run by "cmake --install" (and so by CPack) after the sandbox's fake tools
# are installed: UPDATER_MODES_FOLDER, the installed folder of the tools, and
# everything in it get the modes of the install rules, not those the source
# tree had: folders and files executable by their owner 0755, other files
# 0644 (chmod's "X" keeps only the executable bit of the source).
if(NOT IS_DIRECTORY "${UPDATER_MODES_FOLDER}")
  message(FATAL_ERROR "${UPDATER_MODES_FOLDER} was not installed")
endif()
execute_process(COMMAND ${UPDATER_CHMOD} -R u=rwX,go=rX "${UPDATER_MODES_FOLDER}"
                RESULT_VARIABLE result ERROR_VARIABLE error)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "chmod -R u=rwX,go=rX ${UPDATER_MODES_FOLDER}: ${error}")
endif()
