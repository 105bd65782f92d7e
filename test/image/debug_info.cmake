# The image built without debug information has the same flash contents and size report as
# the one built with it.
#
#   cmake -DSOURCE=<repo> -DBUILD=<folder> -DTOOLCHAIN=<file> -DGENERATOR=<name> -DBIN=<velmora.bin>
#         -DREPORT=<velmora.size.txt> -DELF=<velmora.elf> -P debug_info.cmake
foreach(var SOURCE BUILD TOOLCHAIN GENERATOR BIN REPORT ELF)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "debug_info: ${var} not given")
  endif()
endforeach()

execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${BUILD} -G ${GENERATOR} -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}
                        -DCMAKE_BUILD_TYPE=MinSizeRel -DVELMORA_IMAGE_DEBUG_INFO=
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configuring the build without debug information failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD} --target velmora.elf RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the build without debug information failed")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${BIN} ${BUILD}/velmora.bin RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "velmora.bin differs between the builds with and without debug information")
endif()

# The reports name their own image; the rest must be the same.
file(READ ${REPORT} with)
file(READ ${BUILD}/velmora.size.txt without)
string(REPLACE "${ELF}" "velmora.elf" with "${with}")
string(REPLACE "${BUILD}/velmora.elf" "velmora.elf" without "${without}")
if(NOT with STREQUAL without)
  message(FATAL_ERROR "the size reports differ:\n--- with debug information\n${with}\n--- without\n${without}")
endif()

# The check means something: the image carries debug information of its own sources.
if(DEFINED READELF)
  execute_process(COMMAND ${READELF} --debug-dump=info ${ELF} OUTPUT_VARIABLE info ERROR_QUIET)
  if(NOT info MATCHES "holder\\.cpp")
    message(FATAL_ERROR "the image holds no debug information of the firmware's sources")
  endif()
endif()
