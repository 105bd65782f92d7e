// Module holder: the table of raw vehicle values, the conversions that turn slots into
// shown values, and the decoder of the instrument's CAN messages.
#ifndef VELMORA_HOLDER_H
#define VELMORA_HOLDER_H

#include <stdint.h>

// --- Value table -----------------------------------------------------------------------
// One raw 16-bit word per quantity, as last received; every slot 0 at reset.
extern uint16_t tbl_can_values[256];

void set_can_value(uint8_t index, uint16_t value);
int get_can_value(uint8_t index);

// --- Conversions -----------------------------------------------------------------------
double int16_to_double(int16_t value);
uint8_t int16_to_int8(int16_t value);
bool int16_to_bool(int16_t value);
int8_t get_percent(int16_t iVal, int16_t min, int16_t max);

double get_value_cellvoltage(uint8_t index);
uint8_t get_percent_cellvoltage(uint8_t index);
double get_value_current(uint8_t index);
double get_value_temperature(uint8_t index);
uint8_t get_value_bypass(uint8_t index);
bool get_value_switch(uint8_t index);
uint8_t get_percent_soc(uint8_t index);
uint16_t get_value_motorspeed(uint8_t index);
double get_value_voltage(void);
uint16_t get_value_current_abs(void);
uint8_t get_percent_current(uint8_t index);
uint16_t get_value_power(void);

// --- CAN message decoding --------------------------------------------------------------
// Stores the words of one message into their slots and refreshes what they show.
void new_can_message(uint16_t can_id, uint8_t* pData_Bytes);

void set_can_values_cellvoltage(unsigned char index_startvalue, uint16_t* pData_Values);
void set_can_values_temperature(unsigned char index_startvalue, uint16_t* pData_Values);
void set_can_values_fanspeed(unsigned char index_startvalue, uint16_t* pData_Values);
void set_can_values_error(unsigned char index_startvalue, uint16_t* pData_Values);
void set_can_values_warning(unsigned char index_startvalue, uint16_t* pData_Values);

#endif
