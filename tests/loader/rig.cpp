/*
 * Turns a RigCase into environment settings, arguments and steps for one loader process, then
 * gathers what the process and its terminal left into a RigRun. Steps are parsed before anything
 * else, so an unreadable one returns with status still -1. The rest play from the during callback,
 * and the fault they report decides ok.
 */
#include "rig.h"

#include <memory>

#include "harness.h"
#include "library.h"
#include "steps.h"

std::vector<std::string> rig_args(const std::vector<std::string> &args, const std::string &dir,
                                  const std::string &pty)
{
    std::vector<std::string> out;
    for (std::string a : args) {
        for (auto [k, v] : {std::pair<std::string, std::string>{"@PTY", pty}, {"@DIR", dir}}) {
            size_t at;
            // The search restarts at the front after each replacement, so a value must not contain
            // its own key. With dir "/tmp/x", "@DIR/a.bin" becomes "/tmp/x/a.bin".
            while ((at = a.find(k)) != std::string::npos)
                a.replace(at, k.size(), v);
        }
        out.push_back(a);
    }
    return out;
}

RigRun HostRig::run(const RigCase &c, const Scratch &s, const std::function<void()> &on_raw)
{
    RigRun r;
    std::vector<Step> steps;
    if (!parse_steps(c.steps, &steps, &r.fault))
        return r;
    for (auto &[name, n] : c.images)
        s.image(name, n);
    Options o;
    if (!c.adapter)
        o.env.push_back("VFTDI_DEVICES=0");
    // Zero is a real setting here; only a negative value leaves the variable out.
    if (c.unplug_ms >= 0)
        o.env.push_back("VFTDI_UNPLUG_AFTER_MS=" + std::to_string(c.unplug_ms));
    if (c.unplug_bytes >= 0)
        o.env.push_back("VFTDI_UNPLUG_AFTER_BYTES=" + std::to_string(c.unplug_bytes));
    std::unique_ptr<StepTerminal> term;
    if (!c.pty.empty())
        term = std::make_unique<StepTerminal>(c.pty);
    // Without a terminal, "@PTY" in an argument becomes empty text.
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
    // A loader that exits nonzero still counts as ok; judging status is left to the caller.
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
