# velmora_program(NAME SOURCE [LIBRARIES ...] [OUTPUT_DIRECTORY DIR])
# One host program from its main file. The program lands in OUTPUT_DIRECTORY (default: the
# current binary directory), so that build/host/sim/velmora-sim and
# build/host/tools/velmora-trace stay where the README and the tests find them.
function(velmora_program name source)
  cmake_parse_arguments(PROGRAM "" "OUTPUT_DIRECTORY" "LIBRARIES" ${ARGN})
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE ${PROGRAM_LIBRARIES})
  if(PROGRAM_OUTPUT_DIRECTORY)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROGRAM_OUTPUT_DIRECTORY})
  endif()
endfunction()
