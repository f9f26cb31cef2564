# SPDX-License-Identifier: MIT
# The release archive of a Windows build: one zip per architecture with the
# four programs, the port finder, the Windows guide README-Windows.txt, the
# README and the LICENSE, made by `cpack` in the build
# directory, e.g. build/win64/package/kestrova_lph330t-1.0.0-win64.zip.
# Included from the top-level CMakeLists.txt after the programs are defined;
# for a Windows build it includes CPack itself, for a Linux build it does
# nothing (the top-level includes CPack for the Debian package there).

if(NOT KESTROVA_WINDOWS)
  return()
endif()
if(NOT KESTROVA_PROGRAMS)
  message(FATAL_ERROR "cmake/packaging.cmake must be included after add_subdirectory(programs)")
endif()

if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(KESTROVA_PACKAGE_ARCH win64)
else()
  set(KESTROVA_PACKAGE_ARCH win32)
endif()

# The Windows guide with the line ends of Windows, so that Notepad of any
# age shows its lines; made again whenever its source changes.
set(guide_source ${CMAKE_SOURCE_DIR}/doc/README-Windows.txt)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${guide_source})
file(READ ${guide_source} guide)
string(REPLACE "\r\n" "\n" guide "${guide}")
string(REPLACE "\n" "\r\n" guide "${guide}")
set(KESTROVA_WINDOWS_GUIDE ${CMAKE_BINARY_DIR}/README-Windows.txt)
set(written "")
if(EXISTS ${KESTROVA_WINDOWS_GUIDE})
  file(READ ${KESTROVA_WINDOWS_GUIDE} written)
endif()
if(NOT written STREQUAL guide)
  file(WRITE ${KESTROVA_WINDOWS_GUIDE} "${guide}")
endif()

# The programs, the port finder, the guides and the license side by side at
# the top of the archive's folder.
install(TARGETS ${KESTROVA_PROGRAMS} kestrova_meter_probe RUNTIME DESTINATION . COMPONENT release)
install(FILES ${KESTROVA_WINDOWS_GUIDE} ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/LICENSE
        DESTINATION . COMPONENT release)

set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION}-${KESTROVA_PACKAGE_ARCH})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
# Only what the release component installs: no test tools, no libraries.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};${PROJECT_NAME};release;/")
include(CPack)
