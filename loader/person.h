// What a person at a terminal sees beyond what a script sees, all on the standard error and
// only when it is a terminal: the warnings about the command line before the adapter is
// opened, the upload's progress line, and at the end the typed bytes that did not go.
// Nothing of the run, its standard output or its status depends on it.
// Results: byte counts; nothing else can fail.
#ifndef LOADER_PERSON_H
#define LOADER_PERSON_H

#include <stdint.h>

struct cli;

// Tells a person what the command line rules make of an argument that was likely meant
// otherwise, that the image is empty or an ELF file, and that the -t path cannot be opened.
// image_fd: the open image file (read with pread, its offset untouched).
void person_warn(const struct cli *c, int image_fd);

// The upload begins; col: the column where the standard output's text ends, when it shares
// the terminal (the progress then goes on the line below).
void person_progress_begin(int col);

// Redraws the progress line for sent of size bytes, at most ten times a second.
void person_progress(uint32_t sent, uint32_t size);

// Erases the progress line, and puts the cursor back after the text it stood below.
void person_progress_erase(void);

// Async-signal-safe: the bytes that erase the progress line, at most n, into buf, and the
// line counts as erased: the count (0 when none is shown).
int person_erasure(char *buf, int n);

// Async-signal-safe: the note of the typed bytes that the adapter did not take, at most n,
// into buf: the count (0 when every typed byte went, or the standard error is no terminal).
int person_unsent(char *buf, int n);

#endif
