// The virtual target board, run as a child process: through the real libftdi and the virtual
// adapter for the happy path, and with the test playing the adapter for the misbehaviours.
#include <ftdi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <string>

#include "common.h"

namespace
{

// The left operand is taken by value, so the bytes are appended to a copy and the caller's frame
// stays usable. The tests join noise, requests and image data with it so that they go out in a
// single write.
Bytes operator+(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Each test gets its own fixture object, so its own scratch directory and socket path.
class Board : public testing::Test
{
  protected:
    Scratch s;
    // Built by calling s.path(), so s has to stay declared above it: members are initialised in
    // declaration order.
    std::string line = s.path("line");

    // Starts vboard on the line and waits until it is ready.
    Child start(std::vector<std::string> opts)
    {
        // The fixed arguments go in front of the test's own options. The long --wait keeps the
        // board from giving up with "nobody connected" before the test has made its connection.
        opts.insert(opts.begin(), {VBOARD_BIN, "--socket", line, "--wait", "20000"});
        Child c(opts, s.dir);
        // This has to be an EXPECT: the ASSERT macros return without a value and cannot be used in
        // a function that returns a Child. On a timeout the failure is recorded and the test goes
        // on with the child it got.
        EXPECT_TRUE(appears(line, 5000));
        return c;
    }
};

TEST_F(Board, DownloadThroughLibftdiAndTheConsole)
{
    Child board = start({"--store", s.path("image.bin")});
    // libftdi runs in this process, so the socket path goes into the test's own environment, and
    // before the device is opened. VFTDI_FAULT is removed so that a value inherited from the
    // caller's shell does not affect the session.
    setenv("VFTDI_SOCKET", line.c_str(), 1);
    unsetenv("VFTDI_FAULT");
    ftdi_context c;
    ftdi_init(&c);
    ASSERT_EQ(ftdi_usb_open(&c, 0x0403, 0x6001), 0) << ftdi_get_error_string(&c);
    ASSERT_EQ(ftdi_set_baudrate(&c, 921600), 0);

    Bytes image = pattern(256);
    Bytes req = frame(0x80000000, 256, 0x43);
    ASSERT_EQ(ftdi_write_data(&c, req.data(), 16), 16);
    // A single read may return fewer bytes than asked for, or none yet, so this polls until n
    // bytes are there or 5 seconds have passed. After a timeout or an error it returns what it
    // has, and the comparison at the call fails. n must not exceed the 128 bytes of buf; the
    // longest use is the 90 bytes of console echo.
    auto read_n = [&](size_t n) {
        Bytes got;
        unsigned char buf[128];
        double t = now_s();
        while (got.size() < n && now_s() - t < 5) {
            // Asks only for what is still missing, so bytes beyond n are left for the next call.
            int r = ftdi_read_data(&c, buf, (int)(n - got.size()));
            if (r < 0)
                break;
            got.insert(got.end(), buf, buf + r);
        }
        return got;
    };
    // The length is given because the answer includes its terminating NUL; built from the literal
    // alone, the string would end after three bytes.
    EXPECT_EQ(read_n(4), bytes(std::string("ACK\0", 4)));
    ASSERT_EQ(ftdi_write_data(&c, image.data(), 256), 256);
    EXPECT_EQ(read_n(8), bytes("vboard> "));
    // One line ends in CR LF and the other in LF alone. The LF after the CR must not count as a
    // second, empty line: the report below has just the two commands.
    Bytes typed = bytes("hi\r\nok\n");
    ASSERT_EQ(ftdi_write_data(&c, typed.data(), (int)typed.size()), (int)typed.size());
    // Each line ends CR LF and runs as a command: these two are unknown, and say so.
    std::string echoed = "hi\r\nunknown command \"hi\"; type help\r\nvboard> "
                         "ok\r\nunknown command \"ok\"; type help\r\nvboard> ";
    EXPECT_EQ(read_n(echoed.size()), bytes(echoed));
    // Closing the device is what ends the session. The board's status and output are only complete
    // after that, so the wait comes next.
    ftdi_usb_close(&c);
    ftdi_deinit(&c);

    ASSERT_EQ(board.wait(5000), 0) << board.err();
    EXPECT_EQ(board.out(), "board: request 0x00000100 bytes at 0x80000000 type 0x43\n"
                           "board: received 0x00000100 bytes at 0x80000000 type 0x43 sum32 " +
                               sum32(image) +
                               "\n"
                               "board: console \"hi\"\n"
                               "board: console \"ok\"\n"
                               "board: line closed\n");
    // The stored file holds the image alone, without the request before it or the console input
    // after it.
    EXPECT_EQ(bytes(slurp(s.path("image.bin"))), image);
    EXPECT_EQ(board.err(), "");
}

// One row of the answer table: the options the board is started with and the exact bytes it must
// send back.
struct AnswerCase {
    std::vector<std::string> opts;
    std::string answer;
};
// GoogleTest finds this by argument-dependent lookup and uses it to describe a parameter, so it
// has to stay in the namespace of AnswerCase. Without it the parameter would be shown as raw
// bytes.
void PrintTo(const AnswerCase &c, std::ostream *os)
{
    *os << "options:";
    for (const std::string &o : c.opts)
        *os << ' ' << o;
}

// Joins the Board fixture with the table's parameter, so that the parameterised test can use
// start() and GetParam() together.
class Answer : public Board, public testing::WithParamInterface<AnswerCase>
{
};

// The explicit lengths keep the embedded NUL: 4 is three letters and the NUL, 9 adds the five
// letters of EXTRA.
INSTANTIATE_TEST_SUITE_P(Table, Answer,
                         testing::Values(AnswerCase{{}, std::string("ACK\0", 4)},
                                         AnswerCase{{"--refuse"}, std::string("NAK\0", 4)},
                                         AnswerCase{{"--extra"}, std::string("ACK\0EXTRA", 9)},
                                         AnswerCase{{"--refuse", "--extra"},
                                                    std::string("NAK\0EXTRA", 9)}));

TEST_P(Answer, InOneWrite)
{
    Child board = start(GetParam().opts);
    Line l = Line::connect(line);
    l.write(frame(0x1000, 4, 0x43));
    // One write from the board: a single receive takes all of it.
    EXPECT_EQ(l.read_some(2000), bytes(GetParam().answer));
}

// The gap keeps the bytes apart in time, so each read_some() returns before the next byte is sent.
// Without it, several bytes could be waiting in the socket and arrive in one read, and the count
// of four would not hold.
TEST_F(Board, PiecesComeOneByteAtATime)
{
    Child board = start({"--pieces", "--gap", "150"});
    Line l = Line::connect(line);
    l.write(frame(0x1000, 4, 0x43));
    std::string got;
    int reads = 0;
    while (got.size() < 4) {
        Bytes b = l.read_some(2000);
        // An empty result means that the read timed out; stopping here keeps the loop from running
        // on when the answer never completes.
        ASSERT_FALSE(b.empty());
        got.append(b.begin(), b.end());
        reads++;
    }
    EXPECT_EQ(got, std::string("ACK\0", 4));
    EXPECT_EQ(reads, 4);
}

TEST_F(Board, LateAnswer)
{
    Child board = start({"--late", "300"});
    Line l = Line::connect(line);
    // Taken before the request is written, so a slow write can only lengthen the measured delay.
    // The bound below sits 10 ms under the 300 ms asked for.
    double t = now_s();
    l.write(frame(0x1000, 4, 0x43));
    EXPECT_EQ(l.read(4, 3000), bytes(std::string("ACK\0", 4)));
    EXPECT_GE(l.first_at - t, 0.29);
}

TEST_F(Board, SilentNeverAnswers)
{
    Child board = start({"--silent"});
    Line l = Line::connect(line);
    l.write(frame(0x1000, 4, 0x43));
    // Half a second without a byte counts as silence. The report then shows that the request was
    // read and understood, although it was not answered.
    EXPECT_TRUE(l.read(1, 500).empty());
    l.close();
    EXPECT_EQ(board.wait(5000), 0);
    EXPECT_EQ(board.out(), "board: request 0x00000004 bytes at 0x00001000 type 0x43\n"
                           "board: line closed\n");
}

TEST_F(Board, NoiseAndMalformedFramesAreReportedAndSkipped)
{
    Child board = start({});
    Line l = Line::connect(line);
    Bytes bad = frame(0x80000000, 4, 0x43);
    // Byte 6 lies between the four address bytes and the four length bytes, as the report's dump
    // shows. Changing it spoils the frame while its "DL" start stays intact, so the board takes it
    // for a request and then rejects it. The report counts 15 skipped bytes after that, one less
    // than the frame's 16.
    bad[6] = 0xab;
    Bytes data = bytes("\x01\x02\x03");
    l.write(bytes("xyz") + bad + frame(0x80000000, 4, 0x43));
    EXPECT_EQ(l.read(4, 2000), bytes(std::string("ACK\0", 4)));
    // The image comes in the same write from two pieces, four bytes in all, whose sum 1 + 2 + 3 +
    // 4 is the 0x0000000a in the report.
    l.write(data + bytes("\x04"));
    EXPECT_EQ(l.read(8, 2000), bytes("vboard> "));
    // A quote, a backslash and a control byte are rendered in three ways: the echo returns them
    // unchanged, the error message shows the control byte as "?", and the report escapes all
    // three.
    l.write(bytes("a\"b\\\x01\r"));
    std::string echoed = "a\"b\\\x01\r\nunknown command \"a\"b\\?\"; type help\r\nvboard> ";
    EXPECT_EQ(l.read(echoed.size(), 2000), bytes(echoed));
    l.close();
    EXPECT_EQ(board.wait(5000), 0);
    EXPECT_EQ(board.out(), "board: skipped 3 bytes\n"
                           "board: malformed request 44 4c 80 00 00 00 ab 00 00 00 04 aa aa aa aa "
                           "43\n"
                           "board: skipped 15 bytes\n"
                           "board: request 0x00000004 bytes at 0x80000000 type 0x43\n"
                           "board: received 0x00000004 bytes at 0x80000000 type 0x43 sum32 "
                           "0x0000000a\n"
                           "board: console \"a\\\"b\\\\\\x01\"\n"
                           "board: line closed\n");
}

TEST_F(Board, LineClosingEarly)
{
    struct Case {
        Bytes sent;
        std::string report;
    };
    Bytes part = pattern(40);
    // The line is cut at four stages: 40 (0x28) of 100 (0x64) image bytes in, three bytes into a
    // request, after mere noise, and before anything was sent.
    for (const Case &c :
         {Case{frame(0x80000000, 100, 0x43) + part,
               "board: request 0x00000064 bytes at 0x80000000 type 0x43\n"
               "board: incomplete 0x00000028 of 0x00000064 bytes at 0x80000000 type 0x43 sum32 " +
                   sum32(part) + "\n"},
          Case{bytes("DL\x80"), "board: partial request 44 4c 80\n"},
          Case{bytes("??"), "board: skipped 2 bytes\n"}, Case{Bytes(), ""}}) {
        // All four boards are given the same store file. Only the first receives image bytes, so
        // the check after the loop also shows that the later sessions left the partial image
        // alone.
        Child board = start({"--store", s.path("part.bin")});
        {
            // The inner scope closes the line when it ends. The board has to see that before the
            // wait below can succeed.
            Line l = Line::connect(line);
            l.write(c.sent);
            // A request is 16 bytes, so only the case with more than that has sent a whole one and
            // can expect an answer.
            if (c.sent.size() > 16) {
                EXPECT_EQ(l.read(4, 2000), bytes(std::string("ACK\0", 4)));
            }
        }
        EXPECT_EQ(board.wait(5000), 0);
        EXPECT_EQ(board.out(), c.report + "board: line closed\n");
    }
    EXPECT_EQ(bytes(slurp(s.path("part.bin"))), part);
}

TEST_F(Board, EmptyImageGoesStraightToTheConsole)
{
    Child board = start({});
    Line l = Line::connect(line);
    l.write(frame(0x80000000, 0, 0x43));
    // With a length of zero there is no data phase: the 4-byte answer and the 8-byte prompt follow
    // each other without the test sending anything more.
    EXPECT_EQ(l.read(12, 2000), bytes(std::string("ACK\0vboard> ", 12)));
    l.close();
    EXPECT_EQ(board.wait(5000), 0);
    EXPECT_EQ(board.out(), "board: request 0x00000000 bytes at 0x80000000 type 0x43\n"
                           "board: received 0x00000000 bytes at 0x80000000 type 0x43 sum32 "
                           "0x00000000\n"
                           "board: line closed\n");
}

TEST_F(Board, StopReadingAfterTheAnswer)
{
    Child board = start({"--stop-reading"});
    Line l = Line::connect(line);
    l.write(frame(0x80000000, 1 << 24, 0x43));
    EXPECT_EQ(l.read(4, 2000), bytes(std::string("ACK\0", 4)));
    // The board takes no more: the socket fills up long before the 16 MiB are out.
    EXPECT_LT(l.flood(1 << 24), (size_t)1 << 24);
    // The board must notice the close and exit with 0 even though it has left the data unread.
    l.close();
    EXPECT_EQ(board.wait(5000), 0);
    EXPECT_EQ(board.out(), "board: request 0x01000000 bytes at 0x80000000 type 0x43\n"
                           "board: stopped reading\n"
                           "board: line closed\n");
}

TEST_F(Board, BoardThatStopsReadingSeesTheProgramClose)
{
    Child board = start({"--stop-reading"});
    setenv("VFTDI_SOCKET", line.c_str(), 1);
    unsetenv("VFTDI_FAULT");
    ftdi_context c;
    ftdi_init(&c);
    ASSERT_EQ(ftdi_usb_open(&c, 0x0403, 0x6001), 0) << ftdi_get_error_string(&c);
    ASSERT_EQ(ftdi_set_baudrate(&c, 3000000), 0);
    Bytes req = frame(0x80000000, 1 << 20, 0x43);
    ASSERT_EQ(ftdi_write_data(&c, req.data(), 16), 16);
    unsigned char buf[64];
    int got = 0;
    // Reads may return nothing at first, so it tries up to 100 times. Negative results count as
    // zero, so an error cannot move the write position in buf backwards.
    for (int i = 0; i < 100 && got < 4; i++)
        got += std::max(0, ftdi_read_data(&c, buf + got, 4 - got));
    ASSERT_EQ(got, 4);
    // Far more than the sockets hold: the rest waits in the adapter when the program closes.
    Bytes image = pattern(512 * 1024);
    // 128 writes of 4096 bytes, half of the 1 MiB announced. Each must be accepted in full
    // although the board reads none of it.
    for (size_t off = 0; off < image.size(); off += 4096)
        ASSERT_EQ(ftdi_write_data(&c, image.data() + off, 4096), 4096);
    ftdi_usb_close(&c);
    ftdi_deinit(&c);
    // The program is still running; the board sees the line close all the same.
    EXPECT_EQ(board.wait(10000), 0);
    EXPECT_EQ(board.out(), "board: request 0x00100000 bytes at 0x80000000 type 0x43\n"
                           "board: stopped reading\n"
                           "board: line closed\n");
}

TEST_F(Board, UsageAndNobodyConnecting)
{
    // Exit statuses checked here: 2 for bad usage, 0 for --help, 3 when nobody connected. These
    // children are started directly because start() would wait for a socket that a refused command
    // line need not create.
    Child no_socket({VBOARD_BIN}, s.dir);
    EXPECT_EQ(no_socket.wait(5000), 2);
    EXPECT_NE(no_socket.err().find("usage: vboard --socket PATH"), std::string::npos);
    // Each pair is an option and a value it must refuse. "Normal" is there because scenario names
    // are case-sensitive.
    for (const std::vector<std::string> &bad :
         std::vector<std::vector<std::string>>{{"--late", "soon"},
                                               {"--flood", "-1"},
                                               {"--baud", "299"},
                                               {"--baud", "3000001"},
                                               {"--temp", "warm"},
                                               {"--temp", "128"},
                                               {"--temp", ""},
                                               {"--scenario", "sulky"},
                                               {"--scenario", "Normal"}}) {
        std::vector<std::string> argv = {VBOARD_BIN, "--socket", line};
        argv.insert(argv.end(), bad.begin(), bad.end());
        Child c(argv, s.dir);
        EXPECT_EQ(c.wait(5000), 2) << bad[0] << " " << bad[1];
        EXPECT_NE(c.err().find("usage: vboard --socket PATH"), std::string::npos);
    }
    Child unknown({VBOARD_BIN, "--socket", line, "--scenario", "sulky"}, s.dir);
    EXPECT_EQ(unknown.wait(5000), 2);
    // 35 characters cover the message line and the first two letters of "usage", so the usage text
    // must follow the message directly.
    EXPECT_EQ(unknown.err().substr(0, 35), "vboard: unknown scenario 'sulky'\nus");
    Child help({VBOARD_BIN, "--help"}, s.dir);
    EXPECT_EQ(help.wait(5000), 0);
    EXPECT_NE(help.out().find("\n  --scenario NAME "), std::string::npos);
    Child alone({VBOARD_BIN, "--socket", line, "--wait", "100"}, s.dir);
    EXPECT_EQ(alone.wait(5000), 3);
    EXPECT_EQ(alone.out(), "board: nobody connected\n");
}

// SIGUSR1 (the program that was to connect has ended) ends only the wait for a connection: a
// connection made before it is served, one under way is not disturbed.
TEST_F(Board, StopsWaitingOnlyForAConnectionNotMade)
{
    // start() gives the board a --wait far longer than the 5000 allowed here, so status 3 in time
    // can only come from the signal. The report also shows that the signal is handled: its default
    // action would kill the process.
    Child alone = start({});
    kill(alone.pid, SIGUSR1);
    EXPECT_EQ(alone.wait(5000), 3);
    EXPECT_EQ(alone.out(), "board: nobody connected\n");

    Bytes image = pattern(100);
    std::string received = "board: request 0x00000064 bytes at 0x80000000 type 0x43\n"
                           "board: received 0x00000064 bytes at 0x80000000 type 0x43 sum32 " +
                           sum32(image) + "\n";
    for (bool before_accept : {true, false}) {
        SCOPED_TRACE(before_accept ? "connected, not yet accepted" : "in the session");
        Child board = start({});
        Line l = Line::connect(line);
        if (before_accept) {
            // Stopped, it cannot take the connection before the signal is there.
            kill(board.pid, SIGSTOP);
            // The kernel completes the connection and buffers the data while the board is stopped,
            // so both are in place when it resumes. SIGUSR1 stays pending until SIGCONT lets the
            // process run again.
            l.write(frame(0x80000000, 100, 0x43) + image);
            kill(board.pid, SIGUSR1);
            kill(board.pid, SIGCONT);
            EXPECT_EQ(l.read(12, 5000), bytes(std::string("ACK\0vboard> ", 12)));
        } else {
            l.write(frame(0x80000000, 100, 0x43) + image);
            // Having the prompt proves that the session is under way before the signal is sent.
            EXPECT_EQ(l.read(12, 5000), bytes(std::string("ACK\0vboard> ", 12)));
            kill(board.pid, SIGUSR1);
        }
        // A command sent after the signal shows that the session goes on. Only its echo is read
        // before closing; the rest of the reply is left unread, and the board must still end with
        // 0.
        l.write("sum\r");
        EXPECT_EQ(l.read(4, 5000), bytes("sum\r"));
        l.close();
        EXPECT_EQ(board.wait(5000), 0);
        EXPECT_EQ(board.out(), received + "board: console \"sum\"\nboard: line closed\n");
    }
}

// Every scenario of the board's table (as its usage text lists it) is one it takes; what each
// does under the loader is a row of vboard_loader's Scenarios, which has one for each.
TEST_F(Board, EveryScenarioOfItsTableIsTaken)
{
    std::vector<VboardScenario> listed = vboard_scenarios(VBOARD_BIN);
    ASSERT_FALSE(listed.empty()) << "vboard --help lists no scenario";
    for (const VboardScenario &sc : listed) {
        Child c({VBOARD_BIN, "--socket", line, "--wait", "100", "--scenario", sc.name}, s.dir);
        // Status 3 means that the options were accepted and the short wait ran out; an unknown
        // name would have given 2.
        EXPECT_EQ(c.wait(5000), 3) << sc.name << ": " << c.err(); // nobody connected
        EXPECT_EQ(c.err(), "") << sc.name;
    }
}

// The lines of a document from the one that starts with `from`, while they match `row`: the
// first group of each match (and the second, when the pattern has one, after a tab).
std::vector<std::string> rows_of(const std::string &path, const std::string &from,
                                 const std::regex &row, const std::regex &skip = std::regex("$^"))
{
    std::vector<std::string> v;
    std::istringstream in(slurp(path));
    bool inside = false;
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        if (!inside) {
            // Tests whether the line begins with `from`. That line itself is not tried as a row;
            // matching starts with the one after it. If no line begins so, the result is empty.
            inside = l.rfind(from, 0) == 0;
        } else if (std::regex_match(l, m, row)) {
            // size() counts the whole match as well as the groups, so it is above 2 only when the
            // pattern has a second group.
            v.push_back(m.size() > 2 ? m[1].str() + "\t" + m[2].str() : m[1].str());
        } else if (!std::regex_match(l, skip)) {
            // The first line that is neither a row nor skipped ends the table, so similar rows
            // further down the document are not picked up.
            break;
        }
    }
    return v;
}

// The documents name the scenarios of the board's table, in its order; the board's README
// gives each one's options as the table does.
TEST_F(Board, DocumentsListTheScenariosOfItsTable)
{
    std::vector<VboardScenario> listed = vboard_scenarios(VBOARD_BIN);
    ASSERT_FALSE(listed.empty()) << "vboard --help lists no scenario";
    // Whole vectors are compared, so a missing, extra or reordered scenario in a document fails as
    // well as a misspelt one.
    std::vector<std::string> names, with_options;
    for (const VboardScenario &sc : listed) {
        names.push_back(sc.name);
        // Written as the README's cell has it: options in backquotes, or "(nothing)" for a
        // scenario without any.
        with_options.push_back(sc.name + "\t" +
                               (sc.options.empty() ? "(nothing)" : "`" + sc.options + "`"));
    }
    // table_row captures the backquoted name in the first cell; rule matches the dashed line under
    // a table's heading, which has to be skipped or it would end the table before its first row.
    const std::regex table_row(R"(\| `([^`]+)` \|.*)"), rule(R"(\|-.*)");
    EXPECT_EQ(rows_of(SOURCE_DIR "/README.md", "| Scenario |", table_row, rule), names)
        << "README.md, \"Scripted scenarios\"";
    // The second group must end in a character that is neither a space nor a bar, so the padding
    // that aligns the column is not captured.
    EXPECT_EQ(rows_of(SOURCE_DIR "/tools/vboard/README.md", "| Name | Same as |",
                      std::regex(R"(\| `([^`]+)` \| ([^|]*[^ |]) +\|.*)"), rule),
              with_options)
        << "tools/vboard/README.md, \"Scenarios\"";
    // .RB ( normal , / .BR late , ... / .BR flood ),
    EXPECT_EQ(rows_of(SOURCE_DIR "/doc/loader.1", ".B \\-\\-scenario",
                      std::regex(R"(\.(?:RB \( |BR )([a-z]+) .*)"),
                      std::regex(R"(selects one of these by name)")),
              names)
        << "doc/loader.1, TESTING WITHOUT HARDWARE";
}

} // namespace
