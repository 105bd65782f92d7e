# main.o, module main delivered on its own: a relocatable ARM object that defines main and
# menu_item, leaves the set-up operations to the link, and is the code the image contains.
#
#   cmake -DNM=.. -DREADELF=.. -DOBJDUMP=.. -DOBJCOPY=.. -DELF=<image> -DOBJECT=<main.o> -P main_object.cmake

include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)

if(NOT EXISTS ${OBJECT})
  message(FATAL_ERROR "${OBJECT} was not built")
endif()

run_tool(header ${READELF} -h ${OBJECT})
if(NOT header MATCHES "Type:[ \t]+REL ")
  check_fail("main.o is not a relocatable object:\n${header}")
endif()
if(NOT header MATCHES "Machine:[ \t]+ARM")
  check_fail("main.o is not an ARM object")
endif()

read_symbols(${OBJECT})
if(NOT sym_type_main STREQUAL "T")
  check_fail("main.o does not define main in its code (nm type '${sym_type_main}')")
endif()
if(NOT sym_type_menu_item MATCHES "^[BD]$")
  check_fail("main.o does not define menu_item as a variable (nm type '${sym_type_menu_item}')")
endif()
run_tool(demangled ${NM} -C ${OBJECT})
foreach(step RCC GPIO I2C USART CAN TIM DISPLAY NVIC)
  if(NOT demangled MATCHES " U ${step}_Configuration\\(\\)\n")
    check_fail("main.o does not leave ${step}_Configuration to the link")
  endif()
endforeach()

# The image's main is the object's main: same size of code.
run_tool(object_sizes ${NM} -S ${OBJECT})
run_tool(image_sizes ${NM} -S ${ELF})
if(NOT object_sizes MATCHES "[0-9a-f]+ ([0-9a-f]+) T main\n")
  check_fail("main.o gives no size for main")
endif()
set(object_main_size ${CMAKE_MATCH_1})
if(NOT image_sizes MATCHES "[0-9a-f]+ ([0-9a-f]+) T main\n")
  check_fail("the image has no main")
endif()
set(image_main_size ${CMAKE_MATCH_1})
if(NOT object_main_size STREQUAL image_main_size)
  check_fail("main is ${image_main_size} bytes in the image but ${object_main_size} in main.o")
endif()

check_done("main.o")
