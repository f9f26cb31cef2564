# The exact number code: the software extended type, the generated table of
# powers of ten, real-to-text, text-to-real, rounding and narrowing.
# Regenerate the table with: tools/gen_pow10_table.py frontend
add_library(kestrova_numbers STATIC
  ${CMAKE_CURRENT_LIST_DIR}/ext80.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pow10_table.cpp
  ${CMAKE_CURRENT_LIST_DIR}/real_to_text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rounding.cpp
  ${CMAKE_CURRENT_LIST_DIR}/text_to_real.cpp
)
target_include_directories(kestrova_numbers PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(kestrova_numbers PUBLIC kestrova_failures)
