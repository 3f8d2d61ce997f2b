target_sources(vardel_korvu_service PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/layout.cpp
)
if(KORVU_TESTS)
  target_sources(vardel_korvu_service_tests PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/layout_test.cpp
  )
endif()
