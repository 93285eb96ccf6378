// The fixture basis itself where a fault would hide in every test that uses it: the signal
// dispositions a test's child starts with.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "common.h"

namespace
{

// Every signal a test sends a child and expects to have its default effect.
const int sent[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGABRT, SIGUSR1, SIGUSR2, SIGPIPE};

// The wait status of pid, or -1 when it has not ended within ms (it is then killed).
int status_within(pid_t pid, int ms)
{
    double end = now_s() + ms / 1000.0;
    int st = 0;
    while (waitpid(pid, &st, WNOHANG) != pid) {
        if (now_s() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return -1;
        }
        sleep_ms(1);
    }
    return st;
}

// The test process as a background job of a script has it (SIGINT and SIGQUIT ignored), and
// worse: every signal above ignored, then also blocked in the forking thread. A signal sent
// the moment fork_child returns still meets the child's default disposition, or the ignored
// one it asked for, never the test's. The child then runs a program, as every fixture does.
TEST(ForkChild, SignalsAtTheForkMeetTheChildsDispositions)
{
    rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none); // SIGQUIT and SIGABRT would dump a core
    struct sigaction ign = {}, old[NSIG] = {};
    ign.sa_handler = SIG_IGN;
    sigset_t blocked, mask;
    sigemptyset(&blocked);
    for (int sig : sent) {
        sigaction(sig, &ign, &old[sig]);
        sigaddset(&blocked, sig);
    }
    const int rounds = 25; // the child is seldom past the fork when the signal comes
    for (bool block : {false, true}) {
        if (block)
            pthread_sigmask(SIG_BLOCK, &blocked, &mask);
        for (int sig : sent) {
            SCOPED_TRACE(std::string(strsignal(sig)) + " ignored" + (block ? " and blocked" : "") +
                         " in the test");
            int ended_by = 0, ignored = 0;
            // Up to the first loss: each costs the 3 s wait.
            for (int i = 0; i < rounds && ended_by == i && ignored == i; i++) {
                pid_t pid = fork_child();
                if (pid == 0) {
                    execl("/bin/sleep", "sleep", "10", (char *)nullptr);
                    _exit(127);
                }
                ASSERT_GT(pid, 0);
                kill(pid, sig);
                int st = status_within(pid, 3000);
                ended_by += st != -1 && WIFSIGNALED(st) && WTERMSIG(st) == sig;

                pid = fork_child({sig}); // as under nohup
                if (pid == 0) {
                    execl("/bin/true", "true", (char *)nullptr);
                    _exit(127);
                }
                ASSERT_GT(pid, 0);
                kill(pid, sig);
                st = status_within(pid, 3000);
                ignored += st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0;
            }
            EXPECT_EQ(ended_by, rounds) << "the signal was lost, or the child ignored it";
            EXPECT_EQ(ignored, rounds) << "the ignored signal had its effect";
            if (ended_by < rounds || ignored < rounds)
                break; // enough to show it
        }
    }
    sigset_t now;
    pthread_sigmask(SIG_SETMASK, &mask, &now);
    for (int sig : sent)
        EXPECT_TRUE(sigismember(&now, sig)) << "the caller's mask was changed: " << strsignal(sig);
    for (int sig : sent)
        sigaction(sig, &old[sig], nullptr);
}

// A scratch folder goes with everything in it, also what its test made unreadable.
TEST(Scratch, RemovedWithUnreadableContents)
{
    std::string dir;
    {
        Scratch s;
        dir = s.dir;
        ASSERT_EQ(mkdir(s.path("locked").c_str(), 0700), 0);
        ASSERT_EQ(mkdir(s.path("locked/inner").c_str(), 0700), 0);
        s.file("locked/inner/file", "x");
        s.file("unreadable", "y");
        chmod(s.path("unreadable").c_str(), 0);
        chmod(s.path("locked/inner").c_str(), 0);
        chmod(s.path("locked").c_str(), 0);
    }
    EXPECT_NE(access(dir.c_str(), F_OK), 0) << dir << " is still there";
}

// The preload of a library wherever it lies, a folder with a blank included: a shell command
// line made of preload_words loads it (its path among the program's mappings).
TEST(Preload, LoadsTheLibraryFromAFolderWithABlank)
{
    EXPECT_EQ(preload_env("/b/libx.so"), (std::vector<std::string>{"LD_PRELOAD=/b/libx.so"}));
    EXPECT_EQ(preload_env("/a b/libx.so"),
              (std::vector<std::string>{"LD_LIBRARY_PATH=/a b", "LD_PRELOAD=libx.so"}));
    EXPECT_EQ(preload_words("/it's/libx.so"), "LD_PRELOAD='/it'\\''s/libx.so'");

    // A small library of this machine's, copied: libm, which the test has mapped.
    std::string maps = slurp("/proc/self/maps"), libm;
    size_t at = maps.find("/libm.so");
    ASSERT_NE(at, std::string::npos) << maps;
    size_t from = maps.rfind(' ', at) + 1;
    libm = maps.substr(from, maps.find('\n', at) - from);
    for (const char *folder : {"plain", "with a blank", "it's"}) {
        SCOPED_TRACE(folder);
        Scratch s;
        ASSERT_EQ(mkdir(s.path(folder).c_str(), 0755), 0);
        std::string lib = s.path(folder) + "/libcopy.so";
        s.file(std::string(folder) + "/libcopy.so", slurp(libm));
        Child c({"/bin/sh", "-c", preload_words(lib) + " exec cat /proc/self/maps"}, s.dir);
        EXPECT_EQ(c.wait(10000), 0) << c.err();
        EXPECT_NE(c.out().find(lib + "\n"), std::string::npos) << c.out();
        EXPECT_EQ(c.err(), "");
    }
}

} // namespace
