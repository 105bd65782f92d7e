/* Memory layout of the instrument on the STM32F103x8: 64 KB flash, 20 KB RAM.
 *
 * RAM, from the bottom up:
 *   .stack  1.5 KB  main and both interrupt handlers run on it; it grows down towards
 *                   0x20000000, so an overflow leaves RAM and faults instead of
 *                   overwriting static data. A handler that formats a number
 *                   (newlib's printf and its dtoa, which takes its buffers from
 *                   the heap) goes about 900 bytes deep; 1.5 KB keeps more than
 *                   a quarter of it free
 *   .data           initialised statics, loaded from flash by the reset entry
 *   .bss            zero-filled statics
 *   .heap   2 KB    the display link's transient buffers, handed out by _sbrk
 *   (the rest of RAM is unused)
 *
 * The link fails when the image, its statics, the heap and the stack no longer fit.
 */

ENTRY(Reset_Handler)

MEMORY
{
  FLASH (rx)  : ORIGIN = 0x08000000, LENGTH = 64K
  RAM   (rwx) : ORIGIN = 0x20000000, LENGTH = 20K
}

/* The sizes are fixed by the design; a link may only override them to prove the checks. */
__stack_size = DEFINED(__stack_size) ? __stack_size : 1536;
__heap_size  = DEFINED(__heap_size)  ? __heap_size  : 2K;

SECTIONS
{
  .isr_vector ORIGIN(FLASH) :
  {
    KEEP(*(.isr_vector))
  } > FLASH

  .text :
  {
    *(.text .text.* .gnu.linkonce.t.*)
    *(.glue_7) *(.glue_7t) *(.vfp11_veneer) *(.v4_bx)
    *(.rodata .rodata.* .gnu.linkonce.r.*)
    KEEP(*(.init))
    KEEP(*(.fini))
    . = ALIGN(4);
  } > FLASH

  /* Unwind tables that library code may carry even without exceptions. */
  .ARM.extab : { *(.ARM.extab* .gnu.linkonce.armextab.*) } > FLASH
  .ARM.exidx :
  {
    __exidx_start = .;
    *(.ARM.exidx* .gnu.linkonce.armexidx.*)
    __exidx_end = .;
  } > FLASH

  .preinit_array :
  {
    . = ALIGN(4);
    __preinit_array_start = .;
    KEEP(*(.preinit_array))
    __preinit_array_end = .;
  } > FLASH

  .init_array :
  {
    . = ALIGN(4);
    __init_array_start = .;
    KEEP(*(SORT(.init_array.*)))
    KEEP(*(.init_array))
    __init_array_end = .;
  } > FLASH

  .fini_array :
  {
    . = ALIGN(4);
    __fini_array_start = .;
    KEEP(*(SORT(.fini_array.*)))
    KEEP(*(.fini_array))
    __fini_array_end = .;
  } > FLASH

  .stack ORIGIN(RAM) (NOLOAD) :
  {
    __stack_bottom = .;
    . = . + __stack_size;
    . = ALIGN(8);
    __stack_top = .;
  } > RAM
  _estack = __stack_top;

  .data :
  {
    . = ALIGN(4);
    _sdata = .;
    *(.data .data.* .gnu.linkonce.d.*)
    . = ALIGN(4);
    _edata = .;
  } > RAM AT > FLASH
  _sidata = LOADADDR(.data);
  __flash_end = LOADADDR(.data) + SIZEOF(.data);

  .bss (NOLOAD) :
  {
    . = ALIGN(4);
    _sbss = .;
    __bss_start__ = .;
    *(.bss .bss.* .gnu.linkonce.b.*)
    *(COMMON)
    . = ALIGN(4);
    _ebss = .;
    __bss_end__ = .;
  } > RAM

  .heap (NOLOAD) : ALIGN(8)
  {
    __heap_start = .;
    end = .;
    . = . + __heap_size;
    __heap_end = .;
  } > RAM

  .ARM.attributes 0 : { *(.ARM.attributes) }
}

ASSERT(__stack_bottom == ORIGIN(RAM), "the stack must sit at the bottom of RAM")
ASSERT(__stack_top - __stack_bottom >= 1536, "the stack must keep its 1.5 KB")
ASSERT(__heap_end - __heap_start >= 2K, "the heap must keep its 2 KB")
ASSERT(__flash_end <= ORIGIN(FLASH) + LENGTH(FLASH), "the image no longer fits the 64 KB of flash")
ASSERT(__heap_end <= ORIGIN(RAM) + LENGTH(RAM),
       "statics, the 2 KB heap and the 1.5 KB stack no longer fit the 20 KB of RAM")
