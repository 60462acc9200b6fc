# CPack runs this on the packages it made. CPack 3.25 writes the -dbgsym
# package's md5sums with the staging folder's absolute paths, which dpkg
# --verify and debsums cannot check, and gives the package no documentation
# folder and no Source field. The package is built again from its contents
# with dpkg-deb: sums of its own paths, debug files not executable, folders
# 0755 (whatever the packager's umask), its documentation folder a link to
# the main package's (which it depends on in the same version), and the main
# package named as its source, as Debian's -dbgsym packages have it
# (lintian, given both, then sees that the link stays within one source's
# packages).
find_program(UPDATER_DPKG_DEB dpkg-deb REQUIRED)
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(NOT package MATCHES "\\.ddeb$")
    continue()
  endif()
  set(tree ${package}.tree)
  file(REMOVE_RECURSE ${tree})
  execute_process(COMMAND ${UPDATER_DPKG_DEB} --raw-extract ${package} ${tree}
                  RESULT_VARIABLE result ERROR_VARIABLE error)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "dpkg-deb --raw-extract ${package}: ${error}")
  endif()

  file(READ ${tree}/DEBIAN/control control)
  if(NOT control MATCHES "(^|\n)Source:")
    string(REGEX REPLACE "(^|\n)(Package: [^\n]*\n)" "\\1\\2Source: ${CPACK_PACKAGE_NAME}\n" control "${control}")
    file(WRITE ${tree}/DEBIAN/control "${control}")
  endif()

  file(GLOB_RECURSE files RELATIVE ${tree} ${tree}/usr/*)
  list(SORT files)
  set(sums "")
  foreach(file IN LISTS files)
    file(CHMOD ${tree}/${file} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    file(MD5 ${tree}/${file} sum)
    string(APPEND sums "${sum}  ${file}\n")
  endforeach()
  file(WRITE ${tree}/DEBIAN/md5sums "${sums}")

  file(MAKE_DIRECTORY ${tree}/usr/share/doc)
  file(CREATE_LINK ${CPACK_PACKAGE_NAME} ${tree}/usr/share/doc/${CPACK_PACKAGE_NAME}-dbgsym SYMBOLIC)

  # Folders 0755 whatever the packager's umask.
  file(GLOB_RECURSE folders LIST_DIRECTORIES true ${tree}/usr/*)
  foreach(folder IN LISTS folders ITEMS ${tree} ${tree}/usr)
    if(IS_DIRECTORY ${folder})
      file(CHMOD ${folder} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
           WORLD_READ WORLD_EXECUTE)
    endif()
  endforeach()

  execute_process(COMMAND ${UPDATER_DPKG_DEB} --root-owner-group --build ${tree} ${package}
                  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE error)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "dpkg-deb --build ${tree}: ${output}${error}")
  endif()
  file(REMOVE_RECURSE ${tree})
endforeach()
