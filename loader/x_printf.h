// Formatted output engine (interface only until the engine lands).
#ifndef LOADER_X_PRINTF_H
#define LOADER_X_PRINTF_H
#include <stdarg.h>
int x_printf(const char *fmt, ...);
int x_vsprintf(char *buf, const char *fmt, va_list ap);
int x_putchar(int ch);
#endif
