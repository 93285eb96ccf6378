// The board's answers to the download request and what the loader must make of each: one
// table that the download tests run on the virtual adapter and on the real USB stack alike,
// each with a 40-byte image loaded at 0x100, type 0x2, at 9600 baud.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"
#include "texts.h"

inline const Bytes ack = bytes(std::string("ACK\0", 4));

struct Answer {
    const char *name;
    Bytes answer;
    size_t piece;    // the answer written this many bytes at a time (0: all at once)
    int gap_ms;      // between those writes
    uint8_t dump[4]; // the four bytes the loader shows
    bool accepted;
};

inline const std::vector<Answer> answers = {
    {"one read", ack, 0, 0, {'A', 'C', 'K', 0}, true},
    {"a byte a read", ack, 1, 40, {'A', 'C', 'K', 0}, true},
    {"AC then K NUL", ack, 2, 40, {'A', 'C', 'K', 0}, true},
    {"more than four", bytes(std::string("ACK\0XYZ", 7)), 0, 0, {'A', 'C', 'K', 0}, true},
    {"ACK then X", bytes("ACKX"), 0, 0, {'A', 'C', 'K', 'X'}, false},
    {"lower case", bytes(std::string("ack\0", 4)), 0, 0, {'a', 'c', 'k', 0}, false},
    {"NAK", bytes(std::string("NAK\0", 4)), 0, 0, {'N', 'A', 'K', 0}, false},
    {"high bytes", Bytes{0xff, 0x80, 0x00, 0x7f}, 0, 0, {0xff, 0x80, 0x00, 0x7f}, false},
};
inline constexpr size_t answer_image = 40;

// A board for the table's runs: the answer as the case writes it, then the image if taken.
inline std::function<void()> answering(Line &b, BoardRun &br, const Answer &c)
{
    return receiver(b, br, c.answer, c.accepted ? answer_image : 0, c.piece, c.gap_ms);
}

// The run's output, status and standard error, and what the board received, for answer c.
template <class Run> void expect_answered(const Answer &c, const Run &r, const BoardRun &br)
{
    SCOPED_TRACE(c.name);
    std::string head = report(9600, "0x02", answer_image, 0x100) + answer_line(c.dump);
    if (c.accepted) {
        EXPECT_EQ(r.out, head + upload_start + upload_done + end_line);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(br.image, pattern(answer_image));
    } else {
        EXPECT_EQ(r.out, head + refused_end);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(br.image.empty());
    }
    EXPECT_EQ(r.err, "");
}
