// Link module: see serial.h.
#include "serial.h"

#include <ftdi.h>
#include <stdio.h>

// Longest line time of one write: a signal waits at most this long for the shutdown, and it
// stays far below the library's limit per transfer at every rate.
#define PIECE_MS 100

static struct ftdi_context ftdic;

int serial_open(int baudrate)
{
    int r;

    if (ftdi_init(&ftdic) < 0) {
        printf("ftdi_init failed\n");
        return -1;
    }
    ftdi_set_interface(&ftdic, INTERFACE_ANY);
    r = ftdi_usb_open(&ftdic, 0x0403, 0x6001);
    if (r < 0) {
        printf("unable to open ftdi device: %d (%s)\n", r, ftdi_get_error_string(&ftdic));
        return -1;
    }
    r = ftdi_set_baudrate(&ftdic, baudrate);
    if (r < 0) {
        printf("unable to set baudrate: %d (%s)\n", r, ftdi_get_error_string(&ftdic));
        serial_close();
        return -1;
    }
    return 0;
}

int serial_tx(const unsigned char *buf, int len)
{
    // libftdi 0.20 takes a non-const buffer but only reads it.
    return ftdi_write_data(&ftdic, (unsigned char *)buf, len);
}

int serial_rx(unsigned char *buf, int len)
{
    return ftdi_read_data(&ftdic, buf, len);
}

int serial_rx_block(unsigned char *buf, int len)
{
    int held = (int)ftdic.readbuffer_remaining;
    int r, more;

    if (held > 0)
        return ftdi_read_data(&ftdic, buf, held < len ? held : len);
    // One byte asked: the library returns as soon as a transfer brings it and keeps the rest.
    r = ftdi_read_data(&ftdic, buf, 1);
    held = (int)ftdic.readbuffer_remaining;
    if (r != 1 || held == 0 || len == 1)
        return r;
    more = ftdi_read_data(&ftdic, buf + 1, held < len - 1 ? held : len - 1);
    return more > 0 ? 1 + more : 1;
}

int serial_piece(void)
{
    long ms = ftdic.usb_write_timeout / 2;
    long n;

    if (ms > PIECE_MS)
        ms = PIECE_MS;
    n = (long)ftdic.baudrate * ms / 10000; // 10 bit times per byte
    if (n > (long)ftdic.writebuffer_chunksize)
        n = ftdic.writebuffer_chunksize;
    return n < 1 ? 1 : (int)n;
}

void serial_close(void)
{
    // libftdi 0.20 crashes in ftdi_usb_close when no device is open.
    if (ftdic.usb_dev)
        ftdi_usb_close(&ftdic);
    ftdi_deinit(&ftdic);
}
