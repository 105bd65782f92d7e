# Checks of the firmware image. In the firmware build (cmake/Firmware.cmake includes this
# file) they read the built files with the cross binutils. In the host build there is no
# image; only the image's _sbrk, plain code without registers, is tested there on its own.
if(NOT CMAKE_CROSSCOMPILING)
  add_executable(sbrk_test ${CMAKE_CURRENT_LIST_DIR}/image/sbrk_test.cpp ${CMAKE_SOURCE_DIR}/startup/sbrk.cpp)
  target_link_libraries(sbrk_test PRIVATE GTest::gtest_main)
  # The end of the heap as the linker script places it: 2 KB after its start.
  target_link_options(sbrk_test PRIVATE -Wl,--defsym=__heap_end=__heap_start+2048)
  velmora_discover_tests(sbrk_test)
  return()
endif()

set(VELMORA_IMAGE_CHECKS ${CMAKE_SOURCE_DIR}/test/image)
get_filename_component(VELMORA_CROSS_BIN ${CMAKE_CXX_COMPILER} DIRECTORY)
find_program(VELMORA_NM arm-none-eabi-nm HINTS ${VELMORA_CROSS_BIN} REQUIRED)
find_program(VELMORA_READELF arm-none-eabi-readelf HINTS ${VELMORA_CROSS_BIN} REQUIRED)
find_program(VELMORA_OBJDUMP arm-none-eabi-objdump HINTS ${VELMORA_CROSS_BIN} REQUIRED)

set(VELMORA_IMAGE_TOOLS
  -DNM=${VELMORA_NM} -DREADELF=${VELMORA_READELF} -DOBJDUMP=${VELMORA_OBJDUMP} -DOBJCOPY=${CMAKE_OBJCOPY})

add_test(NAME image.VectorTableBindsEveryHandlerToItsSlot
  COMMAND ${CMAKE_COMMAND} ${VELMORA_IMAGE_TOOLS} -DELF=$<TARGET_FILE:velmora.elf>
          -P ${VELMORA_IMAGE_CHECKS}/vector_table.cmake)

add_test(NAME image.MainObjectIsRelocatableAndIsTheCodeInTheImage
  COMMAND ${CMAKE_COMMAND} ${VELMORA_IMAGE_TOOLS} -DELF=$<TARGET_FILE:velmora.elf>
          -DOBJECT=${CMAKE_BINARY_DIR}/main.o -P ${VELMORA_IMAGE_CHECKS}/main_object.cmake)

add_test(NAME image.FlashAndRamFitWithHeapAndStackReserved
  COMMAND ${CMAKE_COMMAND} ${VELMORA_IMAGE_TOOLS} -DELF=$<TARGET_FILE:velmora.elf>
          -DREPORT=${VELMORA_SIZE_REPORT} -P ${VELMORA_IMAGE_CHECKS}/memory_fit.cmake)

# The linker script's limits: relinks the image's own objects with a larger heap or stack.
file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/image_objects.txt
  CONTENT "$<JOIN:$<TARGET_OBJECTS:velmora_image_objects>;$<TARGET_OBJECTS:velmora_main>,\n>\n")
add_test(NAME image.LinkFailsOnceHeapAndStackNoLongerFit
  COMMAND ${CMAKE_COMMAND} ${VELMORA_IMAGE_TOOLS} -DELF=$<TARGET_FILE:velmora.elf>
          -DLINKER=${CMAKE_CXX_COMPILER}
          "-DLINK_FLAGS=${CMAKE_EXE_LINKER_FLAGS}"
          "-DLINK_OPTIONS=${VELMORA_IMAGE_LINK_OPTIONS}"
          -DOBJECT_LIST=${CMAKE_CURRENT_BINARY_DIR}/image_objects.txt
          -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/image_limits
          -P ${VELMORA_IMAGE_CHECKS}/link_limits.cmake)

# The image's build check: without -Os the firmware does not compile.
add_test(NAME image.BuildStopsWhenTheImageIsNotOptimisedForSize
  COMMAND ${CMAKE_CXX_COMPILER} -mcpu=cortex-m3 -mthumb -O0 -fsyntax-only ${CMAKE_SOURCE_DIR}/startup/build_check.cpp)
set_tests_properties(image.BuildStopsWhenTheImageIsNotOptimisedForSize PROPERTIES
  PASS_REGULAR_EXPRESSION "must be compiled with -Os")

# Debug information changes nothing the image loads: a build of the same sources without it
# (in a folder of its own) gives the same velmora.bin and the same size report.
add_test(NAME image.DebugInformationLeavesFlashAndSizeReportAsTheyAre
  COMMAND ${CMAKE_COMMAND} ${VELMORA_IMAGE_TOOLS} -DSOURCE=${CMAKE_SOURCE_DIR} -DBUILD=${CMAKE_BINARY_DIR}/without-debug-info
          -DTOOLCHAIN=${CMAKE_TOOLCHAIN_FILE} -DGENERATOR=${CMAKE_GENERATOR}
          -DBIN=${CMAKE_BINARY_DIR}/velmora.bin -DREPORT=${VELMORA_SIZE_REPORT} -DELF=$<TARGET_FILE:velmora.elf>
          -P ${VELMORA_IMAGE_CHECKS}/debug_info.cmake)
set_tests_properties(image.DebugInformationLeavesFlashAndSizeReportAsTheyAre PROPERTIES TIMEOUT 600)
