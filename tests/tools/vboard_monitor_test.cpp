// The virtual board's monitor, with the test playing the adapter: every command's reply is
// checked byte for byte as it comes down the serial line.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "common.h"

namespace
{

// The bytes 0 to 255, then a text: 269 bytes.
Bytes sample()
{
    // Each of the first 256 bytes equals its offset, so with the image at 0x80000000 a dump at
    // 0x80000025 must begin with 25. The text follows at offset 0x100 and its last byte sits at
    // 0x10c, the end address the dump tests expect.
    Bytes b(256);
    for (int i = 0; i < 256; i++)
        b[i] = (uint8_t)i;
    std::string t = "Hello, world!";
    b.insert(b.end(), t.begin(), t.end());
    return b;
}

// The trailing space is part of it: typed() takes these eight bytes at the end of its input as the
// sign that a command is finished, and reply() cuts them off.
const std::string prompt = "vboard> ";

// The command goes in without its CR, and the reply is what is left once echo and prompt are gone,
// because check() compares it with reply().
struct Case {
    std::string command, reply;
};

// A board that has taken an image and shows its prompt.
class Monitor : public testing::Test
{
  protected:
    Scratch s;
    // Declared after s because its initialiser calls s.path(). Each board a test starts listens on
    // this same path.
    std::string path = s.path("line");
    std::optional<Child> board;
    std::optional<Line> line;

    void SetUp() override
    {
        start({});
    }

    // Starts a fresh board with these options and connects to it.
    void start(std::vector<std::string> opts)
    {
        // The line has to close before the wait: a board ends when its line closes, so waiting
        // with the connection open would just use up the 5 seconds. On the first call both
        // optionals are empty and nothing happens here.
        line.reset();
        if (board)
            board->wait(5000);
        // The program goes in front of the caller's options because the vector is the child's
        // whole argument list.
        opts.insert(opts.begin(), {VBOARD_BIN, "--socket", path, "--wait", "20000"});
        board.emplace(opts, s.dir);
        ASSERT_TRUE(appears(path, 5000));
        line.emplace(Line::connect(path));
    }

    void upload(const Bytes &image, uint32_t addr = 0x80000000)
    {
        // The board answers the request before it gets any image bytes, so the order is request,
        // ACK, image, prompt. With an empty image the third step sends nothing and the prompt
        // follows the ACK directly.
        line->write(frame(addr, (uint32_t)image.size(), 0x43));
        // The length is given because the answer's fourth byte is a NUL; built from the literal
        // alone, the string would stop after "ACK".
        ASSERT_EQ(line->read(4, 5000), bytes(std::string("ACK\0", 4)));
        line->write(image);
        // This first prompt must be read here. Left on the line, it would satisfy typed()'s end
        // test and the first command would seem to return before its reply came.
        ASSERT_EQ(line->read(prompt.size(), 5000), bytes(prompt));
    }

    // Restarts the board with opts and uploads image to addr.
    void restart(const std::vector<std::string> &opts, const Bytes &image, uint32_t addr)
    {
        // SetUp has already started a board without options; start() ends that one first, so a
        // test can call this as often as it needs a different image or option.
        start(opts);
        upload(image, addr);
    }

    // Types text and a CR; returns what came back up to the next prompt (echo included).
    std::string typed(const std::string &text)
    {
        line->write(text + "\r");
        std::string got;
        // The size test comes first because the subtraction after it is unsigned and would wrap
        // around while fewer than eight bytes are in.
        while (got.size() < prompt.size() ||
               got.compare(got.size() - prompt.size(), prompt.size(), prompt) != 0) {
            Bytes b = line->read_some(5000);
            // Nothing more came within the time limit or the line ended. What was collected is
            // returned as it is, so a missing prompt shows up in the caller's comparison instead
            // of looping forever.
            if (b.empty())
                break;
            got.append(b.begin(), b.end());
        }
        return got;
    }

    // The reply alone, after the echo of the command and its CR LF.
    std::string reply(const std::string &command)
    {
        // For "sum" the head is "sum\r\n", five bytes; those and the eight of the prompt are cut
        // from the two ends, and the middle is the reply.
        std::string got = typed(command), head = command + "\r\n";
        EXPECT_EQ(got.substr(0, head.size()), head);
        EXPECT_GE(got.size(), head.size() + prompt.size()) << "no prompt after " << command;
        // EXPECT_GE does not leave the function, so this does: with too short an answer the length
        // below would wrap around, and substr throws when its start lies past the end.
        if (got.size() < head.size() + prompt.size())
            return got;
        return got.substr(head.size(), got.size() - head.size() - prompt.size());
    }

    // Ends the session; the board's stdout report.
    std::string finish()
    {
        // Closing the line is what makes the board exit, and its report is read only after that
        // exit, when the "line closed" line is in it.
        line.reset();
        EXPECT_EQ(board->wait(5000), 0);
        return board->out();
    }

    void check(const std::vector<Case> &cases)
    {
        // The cases run in one session, in order, so a command may depend on what an earlier one
        // changed. A mismatch does not stop the rest.
        for (const Case &c : cases)
            EXPECT_EQ(reply(c.command), c.reply) << "command: " << c.command;
    }
};

TEST_F(Monitor, Help)
{
    upload(sample());
    EXPECT_EQ(reply("help"), vboard_help);
    EXPECT_EQ(finish(), "board: request 0x0000010d bytes at 0x80000000 type 0x43\n"
                        "board: received 0x0000010d bytes at 0x80000000 type 0x43 sum32 "
                        "0x00008409\n"
                        "board: console \"help\"\n"
                        "board: line closed\n");
}

TEST_F(Monitor, MemoryDump)
{
    upload(sample());
    // A row holds 16 bytes counted from the address asked for, not from a multiple of 16, and
    // bytes that are not printable ASCII appear as dots. The last valid address is 0x8000010c, so
    // the cases try that one, the one after it and the one before the start.
    check({
        {"md 80000000 20",
         "80000000: 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f  ................\r\n"
         "80000010: 10 11 12 13 14 15 16 17 18 19 1a 1b 1c 1d 1e 1f  ................\r\n"},
        // Unaligned, and a short line padded so that the text column stays put.
        {"md 0x80000025 5", "80000025: 25 26 27 28 29                                "
                            "   %&'()\r\n"},
        {"md 0X8000007A 0x8", "8000007a: 7a 7b 7c 7d 7e 7f 80 81                       "
                              "   z{|}~...\r\n"},
        // Past the end: what there is, then where the image ends.
        {"md 800000f8 40",
         "800000f8: f8 f9 fa fb fc fd fe ff 48 65 6c 6c 6f 2c 20 77  ........Hello, w\r\n"
         "80000108: 6f 72 6c 64 21                                   orld!\r\n"
         "md: the image ends at 0x8000010c\r\n"},
        {"md 8000010c 1", "8000010c: 21" + std::string(47, ' ') + "!\r\n"},
        {"md 7fffffff", "md: 0x7fffffff is outside the image (0x80000000 to 0x8000010c)\r\n"},
        {"md 8000010d", "md: 0x8000010d is outside the image (0x80000000 to 0x8000010c)\r\n"},
        {"md 0", "md: 0x00000000 is outside the image (0x80000000 to 0x8000010c)\r\n"},
    });
    // LEN left out: 0x40 bytes, four lines.
    std::string four = reply("md 80000040");
    EXPECT_EQ(four.substr(0, 10), "80000040: ");
    EXPECT_EQ(std::count(four.begin(), four.end(), '\n'), 4);
    // The leading CR LF ties the match to the start of a row: the fourth begins at 0x80000040 +
    // 0x30.
    EXPECT_NE(four.find("\r\n80000070: 70 71"), std::string::npos);
}

TEST_F(Monitor, MemoryDumpUsage)
{
    upload(sample());
    const std::string usage = "usage: md ADDR [LEN]  (hexadecimal, LEN from 1)\r\n";
    std::vector<Case> cases;
    // Covered here are no address, a zero length, nine digits where 32 bits hold eight, a stray
    // letter, a prefix without digits, one word too many and a sign.
    for (const char *c : {"md", "md 80000000 0", "md 800000000", "md 8000000g", "md 0x",
                          "md 80000000 1 2", "md -1", "md 80000000 123456789"})
        cases.push_back({c, usage});
    check(cases);
    // So many words are turned down with a message of their own instead of md's usage, which is
    // what one surplus word gets above.
    EXPECT_EQ(reply("md 1 2 3 4 5 6 7 8 9"), "too many words; type help\r\n");
}

TEST_F(Monitor, MemoryDumpWrapsAroundTheTopOfTheAddressSpace)
{
    Bytes image;
    for (int i = 0; i < 16; i++)
        image.push_back((uint8_t)('A' + i));
    // Eight of the 16 bytes lie at 0xfffffff8 to 0xffffffff and the other eight at 0 to 7, so the
    // image's last address is smaller than its first.
    restart({}, image, 0xfffffff8);
    // Offsets are taken modulo 2^32: address 4 is 4 - 0xfffffff8 = 12 bytes in, which holds 'M'
    // (0x4d). Address 8 gives 16, the image's size, and is therefore outside.
    check({
        {"md fffffff8 10",
         "fffffff8: 41 42 43 44 45 46 47 48 49 4a 4b 4c 4d 4e 4f 50  ABCDEFGHIJKLMNOP\r\n"},
        {"md 4", "00000004: 4d 4e 4f 50                                      MNOP\r\n"
                 "md: the image ends at 0x00000007\r\n"},
        {"md 8", "md: 0x00000008 is outside the image (0xfffffff8 to 0x00000007)\r\n"},
    });
}

TEST_F(Monitor, EmptyImage)
{
    // An image without bytes has no last address to name, so md has a separate message for it,
    // while both checksums of nothing are zero.
    restart({}, {}, 0x80000000);
    check({
        {"md 80000000", "md: the image is empty\r\n"},
        {"sum", "sum32 0x00000000 crc32 0x00000000 (0x00000000 bytes at 0x80000000)\r\n"},
    });
}

TEST_F(Monitor, Checksums)
{
    // The CRC-32 check value of "123456789" is 0xcbf43926; its bytes add up to 0x1dd.
    restart({}, bytes("123456789"), 0x1000);
    EXPECT_EQ(reply("sum"),
              "sum32 0x000001dd crc32 0xcbf43926 (0x00000009 bytes at 0x00001000)\r\n");
    EXPECT_EQ(reply("sum now"), "usage: sum\r\n");

    // The same sum32 as the report's, over a bigger image; the CRC as zlib computes it.
    Bytes big = pattern(70000);
    restart({}, big, 0x80000000);
    // The reply must be fetched before finish() closes the line; declarators in one declaration
    // are evaluated from left to right.
    std::string r = reply("sum"), report = finish();
    size_t at = report.find("sum32 0x");
    ASSERT_NE(at, std::string::npos);
    // Sixteen characters are "sum32 0x" and its eight digits, the part that the reply and the
    // report share.
    EXPECT_EQ(r.substr(0, 16), report.substr(at, 16));
    EXPECT_EQ(r.substr(16), " crc32 0xf8c5edf5 (0x00011170 bytes at 0x80000000)\r\n");
}

TEST_F(Monitor, TemperatureThroughTheDriver)
{
    upload(sample());
    // The register counts sixteenths of a degree in its upper 12 bits: 25 * 16 = 400 = 0x190,
    // shifted left by four gives 0x1900.
    EXPECT_EQ(reply("temp"), "temp: 25.0000 C, 77.0000 F (register 0x1900)\r\n");
    struct T {
        std::string degrees, set, read;
    };
    // Rounding example: 23.53 * 16 = 376.48 becomes 376, which is 23.5, while 23.54 * 16 = 376.64
    // becomes 377, which is 23.5625. Negative values are two's complement: -17.75 is -284
    // sixteenths, 0xee4 in 12 bits, so the register reads 0xee40.
    for (const T &t : std::vector<T>{
             {"0", "0.0000 C (register 0x0000)", "0.0000 C, 32.0000 F (register 0x0000)"},
             {"0.0625", "0.0625 C (register 0x0010)", "0.0625 C, 32.1116 F (register 0x0010)"},
             {"1.5", "1.5000 C (register 0x0180)", "1.5000 C, 34.7000 F (register 0x0180)"},
             {"23.5", "23.5000 C (register 0x1780)", "23.5000 C, 74.3000 F (register 0x1780)"},
             // To the nearest sixteenth.
             {"23.53", "23.5000 C (register 0x1780)", "23.5000 C, 74.3000 F (register 0x1780)"},
             {"23.54", "23.5625 C (register 0x1790)", "23.5625 C, 74.4116 F (register 0x1790)"},
             {"127.9375", "127.9375 C (register 0x7ff0)",
              "127.9375 C, 262.2866 F (register 0x7ff0)"},
             {"-0.0625", "-0.0625 C (register 0xfff0)", "-0.0625 C, 31.8884 F (register 0xfff0)"},
             {"-17.75", "-17.7500 C (register 0xee40)", "-17.7500 C, 0.0500 F (register 0xee40)"},
             {"-17.8125", "-17.8125 C (register 0xee30)",
              "-17.8125 C, -0.0616 F (register 0xee30)"},
             {"-25", "-25.0000 C (register 0xe700)", "-25.0000 C, -13.0000 F (register 0xe700)"},
             {"-128", "-128.0000 C (register 0x8000)",
              "-128.0000 C, -198.4000 F (register 0x8000)"},
         }) {
        // The set command reports the rounded value itself; the plain temp after it shows that the
        // driver reads the same register back.
        EXPECT_EQ(reply("temp set " + t.degrees), "temp: set to " + t.set + "\r\n");
        EXPECT_EQ(reply("temp"), "temp: " + t.read + "\r\n") << t.degrees;
    }
}

TEST_F(Monitor, TemperatureRefusals)
{
    upload(sample());
    std::vector<Case> cases;
    // The limits apply after rounding: 127.97 is 2047.52 sixteenths and rounds to 2048, one above
    // the largest value, and -128.04 rounds to -2049, one below the smallest. "nan" and "inf" are
    // refused like other words that give no usable number.
    for (const char *d : {"128", "127.97", "-128.04", "abc", "12abc", "nan", "inf"})
        cases.push_back(
            {std::string("temp set ") + d,
             std::string("temp: ") + d + " is not a temperature from -128 to 127.9375\r\n"});
    for (const char *c : {"temp set", "temp sideways", "temp set 1 2", "temp off now"})
        cases.push_back({c, "usage: temp [set DEGREES | off | on]\r\n"});
    check(cases);
    // Nothing above changed the sensor.
    EXPECT_EQ(reply("temp"), "temp: 25.0000 C, 77.0000 F (register 0x1900)\r\n");
}

TEST_F(Monitor, SensorOffTheBus)
{
    upload(sample());
    // The order matters. A released bus reads as all ones, and 0xffff is minus one sixteenth,
    // hence -0.0625. The 30 degrees set while the sensor is off the bus stay in it and are read
    // once it is back.
    check({
        {"temp off", "temp: the sensor is off the bus\r\n"},
        // The driver's own message, through the console print, then what it assembled
        // from a released bus.
        {"temp", "tmp275: [read] i2c link error\r\n"
                 "temp: -0.0625 C, 31.8884 F (register 0xffff)\r\n"},
        {"temp set 30", "temp: set to 30.0000 C (register 0x1e00)\r\n"},
        {"temp on", "temp: the sensor is on the bus\r\n"},
        {"temp", "temp: 30.0000 C, 86.0000 F (register 0x1e00)\r\n"},
    });
}

TEST_F(Monitor, TemperatureOption)
{
    // -10.5 * 256 is -2688, in 16 bits 0xf580.
    restart({"--temp", "-10.5"}, sample(), 0x80000000);
    EXPECT_EQ(reply("temp"), "temp: -10.5000 C, 13.1000 F (register 0xf580)\r\n");
}

TEST_F(Monitor, LineEditingBlankLinesAndUnknownCommands)
{
    // typed() is used where the echo differs from what was sent. In the first line below, "tq"
    // loses its q and "em" its m, each rubbed out on screen with "\b \b", which leaves "temp". The
    // literal is split after \x7f because the e that follows would be read as another hex digit.
    upload(sample());
    // DEL and BS rub out the last byte; on an empty line they do nothing.
    EXPECT_EQ(typed("\x7ftq\x7f"
                    "em\bmp"),
              "tq\b \bem\b \bmp\r\ntemp: 25.0000 C, 77.0000 F (register 0x1900)\r\n" + prompt);
    // A blank line gets a new prompt and no message, yet it still appears in the board's report.
    EXPECT_EQ(typed(""), "\r\n" + prompt);
    EXPECT_EQ(typed("   "), "   \r\n" + prompt);
    EXPECT_EQ(reply("HELP"), "unknown command \"HELP\"; type help\r\n");
    // Leading white space is skipped and just the first word is named in the reply, while the
    // report below keeps the line as typed, its tab written as \x09.
    EXPECT_EQ(reply("\tsum2 x"), "unknown command \"sum2\"; type help\r\n");
    EXPECT_EQ(finish(), "board: request 0x0000010d bytes at 0x80000000 type 0x43\n"
                        "board: received 0x0000010d bytes at 0x80000000 type 0x43 sum32 "
                        "0x00008409\n"
                        "board: console \"temp\"\n"
                        "board: console \"\"\n"
                        "board: console \"   \"\n"
                        "board: console \"HELP\"\n"
                        "board: console \"\\x09sum2 x\"\n"
                        "board: line closed\n");
}

} // namespace
