# Flash and RAM use of the image against the chip's 64 KB and 20 KB, read from its section
# headers: the 1.5 KB stack at the bottom of RAM, then .data and .bss, then the 2 KB heap,
# all inside RAM; code, constants and the initial values of .data inside flash. The size
# report written at build time states the same figures.
#
#   cmake -DNM=.. -DREADELF=.. -DOBJDUMP=.. -DOBJCOPY=.. -DELF=<image> -DREPORT=<file> -P memory_fit.cmake

include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)

set(flash_origin 134217728)  # 0x08000000
set(flash_end 134283264)     # + 64 KB
set(ram_origin 536870912)    # 0x20000000
set(ram_end 536891392)       # + 20 KB

read_sections(${ELF})

set(flash_used 0)
set(ram_used 0)
foreach(name IN LISTS sections)
  if(NOT sec_flags_${name} MATCHES "A" OR sec_size_${name} EQUAL 0)
    continue()
  endif()
  math(EXPR last "${sec_addr_${name}} + ${sec_size_${name}}")
  if(sec_addr_${name} GREATER_EQUAL flash_origin AND last LESS_EQUAL flash_end)
    math(EXPR flash_used "${flash_used} + ${sec_size_${name}}")
  elseif(sec_addr_${name} GREATER_EQUAL ram_origin AND last LESS_EQUAL ram_end)
    math(EXPR ram_used "${ram_used} + ${sec_size_${name}}")
    if(name STREQUAL ".data")
      math(EXPR flash_used "${flash_used} + ${sec_size_${name}}")
    endif()
  else()
    dec_to_hex(${sec_addr_${name}} at)
    check_fail("section ${name} (${at}, ${sec_size_${name}} bytes) lies outside the chip's flash and RAM")
  endif()
endforeach()

foreach(name .stack .data .bss .heap)
  if(NOT DEFINED sec_addr_${name})
    set(sec_addr_${name} 0)
    set(sec_size_${name} 0)
    if(NOT name STREQUAL ".data")
      check_fail("the image has no ${name} section")
    endif()
  endif()
endforeach()

if(NOT sec_addr_.stack EQUAL ram_origin OR NOT sec_size_.stack EQUAL 1536)
  check_fail("the stack is not the 1.5 KB at the bottom of RAM (${sec_size_.stack} bytes)")
endif()
if(NOT sec_size_.heap EQUAL 2048)
  check_fail("the heap is ${sec_size_.heap} bytes, not 2 KB")
endif()
math(EXPR stack_top "${sec_addr_.stack} + ${sec_size_.stack}")
math(EXPR bss_end "${sec_addr_.bss} + ${sec_size_.bss}")
math(EXPR heap_end "${sec_addr_.heap} + ${sec_size_.heap}")
if(sec_size_.data GREATER 0 AND sec_addr_.data LESS stack_top)
  check_fail(".data overlaps the stack")
endif()
if(sec_addr_.bss LESS stack_top)
  check_fail(".bss overlaps the stack")
endif()
if(sec_addr_.heap LESS bss_end)
  check_fail("the heap does not follow .bss")
endif()
if(heap_end GREATER ram_end)
  check_fail("the heap ends beyond the 20 KB of RAM")
endif()
if(flash_used GREATER 65536)
  check_fail("the image takes ${flash_used} bytes of flash, more than 64 KB")
endif()
if(ram_used GREATER 20480)
  check_fail("statics, heap and stack take ${ram_used} bytes of RAM, more than 20 KB")
endif()

if(NOT EXISTS ${REPORT})
  check_fail("no size report was written at build time")
else()
  file(READ ${REPORT} report)
  if(NOT report MATCHES "flash: ${flash_used} of 65536 bytes used")
    check_fail("the size report does not state the ${flash_used} bytes of flash in use:\n${report}")
  endif()
  if(NOT report MATCHES "RAM: +${ram_used} of 20480 bytes used")
    check_fail("the size report does not state the ${ram_used} bytes of RAM in use:\n${report}")
  endif()
endif()

message(STATUS "flash ${flash_used} of 65536 bytes, RAM ${ram_used} of 20480 bytes (stack and heap included)")
check_done("memory fit")
