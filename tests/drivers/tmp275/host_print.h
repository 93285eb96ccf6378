// Host side of the simulated bus: the console print the driver calls is the program's printf,
// which hands texts to the bus log while a driver call runs and to stdout otherwise.
#ifndef TMP275_HOST_PRINT_H
#define TMP275_HOST_PRINT_H

#include <stdint.h>

// The driver operations with their prints captured into the bus log.
uint16_t captured_read(uint8_t reg);
int captured_echo(void);

#endif
