/*
 * Runs one end-to-end case against the virtual adapter and supplies the text helpers that turn a
 * case's placeholders into real paths and adapter names. A run goes in a fixed order: parse the
 * steps, write the images, describe the adapters in environment variables, open the terminal, then
 * start the loader with the steps as its callback. The terminal comes before the arguments because
 * they may contain its path. Results gather in one RigRun, whose fault text decides whether the
 * case counts as run.
 */
#include "rig.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <memory>

#include "harness.h"
#include "library.h"
#include "steps.h"

// Each search starts again at the front of the argument, so a value must not contain its own
// marker or the loop never ends. With no terminal, "@PTY" becomes empty text.
std::vector<std::string> rig_args(const std::vector<std::string> &args, const std::string &dir,
                                  const std::string &pty)
{
    std::vector<std::string> out;
    for (std::string a : args) {
        for (auto [k, v] : {std::pair<std::string, std::string>{"@PTY", pty}, {"@DIR", dir}}) {
            size_t at;
            while ((at = a.find(k)) != std::string::npos)
                a.replace(at, k.size(), v);
        }
        out.push_back(a);
    }
    return out;
}

std::string rig_line(const Scratch &s, int k)
{
    return k == 1 ? s.line() : s.path("line" + std::to_string(k));
}

std::string rig_serial(int k)
{
    // Adapter 1 gives "BENCH-A", adapter 2 "BENCH-B".
    return "BENCH-" + std::string(1, (char)('A' + k - 1));
}

// Copies the text left to right and never rescans what it inserted. Exactly one digit is read
// after a marker, so "@PORT12" yields adapter 1's port followed by "2"; a marker without a digit
// is copied as it stands.
std::string rig_choice(const std::string &choose, const std::function<RigAdapter(int)> &of)
{
    std::string out;
    for (size_t i = 0; i < choose.size();) {
        bool done = false;
        for (const char *name : {"@SERIAL", "@DEVICE", "@PORT"}) {
            size_t n = strlen(name);
            if (choose.compare(i, n, name) != 0 || i + n >= choose.size() ||
                !isdigit((unsigned char)choose[i + n]))
                continue;
            RigAdapter a = of(choose[i + n] - '0');
            out += name[1] == 'S' ? a.serial : name[1] == 'D' ? a.device : a.port;
            i += n + 1;
            done = true;
            break;
        }
        if (!done)
            out += choose[i++];
    }
    return out;
}

void rig_nudge(const std::string &line)
{
    // Non-blocking, so a full accept queue makes connect fail at once instead of hanging the test.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", line.c_str());
    if (fd >= 0 && connect(fd, (sockaddr *)&a, sizeof a) != 0)
        perror(line.c_str());
    if (fd >= 0)
        close(fd);
}

namespace
{

// Where the virtual adapters sit: adapter 1 on a root hub's port, the others behind a hub on
// a second bus, at addresses a bench shows after a few replugs.
RigAdapter host_adapter(int k)
{
    // For k = 2 this gives "d:2/12" and port "2-1.4"; for k = 1, "d:1/11" and "1-1".
    int bus = k == 1 ? 1 : 2, address = 10 + k;
    std::string port = k == 1 ? "1-1" : "2-1." + std::to_string(k + 2);
    return {rig_serial(k), "d:" + std::to_string(bus) + "/" + std::to_string(address), port};
}

} // namespace

RigRun HostRig::run(const RigCase &c, const Scratch &s, const std::function<void()> &on_raw)
{
    RigRun r;
    std::vector<Step> steps;
    // Steps that do not parse end the run before the loader starts, with ok still false.
    if (!parse_steps(c.steps, &steps, &r.fault))
        return r;
    for (auto &[name, n] : c.images)
        s.image(name, n);
    Options o;
    o.env.push_back("VFTDI_DEVICES=" + std::to_string(c.adapters));
    for (int k = 1; k <= c.adapters; k++) {
        RigAdapter a = host_adapter(k);
        std::string n = std::to_string(k);
        o.env.push_back("VFTDI_SOCKET" + n + "=" + rig_line(s, k));
        o.env.push_back("VFTDI_SERIAL" + n + "=" + a.serial);
        o.env.push_back("VFTDI_PORT" + n + "=" + a.port);
        // Only the part after the slash: "d:2/12" gives "12".
        o.env.push_back("VFTDI_ADDRESS" + n + "=" + a.device.substr(a.device.find('/') + 1));
    }
    if (c.choose)
        o.env.push_back("VORNAL_ADAPTER=" + rig_choice(*c.choose, host_adapter));
    // Zero is a real delay, so only a negative value means no unplugging.
    if (c.unplug_ms >= 0)
        o.env.push_back("VFTDI_UNPLUG_AFTER_MS=" + std::to_string(c.unplug_ms));
    if (c.unplug_bytes >= 0)
        o.env.push_back("VFTDI_UNPLUG_AFTER_BYTES=" + std::to_string(c.unplug_bytes));
    std::unique_ptr<StepTerminal> term;
    if (!c.pty.empty())
        term = std::make_unique<StepTerminal>(c.pty);
    r.pty = term ? term->path() : "";
    o.during = [&](pid_t pid) {
        r.fault = run_steps(steps, pid, term.get(), on_raw, &r.echo_ms, &r.cpu);
    };
    std::vector<std::string> args = {LOADER_BIN};
    for (const std::string &a : rig_args(c.args, s.dir, r.pty))
        args.push_back(a);
    Result res = run_loader(s, args, o);
    r.status = res.status;
    r.termsig = res.termsig;
    r.seconds = res.seconds;
    r.out = res.out;
    r.err = res.err;
    if (term) {
        term->finish();
        r.screen = term->screen();
        r.raw_ok = term->raw_ok();
        r.restored = term->restored();
    }
    // Judges the steps, not the loader: an exit status of 255 can still be ok.
    r.ok = r.fault.empty();
    return r;
}

const char *HostRig::lacks(Need n) const
{
    if (n == Need::kernel_driver)
        return "no kernel driver binds the virtual adapter: it is not on the kernel's USB bus";
    return nullptr;
}

std::string HostRig::unplugged_at_open() const
{
    return lib.unplugged_at_open;
}
