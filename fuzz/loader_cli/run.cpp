// loader_cli_fuzz, the random tester of the loader's command line model (what it is and does:
// loader_cli.h): running and checking its cases, and its command line.
#include <dirent.h>
#include <getopt.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "loader_cli.h"
#include "texts.h"

namespace
{

// WNOWAIT leaves an ended child waitable, so asking here does not take its exit status away from
// the code that reaps it. With WNOHANG, waitid also returns 0 when the child still runs; si starts
// zeroed, so si_pid tells the two apart.
bool exited(pid_t pid)
{
    siginfo_t si = {};
    return waitid(P_PID, (id_t)pid, &si, WEXITED | WNOHANG | WNOWAIT) == 0 && si.si_pid == pid;
}

// Reading a log also deletes it. run_case calls this before a run to drop leftovers and after it
// to collect that run's reports. A folder that cannot be opened gives an empty list.
std::vector<std::string> take_logs(const std::string &dir)
{
    std::vector<std::string> logs;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return logs;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::string p = dir + "/" + e->d_name;
        std::ifstream in(p);
        std::stringstream ss;
        ss << in.rdbuf();
        logs.push_back(ss.str());
        unlink(p.c_str());
    }
    closedir(d);
    return logs;
}

std::string shown(const std::string &s)
{
    // The cut is made before escaping, so no escape sequence is split; the byte count added is
    // that of the whole text.
    const size_t max = 600;
    std::string e = escape(s.substr(0, max));
    return "\"" + e + "\"" + (s.size() > max ? "... (" + std::to_string(s.size()) + " bytes)" : "");
}

std::string shown(const Bytes &b)
{
    return shown(std::string(b.begin(), b.end()));
}

struct Outcome {
    std::string cls;  // the class the model gave the run
    std::string fail; // empty when the run was right
};

// Runs one case and compares the result with the model's prediction. The case comes by value
// because the cap and the link are settled here; *decided hands the settled case back, so that a
// failure is saved as it ran.
Outcome run_case(Files &w, Case c, Rng &rng, Case *decided)
{
    std::vector<std::string> args;
    for (auto &a : c.args)
        args.push_back(w.resolve(a));
    // The order matters: front() compares the image size with the cap, and decide_link() takes the
    // result of front().
    decide_cap(c, rng);
    Front f = front(args, c.nobody, c.cap_mb);
    decide_link(c, f, w, rng);
    *decided = c;
    TtyIn tin;
    if (f.tmode && c.link == Link::Board)
        tin = predict_tty(f, c, w);
    Expect e = predict(f, c, tin);
    Outcome oc;
    oc.cls = e.cls;

    w.reset_terminal();
    if (c.link == Link::Board && f.tmode) {
        // The input is queued before the loader starts. The closing 0x04 ends it and is not part
        // of the bytes the model expects at the board.
        Bytes typed = c.input;
        typed.push_back(0x04);
        if (f.tty == w.pty.path)
            w.pty.type(std::string(typed.begin(), typed.end()));
        else if (f.tty == w.ttyfifo &&
                 write(w.fifo_fd, typed.data(), typed.size()) != (ssize_t)typed.size())
            throw std::runtime_error("fifo write");
    }
    unlink(w.s.log().c_str());
    take_logs(w.san);

    Options o;
    // The sanitizer runtime adds the process id to this path, so take_logs() reads the whole
    // folder rather than one name.
    std::string san = "log_path=" + w.san + "/log";
#ifdef LOADER_SANITIZED
    // max_allocation_size_mb applies the model's cap, and allocator_may_return_null makes a
    // refused request return null instead of ending the program, so the loader's own message can
    // be checked.
    o.env = {"ASAN_OPTIONS=exitcode=86:detect_leaks=1:allocator_may_return_null=1:"
             "max_allocation_size_mb=" +
                 std::to_string(c.cap_mb) + ":" + san,
             "UBSAN_OPTIONS=exitcode=86:halt_on_error=1:print_stacktrace=1:" + san};
#else
    o.mem_limit = (size_t)c.cap_mb << 20;
#endif
    o.as_nobody = c.nobody;
    if (c.link == Link::None)
        o.env.push_back("VFTDI_DEVICES=0");
    if (c.link == Link::Fault)
        o.env.push_back("VFTDI_FAULT=" + c.fault);
    // The 16 bytes of the frame pass first, so the unplug counts image bytes only: c.unplug = 100
    // gives a limit of 116.
    if (c.link == Link::Board && c.unplug > 0)
        o.env.push_back("VFTDI_UNPLUG_AFTER_BYTES=" + std::to_string(16 + c.unplug));

    std::unique_ptr<Line> board;
    // The line has to listen before run_loader() starts the process that connects to it.
    if (c.link == Link::Board)
        board.reset(new Line(Line::listen(w.s.line())));
    Bytes frame, image, sent, extra;
    bool connected = false, hung = false;
    // Plays the board while the loader runs. One deadline of 10 s covers both the wait for a
    // connection and the wait for the end.
    o.during = [&](pid_t pid) {
        double deadline = now_s() + 10;
        if (board) {
            // A loader that ends without connecting, as after a refused baud rate, stops this wait
            // early.
            while (!(connected = board->accept(10)) && !exited(pid) && now_s() < deadline) {
            }
            if (connected) {
                frame = board->read(16, 3000);
                // Rounded up, so there are at most c.split pieces: 4 bytes split in 3 give a step
                // of 2 and two pieces. An empty answer gives step 0, but then the loop does not
                // run. c.split must not be 0.
                size_t step = (c.answer.size() + c.split - 1) / c.split;
                for (size_t i = 0; i < c.answer.size(); i += step) {
                    if (i)
                        std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    board->write(
                        Bytes(c.answer.begin() + (long)i,
                              c.answer.begin() + (long)std::min(c.answer.size(), i + step)));
                }
                // Each read asks for just the number of bytes the model expects, so a surplus ends
                // up in extra and is reported there.
                image = board->read(e.image.size(), 3000);
                sent = board->read(e.sent.size(), 3000);
                extra = board->read(1 << 16, 3000); // ends when the line closes
            }
        }
        while (!exited(pid)) {
            if (now_s() > deadline) {
                hung = true;
                kill(pid, SIGKILL);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    };
    Result res = run_loader(w.s, args, o);

    // Problems are gathered rather than stopping at the first, so one report shows all that
    // differed.
    std::vector<std::string> problems;
    auto bad = [&](const std::string &what) { problems.push_back(what); };
    for (auto &log : take_logs(w.san)) {
        // With the allocation limit the sanitizer only warns of the refused request.
        static const std::regex warn("==[0-9]+==WARNING: AddressSanitizer failed to allocate "
                                     "0x[0-9a-f]+ bytes\n");
        if (!(e.cls == "alloc" && std::regex_match(log, warn)))
            bad("sanitizer report:\n" + log);
    }
    // This is tested before the signal, since a hung loader was ended by the SIGKILL above.
    if (hung)
        bad("no end within 10 s");
    else if (res.termsig)
        bad("ended by signal " + std::to_string(res.termsig));
    else if (res.status != e.status)
        bad("exit status " + std::to_string(res.status) + ", expected " + std::to_string(e.status));
    // The version line ends in a date the model cannot predict, so only its form is checked; the
    // day may be padded with a blank.
    static const std::regex version(version_prefix + "[A-Z][a-z]{2} [ 1-3][0-9] [0-9]{4}\n");
    if (e.version ? !std::regex_match(res.out, version) : res.out != e.out)
        bad("stdout " + shown(res.out) + "\n  expected " +
            (e.version ? std::string("the version line") : shown(e.out)));
    if (res.err != e.err)
        bad("stderr " + shown(res.err) + "\n  expected " + shown(e.err));
    if (board) {
        // Not being reached is a fault only where a frame is due: with a bad baud rate the model
        // expects none.
        if (!connected && !e.frame.empty())
            bad("the board was never reached");
        if (frame != e.frame)
            bad("frame " + hex(frame) + ", expected " + hex(e.frame));
        // Length of the common prefix; mismatch stops at the end of the shorter range.
        size_t same =
            (size_t)(std::mismatch(image.begin(), image.end(), e.image.begin(), e.image.end())
                         .first -
                     image.begin());
        // After an unplug, any correct prefix of the file up to image_max will do: 300 right bytes
        // of 1000 pass when image_max is 400. Otherwise the image must match in full.
        if (c.unplug > 0 ? same < image.size() || image.size() > e.image_max : image != e.image)
            bad("image of " + std::to_string(image.size()) + " bytes, the first " +
                std::to_string(same) + " right; expected " +
                (c.unplug > 0 ? "at most " + std::to_string(e.image_max) + " of " : "") +
                "the file's " + std::to_string(e.image.size()));
        if (sent != e.sent)
            bad("terminal bytes " + shown(sent) + ", expected " + shown(e.sent));
        if (!extra.empty())
            bad("bytes past the end " + shown(extra));
    }
    termios now{};
    tcgetattr(w.pty.slave, &now);
    if (!same_settings(now, w.tty0))
        bad("the pty's settings were not put back");
    // The master side yields what was written to the pty or echoed by it.
    char junk[256];
    ssize_t k = read(w.pty.master, junk, sizeof junk);
    if (k > 0)
        bad("the pty got " + shown(std::string(junk, (size_t)k)));
    // A case may name the class it is meant to reach. It is compared with the model's class, so a
    // case that drifts to another path is noticed.
    if (!c.outcome.empty() && c.outcome != e.cls)
        bad("the case ends as " + e.cls + ", not as " + c.outcome);

    if (!problems.empty()) {
        // record() relies on this layout: one heading line, the case, then problems indented by
        // two blanks.
        std::string s = "case (" + c.origin + "):\n" + format_case(c) + "outcome " + e.cls + "\n";
        for (auto &p : problems)
            s += "  " + p + "\n";
        std::string log = w.s.read_log();
        if (!log.empty())
            s += "adapter log:\n" + log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
        oc.fail = s;
    }
    return oc;
}

// ---- Driver -------------------------------------------------------------------------------

struct Shared {
    // The seeds, until, seed and faildir are set before the workers start and only read by them.
    std::vector<Case> seeds;
    double until = 0;
    uint64_t seed = 0;
    std::string faildir;
    // Guards the counters below while workers run; main reads them without it after the joins.
    std::mutex mu;
    std::map<std::string, long> classes, links;
    long runs = 0, generated = 0;
    int failures = 0;
};

const char *link_name(const Case &c)
{
    switch (c.link) {
    case Link::None:
        return "no adapter";
    case Link::Fault:
        return "failing adapter";
    case Link::Device:
        return "adapter, no board";
    case Link::Board:
        return c.unplug > 0 ? "board, unplugged" : "board";
    default:
        return "?";
    }
}

void record(Shared &sh, int id, const Case &c, const Outcome &oc)
{
    // Held while printing too, so that reports of different workers do not mix.
    std::lock_guard<std::mutex> g(sh.mu);
    sh.runs++;
    sh.classes[oc.cls]++;
    sh.links[link_name(c)]++;
    if (oc.fail.empty())
        return;
    int n = ++sh.failures;
    fprintf(stderr, "FAIL %d (worker %d) %s\n", n, id, oc.fail.c_str());
    // Only the first 20 failures are saved; later ones are still printed.
    if (!sh.faildir.empty() && n <= 20) {
        std::string p = sh.faildir + "/loader_cli_failure" + std::to_string(n) + ".case";
        std::ofstream out(p);
        std::istringstream msg(oc.fail);
        std::string line;
        std::getline(msg, line); // the text after the case's own lines, as comments
        out << "# " << line << "\n" << format_case(c);
        bool past = false;
        while (std::getline(msg, line)) {
            // Once set, past stays set, so the adapter log's lines, which are not indented, are
            // kept as well.
            past = past || line.rfind("  ", 0) == 0;
            if (past)
                out << "# " << line << "\n";
        }
        fprintf(stderr, "  replay: loader_cli_fuzz -s 0 %s\n", p.c_str());
    }
}

void worker(Shared &sh, int id, int jobs)
{
    // Each worker has its own random stream, and worker 0 uses the seed as given. The number of
    // jobs decides who runs which seed case, so repeating a run needs the same -j as well as the
    // same seed.
    Rng rng(sh.seed + (uint64_t)id * 0x9e3779b97f4a7c15ull);
    Files w;
    check_files(w);
    check_model(w);
    // The workers share the cases by stride: of 4, worker 1 takes 1, 5, 9 and so on. Neither the
    // time nor the failure count stops this loop, so -s 0 still replays every file.
    for (size_t i = (size_t)id; i < sh.seeds.size(); i += (size_t)jobs) {
        Case d;
        Outcome oc = run_case(w, sh.seeds[i], rng, &d);
        record(sh, id, d, oc);
    }
    while (now_s() < sh.until) {
        {
            // The lock is released before the slow run. Runs under way in other workers still
            // finish, so the total can pass 5.
            std::lock_guard<std::mutex> g(sh.mu);
            if (sh.failures >= 5)
                return;
            sh.generated++;
        }
        // Mostly command lines of the documented form, which get past the file test.
        Case c;
        // Below 6 a seed is mutated, from 6 to 17 a structured case is made, and above that a
        // random one. Without seeds the first share goes to structured cases.
        int k = pick_int(rng, 0, 19);
        if (k < 6 && !sh.seeds.empty())
            mutate(c = pick(rng, sh.seeds), rng);
        else
            c = k < 18 ? structured(rng) : random_case(rng);
        if (chance(rng, 0.1))
            c.nobody = true;
        Case d;
        Outcome oc = run_case(w, c, rng, &d);
        record(sh, id, d, oc);
    }
}

} // namespace

int main(int argc, char **argv)
{
    Shared sh;
    double seconds = 40;
    int jobs = 4;
    sh.seed = (uint64_t)std::chrono::steady_clock::now().time_since_epoch().count();
    // The environment is read first, so the options override it.
    if (const char *e = getenv("LOADER_CLI_FUZZ_SECONDS"))
        seconds = atof(e);
    if (const char *e = getenv("LOADER_CLI_FUZZ_JOBS"))
        jobs = atoi(e);
    if (const char *e = getenv("LOADER_CLI_FUZZ_SEED"))
        sh.seed = strtoull(e, nullptr, 0);
    int opt;
    while ((opt = getopt(argc, argv, "s:j:r:o:")) != -1) {
        if (opt == 's')
            seconds = atof(optarg);
        else if (opt == 'j')
            jobs = atoi(optarg);
        else if (opt == 'r')
            sh.seed = strtoull(optarg, nullptr, 0);
        else if (opt == 'o')
            sh.faildir = optarg;
        else {
            fprintf(stderr,
                    "usage: %s [-s SECONDS] [-j JOBS] [-r SEED] [-o FAILDIR] "
                    "CORPUS_DIR|CASE_FILE...\n",
                    argv[0]);
            return 2;
        }
    }
    // Done before the chdir below, so relative case paths still refer to the caller's folder.
    for (int i = optind; i < argc; i++)
        if (!load_cases(argv[i], &sh.seeds))
            return 2;
    // Text that is no number gives 0 jobs; with a stride of 0, the seed loop in worker() would not
    // advance.
    jobs = std::max(1, jobs);

    // Relative names of the generated arguments resolve in an empty folder.
    Scratch cwd;
    if (chdir(cwd.dir.c_str()) != 0)
        return 2;
    // Writing to a line the loader has closed then returns an error instead of ending the tester.
    signal(SIGPIPE, SIG_IGN);
    printf("loader: %s\nseed %llu, %d workers, %.0f s, %zu cases from files\n", loader_path.c_str(),
           (unsigned long long)sh.seed, jobs, seconds, sh.seeds.size());
    fflush(stdout);
    double t0 = now_s();
    sh.until = t0 + seconds;
    std::vector<std::thread> ts;
    // Each thread writes only its own element, so no lock is needed.
    std::vector<std::string> errors(jobs);
    for (int i = 0; i < jobs; i++)
        ts.emplace_back([&, i] {
            // An exception that left the thread function would end the whole process.
            try {
                worker(sh, i, jobs);
            } catch (const std::exception &ex) {
                errors[i] = ex.what();
            }
        });
    for (auto &t : ts)
        t.join();
    if (chdir("/") != 0)
        return 2;

    printf("%ld runs (%ld generated) in %.1f s\n", sh.runs, sh.generated, now_s() - t0);
    for (auto &c : sh.classes)
        printf("  %-9s %ld\n", c.first.c_str(), c.second);
    for (auto &c : sh.links)
        printf("  %-18s %ld\n", c.first.c_str(), c.second);
    // A worker that stopped on an exception counts as a failure, so a model that fails its own
    // check cannot end in exit status 0.
    for (auto &e : errors)
        if (!e.empty()) {
            fprintf(stderr, "worker error: %s\n", e.c_str());
            sh.failures++;
        }
    printf(sh.failures ? "%d failures\n" : "no failures\n", sh.failures);
    return sh.failures ? 1 : 0;
}
