# SPDX-License-Identifier: MIT
# The build graph of the product, written once and used by the main project,
# the benchmark and the fuzz project alike.
#
# The tree is layered; a folder includes only from the folders below it. The
# floors are written once, in doc/architecture.md (its section "Floors": a
# line per floor, from the top down, its folders first), which this file and
# scripts/check-layers.sh read.
#
# The build enforces it: each library exports an include directory that shows
# its own folder and nothing else (a directory holding one link, named like the
# folder, to the folder), and links only the libraries below it, which
# kestrova_library() checks against the floors. A header of a higher floor is
# therefore not even visible to a lower one, and an include that runs back up
# fails to compile.
#
# Needs KESTROVA_SOURCE_DIR, the top of the source tree.

if(NOT KESTROVA_SOURCE_DIR)
  message(FATAL_ERROR "set KESTROVA_SOURCE_DIR before including cmake/layers.cmake")
endif()

# The floors of the chapter: KESTROVA_FLOOR_<folder>, 1 for the ground floor.
file(STRINGS ${KESTROVA_SOURCE_DIR}/doc/architecture.md kestrova_chapter)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${KESTROVA_SOURCE_DIR}/doc/architecture.md)
set(kestrova_where before)  # before the section, in it, in its block
set(kestrova_floor_lines "")
foreach(line IN LISTS kestrova_chapter)
  if(kestrova_where STREQUAL "before")
    if(line STREQUAL "## Floors")
      set(kestrova_where section)
    endif()
  elseif(kestrova_where STREQUAL "section")
    if(line MATCHES "^```")
      set(kestrova_where block)
    endif()
  elseif(line MATCHES "^```")
    break()
  elseif(line MATCHES "^([a-z0-9_]+/ +)+")
    # A line's text after a semicolon is an item of its own: only the items
    # that begin with folders are floors.
    string(REGEX MATCHALL "[a-z0-9_]+" folders "${CMAKE_MATCH_0}")
    list(JOIN folders "," folders)
    list(APPEND kestrova_floor_lines "${folders}")
  endif()
endforeach()
list(LENGTH kestrova_floor_lines kestrova_floor)
if(kestrova_floor EQUAL 0)
  message(FATAL_ERROR "doc/architecture.md: no floors in its section Floors")
endif()
foreach(folders IN LISTS kestrova_floor_lines)
  string(REPLACE "," ";" folders "${folders}")
  foreach(folder IN LISTS folders)
    set(KESTROVA_FLOOR_${folder} ${kestrova_floor})
  endforeach()
  math(EXPR kestrova_floor "${kestrova_floor} - 1")
endforeach()

# A library links only those of its own folder and of lower floors; checked
# at the end of the configuration, when the libraries above a library are
# known too.
function(kestrova_check_floors)
  get_property(libraries GLOBAL PROPERTY KESTROVA_LIBRARIES)
  foreach(name IN LISTS libraries)
    get_property(mine GLOBAL PROPERTY KESTROVA_FOLDER_OF_${name})
    get_property(dependencies GLOBAL PROPERTY KESTROVA_DEPENDS_OF_${name})
    foreach(dependency IN LISTS dependencies)
      get_property(theirs GLOBAL PROPERTY KESTROVA_FOLDER_OF_${dependency})
      if(theirs AND NOT theirs STREQUAL mine AND
         NOT KESTROVA_FLOOR_${theirs} LESS KESTROVA_FLOOR_${mine})
        message(FATAL_ERROR "${name} (${mine}/, floor ${KESTROVA_FLOOR_${mine}}) links "
                "${dependency} (${theirs}/, floor ${KESTROVA_FLOOR_${theirs}}): a library "
                "links only libraries of lower floors (doc/architecture.md)")
      endif()
    endforeach()
  endforeach()
endfunction()
cmake_language(DEFER CALL kestrova_check_floors)

# Our own code builds without warnings; these are errors in it. Warnings that
# catch a forgotten declaration (a function meant to be local that is not, or
# a definition that does not match its header) are among them.
set(KESTROVA_STRICT_WARNINGS -Wall -Wextra -Wmissing-declarations -Werror)

# The include directory that shows `folder` alone, as "folder/...".
function(kestrova_folder_include_dir folder out_var)
  set(dir ${CMAKE_BINARY_DIR}/layers/${folder})
  if(NOT IS_SYMLINK ${dir}/${folder})
    file(MAKE_DIRECTORY ${dir})
    file(CREATE_LINK ${KESTROVA_SOURCE_DIR}/${folder} ${dir}/${folder} SYMBOLIC)
  endif()
  set(${out_var} ${dir} PARENT_SCOPE)
endfunction()

# kestrova_library(<name> FOLDER <folder> [INTERFACE | OBJECT]
#                  [SOURCES <files>...] [DEPENDS <libraries below>...])
# A library of one folder. Relative source paths are taken in that folder.
function(kestrova_library name)
  cmake_parse_arguments(arg "INTERFACE;OBJECT" "FOLDER" "SOURCES;DEPENDS" ${ARGN})
  # Checked against the floors once every library is known.
  if(NOT KESTROVA_FLOOR_${arg_FOLDER})
    message(FATAL_ERROR "${name}: ${arg_FOLDER}/ is on no floor of doc/architecture.md")
  endif()
  set_property(GLOBAL PROPERTY KESTROVA_FOLDER_OF_${name} ${arg_FOLDER})
  set_property(GLOBAL PROPERTY KESTROVA_DEPENDS_OF_${name} ${arg_DEPENDS})
  set_property(GLOBAL APPEND PROPERTY KESTROVA_LIBRARIES ${name})
  kestrova_folder_include_dir(${arg_FOLDER} include_dir)
  if(arg_INTERFACE)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${include_dir})
    target_link_libraries(${name} INTERFACE ${arg_DEPENDS})
    return()
  endif()
  set(sources "")
  foreach(source IN LISTS arg_SOURCES)
    if(NOT IS_ABSOLUTE ${source})
      set(source ${KESTROVA_SOURCE_DIR}/${arg_FOLDER}/${source})
    endif()
    list(APPEND sources ${source})
  endforeach()
  if(arg_OBJECT)
    add_library(${name} OBJECT ${sources})
  else()
    add_library(${name} STATIC ${sources})
  endif()
  target_include_directories(${name} PUBLIC ${include_dir})
  target_link_libraries(${name} PUBLIC ${arg_DEPENDS})
  target_compile_options(${name} PRIVATE ${KESTROVA_STRICT_WARNINGS})
endfunction()

# How the programs are linked; the benchmark builds its empty Windows program
# the same way.
set(KESTROVA_PROGRAM_LINK_OPTIONS "")
if(KESTROVA_WINDOWS)
  # Wine maps a program's sections straight from the file, a page when it is
  # first touched, only when they start on page boundaries in the file; with
  # the usual 512-byte alignment it reads every section into memory before
  # the program starts. And the static C++ and mingw-w64 runtimes bring
  # debugging sections and a symbol table three times the size of the code:
  # strip them, and drop the sections that nothing uses.
  set(KESTROVA_PROGRAM_LINK_OPTIONS -s -Wl,--gc-sections -Wl,--file-alignment,4096)
elseif(KESTROVA_STATIC_PROGRAMS)
  # Nothing to load at start-up: a static program starts as fast as a process
  # can. What its start-up costs is then mostly page faults, one per 64 KiB of
  # the program that it touches (the C library's start-up touches nearly all
  # of its code). So: drop every section that nothing uses, and keep the
  # headers, code and read-only data in one segment, where one fault maps its
  # neighbours, instead of three segments that fault each on their own.
  set(KESTROVA_PROGRAM_LINK_OPTIONS -static -Wl,--gc-sections -Wl,-z,noseparate-code)
endif()

# kestrova_add_program(<name> DIGIT <port digit> [PLATFORM <platform library>])
# One driver program: main, the literals of its port digit, and the platform
# (kestrova_platform unless named).
function(kestrova_add_program name)
  cmake_parse_arguments(arg "" "DIGIT;PLATFORM" "" ${ARGN})
  if(NOT arg_DIGIT MATCHES "^[1-9]$")
    message(FATAL_ERROR "kestrova_add_program(${name}): DIGIT must be one port digit")
  endif()
  if(NOT arg_PLATFORM)
    set(arg_PLATFORM kestrova_platform)
  endif()
  add_executable(${name} ${KESTROVA_SOURCE_DIR}/programs/port_literals.cpp)
  target_compile_definitions(${name} PRIVATE KESTROVA_PORT_DIGIT=${arg_DIGIT})
  target_compile_options(${name} PRIVATE ${KESTROVA_STRICT_WARNINGS})
  set_target_properties(${name} PROPERTIES KESTROVA_PLATFORM ${arg_PLATFORM})
  target_link_libraries(${name} PRIVATE kestrova_program_main)
  target_link_options(${name} PRIVATE ${KESTROVA_PROGRAM_LINK_OPTIONS})
endfunction()
