target_sources(vardel_korvu_service PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/check.cpp
  ${CMAKE_CURRENT_LIST_DIR}/drain.cpp
  ${CMAKE_CURRENT_LIST_DIR}/heap_trim.cpp
  ${CMAKE_CURRENT_LIST_DIR}/run.cpp
  ${CMAKE_CURRENT_LIST_DIR}/reload.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shutdown.cpp
  ${CMAKE_CURRENT_LIST_DIR}/services.cpp
)
if(KORVU_TESTS)
  target_sources(vardel_korvu_service_tests PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/heap_trim_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/live_config_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/reload_test.cpp
  )
endif()

# Join hooks.
target_sources(vardel_korvu_service PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/hooks.cpp
)
if(KORVU_TESTS)
  target_sources(vardel_korvu_service_tests PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/hooks_test.cpp
  )
  target_link_libraries(vardel_korvu_service_tests PRIVATE korvu_log_capture)
endif()
