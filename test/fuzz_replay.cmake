# The fuzz targets of fuzz/. In every host build each target is also a plain program that
# replays its committed corpus (fuzz/corpus/<target>/) once, as a CTest test; the fuzz
# preset builds them with libFuzzer as well (fuzz/CMakeLists.txt, run by scripts/fuzz).
set(VELMORA_FUZZ_DIR ${CMAKE_SOURCE_DIR}/fuzz)
set(VELMORA_FUZZ_TARGETS firmware candump trace_reader display_commands gdb_packets)

add_library(velmora_fuzz_support STATIC ${VELMORA_FUZZ_DIR}/snapshot_server.cpp)
target_include_directories(velmora_fuzz_support PUBLIC ${CMAKE_SOURCE_DIR})

# Test names by target.
set(VELMORA_FUZZ_TEST_firmware fuzz.FirmwareOnTheVirtualBoardRunsItsCorpusWithoutAFinding)
set(VELMORA_FUZZ_TEST_candump fuzz.CandumpParserRunsItsCorpusWithoutAFinding)
set(VELMORA_FUZZ_TEST_trace_reader fuzz.TraceReaderRunsItsCorpusWithoutAFinding)
set(VELMORA_FUZZ_TEST_display_commands fuzz.DisplayModuleRunsItsCorpusWithoutAFinding)
set(VELMORA_FUZZ_TEST_gdb_packets fuzz.GdbPacketReaderRunsItsCorpusWithoutAFinding)

# The replay's main, compiled once for all the targets.
add_library(velmora_fuzz_replay_main OBJECT ${VELMORA_FUZZ_DIR}/replay_main.cpp)
velmora_test_code(velmora_fuzz_replay_main)

foreach(target ${VELMORA_FUZZ_TARGETS})
  add_executable(fuzz_replay_${target} ${VELMORA_FUZZ_DIR}/${target}_fuzz.cpp $<TARGET_OBJECTS:velmora_fuzz_replay_main>)
  velmora_test_code(fuzz_replay_${target})
  target_link_libraries(fuzz_replay_${target} PRIVATE velmora_fuzz_support ${VELMORA_TEST_LIBS})
  add_test(NAME ${VELMORA_FUZZ_TEST_${target}}
           COMMAND fuzz_replay_${target} ${VELMORA_FUZZ_DIR}/corpus/${target})
  set_tests_properties(${VELMORA_FUZZ_TEST_${target}} PROPERTIES TIMEOUT 900)
endforeach()

if(VELMORA_FUZZ)
  add_subdirectory(${VELMORA_FUZZ_DIR} ${CMAKE_BINARY_DIR}/fuzz)
endif()
