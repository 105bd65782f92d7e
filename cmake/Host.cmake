# Host build: the firmware's modules run against the virtual board in sim/.
option(VELMORA_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(VELMORA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()

# LLVM's linker: the test programs link the whole virtual board each, and lld links them in
# a third of the time the default linker takes.
add_link_options(-fuse-ld=lld)
# A program loads only the shared libraries it calls: gcc links so by default here, clang does
# not, and then every sanitized test process would load and relocate the CPU emulator's library
# (twenty thousand symbol look-ups, a third of its start-up) whether it runs the emulator or not.
add_link_options(-Wl,--as-needed)

find_package(PkgConfig REQUIRED)
include(cmake/Programs.cmake)

# The firmware modules, compiled for the host. VELMORA_HOST selects the register
# access type that sends every access to the virtual board's bus (lib_inc/reg.h).
add_library(velmora_fw_host STATIC ${VELMORA_USER_SOURCES} ${VELMORA_BOARD_SOURCES})
target_include_directories(velmora_fw_host PUBLIC ${CMAKE_SOURCE_DIR}/user ${CMAKE_SOURCE_DIR}/lib_inc)
target_compile_definitions(velmora_fw_host PUBLIC VELMORA_HOST=1)
# On the host the firmware's main is entered by the virtual board, not by the C run time.
set_source_files_properties(${CMAKE_SOURCE_DIR}/user/main.cpp PROPERTIES COMPILE_DEFINITIONS main=velmora_main)
# The firmware's heap is the board's 2 KB heap (sim/carriers/host/heap.cpp), so limits and failures are the chip's.
# Every direct malloc/free call in a program that links the firmware goes through it (it passes
# calls through while no board heap is active); its object is linked into each such program
# directly, so that references from static libraries linked after it still find it.
add_library(velmora_heap OBJECT ${CMAKE_SOURCE_DIR}/sim/carriers/host/heap.cpp)
target_include_directories(velmora_heap PRIVATE ${CMAKE_SOURCE_DIR})
target_link_options(velmora_fw_host INTERFACE -Wl,--wrap=malloc -Wl,--wrap=free)
target_sources(velmora_fw_host INTERFACE $<TARGET_OBJECTS:velmora_heap>)

add_subdirectory(sim)
add_subdirectory(tools)

enable_testing()
add_subdirectory(test)

# The sanitized build compiles a few files unoptimised, where clang takes long at -O1 and what
# they run is not what takes the tests' time; their checks are the same at -O0:
# - the own core's interpreter: one function of computed-goto labels, whose pointer-overflow
#   checks make the optimiser's block analyses take half a minute at -O1 (5 s at -O0);
# - the programs' own files (option handling, the run's set-up and report) and the
#   command-line convention.
# Everything else keeps -O1: the fuzz targets' inputs per second, and the tests that run the
# emulator carrier, the logic capture or the GDB server, which take a third longer without it.
if(VELMORA_SANITIZE)
  set_source_files_properties(${CMAKE_SOURCE_DIR}/sim/carriers/emu/thumb_core.cpp
    TARGET_DIRECTORY velmora_emu PROPERTIES COMPILE_OPTIONS -O0)
  foreach(target velmora_cli velmora-sim gen-drive-log render-commands velmora-trace)
    target_compile_options(${target} PRIVATE -O0)
  endforeach()
endif()
