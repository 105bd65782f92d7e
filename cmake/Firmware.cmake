# Firmware build: the image velmora.elf for the STM32F103x8, its flash files, the link map,
# a size report, and main.o, module main as a relocatable object of its own.
#
# main.cpp is compiled once, as an object library; that very object is linked into the
# image and copied out as main.o.

set(VELMORA_LINKER_SCRIPT ${CMAKE_SOURCE_DIR}/startup/stm32f103x8.ld)
file(GLOB VELMORA_STARTUP_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/startup/*.cpp ${CMAKE_SOURCE_DIR}/startup/*.c ${CMAKE_SOURCE_DIR}/startup/*.S)

set(VELMORA_MAIN_SOURCE ${CMAKE_SOURCE_DIR}/user/main.cpp)
set(VELMORA_IMAGE_SOURCES ${VELMORA_USER_SOURCES} ${VELMORA_BOARD_SOURCES} ${VELMORA_STARTUP_SOURCES})
list(REMOVE_ITEM VELMORA_IMAGE_SOURCES ${VELMORA_MAIN_SOURCE})

set(VELMORA_FIRMWARE_INCLUDES ${CMAKE_SOURCE_DIR}/user ${CMAKE_SOURCE_DIR}/lib_inc)

# The image is always optimised for size, whatever the build type and whatever the cache
# holds: a configure that once failed (toolchain missing) leaves CMAKE_<LANG>_FLAGS_MINSIZEREL
# empty in the cache, and an image built without -Os is several times larger and slower.
# The options are set on the targets, where no cache entry can lose them, and
# startup/build_check.cpp stops the build if they ever go missing.
set(VELMORA_IMAGE_OPTIMISATION -Os)
# Debug information for a debugger at source level (velmora-sim --image --gdb, a probe); it
# lives in sections that are never loaded, so flash and the size report stay the same.
# (A build for the check that it changes nothing passes -DVELMORA_IMAGE_DEBUG_INFO= .)
if(NOT DEFINED VELMORA_IMAGE_DEBUG_INFO)
  set(VELMORA_IMAGE_DEBUG_INFO -g)
endif()

# Each object's stack frames (.su) and call graph (.ci) next to it, for scripts/analyse's
# worst-case stack; they change nothing in the code.
set(VELMORA_IMAGE_STACK_INFO "$<$<COMPILE_LANGUAGE:C,CXX>:-fstack-usage;-fcallgraph-info=su>")

add_library(velmora_main OBJECT ${VELMORA_MAIN_SOURCE})
target_include_directories(velmora_main PRIVATE ${VELMORA_FIRMWARE_INCLUDES})
target_compile_options(velmora_main PRIVATE ${VELMORA_IMAGE_OPTIMISATION} ${VELMORA_IMAGE_DEBUG_INFO} ${VELMORA_IMAGE_STACK_INFO})

add_library(velmora_image_objects OBJECT ${VELMORA_IMAGE_SOURCES})
target_include_directories(velmora_image_objects PRIVATE ${VELMORA_FIRMWARE_INCLUDES})
target_compile_options(velmora_image_objects PRIVATE ${VELMORA_IMAGE_OPTIMISATION} ${VELMORA_IMAGE_DEBUG_INFO} ${VELMORA_IMAGE_STACK_INFO})

# The link of the image, also used by the checks that prove the linker script's limits.
# No C run-time start files: the reset entry copies .data, clears .bss and runs the
# static initialisers itself.
set(VELMORA_IMAGE_LINK_OPTIONS -T${VELMORA_LINKER_SCRIPT} -nostartfiles)

add_executable(velmora.elf $<TARGET_OBJECTS:velmora_image_objects> $<TARGET_OBJECTS:velmora_main>)
target_link_options(velmora.elf PRIVATE ${VELMORA_IMAGE_LINK_OPTIONS} -Wl,-Map=${CMAKE_BINARY_DIR}/velmora.map)
set_target_properties(velmora.elf PROPERTIES LINK_DEPENDS ${VELMORA_LINKER_SCRIPT})

set(VELMORA_SIZE_REPORT ${CMAKE_BINARY_DIR}/velmora.size.txt)
add_custom_command(TARGET velmora.elf POST_BUILD
  COMMAND ${CMAKE_OBJCOPY} -O binary $<TARGET_FILE:velmora.elf> ${CMAKE_BINARY_DIR}/velmora.bin
  COMMAND ${CMAKE_OBJCOPY} -O ihex $<TARGET_FILE:velmora.elf> ${CMAKE_BINARY_DIR}/velmora.hex
  COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_OBJECTS:velmora_main> ${CMAKE_BINARY_DIR}/main.o
  COMMAND ${CMAKE_COMMAND} -DSIZE=${CMAKE_SIZE} -DNM=${CMAKE_NM} -DELF=$<TARGET_FILE:velmora.elf>
          -DMAP=${CMAKE_BINARY_DIR}/velmora.map -DREPORT=${VELMORA_SIZE_REPORT}
          -P ${CMAKE_SOURCE_DIR}/cmake/FirmwareSizeReport.cmake
  BYPRODUCTS ${CMAKE_BINARY_DIR}/velmora.bin ${CMAKE_BINARY_DIR}/velmora.hex ${CMAKE_BINARY_DIR}/main.o
             ${VELMORA_SIZE_REPORT} ${CMAKE_BINARY_DIR}/velmora.map
  VERBATIM)

# Checks of the built image, run by CTest in this build.
enable_testing()
include(${CMAKE_SOURCE_DIR}/test/image.cmake)
