# Installation and the Debian package.
#
# `cmake --install build/release --prefix /usr` lays out:
#   bin/ca_service, bin/ca_permroot
#   share/ca_service/ca-bundle.pem             (src/ca_service/core/link: the fallback trust store
#                                               that bin/ca_service finds at ../share/ca_service/)
#   share/doc/ca-service/                      README.md, operator.md, copyright, changelog.gz
#   lib/systemd/user/ca_service.service        the CA headless as a per-user service
#   share/applications/ca_service.desktop      the window, when the build has one
#   share/man/man1/ca_service.1.gz, ca_permroot.1.gz
# and `cpack --config build/release/CPackConfig.cmake` (scripts/package.sh) packs the same tree
# into a .deb whose Depends dpkg-shlibdeps works out from the binaries.

include(GNUInstallDirs)

set(CA_PACKAGE_NAME "ca-service")
set(CA_PACKAGE_MAINTAINER "ca_service maintainers <maintainers@users.noreply.c-seed-57c4f338.example>"
    CACHE STRING "Maintainer field of the Debian package and its changelog")
set(CA_SYSTEMD_USER_UNIT_DIR "lib/systemd/user" CACHE STRING
    "Where the systemd user unit goes, relative to the install prefix")
set(CA_DOC_DIR "${CMAKE_INSTALL_DATAROOTDIR}/doc/${CA_PACKAGE_NAME}")
set(CA_PACKAGING_DIR "${PROJECT_SOURCE_DIR}/packaging")
set(CA_PACKAGING_OUT "${PROJECT_BINARY_DIR}/packaging")

install(TARGETS ca_service ca_permroot RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")

install(FILES README.md docs/operator.md "${CA_PACKAGING_DIR}/copyright"
        DESTINATION "${CA_DOC_DIR}")

# The unit names the executable by its absolute path, which is known only at install time (cpack
# installs under /usr whatever the build's prefix is), so the unit is written then.
install(CODE "
  set(bindir \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  set(docdir \"\${CMAKE_INSTALL_PREFIX}/${CA_DOC_DIR}\")
  configure_file(\"${CA_PACKAGING_DIR}/ca_service.service.in\"
                 \"${CA_PACKAGING_OUT}/ca_service.service\" @ONLY)
")
install(FILES "${CA_PACKAGING_OUT}/ca_service.service" DESTINATION "${CA_SYSTEMD_USER_UNIT_DIR}")

# Without the window, `ca_service` with no flag runs headless, so the launcher would only start a
# second background CA: it is installed only beside the window.
if(TARGET ca_ui)
  install(FILES "${CA_PACKAGING_DIR}/ca_service.desktop"
          DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/applications")
endif()

# Manual pages and the changelog go in compressed, with no time stamp in the gzip header and the
# changelog dated SOURCE_DATE_EPOCH when that is set, so that one commit packs to the same files.
find_program(CA_GZIP gzip REQUIRED)
install(CODE "
  string(TIMESTAMP date \"%a, %d %b %Y %H:%M:%S +0000\" UTC)
  set(package \"${CA_PACKAGE_NAME}\")
  set(version \"${PROJECT_VERSION}\")
  set(maintainer \"${CA_PACKAGE_MAINTAINER}\")
  configure_file(\"${CA_PACKAGING_DIR}/changelog.in\" \"${CA_PACKAGING_OUT}/changelog\" @ONLY)
  foreach(page IN ITEMS \"${CA_PACKAGING_DIR}/ca_service.1\" \"${CA_PACKAGING_DIR}/ca_permroot.1\"
                        \"${CA_PACKAGING_OUT}/changelog\")
    get_filename_component(name \"\${page}\" NAME)
    execute_process(COMMAND \"${CA_GZIP}\" -9 -n -c \"\${page}\"
                    OUTPUT_FILE \"${CA_PACKAGING_OUT}/\${name}.gz\" COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
")
install(FILES "${CA_PACKAGING_OUT}/ca_service.1.gz" "${CA_PACKAGING_OUT}/ca_permroot.1.gz"
        DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
install(FILES "${CA_PACKAGING_OUT}/changelog.gz" DESTINATION "${CA_DOC_DIR}")

# The Debian package: everything above, stripped (debug information stays in the build tree).
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "${CA_PACKAGE_NAME}")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${CA_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/package")
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CA_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION "admin")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Reached at run time rather than linked, so dpkg-shlibdeps cannot see them: pcscd, the daemon the
# YubiKey key source (the default) talks to, and ca-certificates, the system trust store for a
# wss:// gateway.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "pcscd, ca-certificates")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "SSH certificate authority for an access gateway")
# CPack writes the summary as the synopsis line and this text below it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "The certificate authority of an SSH access gateway, run on an operator's
workstation. It connects out to the gateway over one WebSocket and answers
signed sign requests with short-lived OpenSSH user certificates after
verifying every approval against imported trust anchors, recording each
outcome in a hash-chained SQLite ledger. The CA key lives in a file, a
YubiKey PIV slot or AWS KMS.
.
The package holds the CA (ca_service), with a desktop window and a systemd
user unit that runs it headless, and the permission-chain root's tool
(ca_permroot).")
include(CPack)
