# The round trip runs both programs.
if(DEFINED VELMORA_TEST_PROGRAM_trace_roundtrip_test)
  add_dependencies(${VELMORA_TEST_PROGRAM_trace_roundtrip_test} velmora-sim velmora-trace)
endif()
# The program tests run the built velmora-trace.
if(DEFINED VELMORA_TEST_PROGRAM_trace_program_test AND TARGET velmora-trace)
  add_dependencies(${VELMORA_TEST_PROGRAM_trace_program_test} velmora-trace)
endif()
