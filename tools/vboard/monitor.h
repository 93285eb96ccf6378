// The board's monitor: the commands typed on its console (help, md, sum, temp), run against
// the image that the download receiver took in and the simulated TMP275 read through the real
// driver. It owns a view of the image (not the bytes) and the serial line's send function;
// every reply line ends CR LF. Results: 0 on success, -1 on failure.
#pragma once

#include <cstddef>
#include <cstdint>

#include "console.h"

// Starts a session over the image of size bytes at load address addr; data stays the
// caller's and must outlive the session.
void monitor_start(console_send_fn send, const uint8_t *data, uint32_t size, uint32_t addr);

// Runs one typed line (without its line end) and sends the reply. A blank line does nothing.
// Returns 0 for a command that ran, -1 for an unknown one or bad arguments (a reply says so).
int monitor_run(const char *line);

// CRC-32 as zip and zlib compute it (reflected polynomial 0xEDB88320), of n bytes.
uint32_t monitor_crc32(const uint8_t *p, size_t n);

// The firmware's console print that the driver calls: the text goes to the serial line with
// each LF sent as CR LF. Returns the count of characters formatted.
extern "C" int board_printf(const char *fmt, ...);
