# velmora.dbc checked against the decoder itself: module holder with the display stand-in
# that records refresh calls, plus the message table (sim/core/message_table.h).
add_executable(dbc_test ${CMAKE_CURRENT_SOURCE_DIR}/dbc/dbc_test.cpp)
velmora_test_code(dbc_test)
target_link_libraries(dbc_test PRIVATE velmora_holder_alone velmora_sim_core velmora_test_support GTest::gtest_main)
target_compile_definitions(dbc_test PRIVATE VELMORA_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
velmora_discover_tests(dbc_test)
