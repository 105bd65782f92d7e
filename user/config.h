// Module config: the set-up of clocks, pins and peripherals, one operation per peripheral.
// Start-up calls each once, in this order: RCC, GPIO, (start-up delay), I2C, USART, CAN,
// TIM, DISPLAY, NVIC.
#ifndef VELMORA_CONFIG_H
#define VELMORA_CONFIG_H

void RCC_Configuration(void);
void GPIO_Configuration(void);
void I2C_Configuration(void);
void USART_Configuration(void);
void CAN_Configuration(void);
void TIM_Configuration(void);
void DISPLAY_Configuration(void);
void NVIC_Configuration(void);

#endif
