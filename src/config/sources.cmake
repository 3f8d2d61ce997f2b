target_sources(vardel_korvu_service PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/canonicalize.cpp
  ${CMAKE_CURRENT_LIST_DIR}/config.cpp
  ${CMAKE_CURRENT_LIST_DIR}/toml_reader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/toml_writer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/utf8.cpp
)
if(KORVU_TESTS)
  target_sources(vardel_korvu_service_tests PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/canonicalize_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/config_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/schema_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/toml_io_test.cpp
  )
  # The schema test reads config.schema.json and the example files from the tree.
  set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/schema_test.cpp PROPERTIES
    COMPILE_DEFINITIONS KORVU_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endif()
