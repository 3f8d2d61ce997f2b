target_sources(vardel_korvu_service PRIVATE
)
if(KORVU_TESTS)
  target_sources(vardel_korvu_service_tests PRIVATE
  )
endif()
