// A stop and a continue in terminal mode: the raw mode comes back on the continue, whatever
// was put on the terminal meanwhile, and the end still puts back the settings of the start.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>

#include "harness.h"
#include "texts.h"

namespace
{

const std::string L = LOADER_BIN;
const size_t image = 16;

// Takes the frame, answers, and receives the image.
bool handshake(Line &b)
{
    if (!b.accept(10000) || b.read(16, 10000).size() != 16)
        return false;
    b.write(std::string("ACK\0", 4));
    return b.read(image, 10000).size() == image;
}

// The process's state letter in /proc (T: stopped), waiting up to ms for want.
bool state_becomes(pid_t pid, char want, int ms)
{
    for (double end = now_s() + ms / 1000.0; now_s() < end; sleep_ms(5)) {
        std::string st = slurp("/proc/" + std::to_string(pid) + "/stat");
        size_t p = st.rfind(')');
        if (p != std::string::npos && p + 2 < st.size() && st[p + 2] == want)
            return true;
    }
    return false;
}

// Waits up to ms until the screen shows text.
bool shows(Tmux &t, const std::string &text, int ms)
{
    for (double end = now_s() + ms / 1000.0; now_s() < end; sleep_ms(20))
        if (t.capture().find(text) != std::string::npos)
            return true;
    return false;
}

// A job-control shell on a real terminal: a SIGTSTP from outside stops the loader (CTRL+Z
// would go to the board), bash puts its own settings on the terminal, and after `fg` the
// loader must put its raw mode back: typed bytes go to the board at once, and CTRL+D ends it.
TEST(Jobs, FgAfterAStopInAnInteractiveShell)
{
    Scratch s;
    Line b = Line::listen(s.line());
    Tmux t(100, 30);
    t.start("env PS1='$ ' bash --norc --noprofile -i");
    ASSERT_TRUE(shows(t, "$", 10000)) << t.capture(); // capture-pane drops the blank
    pid_t shell = std::stoi(t.pane("#{pane_pid}"));
    int tty = open(t.pane("#{pane_tty}").c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(tty, 0);

    t.keys(preload_words(VFTDI_LIB) + " VFTDI_SOCKET=" + s.line() + " '" + L + "' libftdi " +
           s.image("a.bin", image) + " 0 0 -b 115200 -t $(tty)");
    t.key("Enter");
    ASSERT_TRUE(handshake(b));
    ASSERT_TRUE(wait_raw(tty));
    std::string kids =
        slurp("/proc/" + std::to_string(shell) + "/task/" + std::to_string(shell) + "/children");
    ASSERT_NE(kids, "");
    pid_t loader = std::stoi(kids);

    kill(loader, SIGTSTP);
    ASSERT_TRUE(state_becomes(loader, 'T', 5000));
    ASSERT_TRUE(shows(t, "Stopped", 5000)) << t.capture();

    t.keys("fg");
    t.key("Enter");
    EXPECT_TRUE(wait_raw(tty)) << "the raw mode did not come back";
    t.keys("abc"); // no line end: the raw mode hands it on at once
    EXPECT_EQ(b.read(3, 3000), bytes("abc"));
    t.key("C-d");
    b.read(1 << 16, 3000); // until the loader closes the line
    EXPECT_TRUE(b.eof) << "CTRL+D did not end the run";
    t.keys("echo status=$?");
    t.key("Enter");
    EXPECT_TRUE(shows(t, "status=0", 5000)) << t.capture();
    close(tty);
}

// The settings changed by hand while the loader is stopped: the continue puts the raw mode
// back as it was, and the end puts back the settings of the start, not those.
TEST(Jobs, ContinueAfterTheSettingsWereChangedByHand)
{
    Scratch s;
    Line b = Line::listen(s.line());
    Pty pty;
    termios before = unusual(pty.slave), raw, again;
    Bytes at_board;
    bool raw_again = false;
    Options o;
    o.during = [&](pid_t pid) {
        // A failure below must not leave the loader running: it waits for CTRL+D.
        struct Ender {
            pid_t pid;
            ~Ender()
            {
                if (!ends_within(pid, 3000))
                    kill(pid, SIGKILL); // CTRL+D was taken by the line discipline
            }
        } ender{pid};
        ASSERT_TRUE(handshake(b));
        ASSERT_TRUE(wait_raw(pty.slave, &raw));
        // SIGSTOP: a SIGTSTP is discarded when the test runs in an orphaned process group
        // (under ctest), and the stop is the same.
        kill(pid, SIGSTOP);
        ASSERT_TRUE(state_becomes(pid, 'T', 5000));
        termios by_hand = raw;
        by_hand.c_lflag |= ICANON | ECHO | ISIG;
        by_hand.c_cc[VINTR] = 0x18;
        tcsetattr(pty.slave, TCSANOW, &by_hand);
        kill(pid, SIGCONT);
        raw_again = wait_raw(pty.slave, &again);
        pty.type("ab\x04");
        at_board = b.read(1 << 16, 3000);
    };
    Result r = run_loader(
        s, {L, "libftdi", s.image("a.bin", image), "0", "0", "-b", "115200", "-t", pty.path}, o);
    ASSERT_TRUE(raw_again) << "the raw mode did not come back";
    EXPECT_TRUE(same_settings(again, raw)) << "the raw mode came back changed";
    EXPECT_EQ(at_board, bytes("ab"));
    termios after;
    tcgetattr(pty.slave, &after);
    EXPECT_TRUE(same_settings(after, before)) << "the settings of the start were not put back";
    EXPECT_EQ(r.out, report(115200, "0x00", image, 0, pty.path) + ack_dump + upload_done +
                         terminal_mode + end_line);
    EXPECT_EQ(r.status, 0);
}

} // namespace
