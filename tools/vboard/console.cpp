// The board's small console: prompt, echo, line editing, one stdout line per typed line.
#include "console.h"

#include <stdio.h>
#include <string.h>

#include <string>

#include "monitor.h"

const char console_prompt[] = "vboard> ";

static console_send_fn out;
static std::string typed;
static bool after_cr;

void console_start(console_send_fn send, const uint8_t *data, uint32_t size, uint32_t addr)
{
    out = send;
    typed.clear();
    after_cr = false;
    monitor_start(send, data, size, addr);
}

void console_show_prompt()
{
    out(console_prompt, strlen(console_prompt));
}

// Prints the line as a C string literal so that any byte shows.
static void report_line()
{
    std::string q;
    for (unsigned char c : typed) {
        char e[8];
        if (c == '"' || c == '\\')
            snprintf(e, sizeof e, "\\%c", c);
        else if (c >= 0x20 && c < 0x7f)
            snprintf(e, sizeof e, "%c", c);
        else
            snprintf(e, sizeof e, "\\x%02x", c);
        q += e;
    }
    printf("board: console \"%s\"\n", q.c_str());
}

void console_feed(const uint8_t *p, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        uint8_t c = p[i];
        if (c == '\n' && after_cr) {
            after_cr = false; // the LF of a CR LF: the line has ended already
            continue;
        }
        after_cr = c == '\r';
        if (c == '\r' || c == '\n') {
            out("\r\n", 2);
            report_line();
            monitor_run(typed.c_str());
            typed.clear();
            console_show_prompt();
        } else if (c == 0x08 || c == 0x7f) {
            if (!typed.empty()) {
                typed.pop_back();
                out("\b \b", 3);
            }
        } else {
            out(&c, 1);
            typed += (char)c;
        }
    }
}

void console_end()
{
    if (!typed.empty())
        report_line();
}
