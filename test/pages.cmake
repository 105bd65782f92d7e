# The pages on their own: the command encoders, both pages and module holder linked with a
# transport that records each command payload instead of sending it.
add_library(velmora_pages_alone STATIC
  ${CMAKE_SOURCE_DIR}/user/holder.cpp
  ${CMAKE_SOURCE_DIR}/user/display_commands.cpp
  ${CMAKE_SOURCE_DIR}/user/display_drive_page.cpp
  ${CMAKE_SOURCE_DIR}/user/display_cell_page.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/support/recording_transport.cpp)
target_include_directories(velmora_pages_alone PUBLIC ${CMAKE_SOURCE_DIR}/user ${CMAKE_CURRENT_SOURCE_DIR}/support)

add_executable(display_pages_test ${CMAKE_CURRENT_SOURCE_DIR}/pages/display_pages_test.cpp)
velmora_test_code(display_pages_test)
target_include_directories(display_pages_test PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(display_pages_test PRIVATE velmora_pages_alone GTest::gtest_main)
velmora_discover_tests(display_pages_test)
