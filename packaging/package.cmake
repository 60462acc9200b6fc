# The Debian package ${UPDATER_PACKAGE}: the files it ships beside the
# programs (compressed manual pages, copyright, changelog, lintian's
# overrides), the modes of what is installed and the CPack settings. Built
# with
#   cpack -G DEB --config <build>/CPackConfig.cmake -B <folder>
# from a build with debug information (RelWithDebInfo or Debug): the programs
# go stripped into <package>_<version>_<arch>.deb and their debug information
# into <package>-dbgsym_<version>_<arch>.ddeb, found by build id.

set(UPDATER_PACKAGING_SOURCE ${CMAKE_CURRENT_LIST_DIR})
set(UPDATER_PACKAGING_BINARY ${CMAKE_BINARY_DIR}/packaging)
set(UPDATER_PACKAGE_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/${UPDATER_PACKAGE})

# The changelog's newest entry names the version being packaged.
file(STRINGS ${UPDATER_PACKAGING_SOURCE}/changelog UPDATER_CHANGELOG_TOP LIMIT_COUNT 1)
if(NOT UPDATER_CHANGELOG_TOP MATCHES "^${UPDATER_PACKAGE} \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog: the newest entry is \"${UPDATER_CHANGELOG_TOP}\", "
                      "not version ${PROJECT_VERSION} of ${UPDATER_PACKAGE}")
endif()

# Manual pages and the changelog are installed compressed, with gzip -9n: no
# name or time in the header, so a file is the same from build to build.
find_program(UPDATER_GZIP gzip REQUIRED)
set(UPDATER_COMPRESSED)
function(updater_compressed source output)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${UPDATER_PACKAGING_BINARY}
    COMMAND ${UPDATER_GZIP} -9nc ${source} > ${output}
    DEPENDS ${source}
    COMMENT "Compressing ${source}")
  set(UPDATER_COMPRESSED ${UPDATER_COMPRESSED} ${output} PARENT_SCOPE)
endfunction()
foreach(page updater.8 mkpatch.1 appliance-sandbox.1)
  updater_compressed(${CMAKE_SOURCE_DIR}/man/${page} ${UPDATER_PACKAGING_BINARY}/${page}.gz)
endforeach()
updater_compressed(${UPDATER_PACKAGING_SOURCE}/changelog ${UPDATER_PACKAGING_BINARY}/changelog.gz)
add_custom_target(package_files ALL DEPENDS ${UPDATER_COMPRESSED})

install(FILES ${UPDATER_PACKAGING_BINARY}/updater.8.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${UPDATER_PACKAGING_BINARY}/mkpatch.1.gz ${UPDATER_PACKAGING_BINARY}/appliance-sandbox.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${UPDATER_PACKAGING_SOURCE}/copyright ${UPDATER_PACKAGING_BINARY}/changelog.gz
        DESTINATION ${UPDATER_PACKAGE_DOCDIR})
# The tags lintian reports only because the programs print the appliance's
# own texts word for word, each with its reason.
install(FILES ${UPDATER_PACKAGING_SOURCE}/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME ${UPDATER_PACKAGE})

# The sandbox installs its fake tools with the modes of their source files,
# which follow the umask of whoever unpacked the source: a tree made with
# "git archive" and unpacked with umask 002 has them group-writable. What is
# installed gets the modes of the install rules instead, root's alone: 0755
# for the folder and every tool whose source is executable, 0644 for the
# rest (the library the tools read).
get_directory_property(UPDATER_FAKES_DIR DIRECTORY ${CMAKE_SOURCE_DIR}/sandbox
                       DEFINITION SANDBOX_FAKES_INSTALL_DIR)
find_program(UPDATER_CHMOD chmod REQUIRED)
install(CODE "set(UPDATER_MODES_FOLDER \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${UPDATER_FAKES_DIR}\")
              set(UPDATER_CHMOD \"${UPDATER_CHMOD}\")")
install(SCRIPT ${UPDATER_PACKAGING_SOURCE}/install_modes.cmake)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${UPDATER_PACKAGE})
set(CPACK_PACKAGE_VENDOR "GXM")
set(CPACK_PACKAGE_CONTACT "GXM update team <updater@gxm.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "GXM appliance updater, patch builder (mkpatch) and appliance sandbox")
# The extended description: what each program and the collection are for.
set(CPACK_PACKAGE_DESCRIPTION_FILE ${UPDATER_PACKAGING_SOURCE}/description.txt)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries the programs link (libc, libstdc++, json-c, libsodium, FUSE,
# and the sanitizers' run-time libraries in a sanitizer build) come from
# dpkg-shlibdeps; listed here are the tools the programs run: the updater's
# xz and rsync, mkpatch's xz and strip (binutils), the sandbox's mount,
# partition and file-system tools. The essential ones (coreutils, grep, sed,
# tar, util-linux) are on every Debian system and are not named.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "xz-utils, rsync, binutils, mount, fdisk, e2fsprogs, dosfstools")
# The collection gxm.appliance (share/ansible/collections) is used by
# ansible-core, which is not needed for the rest.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ansible-core (>= 2.14)")
# Programs stripped; their debug information in the -dbgsym package.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_STRIP_FILES OFF)
# Folders that the installation makes on its way are 0755 whatever the
# packager's umask.
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
    GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
# A build without debug information would give a -dbgsym package of bare
# symbol tables: refused before anything is packaged. Then the staged tree
# is laid out as Debian's tools lay out a package (debian_layout.cmake):
# the compiler's notes (.comment) out of the programs, the collection's
# licence and README as links into the system's licences and this package's
# documentation.
set(CPACK_PRE_BUILD_SCRIPTS ${UPDATER_PACKAGING_SOURCE}/check_debug_info.cmake
                            ${UPDATER_PACKAGING_SOURCE}/debian_layout.cmake)
set(CPACK_UPDATER_COLLECTION_DIR ${CMAKE_INSTALL_DATADIR}/ansible/collections/ansible_collections/gxm/appliance)
set(CPACK_UPDATER_DOC_DIR ${UPDATER_PACKAGE_DOCDIR})
set(CPACK_POST_BUILD_SCRIPTS ${UPDATER_PACKAGING_SOURCE}/fix_dbgsym.cmake)
