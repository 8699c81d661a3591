# Install layout, consumer files (CMake package, pkg-config) and the Debian packages.
#
# The library finds its data in the "firmware" folder beside the running program, and renovo
# finds libpavix in its own folder, so the program folder is installed as one unit:
#   <prefix>/lib/pavix/{renovo, pavix-vprobe, libpavix.so.3, firmware/}
#   <prefix>/bin/renovo -> ../lib/pavix/renovo   (the real path decides where the data is)
# The library itself lives in the GNUInstallDirs libdir, where the linker and ld.so look;
# the program folder holds a link to it under its SONAME.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(PAVIX_INSTALL_PROGDIR lib/pavix)
set(PAVIX_INSTALL_FIRMWAREDIR ${PAVIX_INSTALL_PROGDIR}/firmware)
# Clients write #include <pavix/Pavix.h>.
set(PAVIX_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR})
set(PAVIX_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/pavix)
set(PAVIX_UDEV_RULES_NAME 70-pavix.rules)
set(PAVIX_UDEV_RULES ${CMAKE_BINARY_DIR}/packaging/${PAVIX_UDEV_RULES_NAME})

set_target_properties(pavix PROPERTIES
  VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
target_include_directories(pavix INTERFACE $<INSTALL_INTERFACE:${PAVIX_INSTALL_INCLUDEDIR}>)

# udev rules from the device database: a family added there is covered without a second list.
add_custom_command(OUTPUT ${PAVIX_UDEV_RULES}
  COMMAND ${CMAKE_COMMAND} -DDEVDB=${CMAKE_SOURCE_DIR}/firmware/devdb.xml -DOUT=${PAVIX_UDEV_RULES}
          -P ${CMAKE_SOURCE_DIR}/cmake/PavixUdevRules.cmake
  DEPENDS ${CMAKE_SOURCE_DIR}/firmware/devdb.xml ${CMAKE_SOURCE_DIR}/cmake/PavixUdevRules.cmake
  COMMENT "Generating ${PAVIX_UDEV_RULES_NAME} from devdb.xml")
add_custom_target(pavix_udev_rules ALL DEPENDS ${PAVIX_UDEV_RULES})

# The refused-permission hint names the rules file where a package puts it.
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/DeviceMgr/backends/permission_hint.cpp
  TARGET_DIRECTORY pavix_core
  PROPERTIES COMPILE_DEFINITIONS PAVIX_UDEV_RULES_PATH="/usr/lib/udev/rules.d/${PAVIX_UDEV_RULES_NAME}")

install(TARGETS pavix EXPORT pavixTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev)
install(FILES ${CMAKE_SOURCE_DIR}/src/Pavix/Pavix.h ${CMAKE_SOURCE_DIR}/src/Pavix/export.h
  DESTINATION ${PAVIX_INSTALL_INCLUDEDIR}/pavix COMPONENT dev)
install(TARGETS renovo RUNTIME DESTINATION ${PAVIX_INSTALL_PROGDIR} COMPONENT runtime)
install(DIRECTORY ${PAVIX_FIRMWARE_DIR}/ DESTINATION ${PAVIX_INSTALL_FIRMWAREDIR} COMPONENT runtime)
install(FILES ${PAVIX_UDEV_RULES} DESTINATION lib/udev/rules.d COMPONENT runtime)
if(TARGET pavix-vprobe)
  install(TARGETS pavix-vprobe RUNTIME DESTINATION ${PAVIX_INSTALL_PROGDIR} COMPONENT vprobe)
  install(FILES ${CMAKE_SOURCE_DIR}/man/pavix-vprobe.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
    COMPONENT vprobe)
endif()
install(FILES ${CMAKE_SOURCE_DIR}/man/renovo.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/renovo.bash-completion
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME renovo COMPONENT runtime)

# Relative links, so the tree works wherever it is installed or unpacked.
file(RELATIVE_PATH PAVIX_PROG_TO_LIB /P/${PAVIX_INSTALL_PROGDIR} /P/${CMAKE_INSTALL_LIBDIR})
set(PAVIX_SONAME libpavix.so.${PROJECT_VERSION_MAJOR})
install(CODE "
  set(root \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  file(MAKE_DIRECTORY \"\${root}/${PAVIX_INSTALL_PROGDIR}\" \"\${root}/${CMAKE_INSTALL_BINDIR}\")
  file(CREATE_LINK \"${PAVIX_PROG_TO_LIB}/${PAVIX_SONAME}\"
       \"\${root}/${PAVIX_INSTALL_PROGDIR}/${PAVIX_SONAME}\" SYMBOLIC)
  file(CREATE_LINK \"../${PAVIX_INSTALL_PROGDIR}/renovo\" \"\${root}/${CMAKE_INSTALL_BINDIR}/renovo\" SYMBOLIC)
  message(STATUS \"Installing links: \${root}/${CMAKE_INSTALL_BINDIR}/renovo, \${root}/${PAVIX_INSTALL_PROGDIR}/${PAVIX_SONAME}\")
" COMPONENT runtime)

# find_package(pavix CONFIG): pavix::pavix and PAVIX_FIRMWARE_DIR.
install(EXPORT pavixTargets NAMESPACE pavix:: DESTINATION ${PAVIX_INSTALL_CMAKEDIR} COMPONENT dev)
configure_package_config_file(${CMAKE_SOURCE_DIR}/packaging/pavixConfig.cmake.in
  ${CMAKE_BINARY_DIR}/packaging/pavixConfig.cmake
  INSTALL_DESTINATION ${PAVIX_INSTALL_CMAKEDIR}
  PATH_VARS PAVIX_INSTALL_FIRMWAREDIR PAVIX_INSTALL_INCLUDEDIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/packaging/pavixConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/packaging/pavixConfig.cmake
  ${CMAKE_BINARY_DIR}/packaging/pavixConfigVersion.cmake
  DESTINATION ${PAVIX_INSTALL_CMAKEDIR} COMPONENT dev)

# pavix.pc: paths relative to ${prefix}, so `cmake --install --prefix` elsewhere still fits.
file(RELATIVE_PATH PAVIX_PC_PREFIX_FROM_PCDIR /P/${CMAKE_INSTALL_LIBDIR}/pkgconfig /P)
configure_file(${CMAKE_SOURCE_DIR}/packaging/pavix.pc.in ${CMAKE_BINARY_DIR}/packaging/pavix.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/pavix.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# Debian packages: "libpavix" (library, header, data, renovo, udev rules) and "pavix-vprobe".
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME pavix)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "libpavix maintainers <maintainers@libpavix.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "USB programming and debug probe library")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING IGNORE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_COMPONENTS_ALL runtime dev vprobe)
# One library package: runtime and dev files together, as the issue's package list asks.
set(CPACK_COMPONENT_RUNTIME_GROUP libpavix)
set(CPACK_COMPONENT_DEV_GROUP libpavix)
set(CPACK_COMPONENT_VPROBE_GROUP pavix-vprobe)
set(CPACK_COMPONENTS_GROUPING ONE_PER_GROUP)
set(CPACK_DEBIAN_LIBPAVIX_PACKAGE_NAME libpavix)
set(CPACK_DEBIAN_LIBPAVIX_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIBPAVIX_DESCRIPTION "USB programming and debug probe library, its data and the renovo updater")
set(CPACK_DEBIAN_LIBPAVIX_PACKAGE_CONTROL_EXTRA
  ${CMAKE_SOURCE_DIR}/packaging/debian/postinst ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PAVIX-VPROBE_PACKAGE_NAME pavix-vprobe)
set(CPACK_DEBIAN_PAVIX-VPROBE_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PAVIX-VPROBE_DESCRIPTION "Virtual USB probes for libpavix clients, without hardware")
# The umockdev preload and umockdev-wrapper are run, not linked: no shared library names them.
set(CPACK_DEBIAN_PAVIX-VPROBE_PACKAGE_DEPENDS "umockdev, libpavix (= ${PROJECT_VERSION})")
include(CPack)
