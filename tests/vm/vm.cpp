/*
 * Starts one QEMU guest per process and runs test cases in it. boot() opens Unix listening
 * sockets, forks QEMU and accepts its connections: one for control, one per gadget line. Once the
 * guest says "ready", a relay thread per gadget carries its line. vm_run() stores the case's far
 * ends under the mutex, sends the case as text on the control port and parses the result line that
 * bears its number. The control socket and its buffer have no lock, so cases must run one at a
 * time. The guest lives until exit, when ~Vm() stops QEMU first and the relays after it.
 */
#include "vm.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "common.h"
#include "library.h"
#include "port_frame.h"
#include "steps.h"

// The guest's gadgets, each with its virtio-serial port (line, line2).
constexpr int kGadgets = 2;

// State of the one guest. mu guards far_paths alone: the relay threads read lines without a lock,
// which works because boot() fills lines before it starts them. A descriptor of -1 is not open.
struct Vm {
    Scratch s;
    // Goes back to -1 once the process is reaped, so that no later kill or wait hits a pid the
    // system has reused.
    pid_t qemu = -1;
    int ctl = -1;
    int lines[kGadgets] = {-1, -1};
    // Bytes read past the last line that ctl_line() returned, kept for its next call.
    std::string ctl_buf;
    std::thread relays[kGadgets];
    std::mutex mu;
    std::string far_paths[kGadgets]; // the current case's far end of each gadget's line
    // Number of the last case sent; it ties the guest's answers to their case.
    int cases = 0;
    ~Vm();
};

namespace
{

int listen_at(const std::string &path)
{
    // Close-on-exec keeps this socket out of QEMU, which is forked and executed while it is open.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (bind(fd, (sockaddr *)&a, sizeof a) || listen(fd, 1))
        return -1;
    return fd;
}

// An empty path means that the case has no far end. The relay takes the -1 as "not connected" and
// drops what the guest sends.
int connect_to(const std::string &path)
{
    if (path.empty())
        return -1;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (connect(fd, (sockaddr *)&a, sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Gives -1 on a timeout and on an interrupted poll alike; accept_from() simply tries again.
int accept_within(int lfd, int ms)
{
    pollfd p{lfd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0)
        return -1;
    return accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
}

bool write_all(int fd, const void *p, size_t n)
{
    const char *c = (const char *)p;
    while (n > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error, where SIGPIPE could end
        // the whole test program. A short send is continued from where it stopped.
        ssize_t r = send(fd, c, n, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        c += r;
        n -= (size_t)r;
    }
    return true;
}

// The result of the write is dropped: when the port is dead, the relay learns it from its own next
// recv.
void send_frame(int fd, char type, int gen, const char *p, size_t n)
{
    std::string f;
    port_frame::put(f, type, gen, p, n);
    write_all(fd, f.data(), f.size());
}

// Carries gadget g's line: frames from the guest to the case's far end and back.
void relay(Vm *vm, int g)
{
    // Received bytes that do not yet make a whole frame wait here for the next recv.
    std::string in;
    // gen is the number from the last kOpen frame. Frames with another number are left-overs of an
    // earlier gadget run and are skipped.
    int far = -1, gen = -1, port = vm->lines[g];
    for (;;) {
        pollfd p[2] = {{port, POLLIN, 0}, {far, POLLIN, 0}};
        if (poll(p, far >= 0 ? 2 : 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // The far end is served before the port, because a kOpen handled further down can replace
        // far, and p[1] would then speak of the old socket. Testing for any event, not just
        // POLLIN, also catches a hang-up, which recv then reports.
        if (far >= 0 && p[1].revents) {
            char b[8192];
            ssize_t n = recv(far, b, sizeof b, 0);
            if (n > 0) {
                send_frame(port, port_frame::kData, gen, b, (size_t)n);
            } else {
                close(far);
                far = -1;
                send_frame(port, port_frame::kClose, gen, nullptr, 0);
            }
        }
        if (!p[0].revents)
            continue;
        char b[65536];
        ssize_t n = recv(port, b, sizeof b, 0);
        if (n <= 0)
            return; // QEMU ended
        in.append(b, (size_t)n);
        // One recv may bring several frames or end inside one. The loop takes the whole ones and
        // leaves the rest in the buffer.
        for (port_frame::Frame f; port_frame::take(in, &f);) {
            if (f.type == port_frame::kOpen) {
                if (far >= 0)
                    close(far);
                std::string path;
                {
                    // The path is copied under the lock and the connection made after it, so that
                    // a slow connect does not hold up vm_run().
                    std::lock_guard<std::mutex> l(vm->mu);
                    path = vm->far_paths[g];
                }
                far = connect_to(path);
                // Taken even when the connect failed: far is then -1 and this run's data is
                // dropped. With gen 7 set here, a late data frame of gen 6 no longer reaches the
                // new far end.
                gen = f.gen;
            } else if (f.gen == gen && far >= 0) {
                if (f.type == port_frame::kData &&
                    !write_all(far, f.payload.data(), f.payload.size())) {
                    close(far);
                    far = -1;
                } else if (f.type == port_frame::kClose) {
                    close(far);
                    far = -1;
                }
            }
        }
    }
}

// One line from the guest's control port, within ms.
bool ctl_line(Vm *vm, std::string *line, int ms)
{
    // One deadline for the whole call, so a line that arrives in pieces does not restart the wait.
    double end = now_s() + ms / 1000.0;
    for (;;) {
        // The buffer comes first, since an earlier read may have brought several lines; such a
        // line is returned without polling.
        size_t nl = vm->ctl_buf.find('\n');
        if (nl != std::string::npos) {
            *line = vm->ctl_buf.substr(0, nl);
            vm->ctl_buf.erase(0, nl + 1);
            return true;
        }
        int left = (int)((end - now_s()) * 1000);
        pollfd p{vm->ctl, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left) <= 0)
            return false;
        char b[65536];
        ssize_t n = read(vm->ctl, b, sizeof b);
        if (n <= 0)
            return false;
        vm->ctl_buf.append(b, (size_t)n);
    }
}

// Waits for QEMU to connect to a listening socket; -1 at once when QEMU has ended.
int accept_from(Vm *vm, int lfd, int ms)
{
    // Waits in slices of 100 ms, at most 200 of them for 20000 ms, and looks between slices
    // whether QEMU has died, so a failed start is noticed early.
    for (int waited = 0; waited < ms; waited += 100) {
        int fd = accept_within(lfd, 100);
        if (fd >= 0)
            return fd;
        int st;
        if (waitpid(vm->qemu, &st, WNOHANG) == vm->qemu) {
            vm->qemu = -1;
            return -1;
        }
    }
    return -1;
}

// Returns nullptr with *why set when there is no guest. *fault is set only when QEMU connected all
// its ports but "ready" did not come; the other failures count as a reason to skip.
Vm *boot(std::string *why, bool *fault)
{
    std::string dir = VM_IMAGE_DIR;
    if (access((dir + "/initrd").c_str(), R_OK) != 0) {
        std::string r = slurp(dir + "/skip-reason");
        *why = r.empty() ? "no guest image in " + dir + " (the vm_image test makes it)" : r;
        return nullptr;
    }
    auto *vm = new Vm;
    std::string ctl_path = vm->s.path("ctl");
    // The sockets listen before QEMU is forked, because QEMU is the connecting side and needs them
    // there when it starts.
    int lc = listen_at(ctl_path), ll[kGadgets];
    std::vector<std::string> ports;
    for (int g = 0; g < kGadgets; g++) {
        // Gadget 0 gets "line" and gadget 1 "line2". The name serves as the socket's file name,
        // the chardev id and the port name in the guest.
        std::string name = g == 0 ? "line" : "line" + std::to_string(g + 1);
        ll[g] = listen_at(vm->s.path(name));
        ports.insert(ports.end(), {"-chardev", "socket,id=" + name + ",path=" + vm->s.path(name),
                                   "-device", "virtserialport,chardev=" + name + ",name=" + name});
    }
    // panic=-1 makes a panicking kernel reboot at once, and -no-reboot turns that into QEMU's
    // exit. The control port then closes and the wait for a line ends without running out its
    // time.
    std::vector<std::string> argv = {"qemu-system-x86_64",
                                     "-accel",
                                     "tcg",
                                     "-m",
                                     "512",
                                     "-smp",
                                     "2",
                                     "-nodefaults",
                                     "-no-user-config",
                                     "-display",
                                     "none",
                                     "-no-reboot",
                                     "-kernel",
                                     dir + "/vmlinux",
                                     "-initrd",
                                     dir + "/initrd",
                                     "-append",
                                     "console=ttyS0 panic=-1 quiet loglevel=4",
                                     "-serial",
                                     "file:" + vm->s.path("console.log"),
                                     "-device",
                                     "virtio-serial-pci",
                                     "-chardev",
                                     "socket,id=ctl,path=" + ctl_path,
                                     "-device",
                                     "virtserialport,chardev=ctl,name=ctl"};
    // The line ports follow the virtio-serial-pci device, which provides the bus they attach to.
    argv.insert(argv.end(), ports.begin(), ports.end());
    std::vector<char *> v;
    // v points into the strings of argv, so argv must stay unchanged from here until execvp.
    for (auto &a : argv)
        v.push_back((char *)a.c_str());
    v.push_back(nullptr);
    vm->qemu = fork_child(); // the suite's signal dispositions stay out of QEMU
    if (vm->qemu == 0) {
        int null = open("/dev/null", O_RDWR);
        // QEMU's messages go to this file, and so does the child's own when execvp fails; boot()
        // quotes it in *why.
        int err = open(vm->s.path("qemu.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(null, 0);
        dup2(null, 1);
        dup2(err, 2);
        execvp(v[0], v.data());
        dprintf(2, "cannot run %s: %s\n", v[0], strerror(errno));
        // _exit leaves out the exit handlers and the buffered output that the child inherited from
        // the test program.
        _exit(127);
    }
    vm->ctl = accept_from(vm, lc, 20000);
    bool up = vm->ctl >= 0;
    for (int g = 0; g < kGadgets; g++) {
        // After the first failure the other lines are not waited for, but their listening sockets
        // are still closed.
        vm->lines[g] = up ? accept_from(vm, ll[g], 20000) : -1;
        up = up && vm->lines[g] >= 0;
        close(ll[g]);
    }
    close(lc);
    if (!up) {
        // QEMU itself could not run the guest here (no TCG, no memory, ...): the cases skip.
        *why = "qemu-system-x86_64 could not start the guest: " + slurp(vm->s.path("qemu.err"));
        delete vm;
        return nullptr;
    }
    std::string l;
    if (!ctl_line(vm, &l, 120000) || l != "ready") {
        // QEMU runs but the guest is broken: a fault of ours, not a reason to skip.
        *fault = true;
        *why = "the guest did not come up; its console:\n" + slurp(vm->s.path("console.log"));
        delete vm;
        return nullptr;
    }
    // The relays start last, when all lines are open. The failure paths above therefore delete a
    // Vm that has no running thread.
    for (int g = 0; g < kGadgets; g++)
        vm->relays[g] = std::thread(relay, vm, g);
    return vm;
}

} // namespace

Vm::~Vm()
{
    if (ctl >= 0) {
        // The length sent is 5: the terminating null stays out of the line.
        const char q[] = "quit\n";
        write_all(ctl, q, sizeof q - 1);
    }
    if (qemu > 0) {
        // Gives the guest 100 times 50 ms, about 5 s, to end by itself before SIGKILL.
        for (int i = 0; i < 100; i++) {
            if (waitpid(qemu, nullptr, WNOHANG) == qemu) {
                qemu = -1;
                break;
            }
            usleep(50000);
        }
        if (qemu > 0) {
            kill(qemu, SIGKILL);
            waitpid(qemu, nullptr, 0);
        }
    }
    // The order matters: shutdown wakes a relay blocked in poll, join waits until it has left, and
    // only then is the descriptor closed. Closed earlier, its number could be reused while the
    // relay still used it.
    for (int g = 0; g < kGadgets; g++) {
        if (lines[g] >= 0)
            shutdown(lines[g], SHUT_RDWR);
        if (relays[g].joinable())
            relays[g].join();
        if (lines[g] >= 0)
            close(lines[g]);
    }
    if (ctl >= 0)
        close(ctl);
    // The guest's console (kernel and gadget messages), kept where VM_CONSOLE says.
    if (const char *keep = getenv("VM_CONSOLE")) {
        // The error_code form does not throw; an exception leaving a destructor would end the
        // program. QEMU has ended by now, so the log is complete.
        std::error_code e;
        std::filesystem::copy_file(s.path("console.log"), keep,
                                   std::filesystem::copy_options::overwrite_existing, e);
        if (e)
            fprintf(stderr, "VM_CONSOLE: %s\n", e.message().c_str());
    }
}

// The statics are set up once, on the first call. A failed boot is not tried again: later calls
// return the same reason and fault.
Vm *vm_get(std::string *why, bool *fault)
{
    static std::string reason;
    static bool broken = false;
    static Vm *vm = boot(&reason, &broken);
    // Being static, this registers the handler once. Registered after reason was constructed, it
    // runs before reason is destroyed. With no guest it deletes a null pointer, which does
    // nothing.
    static bool cleanup = (atexit([] { delete vm; }), true);
    (void)cleanup;
    *why = reason;
    *fault = broken;
    return vm;
}

// Blocks until the guest answers. r.ok is set only when a result arrives with no fault; each early
// return leaves its reason in r.fault.
RigRun vm_run(Vm *vm, const GuestCase &c, const std::vector<std::string> &far_ends,
              const std::function<void(const std::string &)> &on_mark)
{
    RigRun r;
    std::vector<Step> steps;
    if (!parse_steps(c.steps, &steps, &r.fault))
        return r;
    std::vector<std::string> gadget = c.gadget;
    // A negative value means no unplugging. Zero is a real setting and has to be passed on: the
    // gadget then goes away at the reset request itself.
    if (c.unplug_ms >= 0)
        gadget.insert(gadget.end(), {"--unplug-ms", std::to_string(c.unplug_ms)});
    if (c.unplug_bytes >= 0)
        gadget.insert(gadget.end(), {"--unplug-bytes", std::to_string(c.unplug_bytes)});
    if (getenv("VM_GADGET_VERBOSE")) // the gadget's trace on the guest's console (VM_CONSOLE)
        gadget.push_back("--verbose");
    if (c.adapters > kGadgets) {
        r.fault = "the guest has " + std::to_string(kGadgets) + " gadgets";
        return r;
    }
    {
        // Must come before the case is sent, since the gadget's kOpen makes a relay read these
        // paths. Gadgets beyond far_ends get an empty path, so none keeps the previous case's.
        std::lock_guard<std::mutex> l(vm->mu);
        for (int g = 0; g < kGadgets; g++)
            vm->far_paths[g] = g < (int)far_ends.size() ? far_ends[g] : "";
    }
    int id = ++vm->cases;
    // The case is text, one item to a line. Free text goes through hex_word, as the texts in the
    // answer come back through unhex_word.
    std::ostringstream o;
    o << "case " << id << "\n";
    for (auto &[name, n] : c.images)
        o << "image " << name << " " << n << "\n";
    for (auto &g : gadget)
        o << "gadget " << hex_word(g) << "\n";
    o << "adapters " << c.adapters << "\n";
    if (c.choose)
        o << "choose " << hex_word(*c.choose) << "\n";
    if (!c.pty.empty())
        o << "pty " << c.pty << "\n";
    if (c.stdio)
        o << "stdio\n";
    for (const Step &st : steps)
        o << "step " << step_line(st) << "\n";
    // The program's path goes first, so the arg lines together form its argv.
    o << "arg " << hex_word(c.program) << "\n";
    for (const std::string &a : c.args)
        o << "arg " << hex_word(a) << "\n";
    o << "run\n";
    std::string msg = o.str();
    if (!write_all(vm->ctl, msg.data(), msg.size())) {
        r.fault = "the guest's control port is gone";
        return r;
    }
    std::string line;
    // The 120 s hold for each line, not for the whole case: a mark starts the wait anew.
    while (ctl_line(vm, &line, 120000)) {
        std::istringstream in(line);
        std::string w, rid;
        in >> w >> rid;
        // For case 3, "mark 3 raw" calls on_mark("raw"). The call is made on this thread, so no
        // further line is read until it returns.
        if (w == "mark" && rid == std::to_string(id) && on_mark) {
            in >> w;
            on_mark(w);
        }
        // Skips marks and the late answer of an earlier case that vm_run() had given up on.
        if (w != "result" || rid != std::to_string(id))
            continue;
        // The rest of the line is key=value words in no fixed order; unknown keys are ignored.
        // "ms=1500" gives 1.5 seconds, "tty_after=1,0" gives true and false, "cpu=-" gives -1, and
        // "echo=-" adds no times.
        while (in >> w) {
            // Splits at the first '=', so further ones stay in the value.
            size_t eq = w.find('=');
            std::string k = w.substr(0, eq), val = w.substr(eq + 1);
            if (k == "status")
                r.status = atoi(val.c_str());
            else if (k == "termsig")
                r.termsig = atoi(val.c_str());
            else if (k == "ms")
                r.seconds = atoi(val.c_str()) / 1000.0;
            else if (k == "tty_before" || k == "tty_after")
                for (std::istringstream e(val); std::getline(e, w, ',');)
                    (k == "tty_before" ? r.kernel_tty_before : r.kernel_tty_after)
                        .push_back(w == "1");
            else if (k == "raw_ok")
                r.raw_ok = val == "1";
            else if (k == "restored")
                r.restored = val == "1";
            else if (k == "out")
                r.out = unhex_word(val);
            else if (k == "err")
                r.err = unhex_word(val);
            else if (k == "screen")
                r.screen = unhex_word(val);
            else if (k == "pty")
                r.pty = unhex_word(val);
            else if (k == "fault")
                r.fault = unhex_word(val);
            else if (k == "cpu")
                r.cpu = val == "-" ? -1 : atof(val.c_str());
            else if (k == "echo")
                for (std::istringstream e(val); std::getline(e, w, ',');)
                    if (w != "-")
                        r.echo_ms.push_back(atof(w.c_str()));
        }
        // Tells only that the case was carried out. A program that ended with a non-zero status
        // still gives ok, and the caller checks the status.
        r.ok = r.fault.empty();
        return r;
    }
    // Reached when no line came in time or the control port closed.
    r.fault = "the guest did not answer the case";
    return r;
}

RigRun GuestRig::run(const RigCase &c, const Scratch &s, const std::function<void()> &on_raw)
{
    GuestCase g;
    // Copies only the RigCase part, so the program, the extra gadget options and stdio keep their
    // GuestCase defaults.
    static_cast<RigCase &>(g) = c;
    std::vector<std::string> far_ends;
    // Adapter numbers start at 1, so adapter k's socket lands at index k - 1, where vm_run() looks
    // for gadget k's far end.
    for (int k = 1; k <= c.adapters; k++)
        far_ends.push_back(rig_line(s, k));
    return vm_run(vm_, g, far_ends, [&](const std::string &mark) {
        if (mark == "raw" && on_raw)
            on_raw();
    });
}

// Returns the reason why this rig cannot meet a need, or nullptr when it names no obstacle.
const char *GuestRig::lacks(Need n) const
{
    if (n == Need::fast_terminal)
        return "under TCG the guest's loader pauses longer than the chip's 256-byte receive "
               "buffer lasts at 115200 baud, and the chip drops bytes (the rates are in the "
               "benchmarks)";
    return nullptr;
}

// The gadget goes at the open's reset request.
std::string GuestRig::unplugged_at_open() const
{
    return lib.reset;
}

// Both libraries list dummy_hcd's second bus first (the one of gadget 2, on dummy_udc.1).
int GuestRig::listed_first() const
{
    return 2;
}
