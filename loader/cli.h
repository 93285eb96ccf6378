// The command line as main reads it, once: the record that the run, its report and the
// warnings for a person all take their values from. The texts point into argv.
#ifndef LOADER_CLI_H
#define LOADER_CLI_H

#include <stdint.h>

struct cli {
    int argc;
    char **argv;
    const char *dev, *image;
    const char *addr_text, *type_text;
    uint32_t addr, type;   // the hexadecimal arguments as atox reads them
    const char *baud_text; // the -b value that counts (the last), NULL without -b
    int baud;              // as atoi reads it; 9600 without -b
    const char *tty;       // the -t value that counts, NULL without -t
    // Per argument from the fifth on: it took part in the option scan, as an option's name
    // or as its value. Indexed like argv.
    const unsigned char *scanned;
};

#endif
