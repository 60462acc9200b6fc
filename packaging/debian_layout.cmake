# CPack runs this on the staged files (after check_debug_info.cmake) before
# it splits off the debug information and builds the packages. It does what
# Debian's own packaging tools do to a package's files:
# - the programs lose the compiler's notes (.comment, one line per compiler
#   that built a part), which nothing reads at run time;
# - the collection's COPYING, the GPL's text, becomes a link to the system's
#   copy in /usr/share/common-licenses, and its README.md moves into this
#   package's documentation folder, a link left in its place: the collection
#   stays whole for ansible-galaxy, without a second copy of a licence or
#   documentation outside /usr/share/doc.
find_program(UPDATER_OBJCOPY objcopy REQUIRED)
set(root ${CPACK_TEMPORARY_DIRECTORY})

file(GLOB programs ${root}/usr/bin/* ${root}/usr/sbin/*)
foreach(program IN LISTS programs)
  execute_process(COMMAND ${UPDATER_OBJCOPY} --remove-section=.comment ${program}
                  RESULT_VARIABLE result ERROR_VARIABLE error)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "objcopy --remove-section=.comment ${program}: ${error}")
  endif()
endforeach()

# A link named link (a path below /) to target (also below /), relative as
# Debian's policy wants it within /usr.
function(updater_relative_link link target)
  get_filename_component(folder /${link} DIRECTORY)
  file(RELATIVE_PATH relative ${folder} /${target})
  file(REMOVE ${root}/${link})
  file(CREATE_LINK ${relative} ${root}/${link} SYMBOLIC)
endfunction()

set(collection usr/${CPACK_UPDATER_COLLECTION_DIR})
if(IS_DIRECTORY ${root}/${collection})
  set(license usr/share/common-licenses/GPL-3)
  if(EXISTS ${root}/${collection}/COPYING AND EXISTS /${license})
    file(SHA256 ${root}/${collection}/COPYING ours)
    file(SHA256 /${license} system)
    # Another text stays a file (and lintian names it).
    if(ours STREQUAL system)
      updater_relative_link(${collection}/COPYING ${license})
    endif()
  endif()
  if(EXISTS ${root}/${collection}/README.md)
    set(readme usr/${CPACK_UPDATER_DOC_DIR}/gxm.appliance/README.md)
    file(MAKE_DIRECTORY ${root}/usr/${CPACK_UPDATER_DOC_DIR}/gxm.appliance)
    file(CHMOD ${root}/usr/${CPACK_UPDATER_DOC_DIR}/gxm.appliance
         PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    file(RENAME ${root}/${collection}/README.md ${root}/${readme})
    updater_relative_link(${collection}/README.md ${readme})
  endif()
endif()
