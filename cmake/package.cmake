# Install rules and the Debian package (`cmake --build build --target package` writes
# morvath_<version>_<arch>.deb into the build folder).
#
# Layout: /usr/bin/morvath, /lib/systemd/system/morvath.service, the sample configuration
# as the conffile /etc/morvath/morvath.yaml (root only, 0600: it holds the servers'
# passwords; dpkg keeps an edited copy on upgrade and removes it on purge), the guide and
# the copyright under /usr/share/doc/morvath. Runtime dependencies are computed from the
# binary by dpkg-shlibdeps.
include(GNUInstallDirs)

install(TARGETS morvath RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/deploy/morvath.service DESTINATION /lib/systemd/system)
install(FILES ${PROJECT_SOURCE_DIR}/configs/morvath.yaml DESTINATION /etc/morvath PERMISSIONS OWNER_READ OWNER_WRITE)
install(FILES ${PROJECT_SOURCE_DIR}/docs/operations.md ${PROJECT_SOURCE_DIR}/deploy/debian/copyright
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/morvath)
# Debian wants the changelog compressed with gzip -9n (reproducible: no name, no time).
set(morvath_changelog_gz ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
add_custom_command(
  OUTPUT ${morvath_changelog_gz}
  COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/deploy/debian/changelog > ${morvath_changelog_gz}
  DEPENDS ${PROJECT_SOURCE_DIR}/deploy/debian/changelog)
add_custom_target(morvath_changelog ALL DEPENDS ${morvath_changelog_gz})
install(FILES ${morvath_changelog_gz} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/morvath)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME morvath)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "history data service of an industrial IoT platform")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Answers the workflow engine's prevData jobs with the last three values of\nasset tags, kept in memory per project and fed by live data from MQTT or\nRabbitMQ, with asset records from Redis (MongoDB on a miss) and history\nfrom the platform's core REST service. Runs as the systemd unit\nmorvath.service.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "morvath developers <morvath@example.org>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/deploy/debian/conffiles
                                       ${PROJECT_SOURCE_DIR}/deploy/debian/postinst
                                       ${PROJECT_SOURCE_DIR}/deploy/debian/prerm
                                       ${PROJECT_SOURCE_DIR}/deploy/debian/postrm)
include(CPack)
