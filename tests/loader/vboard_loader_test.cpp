// The virtual board's scenarios and monitor as a user's script meets them: the built loader
// over the real libftdi and the virtual adapter, with vboard on the far end of the line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "harness.h"
#include "texts.h"

extern char **environ;

namespace
{

const std::string L = LOADER_BIN;
const std::string prompt = "vboard> ";

// vboard as a child process listening on the scratch folder's line, its report in a file.
class Vboard
{
  public:
    Vboard(const Scratch &s, std::vector<std::string> opts) : out_path(s.path("board.out"))
    {
        opts.insert(opts.begin(), {VBOARD_BIN, "--socket", s.line(), "--wait", "30000"});
        std::vector<char *> av;
        for (std::string &a : opts)
            av.push_back(a.data());
        av.push_back(nullptr);
        pid = fork_child();
        if (pid == 0) {
            int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out < 0 || dup2(out, 1) < 0)
                _exit(127);
            if (out != 1)
                close(out);
            execve(av[0], av.data(), environ);
            _exit(127);
        }
        struct stat st;
        for (int i = 0; i < 1000 && stat(s.line().c_str(), &st) != 0 && !ended(); i++)
            usleep(5000);
    }
    ~Vboard()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    // Exit status once it ended by itself within ms, else -1.
    int wait(int ms)
    {
        for (int i = 0; i < ms / 5 && !ended(); i++)
            usleep(5000);
        return pid > 0 ? -1 : status;
    }
    std::string out() const
    {
        std::ifstream f(out_path);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }

  private:
    pid_t pid = -1;
    int status = -1;
    std::string out_path;

    bool ended()
    {
        int st;
        if (pid > 0 && waitpid(pid, &st, WNOHANG) == pid) {
            pid = -1;
            status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        }
        return pid <= 0;
    }
};

std::string received(const Bytes &image)
{
    char t[160];
    snprintf(t, sizeof t,
             "board: request 0x%08zx bytes at 0x80000000 type 0x43\n"
             "board: received 0x%08zx bytes at 0x80000000 type 0x43 sum32 %s\n",
             image.size(), image.size(), sum32(image).c_str());
    return t;
}

const std::string request_256 = "board: request 0x00000100 bytes at 0x80000000 type 0x43\n";

struct Scenario {
    std::string name;
    std::string loader_tail; // the loader's output after its run report
    int status;
    bool uploaded;
    bool known = true; // this test has a row for it
};
void PrintTo(const Scenario &c, std::ostream *os)
{
    *os << c.name;
}

class Scenarios : public testing::TestWithParam<Scenario>
{
};

// Every scenario of the board's table (vboard --help lists it), with what the loader sees
// of it here, without -t (the flood's text comes half a second after the image, when the
// loader has closed the line).
std::vector<Scenario> listed_scenarios()
{
    const Scenario outcomes[] = {
        {"normal", ack_dump + upload_done + end_line, 0, true},
        {"pieces", ack_dump + upload_done + end_line, 0, true},
        {"late", ack_dump + upload_done + end_line, 0, true},
        {"refuse", "dl |0x4e|0x41|0x4b|0x00|\n" + refused_end, 1, false},
        {"silent", timeout_end, 1, false},
        {"flood", ack_dump + upload_done + end_line, 0, true},
    };
    std::vector<Scenario> v;
    for (const VboardScenario &sc : vboard_scenarios(VBOARD_BIN)) {
        Scenario row{sc.name, "", 0, false, false};
        for (const Scenario &o : outcomes)
            if (o.name == sc.name)
                row = o;
        v.push_back(row);
    }
    return v;
}

INSTANTIATE_TEST_SUITE_P(ByName, Scenarios, testing::ValuesIn(listed_scenarios()),
                         [](const testing::TestParamInfo<Scenario> &i) { return i.param.name; });

TEST_P(Scenarios, UnderTheLoader)
{
    const Scenario &c = GetParam();
    ASSERT_TRUE(c.known) << "the board's scenario '" << c.name
                         << "' has no row here: add what the loader sees of it";
    Scratch s;
    std::string img = s.image("a.bin", 256);
    Vboard board(s, {"--scenario", c.name, "--store", s.path("got.bin")});
    Result r = run_loader(s, {L, "libftdi", img, "0x80000000", "0x43", "-b", "115200"});
    EXPECT_EQ(r.out, report(115200, "0x43", 256, 0x80000000) + c.loader_tail);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(board.wait(10000), 0);
    Bytes image = pattern(256);
    EXPECT_EQ(board.out(), (c.uploaded ? received(image) : request_256) + "board: line closed\n");
    if (c.uploaded) {
        std::ifstream f(s.path("got.bin"), std::ios::binary);
        EXPECT_EQ(Bytes(std::istreambuf_iterator<char>(f), {}), image);
    }
    // Not a timing test: the late answer comes about 2 s after the request, within the
    // loader's 3 s, and the silent board leaves it to the loader's alarm.
    if (c.name == "late" || c.name == "silent") {
        EXPECT_GE(r.seconds, 1.9);
    }
}

// What reaches the terminal through the loader, unchanged by the pty's output processing.
void raw_output(const Pty &p)
{
    termios t;
    tcgetattr(p.slave, &t);
    t.c_oflag &= ~OPOST;
    tcsetattr(p.slave, TCSANOW, &t);
}

bool ends_with(const std::string &s, const std::string &tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Reads the terminal until it shows the prompt at the end, or ms pass without a byte.
std::string until_prompt(Pty &p, int ms)
{
    std::string got;
    while (!ends_with(got, prompt)) {
        std::string more = p.screen(1, ms);
        if (more.empty())
            break;
        got += more + p.screen(1 << 16, 50);
    }
    return got;
}

std::string terminal_report(const Pty &p, uint32_t size)
{
    return report(19200, "0x43", size, 0x80000000, p.path) + ack_dump + upload_done +
           terminal_mode + end_line;
}

std::string flood_text(unsigned from, unsigned to)
{
    std::string t;
    char b[96];
    for (unsigned k = from; k <= to; k++) {
        snprintf(b, sizeof b,
                 "[flood %06u] 0123456789 ABCDEFGHIJKLMNOPQRSTUVWXYZ abcdefghijklmnopqrstuvwxyz"
                 "\r\n",
                 k);
        t += b;
    }
    return t;
}

TEST(Monitor, SessionThroughTheLoader)
{
    Scratch s;
    std::string text = "VORNAL firmware\n";
    std::string img = s.file("fw.bin", text);
    Vboard board(s, {"--temp", "-17.8125"});
    Pty pty;
    raw_output(pty);
    std::string screen;
    Options o;
    o.during = [&](pid_t) {
        screen = until_prompt(pty, 10000);
        for (const char *c : {"help", "md 80000000", "sum", "temp", "temp set 23.5", "temp"}) {
            pty.type(std::string(c) + "\r");
            screen += until_prompt(pty, 10000);
        }
        pty.type("\x04");
    };
    Result r =
        run_loader(s, {L, "libftdi", img, "0x80000000", "0x43", "-b", "19200", "-t", pty.path}, o);
    EXPECT_EQ(r.out, terminal_report(pty, (uint32_t)text.size()));
    EXPECT_EQ(r.status, 0);
    // The pty turns the typed CR into LF; the board ends every line CR LF.
    EXPECT_EQ(screen,
              "vboard> help\r\n" + vboard_help +
              "vboard> md 80000000\r\n"
              "80000000: 56 4f 52 4e 41 4c 20 66 69 72 6d 77 61 72 65 0a  VORNAL firmware.\r\n"
              "md: the image ends at 0x8000000f\r\n"
              "vboard> sum\r\n"
              "sum32 0x00000559 crc32 0x18c54b3a (0x00000010 bytes at 0x80000000)\r\n"
              "vboard> temp\r\n"
              "temp: -17.8125 C, -0.0616 F (register 0xee30)\r\n"
              "vboard> temp set 23.5\r\n"
              "temp: set to 23.5000 C (register 0x1780)\r\n"
              "vboard> temp\r\n"
              "temp: 23.5000 C, 74.3000 F (register 0x1780)\r\n"
              "vboard> ");
    EXPECT_EQ(board.wait(10000), 0);
    EXPECT_EQ(board.out(), received(bytes(text)) + "board: console \"help\"\n"
                                                   "board: console \"md 80000000\"\n"
                                                   "board: console \"sum\"\n"
                                                   "board: console \"temp\"\n"
                                                   "board: console \"temp set 23.5\"\n"
                                                   "board: console \"temp\"\n"
                                                   "board: line closed\n");
}

// Reads "board: flood 0x<bytes> bytes, <lines> lines" from the report.
bool flood_report(const std::string &out, unsigned *bytes, unsigned *lines)
{
    size_t at = out.find("board: flood ");
    return at != std::string::npos &&
           sscanf(out.c_str() + at, "board: flood 0x%x bytes, %u lines", bytes, lines) == 2;
}

TEST(Flood, WholeFloodAtTheLineRateThenThePrompt)
{
    Scratch s;
    std::string img = s.image("a.bin", 64);
    Vboard board(s, {"--scenario", "flood", "--baud", "19200"});
    Pty pty;
    raw_output(pty);
    std::string screen;
    Options o;
    o.during = [&](pid_t) {
        screen = until_prompt(pty, 10000);
        pty.type("\x04");
    };
    Result r =
        run_loader(s, {L, "libftdi", img, "0x80000000", "0x43", "-b", "19200", "-t", pty.path}, o);
    EXPECT_EQ(r.out, terminal_report(pty, 64));
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(board.wait(10000), 0);
    std::string out = board.out();
    unsigned sent = 0, lines = 0;
    ASSERT_TRUE(flood_report(out, &sent, &lines)) << out;
    EXPECT_EQ(
        out, received(pattern(64)) + "board: flood 0x" +
                 [&] {
                     char h[16];
                     snprintf(h, sizeof h, "%08x", sent);
                     return std::string(h);
                 }() +
                 " bytes, " + std::to_string(lines) + " lines\nboard: line closed\n");
    ASSERT_GE(lines, 1u);
    EXPECT_EQ(sent, lines * 81);
    // 3 s at 1920 bytes a second, finishing the last line: never faster than the line.
    EXPECT_LE(sent, 3 * 1920 + 81);
    EXPECT_EQ(screen, flood_text(1, lines) + prompt);
}

TEST(Flood, CtrlDInTheMiddleEndsTheRun)
{
    Scratch s;
    std::string img = s.image("a.bin", 64);
    Vboard board(s, {"--scenario", "flood", "--baud", "19200", "--flood", "60000"});
    Pty pty;
    raw_output(pty);
    std::string screen;
    Options o;
    o.during = [&](pid_t) {
        while (screen.size() < 2 * 81) {
            std::string more = pty.screen(1, 10000);
            if (more.empty())
                break;
            screen += more;
        }
        pty.type("\x04");
        screen += pty.screen(1 << 20, 500);
    };
    Result r =
        run_loader(s, {L, "libftdi", img, "0x80000000", "0x43", "-b", "19200", "-t", pty.path}, o);
    EXPECT_EQ(r.out, terminal_report(pty, 64));
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(board.wait(10000), 0) << "the board goes on flooding a closed line";
    unsigned sent = 0, lines = 0;
    std::string out = board.out();
    ASSERT_TRUE(flood_report(out, &sent, &lines)) << out;
    EXPECT_GE(lines, 2u);
    EXPECT_EQ(out.substr(out.size() - 20), "\nboard: line closed\n");
    // What reached the terminal is the flood's beginning, unchanged.
    ASSERT_GE(screen.size(), 2u * 81);
    EXPECT_EQ(screen, flood_text(1, lines + 1).substr(0, screen.size()));
}

} // namespace
