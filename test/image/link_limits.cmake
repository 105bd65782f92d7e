# The linker script refuses an image whose statics, 2 KB heap and 1.5 KB stack no longer fit
# the 20 KB of RAM. The image's own objects are linked again with the heap or the stack
# grown by the RAM that the image leaves free: exactly that much still links, a byte more
# of heap or a larger stack fails with the script's message.
#
#   cmake -DNM=.. -DELF=<image> -DLINKER=<g++> -DLINK_FLAGS=<flags> -DLINK_OPTIONS=<list>
#         -DOBJECT_LIST=<file> -DWORK_DIR=<dir> -P link_limits.cmake

include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)

set(ram_end 536891392)  # 0x20000000 + 20 KB
set(too_big "no longer fit the 20 KB of RAM")

read_symbols(${ELF})
math(EXPR free "${ram_end} - ${sym_addr___heap_end}")
if(free LESS 0)
  message(FATAL_ERROR "the image itself does not fit")
endif()
math(EXPR heap_full "2048 + ${free}")
math(EXPR heap_over "2048 + ${free} + 1")
math(EXPR stack_over "1536 + ${free} + 8")

file(STRINGS ${OBJECT_LIST} objects)
separate_arguments(flags UNIX_COMMAND "${LINK_FLAGS}")
file(MAKE_DIRECTORY ${WORK_DIR})

# name | symbol=value | expected outcome
set(cases
  "heap fills the free RAM exactly|__heap_size=${heap_full}|links"
  "heap one byte larger than the free RAM|__heap_size=${heap_over}|fails"
  "stack larger than the free RAM|__stack_size=${stack_over}|fails")

foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 name)
  list(GET fields 1 symbol)
  list(GET fields 2 expected)
  set(out ${WORK_DIR}/limit.elf)
  file(REMOVE ${out})
  execute_process(
    COMMAND ${LINKER} ${flags} ${LINK_OPTIONS} -Wl,--defsym=${symbol} ${objects} -o ${out}
    OUTPUT_VARIABLE output ERROR_VARIABLE output RESULT_VARIABLE rc)
  if(expected STREQUAL "links")
    if(NOT rc EQUAL 0)
      check_fail("${name}: the link failed but should fit:\n${output}")
    endif()
  else()
    if(rc EQUAL 0)
      check_fail("${name}: the link succeeded but the image no longer fits")
    elseif(NOT output MATCHES "${too_big}")
      check_fail("${name}: the link failed without the linker script's message:\n${output}")
    endif()
  endif()
endforeach()

check_done("link limits")
