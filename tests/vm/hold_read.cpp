// ftdi-hold-read MS: how much the adapter's receive buffer holds while nobody reads. Opens
// the first 0403:6001 at 115200 baud, sends "!" to tell the far end it may send, reads
// nothing for MS ms, then reads until half a second brings nothing, and prints
// "held N bytes: HEX" (the bytes as one hex word).
#include <ftdi.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "common.h"

int main(int argc, char **argv)
{
    int hold_ms = argc > 1 ? atoi(argv[1]) : 1000;
    ftdi_context f;
    unsigned char go = '!';
    if (ftdi_init(&f) < 0 || ftdi_usb_open(&f, 0x0403, 0x6001) < 0 ||
        ftdi_set_baudrate(&f, 115200) < 0 || ftdi_write_data(&f, &go, 1) != 1) {
        printf("held: no adapter (%s)\n", ftdi_get_error_string(&f));
        return 1;
    }
    usleep(hold_ms * 1000);
    std::string got;
    double quiet_since = now_s();
    while (now_s() - quiet_since < 0.5) {
        unsigned char buf[4096];
        int r = ftdi_read_data(&f, buf, sizeof buf);
        if (r < 0) {
            printf("held: read failed %d\n", r);
            return 1;
        }
        if (r > 0)
            quiet_since = now_s();
        got.append((const char *)buf, (size_t)r);
    }
    ftdi_usb_close(&f);
    ftdi_deinit(&f);
    printf("held %zu bytes: %s\n", got.size(), hex_word(got).c_str());
    return 0;
}
