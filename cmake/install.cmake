# SPDX-License-Identifier: MIT
# Installation rules of the Linux build and the Debian package settings.
#
# Included from the top-level CMakeLists.txt after every target exists, and
# before include(CPack). A Windows build installs and packs its release zip
# by the rules of packaging.cmake alone.
#
# Components:
#   programs   the four drivers, kestrova_lph330t_1, _3, _4 and _5
#   simulator  the meter simulator, installed as kestrova-meter-simulator
#   python     the Python package kestrova and its logger, kestrova-meter-log
#   probe      the port finder, installed as kestrova-meter-probe
#   manual     the manual pages, one per installed program (see below)
#   docs       README.md with its chapters doc/*.md, the upstream changelog and
#              the copyright file
#   debian     the Debian changelog, the lintian overrides and the example
#              configuration file /etc/kestrova-lph330t.conf (a conffile): in
#              the Debian package only, not installed by `cmake --install`

if(KESTROVA_WINDOWS)
  return()
endif()

include(GNUInstallDirs)

set(KESTROVA_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/kestrova-lph330t)
# The package's maintainer, named in the copyright file as the upstream contact
# too (and in packaging/debian/changelog, by hand).
set(CPACK_PACKAGE_CONTACT "kestrova developers <dev@kestrova.invalid>")
# The files made for installation (compressed pages and changelogs, links,
# the copyright file) are made here, under their installed names.
set(KESTROVA_INSTALL_FILES_DIR ${PROJECT_BINARY_DIR}/install-files)

# Manual pages and changelogs are installed compressed, as Debian expects them:
# -9 for the smallest file, -n to keep the build's time stamp and the file name
# out of the archive, so that two builds make the same bytes.
find_program(KESTROVA_GZIP gzip REQUIRED)

# kestrova_gzip(<source file> <output file>)
# Builds <output file> (named *.gz) as the gzip -9n of <source file>, and
# makes it part of the build.
function(kestrova_gzip source output)
  get_filename_component(dir ${output} DIRECTORY)
  get_filename_component(name ${output} NAME)
  string(REGEX REPLACE "\\.gz$" "" plain ${dir}/${name})
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${plain}
    COMMAND ${KESTROVA_GZIP} -9 -n -f ${plain}
    DEPENDS ${source}
    COMMENT "Compressing ${name}"
    VERBATIM)
  set_property(GLOBAL APPEND PROPERTY KESTROVA_INSTALL_FILES ${output})
endfunction()

# --- Programs ---------------------------------------------------------------

install(TARGETS ${KESTROVA_PROGRAMS}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT programs)

# kestrova_install_renamed(<target> <installed name> <component>)
# Installs a program whose build name is an internal one under a name that
# says what it is.
function(kestrova_install_renamed target name component)
  install(PROGRAMS $<TARGET_FILE:${target}>
          DESTINATION ${CMAKE_INSTALL_BINDIR}
          RENAME ${name}
          COMPONENT ${component})
  # A renamed file is not a target, so `cmake --install --strip` and the
  # package's CPACK_STRIP_FILES would leave its symbols in: strip it as they
  # strip the targets, by the same switch.
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(
        COMMAND \"${CMAKE_STRIP}\"
                \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${name}\"
        RESULT_VARIABLE strip_result)
      if(NOT strip_result EQUAL 0)
        message(FATAL_ERROR \"strip ${name}: \${strip_result}\")
      endif()
    endif()"
    COMPONENT ${component})
endfunction()

if(TARGET kestrova_meter_sim)
  kestrova_install_renamed(kestrova_meter_sim kestrova-meter-simulator simulator)
endif()
# The port finder, which opens ports as the programs do.
if(TARGET kestrova_meter_probe)
  kestrova_install_renamed(kestrova_meter_probe kestrova-meter-probe probe)
endif()

# --- Python package and logger ------------------------------------------------
# The package kestrova, pure Python, goes where Debian's Python 3 finds the
# modules of Debian packages; the logger kestrova-meter-log runs it with
# Debian's Python 3. Modules are installed as source: Python compiles them.
set(KESTROVA_PYTHON_DIR lib/python3/dist-packages
    CACHE STRING "Where the Python package kestrova is installed, below the prefix")
# The package's folders are its subpackages; what Python compiled in the
# source tree stays there.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/python/kestrova
        DESTINATION ${KESTROVA_PYTHON_DIR} COMPONENT python
        FILES_MATCHING PATTERN "*.py" PATTERN "py.typed" PATTERN "*.html" PATTERN "*.js"
                       PATTERN "__pycache__" EXCLUDE)
# The logger finds the package in its own prefix, wherever that is.
file(RELATIVE_PATH KESTROVA_BIN_TO_PYTHON /${CMAKE_INSTALL_BINDIR} /${KESTROVA_PYTHON_DIR})
configure_file(${PROJECT_SOURCE_DIR}/python/kestrova-meter-log.in
               ${KESTROVA_INSTALL_FILES_DIR}/bin/kestrova-meter-log @ONLY)
install(PROGRAMS ${KESTROVA_INSTALL_FILES_DIR}/bin/kestrova-meter-log
        DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT python)

# --- Manual pages -----------------------------------------------------------
# Every installed program has a manual page under its own name: a page of its
# own, or a link to a page it shares. Adding a program with a page of its own
# is one line below, kestrova_manual_page(<program>.1), with the page in doc/.

# kestrova_manual_page(<page file in doc/>)
# Installs the page, compressed, in the section that its file name ends with.
function(kestrova_manual_page page)
  string(REGEX MATCH "[1-9]$" section ${page})
  set(output ${KESTROVA_INSTALL_FILES_DIR}/man/man${section}/${page}.gz)
  kestrova_gzip(${PROJECT_SOURCE_DIR}/doc/${page} ${output})
  install(FILES ${output} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT manual)
endfunction()

# kestrova_manual_link(<name>.<section> <page>.<section>)
# Installs <name> as a symbolic link to <page> of the same section, for a
# program that the shared page <page> documents.
function(kestrova_manual_link name page)
  string(REGEX MATCH "[1-9]$" section ${page})
  set(dir ${KESTROVA_INSTALL_FILES_DIR}/man/man${section})
  add_custom_command(
    OUTPUT ${dir}/${name}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${CMAKE_COMMAND} -E create_symlink ${page}.gz ${dir}/${name}.gz
    COMMENT "Linking the manual page ${name} to ${page}"
    VERBATIM)
  set_property(GLOBAL APPEND PROPERTY KESTROVA_INSTALL_FILES ${dir}/${name}.gz)
  install(FILES ${dir}/${name}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section}
          COMPONENT manual)
endfunction()

# The drivers share one page, kestrova_lph330t(1), and reach it by their names.
kestrova_manual_page(kestrova_lph330t.1)
foreach(program IN LISTS KESTROVA_PROGRAMS)
  kestrova_manual_link(${program}.1 kestrova_lph330t.1)
endforeach()
if(TARGET kestrova_meter_sim)
  kestrova_manual_page(kestrova-meter-simulator.1)
endif()
kestrova_manual_page(kestrova-meter-log.1)
if(TARGET kestrova_meter_probe)
  kestrova_manual_page(kestrova-meter-probe.1)
endif()

# --- Documentation and license ------------------------------------------------

# The copyright file in Debian's machine-readable format, with the license
# text of LICENSE, so that the two cannot differ.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/packaging/debian/copyright.in)
file(READ ${PROJECT_SOURCE_DIR}/LICENSE kestrova_license)
if(NOT kestrova_license MATCHES "\nCopyright \\(c\\) ([^\n]+)\n\n(Permission [^\n].*)$")
  message(FATAL_ERROR "LICENSE: no copyright line followed by the permission notice")
endif()
set(KESTROVA_COPYRIGHT ${CMAKE_MATCH_1})
# deb822 continuation lines: one space in front, "." for an empty line.
string(STRIP "${CMAKE_MATCH_2}" kestrova_license)
string(REPLACE "\n\n" "\n.\n" kestrova_license "${kestrova_license}")
string(REPLACE "\n" "\n " KESTROVA_LICENSE_TEXT " ${kestrova_license}")
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/copyright.in
               ${KESTROVA_INSTALL_FILES_DIR}/doc/copyright @ONLY)

# The upstream changelog under the name Debian gives it, compressed.
kestrova_gzip(${PROJECT_SOURCE_DIR}/CHANGELOG.md ${KESTROVA_INSTALL_FILES_DIR}/doc/changelog.gz)
install(FILES ${PROJECT_SOURCE_DIR}/README.md
              ${KESTROVA_INSTALL_FILES_DIR}/doc/changelog.gz
              ${KESTROVA_INSTALL_FILES_DIR}/doc/copyright
        DESTINATION ${KESTROVA_DOC_DIR} COMPONENT docs)
# The README's chapters go to doc/ beside it, where its links point.
file(GLOB kestrova_doc_chapters CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/doc/*.md)
install(FILES ${kestrova_doc_chapters}
        DESTINATION ${KESTROVA_DOC_DIR}/doc COMPONENT docs)

# --- Debian package only ------------------------------------------------------
# The Debian changelog, and the lintian overrides with their reasons, belong to
# the package: an installation by `cmake --install` does without them.
# Its newest entry has the project's version written as @PROJECT_VERSION@.
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog
               ${KESTROVA_INSTALL_FILES_DIR}/debian/changelog @ONLY)
kestrova_gzip(${KESTROVA_INSTALL_FILES_DIR}/debian/changelog
              ${KESTROVA_INSTALL_FILES_DIR}/debian/changelog.Debian.gz)
install(FILES ${KESTROVA_INSTALL_FILES_DIR}/debian/changelog.Debian.gz
        DESTINATION ${KESTROVA_DOC_DIR} COMPONENT debian EXCLUDE_FROM_ALL)

# lintian reads one override file per package; each reason for an override
# has a file of its own in packaging/debian/lintian-overrides/, and the
# package's file is all of them, one after the other.
set(KESTROVA_LINTIAN_OVERRIDES not-in-debian)
if(KESTROVA_STATIC_PROGRAMS)
  # Only where the programs are static (not in the sanitizer build): an
  # override that matches nothing is itself a fault lintian reports.
  list(APPEND KESTROVA_LINTIAN_OVERRIDES static-programs)
endif()
set(kestrova_overrides "")
foreach(name IN LISTS KESTROVA_LINTIAN_OVERRIDES)
  set(file ${PROJECT_SOURCE_DIR}/packaging/debian/lintian-overrides/${name})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  file(READ ${file} text)
  if(kestrova_overrides)
    string(APPEND kestrova_overrides "\n")
  endif()
  string(APPEND kestrova_overrides "${text}")
endforeach()
file(CONFIGURE OUTPUT ${KESTROVA_INSTALL_FILES_DIR}/debian/kestrova-lph330t
     CONTENT "${kestrova_overrides}" @ONLY)
install(FILES ${KESTROVA_INSTALL_FILES_DIR}/debian/kestrova-lph330t
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
        COMPONENT debian EXCLUDE_FROM_ALL)

# The package's maintainer scripts compile the Python modules when it is
# installed and remove the compiled files when it is removed.
set(KESTROVA_PYTHON_PACKAGE_DIR /usr/${KESTROVA_PYTHON_DIR}/kestrova)
foreach(script postinst prerm)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/${script}.in
                 ${KESTROVA_INSTALL_FILES_DIR}/debian/control/${script} @ONLY)
  list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${KESTROVA_INSTALL_FILES_DIR}/debian/control/${script})
endforeach()
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# The configuration file of the machine's ports, commented out: an example
# for the administrator to complete, which an upgrade of the package leaves
# as they made it (a conffile). Its place is /etc whatever the prefix, as the
# programs read it there; the package stages it under DESTDIR (see
# CPACK_SET_DESTDIR below).
install(FILES ${PROJECT_SOURCE_DIR}/doc/kestrova-lph330t.conf
        DESTINATION /etc COMPONENT debian EXCLUDE_FROM_ALL)
file(CONFIGURE OUTPUT ${KESTROVA_INSTALL_FILES_DIR}/debian/conffiles
     CONTENT "/etc/kestrova-lph330t.conf\n")

get_property(kestrova_install_files GLOBAL PROPERTY KESTROVA_INSTALL_FILES)
add_custom_target(kestrova_install_files ALL DEPENDS ${kestrova_install_files})

# --- Debian package ---------------------------------------------------------
# One package with every component, the debian one included (which a plain
# installation leaves out); the version is the project's.
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_PACKAGE_NAME kestrova-lph330t)
set(CPACK_PACKAGE_VENDOR "kestrova")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "command-line driver for the LPH330T pH/mV meter on a serial port")
set(CPACK_PACKAGE_DESCRIPTION
    "A host application starts the driver once per request with a command word
and up to two numbers; the driver reads the meter's pH or millivolts over the
serial port, prints one result line (CR LF) and exits with code 0, or prints a
failure report and exits with code 1. One program per serial port:
kestrova_lph330t_1, _3, _4 and _5 for COM1, COM3, COM4 and COM5, mapped to
Linux devices by the KESTROVA_COMn environment variables or the configuration
file /etc/kestrova-lph330t.conf. Includes the port finder
kestrova-meter-probe, a meter simulator on a pseudo-terminal,
kestrova-meter-simulator, the Python 3 package kestrova for hosts written in
Python, and kestrova-meter-log, which records readings to CSV and plots them
(with python3-matplotlib), and finds a titration's equivalence points, pKa
values and concentration (with python3-numpy and python3-scipy).")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION science)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
# Installed programs carry no symbols, as Debian packages do.
set(CPACK_STRIP_FILES ON)
# The package is staged as it installs, under DESTDIR, so that a file whose
# place is absolute (/etc) lands in the package and never on the build machine;
# the rest goes under /usr, as in every Debian package.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
# Files under /etc are conffiles: dpkg keeps the administrator's changes.
list(APPEND CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${KESTROVA_INSTALL_FILES_DIR}/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
# The four drivers are static programs and need nothing; the simulator uses
# the C and C++ run-time libraries. Their package names are computed where the
# Debian tool for it is installed, and stated by hand otherwise (cpack adds
# the computed ones to CPACK_DEBIAN_PACKAGE_DEPENDS). The Python package and
# the logger need Python 3; the logger's plots, matplotlib; its titration
# analysis (kestrova.analysis.titration), numpy and scipy.
find_program(KESTROVA_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(KESTROVA_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "python3, python3-numpy, python3-scipy")
else()
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  set(CPACK_DEBIAN_PACKAGE_DEPENDS
      "libc6, libgcc-s1, libstdc++6, python3, python3-numpy, python3-scipy")
endif()
# The classroom (--publish, and the class command) talks MQTT through paho;
# the broker, mosquitto, runs on a machine of the lab's choice.
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "python3-matplotlib, python3-paho-mqtt, mosquitto")
# The live page's chart (kestrova-meter-log --serve): Debian's own copy of the
# library, which the logger serves; the page works without it.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libjs-chart.js")
