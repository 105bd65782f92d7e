// Module main: the entry from reset, the fixed start-up sequence and the idle loop.
#ifndef VELMORA_MAIN_H
#define VELMORA_MAIN_H

#include <stdint.h>

// The page shown: 0 = drive page, 1 = cell page. 0 at reset; only the key handler writes it.
extern uint8_t menu_item;

#endif
