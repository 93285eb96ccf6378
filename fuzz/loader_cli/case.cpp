// The loader_cli_fuzz case files: see loader_cli.h.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "loader_cli.h"

// Turns the line-based case text into Case values and back. load_cases finds the files, reads each
// one whole and hands the text to parse_case, which splits off the first word of a line as its key
// and decodes the rest with unescape or parse_hex; format_case writes the same keys again. escape
// and unescape undo each other for text without NUL bytes, so an argument holding newlines still
// fits on one line. Errors travel up as false, and load_cases prints them with the path.
std::string escape(const std::string &s)
{
    std::string r;
    // An escape such as \x0a takes four characters and the closing NUL. The unsigned loop variable
    // keeps the value within 255, so %02x cannot print more than two digits.
    char t[8];
    for (unsigned char c : s) {
        if (c == '\\')
            r += "\\\\";
        else if (c >= 0x20 && c < 0x7f)
            r += (char)c;
        else {
            snprintf(t, sizeof t, "\\x%02x", c);
            r += t;
        }
    }
    return r;
}

// Accepts a doubled backslash or \x with two hex digits and refuses any other use of a backslash.
// On false, *out holds the part decoded before the bad escape.
static bool unescape(const std::string &s, std::string *out)
{
    out->clear();
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] != '\\') {
            *out += s[i];
            continue;
        }
        if (i + 1 < s.size() && s[i + 1] == '\\') {
            *out += '\\';
            i++;
        } else if (i + 3 < s.size() && s[i + 1] == 'x' && isxdigit((unsigned char)s[i + 2]) &&
                   isxdigit((unsigned char)s[i + 3])) {
            // Both digits were checked above, so stoi cannot throw here.
            char c = (char)std::stoi(s.substr(i + 2, 2), nullptr, 16);
            if (c == 0)
                return false; // an argument cannot hold a NUL
            *out += c;
            // Three here and one from the loop pass the four characters of \x41.
            i += 3;
        } else
            return false;
    }
    return true;
}

// Each word must be exactly two digits: "41 4b" gives two bytes, "414b" is refused. Empty text
// gives no bytes and succeeds.
static bool parse_hex(const std::string &s, Bytes *b)
{
    std::istringstream in(s);
    std::string w;
    b->clear();
    while (in >> w) {
        if (w.size() != 2 || !isxdigit((unsigned char)w[0]) || !isxdigit((unsigned char)w[1]))
            return false;
        b->push_back((uint8_t)std::stoi(w, nullptr, 16));
    }
    return true;
}

// Fields without a line keep the values *c came with. A repeated arg adds an argument, while a
// repeated outcome or cap replaces the earlier one. On false, *c is partly filled.
bool parse_case(const std::string &text, Case *c, std::string *why)
{
    std::istringstream in(text);
    std::string line;
    int no = 0;
    while (std::getline(in, line)) {
        // Counted before blank and comment lines are skipped, so the number in *why is the line's
        // place in the file.
        no++;
        if (line.empty() || line[0] == '#')
            continue;
        size_t sp = line.find(' ');
        // Only the first space splits: "arg a b" is the single argument "a b", and a bare "arg" is
        // an empty one.
        std::string key = line.substr(0, sp),
                    rest = sp == std::string::npos ? "" : line.substr(sp + 1);
        // atoi and atol give 0 for text without a leading number, which the > 0 tests below refuse
        // along with a written 0.
        bool ok = true;
        if (key == "arg") {
            std::string a;
            ok = unescape(rest, &a);
            c->args.push_back(a);
        } else if (key == "nobody")
            c->nobody = true;
        else if (key == "cap")
            ok = (c->cap_mb = atoi(rest.c_str())) > 0;
        else if (key == "link") {
            if (rest == "none")
                c->link = Link::None;
            else if (rest == "device")
                c->link = Link::Device;
            else if (rest == "board")
                c->link = Link::Board;
            else if (rest.rfind("fault ", 0) == 0) {
                c->link = Link::Fault;
                // Drops the six characters of "fault "; the name itself is not checked here.
                c->fault = rest.substr(6);
            } else
                ok = false;
        } else if (key == "answer") // fewer than four bytes would leave the loader waiting
            ok = parse_hex(rest, &c->answer) && c->answer.size() >= 4;
        else if (key == "split")
            ok = (c->split = atoi(rest.c_str())) > 0;
        else if (key == "unplug")
            ok = (c->unplug = atol(rest.c_str())) > 0;
        else if (key == "input")
            ok = parse_hex(rest, &c->input);
        else if (key == "outcome")
            c->outcome = rest;
        else
            ok = false;
        if (!ok) {
            *why = "line " + std::to_string(no) + ": " + line;
            return false;
        }
    }
    return true;
}

std::string format_case(const Case &c)
{
    std::string s;
    for (auto &a : c.args)
        s += "arg " + escape(a) + "\n";
    if (c.nobody)
        s += "nobody\n";
    // A cap of 0 means unset and parse_case would refuse it, so it is left out.
    if (c.cap_mb)
        s += "cap " + std::to_string(c.cap_mb) + "\n";
    switch (c.link) {
    // Without a link line the case reads back as Choose, and the link is decided anew.
    case Link::Choose:
        break;
    case Link::None:
        s += "link none\n";
        break;
    case Link::Fault:
        s += "link fault " + c.fault + "\n";
        break;
    case Link::Device:
        s += "link device\n";
        break;
    case Link::Board:
        s += "link board\nanswer " + hex(c.answer, false) + "\nsplit " + std::to_string(c.split) +
             "\n";
        // The -1 that stands for no unplugging has no written form.
        if (c.unplug > 0)
            s += "unplug " + std::to_string(c.unplug) + "\n";
        if (!c.input.empty())
            s += "input " + hex(c.input, false) + "\n";
        break;
    }
    if (!c.outcome.empty())
        s += "outcome " + c.outcome + "\n";
    return s;
}

// Stops at the first malformed file; cases appended before it stay in *out.
bool load_cases(const std::string &path, std::vector<Case> *out)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        fprintf(stderr, "%s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    std::vector<std::string> files;
    if (S_ISDIR(st.st_mode)) {
        DIR *d = opendir(path.c_str());
        while (dirent *e = d ? readdir(d) : nullptr) {
            std::string n = e->d_name;
            if (n.size() > 5 && n.substr(n.size() - 5) == ".case")
                files.push_back(path + "/" + n);
        }
        if (d)
            closedir(d);
        // readdir gives names in no fixed order.
        std::sort(files.begin(), files.end());
    } else
        files.push_back(path);
    for (auto &p : files) {
        std::ifstream in(p);
        std::stringstream ss;
        ss << in.rdbuf();
        Case c;
        std::string why;
        if (!parse_case(ss.str(), &c, &why)) {
            fprintf(stderr, "%s: %s\n", p.c_str(), why.c_str());
            return false;
        }
        c.origin = p;
        out->push_back(c);
    }
    return true;
}
