/* The driver's header compiled as C, as C firmware includes it. */
#include <stddef.h>

#include "tmp275.h"

_Static_assert(sizeof(tmp275_tp_t) == 6, "record size");
_Static_assert(offsetof(struct tmp275_tp_s, u) == 0, "u first");
_Static_assert(offsetof(struct tmp275_tp_s, s) == 1, "s second");
_Static_assert(offsetof(struct tmp275_tp_s, i) == 2, "i third");
_Static_assert(offsetof(struct tmp275_tp_s, f) == 4, "f last");

/* -40 C through the C declarations: 1 when the driver gives -40.0000 F. */
int header_c_call(void)
{
    tmp275_tp_t t;
    return tmp275_xtof(0xd8, 0x00, &t) == 0 && t.u == 'f' && t.s == 1 && t.i == 40 && t.f == 0;
}
