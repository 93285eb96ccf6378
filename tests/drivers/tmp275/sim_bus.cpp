// Simulated I2C bus: see sim_bus.h.
#include "sim_bus.h"

#include "tmp275.h"

// Plays both the bus primitives and the sensor behind them. i2c_start() opens a transaction,
// i2c_set_ctrl() picks the direction or leaves the sensor unselected, the byte calls act on that
// state, and i2c_stop() returns to idle. A call that does not fit the state is counted in bad but
// still logged with a result, so a test sees the whole sequence. The pointer byte written in one
// transaction phase decides what sensor_byte() sends in the next. All state is static and carries
// over until sim_reset().
sim_config sim_cfg;
sim_regs sim_dev;

static const int sim_addr = 0x90;

// UNSELECTED follows a refused addressing: further bytes are then no violation, writes return 1
// and reads see 0xff.
enum { IDLE, STARTED, WRITING, READING, UNSELECTED };

static int state;  // one of the above
static int wcount; // bytes written since the write-direction addressing
static int rcount; // bytes read since the read-direction addressing
static int bad;    // violations
static char logbuf[2048];
static unsigned len;

static void put(char c)
{
    // One byte is kept for the terminator, so the log holds 2047 characters. Anything lost counts
    // as a violation, so a truncated log cannot go unnoticed.
    if (len + 1 < sizeof logbuf)
        logbuf[len++] = c;
    else
        bad++;
    logbuf[len] = 0;
}

static void put_str(const char *s)
{
    while (*s)
        put(*s++);
}

static void put_int(int v)
{
    char d[12];
    int n = 0;
    unsigned u = v < 0 ? 0u - (unsigned)v : (unsigned)v;

    if (v < 0)
        put('-');
    do {
        d[n++] = (char)('0' + u % 10);
        u /= 10;
    } while (u);
    while (n)
        put(d[--n]);
}

static void put_hex(unsigned v, int digits)
{
    put_str("0x");
    // Digits go out highest first, and bits above the requested width are dropped: 0x190 with two
    // digits gives 0x90.
    while (digits--)
        put("0123456789abcdef"[(v >> (4 * digits)) & 15]);
}

static void entry(const char *name)
{
    if (len)
        put(' ');
    put_str(name);
}

void sim_reset(void)
{
    sim_cfg = sim_config{};
    sim_dev = sim_regs{0, 0x00, 0x1910, 0x4b00, 0x5000};
    state = IDLE;
    wcount = rcount = bad = 0;
    len = 0;
    logbuf[0] = 0;
}

void sim_load(uint8_t reg, uint16_t v)
{
    switch (reg & sim_reg_bits) {
    case sim_reg_temp:
        sim_dev.temp = v;
        break;
    case sim_reg_config:
        sim_dev.cfg = (uint8_t)v;
        break;
    case sim_reg_tlow:
        sim_dev.tlow = v;
        break;
    default:
        sim_dev.thigh = v;
    }
}

const char *sim_log(void)
{
    return logbuf;
}

int sim_violations(void)
{
    return bad;
}

int sim_in_transaction(void)
{
    return state != IDLE;
}

void sim_print(const char *text)
{
    entry("print(\"");
    for (; *text; text++) {
        unsigned char c = (unsigned char)*text;
        if (c == '\n') {
            put_str("\\n");
        } else if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
            // A quote becomes \0x22, so the closing quote of the entry stays unambiguous.
            put('\\');
            put_hex(c, 2);
        } else {
            put((char)c);
        }
    }
    put_str("\")");
}

// The byte the sensor sends next: registers go out high byte first, the configuration
// register is one byte and repeats.
static int sensor_byte(void)
{
    int k = rcount++;
    uint16_t v;

    switch (sim_dev.ptr & sim_reg_bits) {
    case sim_reg_temp:
        v = sim_dev.temp;
        break;
    case sim_reg_config:
        return sim_dev.cfg;
    case sim_reg_tlow:
        v = sim_dev.tlow;
        break;
    default:
        v = sim_dev.thigh;
    }
    // The count restarts with each addressing, so 0x1910 is read as 0x19, 0x10, then 0x19 again.
    return k % 2 ? v & 0xff : v >> 8;
}

int i2c_start(void)
{
    entry("start");
    // Accepted in any state, because a read turns from writing to reading by a second start with
    // no stop between.
    state = STARTED;
    return 0;
}

int i2c_set_ctrl(int addr, int rd)
{
    int st = 0;

    if (state != STARTED)
        bad++;
    // An absent device or wrong address wins over the configured statuses and gives 1.
    if (sim_cfg.absent || addr != sim_addr || (rd != 0 && rd != 1))
        st = 1;
    else if (rd == 0 && sim_cfg.nak_addr_w)
        st = sim_cfg.nak_addr_w;
    else if (rd == 1 && sim_cfg.nak_addr_r)
        st = sim_cfg.nak_addr_r;
    state = st ? UNSELECTED : rd ? READING : WRITING;
    wcount = rcount = 0;
    entry("ctrl(");
    put_hex((unsigned)addr, 2);
    put(',');
    put_int(rd);
    put_str(")=");
    put_int(st);
    return st;
}

int i2c_write_byte(int b)
{
    int st = 1;

    if (state == WRITING) {
        // A refused pointer byte is counted too, so a second byte after it is still a violation.
        if (wcount++ > 0)
            bad++;
        else if (sim_cfg.nak_ptr)
            st = sim_cfg.nak_ptr;
        else {
            sim_dev.ptr = (uint8_t)b;
            st = 0;
        }
    } else if (state != UNSELECTED) {
        bad++;
    }
    entry("write(");
    put_hex((unsigned)b, 2);
    put_str(")=");
    put_int(st);
    return st;
}

int i2c_read_byte(int ack)
{
    int v = 0xff;

    if (state == READING)
        v = sensor_byte();
    else if (state != UNSELECTED)
        bad++;
    v |= sim_cfg.read_junk;
    entry("read(");
    put_int(ack);
    put_str(")=");
    // Eight digits expose a result outside one byte: 0x12 with junk ~0xff is logged as 0xffffff12.
    put_hex((unsigned)v, (unsigned)v > 0xff ? 8 : 2);
    return v;
}

int i2c_stop(void)
{
    if (state == IDLE)
        bad++;
    state = IDLE;
    entry("stop");
    return 0;
}
