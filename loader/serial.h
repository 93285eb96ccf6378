// Link module: the one serial line to the target, through the first FTDI adapter
// (vendor 0x0403, product 0x6001) and libftdi. It owns the library context and adds no
// framing, buffering, retry or time limit of its own beyond the library's.
// Results: 0 or a byte count on success; -1 or the library's negative code on failure.
#ifndef LOADER_SERIAL_H
#define LOADER_SERIAL_H

// Opens the adapter and sets baudrate. 0 when open at that rate; -1 after printing the
// library's code and text (a refused rate closes the link first).
int serial_open(int baudrate);

// Writes len bytes: the library's result unchanged (bytes the transfers took, or < 0).
int serial_tx(const unsigned char *buf, int len);

// Reads up to len bytes: the count placed at buf (0 when nothing waits), or < 0.
int serial_rx(unsigned char *buf, int len);

// Reads what the library still holds of the last USB transfer or, when it holds nothing, what
// the next transfer brings, at most len (len >= 1): the count (0 when the adapter's latency
// timer sent nothing), or < 0. It never waits for a second transfer, as serial_rx does
// whenever one brings fewer than len bytes.
int serial_rx_block(unsigned char *buf, int len);

// The largest write that the open line carries in a short fraction of the library's
// transfer time limit (at most 4096 bytes, at least 1), so that no transfer runs out of time.
int serial_piece(void);

// Closes the adapter and frees the library's buffers. Harmless in every state: before the
// open, after a failed open or a refused rate, and when called again.
void serial_close(void);

#endif
