# SPDX-License-Identifier: MIT
# The reference implementation of the extended arithmetic on this machine's
# x87 unit, shared by the number tests and the fuzz targets. Its flag tests
# must see every operation in program order, so no optimisation may move or
# fold a floating-point operation.
add_library(kestrova_numbers_oracle STATIC ${CMAKE_CURRENT_LIST_DIR}/x87_oracle.cpp
                                           ${CMAKE_CURRENT_LIST_DIR}/differential.cpp)
target_include_directories(kestrova_numbers_oracle PUBLIC ${KESTROVA_SOURCE_DIR})
target_link_libraries(kestrova_numbers_oracle PUBLIC kestrova_numbers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  target_compile_options(kestrova_numbers_oracle PRIVATE -ffp-model=strict)
else()
  target_compile_options(kestrova_numbers_oracle PRIVATE -frounding-math -fno-fast-math)
endif()
