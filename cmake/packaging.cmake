# SPDX-License-Identifier: MIT
# The release archive of a Windows build: one zip per architecture with the
# four programs, the README and the LICENSE, made by `cpack` in the build
# directory, e.g. build/win64/package/kestrova_lph330t-1.0.0-win64.zip.
# Included from the top-level CMakeLists.txt after the programs are defined;
# for a Windows build it includes CPack itself, for a Linux build it does
# nothing (the top-level includes CPack for the Debian package there).

if(NOT KESTROVA_WINDOWS)
  return()
endif()
if(NOT KESTROVA_PROGRAMS)
  message(FATAL_ERROR "cmake/packaging.cmake must be included after add_subdirectory(builds)")
endif()

if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(KESTROVA_PACKAGE_ARCH win64)
else()
  set(KESTROVA_PACKAGE_ARCH win32)
endif()

# The programs, the README and the license side by side at the top of the
# archive's folder.
install(TARGETS ${KESTROVA_PROGRAMS} RUNTIME DESTINATION . COMPONENT release)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/LICENSE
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
