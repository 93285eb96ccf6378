// The driver's bus transactions against the simulated TMP275, call by call.
#include <climits>
#include <string>

#include <gtest/gtest.h>

#include "cases.h"
#include "host_print.h"
#include "sim_bus.h"
#include "tmp275.h"

// Names in test listings instead of bytes.
void PrintTo(const bus_case &c, std::ostream *os)
{
    *os << c.name;
}

namespace
{

const char read_error[] = R"(print("tmp275: [read] i2c link error\n"))";

int run(const bus_case &c)
{
    bus_case_arrange(c);
    return c.op == 'r' ? captured_read(c.reg) : captured_echo();
}

std::string hex2(unsigned v)
{
    char b[8];
    snprintf(b, sizeof b, "0x%02x", v);
    return b;
}

int count(const std::string &s, const std::string &what)
{
    int n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1))
        n++;
    return n;
}

class Bus : public testing::TestWithParam<bus_case>
{
};

TEST_P(Bus, ExactCallsAndResult)
{
    const bus_case &c = GetParam();
    EXPECT_EQ(run(c), c.result);
    EXPECT_EQ(std::string(sim_log()), c.log);
    EXPECT_FALSE(sim_in_transaction());
    EXPECT_EQ(sim_violations(), 0);
}

INSTANTIATE_TEST_SUITE_P(, Bus, testing::ValuesIn(bus_cases),
                         [](const testing::TestParamInfo<bus_case> &i) {
                             std::string n;
                             for (const char *p = i.param.name; *p; p++)
                                 if (isalnum((unsigned char)*p))
                                     n += *p;
                                 else if (!n.empty() && n.back() != '_')
                                     n += '_';
                             return n;
                         });

// Every pointer value: written as given, then two bytes high first unless it is 1. The model
// selects a register by the pointer's low two bits, and its one-byte configuration register
// repeats.
TEST(BusRead, EveryPointerValue)
{
    for (int reg = 0; reg < 256; reg++) {
        SCOPED_TRACE("reg " + std::to_string(reg));
        sim_reset();
        sim_load((uint8_t)reg, (uint16_t)(0x8000 | reg << 4 | 0x9));
        int sel = reg & sim_reg_bits;
        unsigned r = sel == sim_reg_temp     ? sim_dev.temp
                     : sel == sim_reg_config ? sim_dev.cfg * 0x101u
                     : sel == sim_reg_tlow   ? sim_dev.tlow
                                             : sim_dev.thigh;
        uint16_t v = captured_read((uint8_t)reg);
        std::string want = "start ctrl(0x90,0)=0 write(" + hex2(reg) + ")=0 start ctrl(0x90,1)=0";
        if (reg == sim_reg_config) {
            EXPECT_EQ(v, r & 0xff);
            want += " read(1)=" + hex2(r & 0xff) + " stop";
        } else {
            EXPECT_EQ(v, r);
            want += " read(1)=" + hex2(r >> 8) + " read(1)=" + hex2(r & 0xff) + " stop";
        }
        EXPECT_EQ(sim_log(), want);
        EXPECT_EQ(sim_dev.ptr, reg);
        EXPECT_EQ(sim_violations(), 0);
    }
}

// Any mix of refusals with any non-zero status: all eight calls still made in order, then the
// message once, last.
TEST(BusRead, AnyRefusalGivesOneMessageAfterTheStop)
{
    const int statuses[] = {1, -1, 2, INT_MIN, INT_MAX};
    for (int mask = 0; mask < 8; mask++) {
        for (int st : statuses) {
            SCOPED_TRACE("mask " + std::to_string(mask) + " status " + std::to_string(st));
            sim_reset();
            sim_cfg.nak_addr_w = mask & 1 ? st : 0;
            sim_cfg.nak_ptr = mask & 2 ? st : 0;
            sim_cfg.nak_addr_r = mask & 4 ? st : 0;
            captured_read(sim_reg_temp);
            std::string log = sim_log();
            EXPECT_EQ(count(log, "start"), 2);
            EXPECT_EQ(count(log, "ctrl(0x90,0)="), 1);
            EXPECT_EQ(count(log, "write(0x00)="), 1);
            EXPECT_EQ(count(log, "ctrl(0x90,1)="), 1);
            EXPECT_EQ(count(log, "read(1)="), 2);
            EXPECT_EQ(count(log, "stop"), 1);
            EXPECT_EQ(count(log, "print("), mask ? 1 : 0);
            if (mask)
                EXPECT_EQ(log.substr(log.size() - sizeof read_error + 1), read_error);
            else
                EXPECT_EQ(log.substr(log.size() - 4), "stop");
            EXPECT_FALSE(sim_in_transaction());
            EXPECT_EQ(sim_violations(), 0);
        }
    }
}

// A primitive that breaks its 0 to 255 range cannot spill into the other byte.
TEST(BusRead, BytesOutOfRangeAreCutToEightBits)
{
    sim_reset();
    sim_load(sim_reg_temp, 0x1234);
    sim_cfg.read_junk = ~0xff;
    EXPECT_EQ(captured_read(sim_reg_temp), 0x1234);
    sim_reset();
    sim_load(sim_reg_config, 0x56);
    sim_cfg.read_junk = 0x100;
    EXPECT_EQ(captured_read(sim_reg_config), 0x0056);
}

// Nothing carries over from one call to the next, a failed one included.
TEST(BusRead, NoStateBetweenCalls)
{
    sim_reset();
    sim_cfg.absent = 1;
    captured_read(sim_reg_temp);
    captured_echo();
    sim_reset();
    sim_load(sim_reg_tlow, 0xc350);
    EXPECT_EQ(captured_read(sim_reg_tlow), 0xc350);
    EXPECT_EQ(captured_echo(), 0);
    EXPECT_EQ(
        std::string(sim_log()),
        R"(start ctrl(0x90,0)=0 write(0x02)=0 start ctrl(0x90,1)=0 read(1)=0xc3 read(1)=0x50 )"
        R"(stop start ctrl(0x90,0)=0 stop print("tmp275: [echo] i2c link OK \n"))");
}

// The model itself: it must flag the faults the driver tests rely on it to see.
TEST(SimBus, FlagsUnsoundSequences)
{
    sim_reset();
    i2c_set_ctrl(0x90, 0); // no start
    EXPECT_EQ(sim_violations(), 1);
    sim_reset();
    i2c_start();
    i2c_set_ctrl(0x90, 1);
    i2c_write_byte(0); // data against the direction
    i2c_stop();
    i2c_stop(); // stop with no start
    EXPECT_EQ(sim_violations(), 2);
    sim_reset();
    i2c_start();
    i2c_set_ctrl(0x90, 0);
    i2c_write_byte(0);
    i2c_write_byte(0); // a register write the model does not take
    EXPECT_EQ(sim_violations(), 1);
    EXPECT_TRUE(sim_in_transaction());
}

} // namespace
