# Installation and the Debian package.
#
# `cmake --install build` (prefix /usr/local by default) puts:
#   bin/luma
#   lib/systemd/system/luma.service      ExecStart names the installed binary
#   share/doc/luma/                      README.md, CONTRIBUTING.md, config.example.yaml, copyright,
#                                        changelog.gz, and docs/ with the pages of docs/*.md
#   share/man/man8/luma.8.gz
#   share/luma/prometheus/luma-rules.yml  alerting rules for the Prometheus server of a fleet
# With the prefix /usr (the package) the unit goes to the distribution's unit directory instead
# (pkg-config systemd: /lib/systemd/system on Debian 12, /usr/lib/systemd/system later).
# Nothing is installed in /etc: /etc/luma/config.yaml is written by `luma configure`.
#
# `cpack -G DEB` (from the build directory) builds luma_<version>_<arch>.deb with the library
# dependencies found by dpkg-shlibdeps and the maintainer scripts of packaging/debian.
include(GNUInstallDirs)

install(TARGETS luma RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Read-only relocations after start (full RELRO), as Debian builds its own binaries.
target_link_options(luma PRIVATE -Wl,-z,relro,-z,now)

find_package(PkgConfig QUIET)
set(LUMA_SYSTEM_UNIT_DIR "" CACHE STRING
  "unit directory for installs with the prefix /usr (empty: ask pkg-config systemd)")
if(NOT LUMA_SYSTEM_UNIT_DIR AND PKG_CONFIG_FOUND)
  pkg_get_variable(_luma_unit_dir systemd systemdsystemunitdir)
  if(_luma_unit_dir)
    set(LUMA_SYSTEM_UNIT_DIR "${_luma_unit_dir}" CACHE STRING "" FORCE)
  endif()
endif()

# The unit is written at install time, when the prefix (from --prefix or CPack) is known.
install(CODE "
  set(luma_unit_dir \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\")
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\" AND NOT \"${LUMA_SYSTEM_UNIT_DIR}\" STREQUAL \"\")
    set(luma_unit_dir \"${LUMA_SYSTEM_UNIT_DIR}\")
  endif()
  file(READ \"${CMAKE_SOURCE_DIR}/packaging/luma.service\" luma_unit)
  string(REPLACE \"ExecStart=/usr/bin/luma \" \"ExecStart=\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/luma \" luma_unit \"\${luma_unit}\")
  file(WRITE \"${CMAKE_BINARY_DIR}/packaging/luma.service\" \"\${luma_unit}\")
  file(INSTALL \"${CMAKE_BINARY_DIR}/packaging/luma.service\" DESTINATION \"\${luma_unit_dir}\"
       PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
")

# Debian wants the changelog and the manual page compressed with gzip -9n (no name, no time stamp).
set(LUMA_CHANGELOG_GZ ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${LUMA_CHANGELOG_GZ}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/packaging
  COMMAND gzip -9n -c ${CMAKE_SOURCE_DIR}/packaging/debian/changelog > ${LUMA_CHANGELOG_GZ}
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/debian/changelog
  COMMENT "Compressing the changelog")
configure_file(${CMAKE_SOURCE_DIR}/packaging/luma.8 ${CMAKE_BINARY_DIR}/packaging/luma.8 @ONLY)
set(LUMA_MANPAGE_GZ ${CMAKE_BINARY_DIR}/packaging/luma.8.gz)
add_custom_command(OUTPUT ${LUMA_MANPAGE_GZ}
  COMMAND gzip -9n -c ${CMAKE_BINARY_DIR}/packaging/luma.8 > ${LUMA_MANPAGE_GZ}
  DEPENDS ${CMAKE_BINARY_DIR}/packaging/luma.8
  COMMENT "Compressing the manual page")
add_custom_target(luma_docs ALL DEPENDS ${LUMA_CHANGELOG_GZ} ${LUMA_MANPAGE_GZ})
install(FILES ${LUMA_MANPAGE_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man8
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# The pages stay uncompressed, as the README always was, so that their relative links (README.md ->
# docs/tools.md#..., docs/*.md -> ../README.md) hold where they are installed.
install(FILES
    ${CMAKE_SOURCE_DIR}/README.md
    ${CMAKE_SOURCE_DIR}/CONTRIBUTING.md
    ${CMAKE_SOURCE_DIR}/packaging/config.example.yaml
    ${CMAKE_SOURCE_DIR}/packaging/debian/copyright
    ${LUMA_CHANGELOG_GZ}
  DESTINATION ${CMAKE_INSTALL_DOCDIR}
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(GLOB LUMA_DOC_PAGES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/docs/*.md)
install(FILES ${LUMA_DOC_PAGES}
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

install(FILES ${CMAKE_SOURCE_DIR}/packaging/prometheus/luma-rules.yml
  DESTINATION ${CMAKE_INSTALL_DATADIR}/luma/prometheus
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME luma)
set(CPACK_PACKAGE_VERSION ${LUMA_VERSION})
set(CPACK_PACKAGE_CONTACT "luma maintainers <maintainers@luma.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "docker.io | docker-ce")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "host agent: heartbeat, monitoring and an MCP server
luma runs as a systemd service. It posts a heartbeat with the host's public
address and health to a webhook, watches CPU, memory, disk, swap and network
throughput and posts verified alerts, and serves the Model Context Protocol
over HTTP with tools to inspect containers, logs and metrics, run whitelisted
diagnostics and install packages after a dry-run safety analysis.
.
The package neither enables nor starts the service: write
/etc/luma/config.yaml with `luma configure`, then run
`systemctl enable --now luma`.")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/packaging/debian/postinst
  ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
  ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
