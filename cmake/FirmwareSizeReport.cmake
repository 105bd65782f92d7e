# Size report of the image: the section table (System V and Berkeley forms of `size`), the
# use of the chip's 64 KB of flash and 20 KB of RAM, with the 1.5 KB stack and the 2 KB heap
# counted as used, the 15 largest symbols, and the flash that the C library's number
# formatting takes (read from the link map). Written to REPORT and printed at build time.
#
#   cmake -DSIZE=<arm-none-eabi-size> -DNM=<arm-none-eabi-nm> -DELF=<image> -DMAP=<link map>
#         -DREPORT=<file> -P FirmwareSizeReport.cmake

cmake_minimum_required(VERSION 3.25)

foreach(var SIZE NM ELF MAP REPORT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "FirmwareSizeReport: ${var} not given")
  endif()
endforeach()

set(flash_origin 134217728)  # 0x08000000
set(flash_length 65536)
set(ram_origin 536870912)    # 0x20000000
set(ram_length 20480)
math(EXPR flash_end "${flash_origin} + ${flash_length}")
math(EXPR ram_end "${ram_origin} + ${ram_length}")

execute_process(COMMAND ${SIZE} -A -d ${ELF} OUTPUT_VARIABLE sysv RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "FirmwareSizeReport: ${SIZE} -A failed")
endif()
execute_process(COMMAND ${SIZE} -B -d ${ELF} OUTPUT_VARIABLE berkeley RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "FirmwareSizeReport: ${SIZE} -B failed")
endif()

set(flash_used 0)
set(ram_used 0)
set(stack 0)
set(heap 0)
set(data 0)
set(bss 0)
string(REPLACE "\n" ";" lines "${sysv}")
foreach(line IN LISTS lines)
  if(line MATCHES "^(\\.[A-Za-z0-9_.]+)[ \t]+([0-9]+)[ \t]+([0-9]+)")
    set(name ${CMAKE_MATCH_1})
    set(size ${CMAKE_MATCH_2})
    set(addr ${CMAKE_MATCH_3})
    if(addr GREATER_EQUAL flash_origin AND addr LESS flash_end)
      math(EXPR flash_used "${flash_used} + ${size}")
    elseif(addr GREATER_EQUAL ram_origin AND addr LESS ram_end)
      math(EXPR ram_used "${ram_used} + ${size}")
      if(name STREQUAL ".data")
        # Its initial values are stored in flash as well.
        math(EXPR flash_used "${flash_used} + ${size}")
        set(data ${size})
      elseif(name STREQUAL ".stack")
        set(stack ${size})
      elseif(name STREQUAL ".heap")
        set(heap ${size})
      elseif(name STREQUAL ".bss")
        set(bss ${size})
      endif()
    endif()
  endif()
endforeach()

function(percent used total out)
  math(EXPR tenths "(${used} * 1000 + ${total} / 2) / ${total}")
  math(EXPR whole "${tenths} / 10")
  math(EXPR frac "${tenths} % 10")
  set(${out} "${whole}.${frac} %" PARENT_SCOPE)
endfunction()

percent(${flash_used} ${flash_length} flash_percent)
percent(${ram_used} ${ram_length} ram_percent)
math(EXPR flash_free "${flash_length} - ${flash_used}")
math(EXPR ram_free "${ram_length} - ${ram_used}")

# The section table shows what the image loads: sections at address 0 (attributes,
# comments, debug information) are never loaded, and leaving them out keeps the report the
# same with and without debug information.
set(table "")
set(table_total 0)
foreach(line IN LISTS lines)
  if(line MATCHES "^(\\.[A-Za-z0-9_.]+)[ \t]+([0-9]+)[ \t]+([0-9]+)")
    if(NOT CMAKE_MATCH_3 EQUAL 0)
      string(APPEND table "${line}\n")
      math(EXPR table_total "${table_total} + ${CMAKE_MATCH_2}")
    endif()
  elseif(NOT line MATCHES "^Total" AND NOT line STREQUAL "")
    string(APPEND table "${line}\n")
  endif()
endforeach()
string(APPEND table "Total of the loaded sections ${table_total}\n")
set(text "Size of ${ELF}\n\n${table}\n${berkeley}\n")
string(APPEND text "flash: ${flash_used} of ${flash_length} bytes used (${flash_percent}), ${flash_free} free\n")
string(APPEND text "RAM:   ${ram_used} of ${ram_length} bytes used (${ram_percent}), ${ram_free} free"
                   " (stack ${stack}, data ${data}, bss ${bss}, heap ${heap})\n")

# The 15 largest symbols; aliases (one address, several names) count once.
execute_process(COMMAND ${NM} -S --size-sort -C ${ELF} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "FirmwareSizeReport: ${NM} failed")
endif()
string(REPLACE "\n" ";" lines "${symbols}")
list(REVERSE lines)
set(shown 0)
set(seen "")
string(APPEND text "\nlargest symbols (bytes, kind, name):\n")
foreach(line IN LISTS lines)
  if(shown EQUAL 15)
    break()
  endif()
  if(line MATCHES "^([0-9a-f]+) ([0-9a-f]+) (.) (.*)$")
    set(address ${CMAKE_MATCH_1})
    math(EXPR size "0x${CMAKE_MATCH_2}")
    set(kind ${CMAKE_MATCH_3})
    set(name "${CMAKE_MATCH_4}")
    if(address IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${address})
    string(LENGTH "${size}" digits)
    math(EXPR pad "6 - ${digits}")
    string(REPEAT " " ${pad} padding)
    string(APPEND text "${padding}${size}  ${kind}  ${name}\n")
    math(EXPR shown "${shown} + 1")
  endif()
endforeach()

# The C library's share, from the input sections the link map places in flash: its number
# formatting (the printf family, the conversion of doubles to decimal digits and the big
# number arithmetic behind it, the locale's decimal point), the stream machinery printf
# writes through, and the rest.
file(STRINGS ${MAP} map_lines REGEX "libc_nano\\.a\\(")
set(formatting 0)
set(streams 0)
set(other_libc 0)
foreach(line IN LISTS map_lines)
  if(line MATCHES "0x08[0-9a-f]+ +0x([0-9a-f]+) .*libc_nano\\.a\\(lib_a-([^)]*)\\.o\\)")
    math(EXPR size "0x${CMAKE_MATCH_1}")
    set(member ${CMAKE_MATCH_2})
    if(member MATCHES "printf|dtoa|mprec|locale")
      math(EXPR formatting "${formatting} + ${size}")
    elseif(member MATCHES "^(stdio|findfp|fflush|fwalk|fvwrite|wsetup|wbuf|makebuf|wctomb_r|mbtowc_r)$")
      math(EXPR streams "${streams} + ${size}")
    else()
      math(EXPR other_libc "${other_libc} + ${size}")
    endif()
  endif()
endforeach()
percent(${formatting} ${flash_used} formatting_percent)
math(EXPR with_streams "${formatting} + ${streams}")
percent(${with_streams} ${flash_used} with_streams_percent)
string(APPEND text "\nC library in flash: number formatting (printf family, dtoa, mprec, locale) ${formatting} bytes"
                   " (${formatting_percent} of the flash used); with the stdio streams it writes through"
                   " ${with_streams} bytes (${with_streams_percent}); the rest of the C library ${other_libc} bytes\n")

file(WRITE ${REPORT} "${text}")
message("${text}")
