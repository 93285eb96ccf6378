// Formatted output engine: a small printf-like formatter with its own integer and
// single-precision float renderers (floats from their bits, integer arithmetic only).
// It owns x_printf's 1024-byte text buffer and nothing else; it never allocates.
// Directives: "%" [flags +-# 0] [width] [.prec] [h hh l ll q L j z t] conversion, with c d i x
// X b f s (width and precision digits wrap in 32 bits); d and i print the 32-bit word
// unsigned, any flag with a width fills with "0" (after the sign), floats keep nine fraction
// digits (or prec of them), cut, not rounded; from 2^24 up their integer digits stay exact,
// and inf and nan are words padded with blanks. A null "%s" prints "(null)". An unknown or
// cut-short directive prints "?", "%u" and "%o" print just the letter, and a "$" third after
// the "%" drops all three.
// Results: a count on success; nothing here fails.
#ifndef LOADER_X_PRINTF_H
#define LOADER_X_PRINTF_H

#include <stdarg.h>

// Formats into the local terminal (tio_putchar, one write per character), in order, for a
// text of any length; output stops at a NUL inside the text. Returns the number of
// characters handed to the terminal (a failed write goes unnoticed).
int x_printf(const char *format, ...);

// Formats args into out and terminates the text with a NUL; out must hold the whole text
// and its NUL, and nothing past them is written. Returns the text's length plus one.
int x_vsprintf(char *out, const char *format, va_list args);

// Writes the low 8 bits of ch to the terminal; returns them as a signed 8-bit value
// (0x80 to 0xFF come back negative), whether or not the write succeeded.
int x_putchar(int ch);

#endif
