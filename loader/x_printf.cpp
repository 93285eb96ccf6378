// Placeholder: the formatted output engine replaces this file.
#include "x_printf.h"
