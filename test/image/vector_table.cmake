# The vector table of the image, word by word: the initial stack pointer is the top of the
# 1.5 KB stack, every system slot holds its handler (or 0 where the core reserves it),
# interrupts 20 and 28 hold the CAN receive and timer handlers, and every other interrupt
# holds the one default handler, whose code is a branch to itself. The fault handlers stop
# in the same kind of loop; the other system handlers return at once.
#
#   cmake -DNM=.. -DREADELF=.. -DOBJDUMP=.. -DOBJCOPY=.. -DELF=<image> -P vector_table.cmake

include(${CMAKE_CURRENT_LIST_DIR}/common.cmake)

read_symbols(${ELF})
read_sections(${ELF})
section_words(${ELF} .isr_vector words)

list(LENGTH words count)
if(NOT count EQUAL 59)
  check_fail("the vector table has ${count} words, the medium-density layout has 16 + 43 = 59")
endif()
if(NOT sec_addr_.isr_vector EQUAL 134217728)
  dec_to_hex(${sec_addr_.isr_vector} at)
  check_fail("the vector table sits at ${at}, the core fetches it from 0x08000000")
endif()

# Slot 0: the top of the stack, which sits at the bottom of RAM.
list(GET words 0 initial_sp)
set(expected_sp 536872448)  # 0x20000600
if(NOT initial_sp EQUAL expected_sp OR NOT initial_sp EQUAL sym_addr__estack)
  dec_to_hex(${initial_sp} sp)
  check_fail("initial stack pointer is ${sp}, the top of the 1.5 KB stack is 0x20000600 (_estack)")
endif()
if(NOT sym_addr___stack_bottom EQUAL 536870912)
  check_fail("the stack does not start at the bottom of RAM, 0x20000000")
endif()

# Slots 1..15: system exceptions; 0 marks the reserved slots.
set(system_slots
  Reset_Handler NMI_Handler HardFault_Handler MemManage_Handler BusFault_Handler
  UsageFault_Handler 0 0 0 0 SVC_Handler DebugMon_Handler 0 PendSV_Handler SysTick_Handler)

# Slots 16..58: interrupts 0..42.
set(interrupt_handlers "")
foreach(irq RANGE 0 42)
  if(irq EQUAL 20)
    list(APPEND interrupt_handlers USB_LP_CAN1_RX0_IRQHandler)
  elseif(irq EQUAL 28)
    list(APPEND interrupt_handlers TIM2_IRQHandler)
  else()
    list(APPEND interrupt_handlers Default_Handler)
  endif()
endforeach()

set(slot 1)
foreach(expected IN LISTS system_slots interrupt_handlers)
  if(slot GREATER_EQUAL count)
    break()
  endif()
  list(GET words ${slot} word)
  dec_to_hex(${word} word_hex)
  if(expected STREQUAL "0")
    if(NOT word EQUAL 0)
      check_fail("reserved slot ${slot} holds ${word_hex}, not 0")
    endif()
  elseif(NOT DEFINED sym_addr_${expected})
    check_fail("slot ${slot}: the image has no ${expected}")
  else()
    math(EXPR thumb_entry "${sym_addr_${expected}} | 1")
    if(NOT word EQUAL thumb_entry)
      dec_to_hex(${thumb_entry} want)
      check_fail("slot ${slot} holds ${word_hex}, ${expected} is at ${want} (Thumb)")
    endif()
  endif()
  math(EXPR slot "${slot} + 1")
endforeach()

# The default handler is a handler of its own, not one of the named ones.
foreach(named IN LISTS system_slots ITEMS USB_LP_CAN1_RX0_IRQHandler TIM2_IRQHandler)
  if(NOT named STREQUAL "0" AND DEFINED sym_addr_${named} AND sym_addr_${named} EQUAL sym_addr_Default_Handler)
    check_fail("${named} shares its address with Default_Handler")
  endif()
endforeach()

# What the handlers do: the loops are one Thumb branch to itself (b.n ., 0xe7fe); the
# returning handlers are one bx lr (0x4770).
foreach(handler Default_Handler HardFault_Handler MemManage_Handler BusFault_Handler UsageFault_Handler)
  first_instruction(${ELF} ${handler} code text)
  dec_to_hex(${sym_addr_${handler}} at)
  string(REGEX REPLACE "^0x" "" at "${at}")
  if(NOT code STREQUAL "e7fe" OR NOT text MATCHES "^b(\\.n)?[ \t]+0*${at} ")
    check_fail("${handler} does not start with a branch to itself (found '${code} ${text}')")
  endif()
endforeach()
foreach(handler NMI_Handler SVC_Handler DebugMon_Handler PendSV_Handler SysTick_Handler)
  first_instruction(${ELF} ${handler} code text)
  if(NOT code STREQUAL "4770")
    check_fail("${handler} does not return at once (found '${code} ${text}')")
  endif()
endforeach()

check_done("vector table")
