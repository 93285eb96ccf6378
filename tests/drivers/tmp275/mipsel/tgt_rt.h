// Bare runtime of the target test program: its entry, raw o32 system calls and console text.
// There is no C library and no C++ runtime, and nothing runs before tgt_main.
#ifndef TMP275_TGT_RT_H
#define TMP275_TGT_RT_H

// Supplied by the program; its result is the exit status.
extern "C" int tgt_main(int argc, char **argv);

// Text, a decimal number, a hexadecimal byte (0xNN) to the standard output.
void tgt_put(const char *s);
void tgt_put_dec(long v);
void tgt_put_hex(unsigned v);

int tgt_streq(const char *a, const char *b);

#endif
