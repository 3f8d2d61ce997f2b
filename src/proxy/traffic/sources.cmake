target_sources(vardel_korvu_service PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/reporter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/background.cpp
)
if(KORVU_TESTS)
  target_sources(vardel_korvu_service_tests PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/reporter_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/background_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/close_test.cpp
  )
  target_link_libraries(vardel_korvu_service_tests PRIVATE korvu_test_support korvu_log_capture)
endif()
