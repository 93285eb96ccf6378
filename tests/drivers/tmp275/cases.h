// Cases shared by the host tests and the target test program: the conversion table and the
// bus transactions with every primitive call they must make, in order.
#ifndef TMP275_CASES_H
#define TMP275_CASES_H

#include <stdint.h>

#include "sim_bus.h"

struct conv_case {
    uint8_t tr0, tr1;
    uint8_t cs; // Celsius record: sign, whole degrees, ten-thousandths
    uint16_t ci, cf;
    uint8_t fs; // Fahrenheit record
    uint16_t fi, ff;
};

inline constexpr conv_case conv_cases[] = {
    {0x00, 0x00, 0, 0, 0, 0, 32, 0},
    {0x00, 0x10, 0, 0, 625, 0, 32, 1116},
    {0x01, 0x00, 0, 1, 0, 0, 33, 8000},
    {0x01, 0x80, 0, 1, 5000, 0, 34, 7000}, // carry in the remainder step only
    {0x19, 0x10, 0, 25, 625, 0, 77, 1116},
    {0x19, 0x1f, 0, 25, 625, 0, 77, 1116}, // low four bits ignored
    {0x32, 0x80, 0, 50, 5000, 0, 122, 9000},
    {0x7f, 0xf0, 0, 127, 9375, 0, 262, 2866}, // carries in both steps; the top
    {0xff, 0xf0, 0x80, 0, 625, 0, 31, 8884},
    {0xfb, 0x00, 0x80, 5, 0, 0, 23, 0},
    {0xf6, 0x00, 0x80, 10, 0, 0, 14, 0},
    {0xf1, 0x00, 0x80, 15, 0, 0, 5, 0},
    {0xee, 0x40, 0x80, 17, 7500, 0, 0, 500}, // just above 0 F
    {0xee, 0x30, 0x80, 17, 8125, 1, 0, 616}, // just below 0 F
    {0xe7, 0x00, 0x80, 25, 0, 1, 13, 0},
    {0xc9, 0x00, 0x80, 55, 0, 1, 67, 0},
    {0x80, 0x00, 0x80, 128, 0, 1, 198, 4000}, // the bottom
};

// A transaction against the simulated sensor after sim_reset(): load goes into the register
// that reg selects, the nak fields are the refusal statuses of sim_config.
struct bus_case {
    const char *name;
    char op; // 'r' tmp275_read(reg), 'e' tmp275_echo()
    uint8_t reg;
    uint16_t load;
    int absent, nak_addr_w, nak_ptr, nak_addr_r;
    int result;
    const char *log;
};

// The simulated sensor as a bus case starts: sim_reset(), then its register and refusals.
inline void bus_case_arrange(const bus_case &c)
{
    sim_reset();
    sim_load(c.reg, c.load);
    sim_cfg.absent = c.absent;
    sim_cfg.nak_addr_w = c.nak_addr_w;
    sim_cfg.nak_ptr = c.nak_ptr;
    sim_cfg.nak_addr_r = c.nak_addr_r;
}

inline constexpr bus_case bus_cases[] = {
    {"temperature register", 'r', sim_reg_temp, 0xe750, 0, 0, 0, 0, 0xe750,
     R"(start ctrl(0x90,0)=0 write(0x00)=0 start ctrl(0x90,1)=0 read(1)=0xe7 read(1)=0x50 stop)"},
    {"low limit register", 'r', sim_reg_tlow, 0xe750, 0, 0, 0, 0, 0xe750,
     R"(start ctrl(0x90,0)=0 write(0x02)=0 start ctrl(0x90,1)=0 read(1)=0xe7 read(1)=0x50 stop)"},
    {"high limit register", 'r', sim_reg_thigh, 0xe750, 0, 0, 0, 0, 0xe750,
     R"(start ctrl(0x90,0)=0 write(0x03)=0 start ctrl(0x90,1)=0 read(1)=0xe7 read(1)=0x50 stop)"},
    {"pointer 255 reads two bytes", 'r', 255, 0xe750, 0, 0, 0, 0, 0xe750,
     R"(start ctrl(0x90,0)=0 write(0xff)=0 start ctrl(0x90,1)=0 read(1)=0xe7 read(1)=0x50 stop)"},
    {"configuration register reads one byte", 'r', sim_reg_config, 0xe7, 0, 0, 0, 0, 0x00e7,
     R"(start ctrl(0x90,0)=0 write(0x01)=0 start ctrl(0x90,1)=0 read(1)=0xe7 stop)"},
    // The pointer write goes unanswered, so the sensor sends the register it still points at.
    {"address refused for writing", 'r', sim_reg_thigh, 0xe750, 0, 1, 0, 0, 0x1910,
     R"(start ctrl(0x90,0)=1 write(0x03)=1 start ctrl(0x90,1)=0 read(1)=0x19 read(1)=0x10 stop )"
     R"(print("tmp275: [read] i2c link error\n"))"},
    {"pointer byte refused", 'r', sim_reg_tlow, 0xe750, 0, 0, 1, 0, 0x1910,
     R"(start ctrl(0x90,0)=0 write(0x02)=1 start ctrl(0x90,1)=0 read(1)=0x19 read(1)=0x10 stop )"
     R"(print("tmp275: [read] i2c link error\n"))"},
    {"address refused for reading", 'r', sim_reg_temp, 0xe750, 0, 0, 0, 1, 0xffff,
     R"(start ctrl(0x90,0)=0 write(0x00)=0 start ctrl(0x90,1)=1 read(1)=0xff read(1)=0xff stop )"
     R"(print("tmp275: [read] i2c link error\n"))"},
    {"configuration, address refused for reading", 'r', sim_reg_config, 0xe7, 0, 0, 0, -1, 0x00ff,
     R"(start ctrl(0x90,0)=0 write(0x01)=0 start ctrl(0x90,1)=-1 read(1)=0xff stop )"
     R"(print("tmp275: [read] i2c link error\n"))"},
    {"every phase refused, one message", 'r', sim_reg_temp, 0xe750, 0, -1, -1, -1, 0xffff,
     R"(start ctrl(0x90,0)=-1 write(0x00)=1 start ctrl(0x90,1)=-1 read(1)=0xff read(1)=0xff stop )"
     R"(print("tmp275: [read] i2c link error\n"))"},
    {"no sensor on the bus", 'r', sim_reg_config, 0xe7, 1, 0, 0, 0, 0x00ff,
     R"(start ctrl(0x90,0)=1 write(0x01)=1 start ctrl(0x90,1)=1 read(1)=0xff stop )"
     R"(print("tmp275: [read] i2c link error\n"))"},
    {"echo, sensor answers", 'e', 0, 0, 0, 0, 0, 0, 0,
     R"(start ctrl(0x90,0)=0 stop print("tmp275: [echo] i2c link OK \n"))"},
    {"echo, refusal -1 passed through", 'e', 0, 0, 0, -1, 0, 0, -1,
     R"(start ctrl(0x90,0)=-1 stop print("tmp275: [echo] i2c link error \n"))"},
    {"echo, refusal 5 passed through", 'e', 0, 0, 0, 5, 0, 0, 5,
     R"(start ctrl(0x90,0)=5 stop print("tmp275: [echo] i2c link error \n"))"},
    {"echo, no sensor on the bus", 'e', 0, 0, 1, 0, 0, 0, 1,
     R"(start ctrl(0x90,0)=1 stop print("tmp275: [echo] i2c link error \n"))"},
    {"echo ignores read-direction refusals", 'e', 0, 0, 0, 0, 7, 7, 0,
     R"(start ctrl(0x90,0)=0 stop print("tmp275: [echo] i2c link OK \n"))"},
};

#endif
