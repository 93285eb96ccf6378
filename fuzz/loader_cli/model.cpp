// The model of a loader run that loader_cli_fuzz checks the loader against: see loader_cli.h.
// Its texts and codes are the tests' own (texts.h, library.h).
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "cli_cases.h"
#include "loader_cli.h"
#include "texts.h"

namespace
{

uint32_t atox(const std::string &t)
{
    size_t i = t.rfind("0x", 0) == 0 ? 2 : 0;
    uint32_t v = 0;
    for (; i < t.size(); i++) {
        char c = t[i];
        v <<= 4;
        if (c >= '0' && c <= '9')
            v += c - '0';
        else if (c >= 'a' && c <= 'f')
            v += c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v += c - 'A' + 10;
    }
    return v;
}

// The image classes of image_class() that end the run with a message.
const std::map<std::string, ImageFault> image_faults = {
    {"enoent", ImageFault::missing},     {"stat", ImageFault::stat},
    {"notreg", ImageFault::not_regular}, {"toolarge", ImageFault::too_large},
    {"openfail", ImageFault::open},      {"readfail", ImageFault::read},
};

// The open's text of the virtual adapter's fault; null when the open does not fail.
const char *open_fault_text(const std::string &fault)
{
    const std::map<std::string, const char *> texts = {
        {"busses", lib.bus_scan}, {"devices", lib.devices}, {"open", lib.open},
        {"claim", lib.claim},     {"reset", lib.reset},     {"baud", lib.first_baud},
        {"perm", lib.perm},       {"close", lib.close},
    };
    auto it = texts.find(fault);
    if (it == texts.end())
        throw std::runtime_error("model: no fault " + fault);
    return it->second;
}

} // namespace

Front front(const std::vector<std::string> &args, bool nobody, int cap_mb)
{
    Front f;
    f.argv = args;
    if (f.argv.empty())
        f.argv = {""}; // the kernel gives an empty argument vector an empty argv[0]
    auto &a = f.argv;
    size_t n = a.size();
    if (n == 2 && a[1] == "-v") {
        f.version = true;
        f.status = 0;
        f.cls = "version";
        return f;
    }
    if (n < 5 || n % 2 == 0) {
        f.out = usage_text(a[0]);
        f.cls = "usage";
        return f;
    }
    Probe p = probe(a[2], nobody, &f.content);
    f.cls = image_class(p);
    if (f.cls != "ok" && f.cls != "readfail") {
        f.err = image_error(image_faults.at(f.cls), a[2]);
        return f;
    }
    if (a[1] != "libftdi") {
        f.out = dev_ignored;
        f.cls = "dev";
        return f;
    }
    for (size_t i = 5; i + 1 < n; i++) {
        if (a[i] == "-t") {
            f.tty = a[i + 1];
            f.tmode = true;
        }
        if (a[i] == "-b")
            f.baud = atoi(a[i + 1].c_str());
    }
    f.size = (uint32_t)p.size;
    f.addr = atox(a[3]);
    f.type = atox(a[4]);
    f.out = banner;
    if (f.size > (uint64_t)cap_mb << 20) {
        f.out += alloc_failed(f.size);
        f.cls = "alloc";
        return f;
    }
    if (f.cls == "readfail") {
        f.err = image_error(ImageFault::read, a[2]);
        return f;
    }
    f.link = true;
    return f;
}

void check_model(const Files &w)
{
    for (const HexCase &h : hex_cases)
        if (atox(h.text) != h.value)
            throw std::runtime_error(std::string("model: atox of \"") + h.text + "\"");
    for (const ScanCase &sc : scan_cases) {
        std::vector<std::string> a = {"ld", "libftdi", w.kinds.at("small"), "0", "0"};
        a.insert(a.end(), sc.options.begin(), sc.options.end());
        Front f = front(a, false, 1024);
        if (!f.link || f.baud != sc.baud || f.tmode != !sc.tty.empty() || f.tty != sc.tty) {
            std::string opts;
            for (auto &o : sc.options)
                opts += " " + o;
            throw std::runtime_error("model: option scan of" + opts);
        }
    }
}

TtyIn predict_tty(const Front &f, const Case &c, const Files &w)
{
    TtyIn t;
    std::string content;
    Probe p = probe(f.tty, c.nobody, &content);
    if (!p.opens_rw)
        t.kind = TtyIn::OpenFails;
    else if (f.tty == w.pty.path || f.tty == w.ttyfifo) {
        t.kind = TtyIn::Input;
        t.tty = f.tty == w.pty.path;
        t.sent = c.input;
    } else if (S_ISCHR(p.mode) && p.rdev == makedev(1, 3)) // /dev/null: the end at once
        t.kind = TtyIn::Input;
    else if (S_ISREG(p.mode) && p.size <= 64 && !p.short_read && !p.long_read) {
        t.kind = TtyIn::Input;
        t.sent = bytes(content.substr(0, content.find('\x04')));
    }
    return t;
}

Expect predict(const Front &f, const Case &c, const TtyIn &t)
{
    Expect e;
    e.out = f.out;
    e.err = f.err;
    e.cls = f.cls;
    e.status = f.status;
    e.version = f.version;
    if (!f.link)
        return e;
    e.cls = "link";
    auto baud_ok = [&] {
        if (f.baud <= 0)
            e.out += baud_failed(lib.silly_baud);
        else if (rate_unsupported(lib, f.baud))
            e.out += baud_failed(lib.unsupported_baud);
        else
            return true;
        return false;
    };
    bool board = c.link == Link::Board;
    switch (c.link) {
    case Link::Choose:
    case Link::None:
        e.out += open_failed(lib.not_found);
        return e;
    case Link::Fault:
        if (c.fault == "baud-later") {
            if (baud_ok())
                e.out += baud_failed(lib.later_baud);
            return e;
        }
        if (const char *text = open_fault_text(c.fault)) {
            e.out += open_failed(text);
            return e;
        }
        if (!baud_ok()) // the open went through: an adapter without a board
            return e;
        break;
    case Link::Device:
    case Link::Board:
        if (!baud_ok())
            return e;
        break;
    }
    char t8[16];
    snprintf(t8, sizeof t8, "0x%02x", f.type);
    e.out = report(f.baud, t8, f.size, f.addr, f.tmode ? f.tty : "");
    if (f.tmode && f.tty.empty()) // report() leaves out an empty path's line
        e.out.insert(banner.size(), tty_line(""));
    e.frame = frame(f.addr, f.size, 0x43); // the type argument is not sent
    e.status = 1;
    if (!board) { // no far end: no answer
        e.out += timeout_end;
        e.cls = "timeout";
        return e;
    }
    Bytes r(4, 0);
    std::copy_n(c.answer.begin(), std::min<size_t>(4, c.answer.size()), r.begin());
    e.out += answer_line(r.data());
    if (r != bytes(std::string("ACK\0", 4))) {
        e.out += refused_end;
        e.cls = "refused";
        return e;
    }
    e.out += upload_start;
    Bytes img(f.content.begin(), f.content.end());
    if (c.unplug > 0) {
        // The image goes out in pieces of 100 ms of line time, at most the library's 4096-byte
        // chunk; a piece that the unplug cuts short is reported with what it moved, where the
        // library hands that count on, else the next piece fails.
        int piece = std::clamp(f.baud / 100, 1, 4096);
        int cut = (int)(c.unplug % piece);
        e.out +=
            upload_failed(lib.write_unplugged_short && cut ? cut : lib.write_unplugged) + end_line;
        e.cls = "failed";
        e.image = img;
        e.image_max = (size_t)c.unplug;
        return e;
    }
    e.out += upload_done;
    e.image = img;
    e.image_max = img.size();
    e.status = 0;
    e.cls = "done";
    if (!f.tmode) {
        e.out += end_line;
        return e;
    }
    e.out += terminal_mode;
    if (t.kind == TtyIn::OpenFails) {
        e.out += tty_open_failed(f.tty);
        e.status = 1;
        e.cls = "ttyfail";
    } else
        e.cls = "terminal";
    if (!t.tty)
        e.out += not_a_terminal;
    e.out += end_line;
    e.sent = t.sent;
    return e;
}
