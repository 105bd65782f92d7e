# The round trip runs both programs.
if(TARGET trace_roundtrip_test)
  add_dependencies(trace_roundtrip_test velmora-sim velmora-trace)
endif()
