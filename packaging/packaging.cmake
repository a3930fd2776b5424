# Installation beyond the program's own (host/CMakeLists.txt): kivora-cloud
# beside the program (the built-in service starts it from there), the manual
# pages, the system service, and the Debian packages made by `cpack`:
#   kivora-billiard  the program, its launcher, icon and manual page
#   kivora-cloud     the service as a systemd unit with its own user and
#                    /var/lib/kivora-cloud (maintainer scripts in debian/)
# Both are built from the same tree; their library dependencies come from
# dpkg-shlibdeps. `cmake --install` lays out both components.
include(GNUInstallDirs)
set(KIVORA_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR}/debian)
set(KIVORA_PACKAGING_OUT ${CMAKE_BINARY_DIR}/packaging)

install(TARGETS kivora-cloud RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT cloud)

# Manual pages and changelogs, compressed as Debian wants them (gzip -9n:
# no name, no time, the same bytes every build).
set(KIVORA_PACKAGING_FILES)
foreach(page kivora-billiard.1 kivora-cloud.1 changelog)
  add_custom_command(
    OUTPUT ${KIVORA_PACKAGING_OUT}/${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${KIVORA_PACKAGING_OUT}
    COMMAND sh -c "gzip -9n -c \"$0\" > \"$1\"" ${KIVORA_PACKAGING_DIR}/${page} ${KIVORA_PACKAGING_OUT}/${page}.gz
    DEPENDS ${KIVORA_PACKAGING_DIR}/${page}
    VERBATIM)
  list(APPEND KIVORA_PACKAGING_FILES ${KIVORA_PACKAGING_OUT}/${page}.gz)
endforeach()
add_custom_target(kivora_packaging_files ALL DEPENDS ${KIVORA_PACKAGING_FILES})

install(FILES ${KIVORA_PACKAGING_OUT}/kivora-billiard.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT billiard)
install(FILES ${KIVORA_PACKAGING_OUT}/kivora-cloud.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT cloud)
foreach(component billiard cloud)
  install(FILES ${KIVORA_PACKAGING_DIR}/copyright ${KIVORA_PACKAGING_OUT}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/kivora-${component} COMPONENT ${component})
endforeach()

# The system service: server/kivora-cloud.service with the program where the
# installation puts it, and the hand-made installation steps left out (the
# package's scripts take them). Written at installation, when the prefix is
# known (cpack installs with DESTDIR into /usr, see CPACK_SET_DESTDIR): under
# /usr into /lib/systemd/system as Debian 12 has it, elsewhere into
# PREFIX/lib/systemd/system.
file(READ ${CMAKE_SOURCE_DIR}/server/kivora-cloud.service KIVORA_UNIT)
string(REGEX REPLACE "^(#[^\n]*\n)+" "# kivora-cloud as a system service, installed by the kivora-cloud package.\n"
       KIVORA_UNIT "${KIVORA_UNIT}")
string(REPLACE "/usr/local/bin/kivora-cloud" "@KIVORA_BINDIR@/kivora-cloud" KIVORA_UNIT "${KIVORA_UNIT}")
file(WRITE ${KIVORA_PACKAGING_OUT}/kivora-cloud.service.new "${KIVORA_UNIT}")
configure_file(${KIVORA_PACKAGING_OUT}/kivora-cloud.service.new ${KIVORA_PACKAGING_OUT}/kivora-cloud.service.in COPYONLY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/server/kivora-cloud.service)
install(CODE "
  set(kivora_unit_dir \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\")
  if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
    set(kivora_unit_dir /lib/systemd/system)
  endif()
  file(READ \"${KIVORA_PACKAGING_OUT}/kivora-cloud.service.in\" kivora_unit)
  string(REPLACE \"@KIVORA_BINDIR@\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\" kivora_unit \"\${kivora_unit}\")
  message(STATUS \"Installing: \$ENV{DESTDIR}\${kivora_unit_dir}/kivora-cloud.service\")
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${kivora_unit_dir}\")
  file(WRITE \"\$ENV{DESTDIR}\${kivora_unit_dir}/kivora-cloud.service\" \"\${kivora_unit}\")
" COMPONENT cloud)

# --- Debian packages (cpack -G DEB) ------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kivora-billiard)
set(CPACK_PACKAGE_VENDOR "Kivora Billiard")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Kivora Billiard maintainers <maintainers@users.noreply.c-seed-34501949.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Installed with DESTDIR into the prefix itself, so what is written at
# installation (the unit) names /usr, not the staging folder.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL billiard cloud)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_BILLIARD_PACKAGE_NAME kivora-billiard)
set(CPACK_DEBIAN_BILLIARD_PACKAGE_SECTION misc)
# The built-in service: a one-PC hall registers and plays without a server.
set(CPACK_DEBIAN_BILLIARD_PACKAGE_DEPENDS "kivora-cloud (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_BILLIARD_DESCRIPTION
    "billiard hall manager: tables, play sessions, reservations and lights\n"
    "Kivora Billiard runs a billiard hall: the floor of tables with their play\n"
    "sessions and bills, reservations, the history and analytics, and the table\n"
    "lights switched through relays. The hall's devices keep in step through\n"
    "kivora-cloud, which the program starts by itself on a PC without a server.")

set(CPACK_DEBIAN_CLOUD_PACKAGE_NAME kivora-cloud)
set(CPACK_DEBIAN_CLOUD_PACKAGE_SECTION net)
set(CPACK_DEBIAN_CLOUD_PACKAGE_DEPENDS "adduser")
set(CPACK_COMPONENT_CLOUD_DESCRIPTION
    "cloud service of Kivora Billiard: accounts, sync and live channel\n"
    "kivora-cloud keeps the accounts of billiard halls and the records of their\n"
    "devices in step. The package runs it as a systemd service under its own\n"
    "system user, with its data in /var/lib/kivora-cloud.")
set(CPACK_DEBIAN_CLOUD_PACKAGE_CONTROL_EXTRA
    ${KIVORA_PACKAGING_DIR}/postinst ${KIVORA_PACKAGING_DIR}/prerm ${KIVORA_PACKAGING_DIR}/postrm)

include(CPack)
