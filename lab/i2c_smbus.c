// I2C master primitives for the TMP275 driver on the Malta board's PIIX4 SMBus host
// controller (I/O base 0x1100, enabled at reset, so no PCI set-up is needed).
//
// An SMBus host runs whole transactions (start to stop) and cannot leave one open the way
// the I2C primitives do, so each call runs, at once, the whole transaction that the calls
// since the start describe, and so reports the device's acknowledgement when it is asked:
//
//   address for writing           quick write            (the address alone)
//   + one byte (the pointer)      send byte
//   + a second byte               write byte data        (pointer, byte)
//   + a third byte                write word data        (pointer, two bytes)
//   repeated start, address for   read word data         (pointer; both bytes kept for the
//   reading after a pointer                                reads that follow)
//   address for reading alone     receive byte
//
// Results follow the driver's convention: 0 when acknowledged, non-zero otherwise (the
// controller's status bits, or -1 when it never finished). A read past what the transaction
// fetched, or of a refused one, gives 0xff, as an idle I2C bus does.
#include <stdint.h>

#include "malta.h"
#include "tmp275.h"

#define SMB(r) MALTA_IO(0x1100 + (r))
#define SMB_STS SMB(0) // write 1s to clear
#define SMB_CNT SMB(2)
#define SMB_CMD SMB(3)
#define SMB_ADD SMB(4) // 7-bit address << 1 | read
#define SMB_DAT0 SMB(5)
#define SMB_DAT1 SMB(6)

#define STS_BUSY 0x01
#define STS_DONE 0x02
#define STS_ERRORS 0x1c // device error (no acknowledgement), bus collision, failed
#define CNT_START 0x40

enum { QUICK = 0, BYTE = 1, BYTE_DATA = 2, WORD_DATA = 3 }; // protocol, CNT bits 4:2

static uint8_t addr;     // address byte of the transaction, direction bit clear
static uint8_t out[3];   // bytes written since the start
static int nout;         // their count
static uint8_t in[2];    // bytes fetched for reading
static int nin, next_in; // their count, and the next one to hand out
static int started;      // a start without its stop yet

// Runs one transaction; 0 when it completed, else the status.
static int smb_run(int proto, int rd)
{
    SMB_STS = 0xff;
    SMB_ADD = (uint8_t)(addr | rd);
    SMB_CNT = (uint8_t)(CNT_START | proto << 2);
    // QEMU's PIIX4 carries the transaction out on the status read that follows, so poll.
    for (int i = 0; i < 100000; i++) {
        uint8_t s = SMB_STS;
        if (s & STS_BUSY)
            continue;
        if (s & STS_ERRORS)
            return s & STS_ERRORS;
        if (s & STS_DONE)
            return 0;
    }
    return -1;
}

int i2c_start(void)
{
    if (!started) { // a repeated start keeps what was written
        nout = 0;
        nin = next_in = 0;
    }
    started = 1;
    return 0;
}

int i2c_set_ctrl(int a, int rd)
{
    int st;

    addr = (uint8_t)(a & 0xfe);
    nin = next_in = 0;
    if (!rd)
        return smb_run(QUICK, 0);
    if (nout) { // the pointer written before the repeated start
        SMB_CMD = out[0];
        st = smb_run(WORD_DATA, 1);
        in[0] = st ? 0xff : SMB_DAT0; // DAT0 holds the first byte on the wire
        in[1] = st ? 0xff : SMB_DAT1;
        nin = 2;
    } else {
        st = smb_run(BYTE, 1);
        in[0] = st ? 0xff : SMB_DAT0;
        nin = 1;
    }
    return st;
}

int i2c_write_byte(int b)
{
    static const uint8_t proto[] = {BYTE, BYTE_DATA, WORD_DATA};

    if (nout == (int)sizeof out)
        return -1; // longer than any SMBus write
    out[nout++] = (uint8_t)b;
    SMB_CMD = out[0];
    SMB_DAT0 = out[1];
    SMB_DAT1 = out[2];
    return smb_run(proto[nout - 1], 0);
}

int i2c_read_byte(int ack)
{
    (void)ack; // the transaction has already ended on the SMBus
    return next_in < nin ? in[next_in++] : 0xff;
}

int i2c_stop(void)
{
    started = 0;
    return 0;
}
