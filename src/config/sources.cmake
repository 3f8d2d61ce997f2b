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
    ${CMAKE_CURRENT_LIST_DIR}/toml_io_test.cpp
  )
endif()
