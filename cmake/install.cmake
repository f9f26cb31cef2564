# Installation rules of the Linux build and the Debian package settings.
#
# Included from the top-level CMakeLists.txt after every target exists, and
# before include(CPack). A Windows build installs and packs its release zip
# by the rules of packaging.cmake alone.
#
# Components:
#   programs   the four drivers, kestrova_lph330t_1, _3, _4 and _5
#   simulator  the meter simulator, installed as kestrova-meter-simulator
#   manual     the manual page kestrova_lph330t(1)
#   docs       README.md and CHANGELOG.md

if(KESTROVA_WINDOWS)
  return()
endif()

include(GNUInstallDirs)

set(KESTROVA_DOC_SOURCES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/CHANGELOG.md)
set(KESTROVA_MANUAL_SOURCE ${PROJECT_SOURCE_DIR}/doc/kestrova_lph330t.1)

install(TARGETS ${KESTROVA_PROGRAMS}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)

# The simulator's build name is an internal one; installed, it says what it is.
if(TARGET kestrova_meter_sim)
  install(PROGRAMS $<TARGET_FILE:kestrova_meter_sim>
          DESTINATION ${CMAKE_INSTALL_BINDIR}
          RENAME kestrova-meter-simulator
          COMPONENT simulator)
endif()

# The manual page is installed compressed, as the manual readers expect it on
# Debian; -n keeps the archive free of the build's time stamp.
find_program(KESTROVA_GZIP gzip)
if(KESTROVA_GZIP)
  set(KESTROVA_MANUAL_GZ ${PROJECT_BINARY_DIR}/doc/kestrova_lph330t.1.gz)
  add_custom_command(
    OUTPUT ${KESTROVA_MANUAL_GZ}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/doc
    COMMAND ${CMAKE_COMMAND} -E copy ${KESTROVA_MANUAL_SOURCE} ${PROJECT_BINARY_DIR}/doc/
    COMMAND ${KESTROVA_GZIP} -9 -n -f ${PROJECT_BINARY_DIR}/doc/kestrova_lph330t.1
    DEPENDS ${KESTROVA_MANUAL_SOURCE}
    COMMENT "Compressing the manual page"
    VERBATIM)
  add_custom_target(kestrova_manual ALL DEPENDS ${KESTROVA_MANUAL_GZ})
  install(FILES ${KESTROVA_MANUAL_GZ}
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT manual)
else()
  install(FILES ${KESTROVA_MANUAL_SOURCE}
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT manual)
endif()

install(FILES ${KESTROVA_DOC_SOURCES}
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/kestrova-lph330t COMPONENT docs)

# --- Debian package ---------------------------------------------------------
# One package with every component; the version is the project's.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrova-lph330t)
set(CPACK_PACKAGE_VENDOR "kestrova")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "kestrova developers <dev@kestrova.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "command-line driver for the LPH330T pH/mV meter on a serial port")
set(CPACK_PACKAGE_DESCRIPTION
    "A host application starts the driver once per request with a command word
and up to two numbers; the driver reads the meter's pH or millivolts over the
serial port, prints one result line (CR LF) and exits with code 0, or prints a
failure report and exits with code 1. One program per serial port:
kestrova_lph330t_1, _3, _4 and _5 for COM1, COM3, COM4 and COM5, mapped to
Linux devices by the KESTROVA_COMn environment variables. Includes a meter
simulator on a pseudo-terminal, kestrova-meter-simulator.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
# Installed programs carry no symbols, as Debian packages do.
set(CPACK_STRIP_FILES ON)
# The four drivers are static programs and need nothing; the simulator uses
# the C and C++ run-time libraries. Their package names are computed where the
# Debian tool for it is installed, and stated by hand otherwise.
find_program(KESTROVA_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(KESTROVA_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libgcc-s1, libstdc++6")
endif()
