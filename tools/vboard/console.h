// The board's console on the serial line, offered once the image is in: a prompt, an echo of
// every byte, BS or DEL to rub out the last one, and a report line on stdout for every line
// typed (CR, LF or CR LF ends one), which then runs as a monitor command (monitor.h).
#pragma once

#include <cstddef>
#include <cstdint>

// Writes bytes to the serial line; the console sends through it.
typedef void (*console_send_fn)(const void *p, size_t n);

extern const char console_prompt[];

// Starts the console over the image received (size bytes at load address addr; the caller
// keeps the bytes). It sends nothing: console_show_prompt() shows the first prompt.
void console_start(console_send_fn send, const uint8_t *data, uint32_t size, uint32_t addr);
void console_show_prompt();
void console_feed(const uint8_t *p, size_t n);
void console_end(); // the line closed: reports a line left unfinished
