# The program tests run the built velmora-trace.
if(TARGET trace_program_test AND TARGET velmora-trace)
  add_dependencies(trace_program_test velmora-trace)
endif()
