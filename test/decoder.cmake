# The decoder on its own: module holder linked with a display that records which refresh
# operations are called, in order, instead of drawing.
add_library(velmora_holder_alone STATIC ${CMAKE_SOURCE_DIR}/user/holder.cpp
                                        ${CMAKE_CURRENT_SOURCE_DIR}/support/recording_display.cpp)
target_include_directories(velmora_holder_alone PUBLIC ${CMAKE_SOURCE_DIR}/user ${CMAKE_CURRENT_SOURCE_DIR}/support)

add_executable(decoder_test ${CMAKE_CURRENT_SOURCE_DIR}/decoder/decoder_test.cpp)
velmora_test_code(decoder_test)
target_link_libraries(decoder_test PRIVATE velmora_holder_alone GTest::gtest_main)
velmora_discover_tests(decoder_test)
