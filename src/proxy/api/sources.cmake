target_sources(vardel_korvu_service PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/service.cpp
  ${CMAKE_CURRENT_LIST_DIR}/url.cpp
  ${CMAKE_CURRENT_LIST_DIR}/wire.cpp
)
if(KORVU_TESTS)
  target_sources(vardel_korvu_service_tests PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/wire_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/service_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/url_test.cpp
  )
endif()
if(KORVU_TESTS)
  target_link_libraries(vardel_korvu_service_tests PRIVATE korvu_test_support)
endif()
