// ftdi-idle-read: how long one ftdi_read_data takes on an idle line, as the loader's terminal
// mode polls it: opens the first 0403:6001 at 115200 baud, reads N times (default 40) with
// nothing coming from the far end, and prints "idle read: median M ms, worst W ms".
#include <ftdi.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <vector>

static double now_ms()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

int main(int argc, char **argv)
{
    int n = argc > 1 ? atoi(argv[1]) : 40;
    ftdi_context f;
    if (ftdi_init(&f) < 0 || ftdi_usb_open(&f, 0x0403, 0x6001) < 0 ||
        ftdi_set_baudrate(&f, 115200) < 0) {
        printf("idle read: no adapter (%s)\n", ftdi_get_error_string(&f));
        return 1;
    }
    unsigned char buf[4096];
    ftdi_read_data(&f, buf, sizeof buf); // the first read after the open may come at once
    std::vector<double> ms;
    for (int i = 0; i < n; i++) {
        double t0 = now_ms();
        int r = ftdi_read_data(&f, buf, sizeof buf);
        if (r != 0) {
            printf("idle read: got %d\n", r);
            return 1;
        }
        ms.push_back(now_ms() - t0);
    }
    ftdi_usb_close(&f);
    ftdi_deinit(&f);
    std::sort(ms.begin(), ms.end());
    printf("idle read: median %.1f ms, worst %.1f ms\n", ms[ms.size() / 2], ms.back());
    return 0;
}
