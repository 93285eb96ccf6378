// The Debian packages as a user gets them (the loader's, and the driver's when it is built):
// build_package.cmake (the test fixture) has built them with cpack and unpacked them into
// PKG_DIR/root; these tests look at that root, run the loader found there, and compare with a
// `cmake --install` staged into PKG_DIR/stage.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common.h"

namespace fs = std::filesystem;

namespace
{

const std::string pkg_dir = PKG_DIR;
const std::string root = pkg_dir + "/root";
const std::string loader = root + "/usr/bin/loader";
const std::string man_page = root + "/usr/share/man/man1/loader.1.gz";
const std::string udev_rule = "60-vornal-ft232r.rules";
const std::string doc_dir = root + "/usr/share/doc/vornal-loader";
const std::string driver_package = "vornal-tmp275-mipsel";
const bool driver_built = std::string(TMP275_OBJECT) != "";

struct Outcome {
    std::string out, err;
    int status = -1; // exit status; -1 when a signal or the time limit ended it
};

const std::vector<std::string> base_env = {"PATH=/usr/bin:/bin", "LC_ALL=C"};

// Generous: the limit only keeps a hung child from hanging the test.
Outcome finish(Child &c)
{
    Outcome r;
    r.status = c.wait(60000);
    r.out = c.out();
    r.err = c.err();
    return r;
}

Outcome run(const std::vector<std::string> &argv, std::vector<std::string> env = {})
{
    Scratch s;
    env.insert(env.begin(), base_env.begin(), base_env.end());
    Child c(argv, s.dir, &env);
    return finish(c);
}

// Output of a command that must succeed.
std::string output_of(const std::vector<std::string> &argv)
{
    Outcome r = run(argv);
    EXPECT_EQ(r.status, 0) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": " << r.err;
    return r.out;
}

// The package file of the package name, "" when there is none.
std::string deb_path(const std::string &name = "vornal-loader")
{
    for (const auto &e : fs::directory_iterator(pkg_dir))
        if (e.path().extension() == ".deb" &&
            e.path().filename().string().rfind(name + "_", 0) == 0)
            return e.path().string();
    return "";
}

// Every package file the build made.
std::vector<std::string> debs()
{
    std::vector<std::string> d;
    for (const auto &e : fs::directory_iterator(pkg_dir))
        if (e.path().extension() == ".deb")
            d.push_back(e.path().string());
    std::sort(d.begin(), d.end());
    return d;
}

// Files and links below dir, relative to it.
std::set<std::string> tree(const std::string &dir)
{
    std::set<std::string> files;
    for (const auto &e : fs::recursive_directory_iterator(dir))
        if (!e.is_directory() || e.is_symlink())
            files.insert(fs::relative(e.path(), dir).string());
    return files;
}

std::string udev_dir()
{
    std::string d = LOADER_UDEV_RULES_DIR;
    return d[0] == '/' ? d.substr(1) : "usr/" + d;
}

std::set<std::string> expected_files()
{
    std::set<std::string> f = {
        "usr/bin/loader", "usr/share/man/man1/loader.1.gz", udev_dir() + "/" + udev_rule,
        "usr/share/doc/vornal-loader/copyright", "usr/share/doc/vornal-loader/changelog.gz"};
    if (driver_built) {
        f.insert("usr/lib/vornal/mipsel/tmp275.o");
        f.insert("usr/include/tmp275/tmp275.h");
        f.insert("usr/share/doc/" + driver_package + "/copyright");
        f.insert("usr/share/doc/" + driver_package + "/changelog.gz");
        f.insert("usr/share/lintian/overrides/" + driver_package);
    }
    return f;
}

std::string trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t\n"), e = s.find_last_not_of(" \t\n");
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

std::string squeeze(const std::string &s)
{
    return std::regex_replace(s, std::regex("\\s+"), " ");
}

} // namespace

TEST(Package, HoldsTheProductAndNothingElse)
{
    ASSERT_NE(deb_path(), "") << "no package in " << pkg_dir;
    EXPECT_EQ(debs().size(), driver_built ? 2u : 1u);
    EXPECT_EQ(deb_path(driver_package) != "", driver_built);
    EXPECT_EQ(tree(root), expected_files());
    // cmake --install and the package agree.
    EXPECT_EQ(tree(pkg_dir + "/stage"), expected_files());
}

TEST(Package, FilesBelongToRootWithPlainModes)
{
    std::string listed;
    for (const std::string &deb : debs())
        listed += output_of({"/usr/bin/dpkg-deb", "--contents", deb});
    std::istringstream listing(listed);
    std::string mode, owner, size, date, time, path;
    int seen = 0;
    while (listing >> mode >> owner >> size >> date >> time >> path) {
        SCOPED_TRACE(path);
        EXPECT_EQ(owner, "root/root");
        if (mode[0] == 'd')
            EXPECT_EQ(mode, "drwxr-xr-x");
        else if (path == "./usr/bin/loader")
            EXPECT_EQ(mode, "-rwxr-xr-x");
        else
            EXPECT_EQ(mode, "-rw-r--r--");
        seen++;
    }
    EXPECT_GT(seen, (int)expected_files().size());
}

namespace
{

std::string field_of(const std::string &deb, const std::string &name)
{
    return trim(output_of({"/usr/bin/dpkg-deb", "--field", deb, name}));
}

// The fields every package of the build shares, and a synopsis and a long text in lines that
// fit 80 columns; the description.
std::string common_fields(const std::string &deb)
{
    SCOPED_TRACE(deb);
    EXPECT_EQ(field_of(deb, "Version"), PROJECT_VERSION);
    EXPECT_EQ(field_of(deb, "Source"), "vornal-loader");
    EXPECT_TRUE(
        std::regex_match(field_of(deb, "Maintainer"), std::regex("[^<>]+ <[^<>@ ]+@[^<>@ ]+>")))
        << field_of(deb, "Maintainer");
    EXPECT_EQ(field_of(deb, "Section"), "electronics");
    std::string desc = output_of({"/usr/bin/dpkg-deb", "--field", deb, "Description"});
    std::istringstream lines(desc);
    std::string line;
    int n = 0;
    while (std::getline(lines, line)) {
        EXPECT_LT(line.size(), 80u) << line;
        EXPECT_NE(trim(line), "") << "line " << n;
        n++;
    }
    EXPECT_GE(n, 3) << desc;
    return desc;
}

} // namespace

// The loader's package, for the host: its description tells what it holds, and nothing of the
// driver, which has its own package.
TEST(Package, ControlFields)
{
    std::string deb = deb_path();
    auto field = [&](const std::string &name) { return field_of(deb, name); };
    EXPECT_EQ(field("Package"), "vornal-loader");
    EXPECT_EQ(field("Architecture"), trim(output_of({"/usr/bin/dpkg", "--print-architecture"})));
    std::string desc = common_fields(deb);
    EXPECT_NE(desc.find("udev rule"), std::string::npos) << desc;
    EXPECT_EQ(desc.find("TMP275"), std::string::npos) << desc;

    // Depends names the package of the libftdi the loader runs on, and the C library's.
    std::string ldd = output_of({"/usr/bin/ldd", loader});
    std::smatch m;
    ASSERT_TRUE(std::regex_search(ldd, m, std::regex("libftdi[^ ]* => ([^ ]+)"))) << ldd;
    std::string owner = output_of({"/usr/bin/dpkg", "-S", fs::canonical(m[1].str()).string()});
    std::string ftdi_pkg = owner.substr(0, owner.find_first_of(":"));
    std::string depends = field("Depends");
    EXPECT_TRUE(std::regex_search(depends, std::regex("(^|, )" + ftdi_pkg + "( \\(|,|$)")))
        << depends << " lacks " << ftdi_pkg;
    EXPECT_TRUE(std::regex_search(depends, std::regex("(^|, )libc6( \\(|,|$)"))) << depends;
}

// The driver's package: one MIPS object and its header, the same for every host.
TEST(Package, DriverControlFields)
{
    if (!driver_built)
        GTEST_SKIP() << "the driver is not built (LOADER_DRIVER=OFF)";
    std::string deb = deb_path(driver_package);
    EXPECT_EQ(field_of(deb, "Package"), driver_package);
    EXPECT_EQ(field_of(deb, "Architecture"), "all");
    EXPECT_EQ(field_of(deb, "Depends"), "") << "a MIPS object needs nothing of the host";
    std::string desc = common_fields(deb);
    EXPECT_NE(desc.find("TMP275"), std::string::npos) << desc;
    EXPECT_NE(desc.find("MIPS32r2"), std::string::npos) << desc;
}

// Debian's own check of every package the build made, at its most particular (pedantic,
// informational and experimental tags too), finds nothing: what it would say of the driver's
// package is overridden there, with the reason (packaging/lintian-overrides).
TEST(Package, LintianFindsNothing)
{
    std::vector<std::string> lintian = {"/usr/bin/lintian", "--allow-root", "--pedantic", "-I",
                                        "-E"};
    if (!LOADER_HARDENED) // the sanitizer build: its package is never shipped
        lintian.insert(lintian.end(), {"--suppress-tags",
                                       "hardening-no-bindnow,hardening-no-fortify-functions"});
    for (const std::string &deb : debs()) {
        SCOPED_TRACE(deb);
        lintian.push_back(deb);
        Outcome r = run(lintian);
        lintian.pop_back();
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_FALSE(std::regex_search(r.out, std::regex("(^|\\n)[EWIPX]: "))) << r.out;
    }
}

// Debian's hardening, seen in the program the package holds: position-independent, its
// relocations all done and made read-only before it runs (relro, bind now), the stack
// protector and glibc's checked (fortified) functions in use.
TEST(Package, LoaderIsHardened)
{
    if (!LOADER_HARDENED)
        GTEST_SKIP() << "built without the hardening (the sanitizer build, or LOADER_HARDENING=OFF)";
    auto readelf = [](const std::string &what) {
        return output_of({"/usr/bin/readelf", what, "-W", loader});
    };
    const std::string header = readelf("-h"), segments = readelf("-l"),
                      dynamic = readelf("-d"), symbols = readelf("--dyn-syms");
    const struct {
        const char *feature;
        const std::string &seen;
        const char *pattern;
    } features[] = {
        {"pie", header, R"(Type:\s+DYN \(Position-Independent Executable)"},
        {"relro", segments, R"(\n\s+GNU_RELRO\s)"},
        {"bindnow", dynamic, R"(\(FLAGS\)\s+BIND_NOW\b)"},
        {"stackprotector", symbols, R"(\s__stack_chk_fail\b)"},
        {"fortify", symbols, R"(\s__(printf|fprintf|snprintf|memmove|read|ppoll)_chk\b)"},
    };
    for (const auto &f : features)
        EXPECT_TRUE(std::regex_search(f.seen, std::regex(f.pattern))) << f.feature << ":\n"
                                                                       << f.seen;
}

TEST(InstalledLoader, PrintsItsVersion)
{
    Outcome r = run({loader, "-v"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(std::regex_match(r.out, std::regex("UNIX [A-Z][a-z]{2} [ 123][0-9] [0-9]{4}\n")))
        << r.out;
    EXPECT_EQ(r.err, "");
}

TEST(InstalledLoader, UsageOnAWrongArgumentCount)
{
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"-v", "-v"},
        {"libftdi", "image.bin", "0x80000000"},
        {"libftdi", "image.bin", "0x80000000", "0x43", "-t"},
    };
    for (const auto &args : cases) {
        std::vector<std::string> argv = {loader};
        argv.insert(argv.end(), args.begin(), args.end());
        SCOPED_TRACE(args.size());
        Outcome r = run(argv);
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.out,
                  "usage: " + loader + " DEV *.bin 0xXXXXXXXX 0xXX [-b baudrate] [-t tty]\n");
        EXPECT_EQ(r.err, "");
    }
}

TEST(InstalledLoader, ReportsAMissingAdapter)
{
    Scratch s;
    std::string img = s.file("image.bin", std::string(16, '\x5a'));
    std::vector<std::string> env = preload_env(VFTDI_LIB);
    env.push_back("VFTDI_DEVICES=0");
    Outcome r = run({loader, "libftdi", img, "0x80000000", "0x43"}, env);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "\n-- VORNAL serial loader --\n\n"
                     "unable to open ftdi device: -3 (device not found)\n");
    EXPECT_EQ(r.err, "");
}

TEST(InstalledLoader, UploadsToTheVirtualBoard)
{
    Scratch s;
    std::string image;
    for (int i = 0; i < 1000; i++)
        image += (char)(i * 7 + 3);
    std::string img = s.file("image.bin", image);
    std::string line = s.dir + "/line", got = s.dir + "/got.bin";

    Child board({VBOARD_BIN, "--socket", line, "--store", got, "--wait", "60000"}, s.dir,
                &base_env);
    ASSERT_TRUE(appears(line, 10000)) << "the board did not come up";

    std::vector<std::string> env = preload_env(VFTDI_LIB);
    env.push_back("VFTDI_SOCKET=" + line);
    Outcome r = run({loader, "libftdi", img, "0x80000000", "0x43", "-b", "115200"}, env);
    Outcome b = finish(board);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "\n-- VORNAL serial loader --\n\n"
                     "port   : libftdi [115200]\n"
                     "type   : 0x43 [ignored]\n"
                     "size   : 0x000003e8\n"
                     "address: 0x80000000\n"
                     "dl |0x41|0x43|0x4b|0x00|\n"
                     " \n"
                     "uploading data... done\n\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(b.status, 0) << b.err;
    EXPECT_NE(b.out.find("board: received 0x000003e8 bytes at 0x80000000 type 0x43"),
              std::string::npos)
        << b.out;
    EXPECT_TRUE(slurp(got) == image) << "the board's copy differs";
}

namespace
{

// A gzip file made with -n: no file name and no time stamp inside, so the package is
// reproducible. Its text, or "" when it is none.
std::string gunzip_reproducible(const std::string &path)
{
    std::string gz = slurp(path);
    EXPECT_GE(gz.size(), 10u) << path;
    if (gz.size() < 10)
        return "";
    EXPECT_EQ(gz.substr(0, 3), std::string("\x1f\x8b\x08", 3)) << path;
    EXPECT_EQ(gz[3] & 0x08, 0) << path << ": a file name inside";
    EXPECT_EQ(gz.substr(4, 4), std::string(4, '\0')) << path << ": a time stamp inside";
    return output_of({"/bin/gzip", "-dc", path});
}

// The paragraphs of a Debian control-style file: each a map of field to value, continuation
// lines kept with their line ends and leading blank.
std::vector<std::map<std::string, std::string>> paragraphs(const std::string &text)
{
    std::vector<std::map<std::string, std::string>> ps(1);
    std::istringstream lines(text);
    std::string line, last;
    while (std::getline(lines, line)) {
        if (line.empty()) {
            if (!ps.back().empty())
                ps.emplace_back();
            continue;
        }
        if (line[0] == ' ' && !last.empty()) {
            ps.back()[last] += "\n" + line;
            continue;
        }
        size_t colon = line.find(':');
        EXPECT_NE(colon, std::string::npos) << "not a field: " << line;
        if (colon == std::string::npos)
            continue;
        last = line.substr(0, colon);
        EXPECT_EQ(ps.back().count(last), 0u) << "field twice: " << last;
        ps.back()[last] = trim(line.substr(colon + 1));
    }
    if (ps.back().empty())
        ps.pop_back();
    return ps;
}

} // namespace

TEST(ManPage, IsTheSourceGzippedReproducibly)
{
    EXPECT_TRUE(gunzip_reproducible(man_page) == slurp(SOURCE_DIR "/doc/loader.1"));
}

// The copyright file in Debian's machine-readable format: every file under the MIT (Expat)
// licence of LICENSE, with its holder and its text.
TEST(Documentation, CopyrightIsMachineReadableAndTheLicence)
{
    std::string text = slurp(doc_dir + "/copyright");
    ASSERT_NE(text, "");
    auto ps = paragraphs(text);
    ASSERT_EQ(ps.size(), 3u) << text;
    EXPECT_EQ(ps[0]["Format"],
              "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/");
    EXPECT_EQ(ps[0]["Upstream-Name"], "vornal-loader");
    EXPECT_EQ(ps[1]["Files"], "*");
    EXPECT_EQ(ps[1]["Copyright"], "2026 The VORNAL serial loader developers");
    EXPECT_EQ(ps[1]["License"], "Expat");
    ASSERT_EQ(ps[2].count("License"), 1u);

    // The stand-alone licence paragraph is LICENSE's text after its copyright line: lines
    // indented by one blank, an empty line written " .".
    std::string licence = slurp(SOURCE_DIR "/LICENSE");
    const std::string holder = "Copyright (c) 2026 The VORNAL serial loader developers\n";
    ASSERT_EQ(licence.rfind("MIT License\n\n" + holder + "\n", 0), 0u) << licence;
    std::string body = licence.substr(licence.find(holder) + holder.size() + 1);
    std::string want = "Expat";
    std::istringstream lines(body);
    std::string line;
    while (std::getline(lines, line))
        want += "\n " + (line.empty() ? std::string(".") : line);
    EXPECT_EQ(ps[2]["License"], want);
    EXPECT_NE(ps[2]["License"].find("THE SOFTWARE IS PROVIDED \"AS IS\""), std::string::npos);

    // The README names the licence.
    EXPECT_NE(slurp(SOURCE_DIR "/README.md").find("[LICENSE](LICENSE)"), std::string::npos);
    // The driver's package carries the same.
    if (driver_built) {
        EXPECT_TRUE(slurp(root + "/usr/share/doc/" + driver_package + "/copyright") == text);
    }
}

// A native package's changelog: changelog.gz, which dpkg reads as this version's.
TEST(Documentation, ChangelogIsThisVersions)
{
    EXPECT_FALSE(fs::exists(doc_dir + "/changelog.Debian.gz")) << "only for non-native packages";
    std::string text = gunzip_reproducible(doc_dir + "/changelog.gz");
    ASSERT_NE(text, "");
    EXPECT_TRUE(text == slurp(SOURCE_DIR "/packaging/changelog"));
    Scratch s;
    std::string plain = s.file("changelog", text);
    auto field = [&](const std::string &name) {
        return trim(output_of({"/usr/bin/dpkg-parsechangelog", "-l", plain, "-S", name}));
    };
    EXPECT_EQ(field("Source"), "vornal-loader");
    EXPECT_EQ(field("Version"), PROJECT_VERSION);
    EXPECT_EQ(field("Version").find('-'), std::string::npos) << "a native version";
    std::string deb = deb_path();
    EXPECT_EQ(field("Version"), trim(output_of({"/usr/bin/dpkg-deb", "--field", deb, "Version"})));
    if (driver_built) {
        EXPECT_TRUE(slurp(root + "/usr/share/doc/" + driver_package + "/changelog.gz") ==
                    slurp(doc_dir + "/changelog.gz"));
    }
}

// The README's Layout names every folder of the source tree that holds a file, and every unit
// (a file by its name up to the first dot: `serial.*`, `run`) in the bullet of its folder, a
// line "- `FOLDER/` ..." and its continuation. A corpus's files are its folder's.
TEST(Documentation, LayoutNamesEveryFolderAndUnit)
{
    std::string readme = slurp(SOURCE_DIR "/README.md");
    size_t from = readme.find("\n## Layout\n");
    ASSERT_NE(from, std::string::npos);
    std::string layout = readme.substr(from, readme.find("\n## ", from + 1) - from);
    layout = layout.substr(0, layout.find("\n### "));

    std::map<std::string, std::string> bullets; // folder -> its bullet's text
    {
        std::istringstream lines(layout);
        std::string line, *open = nullptr;
        const std::regex head(R"(^ *- `([^`]+/)`)");
        while (std::getline(lines, line)) {
            std::smatch m;
            if (std::regex_search(line, m, head))
                open = &bullets[m[1]];
            else if (trim(line).rfind("- ", 0) == 0 || trim(line).empty())
                open = nullptr;
            if (open)
                *open += line + "\n";
        }
    }
    const fs::path src = SOURCE_DIR;
    std::set<std::string> folders;
    for (auto i = fs::recursive_directory_iterator(src); i != fs::recursive_directory_iterator();
         ++i) {
        std::string rel = fs::relative(i->path(), src).string();
        if (i->is_directory()) {
            if (rel == ".git" || rel.rfind("build", 0) == 0)
                i.disable_recursion_pending();
            continue;
        }
        std::string folder = fs::path(rel).parent_path().string(),
                    name = i->path().filename().string();
        if (folder.empty())
            continue; // the top's own files: the build, the licence, this README
        folders.insert(folder);
        if (name == "CMakeLists.txt" || name == "README.md" ||
            folder.find("_corpus") != std::string::npos)
            continue;
        std::string stem = name.substr(0, name.find('.', 1));
        EXPECT_TRUE(std::regex_search(bullets[folder + "/"],
                                      std::regex("`" + std::regex_replace(stem, std::regex(R"([.+])"),
                                                                          "\\$&") +
                                                 "[.`]")))
            << rel << " is not named in the bullet of " << folder << "/";
    }
    for (const std::string &f : folders)
        EXPECT_NE(layout.find("`" + f + "/`"), std::string::npos) << f << "/ is not in the Layout";
    EXPECT_GT(folders.size(), 20u);
}

namespace
{

// The page as `man` shows it, without wrapping, and what man and groff said about it.
Outcome render_man()
{
    return run({"/usr/bin/man", "--warnings", "-E", "ascii", "-l", man_page},
               {"MANWIDTH=2000", "PAGER=cat", "MAN_DISABLE_SECCOMP=1"});
}

// The fixed pieces of every text the loader prints: the string literals of its printf and
// fprintf calls, cut at their conversions and line ends.
std::set<std::string> loader_texts()
{
    std::set<std::string> pieces;
    const std::regex call("\\bf?printf\\s*\\(([^;]*)\\);");
    const std::regex literal("\"((?:[^\"\\\\]|\\\\.)*)\"");
    // Conversions, %%, and the escapes of line ends and of terminal control sequences.
    const std::regex cut("%%|%[-+ #0]*[0-9*]*(\\.[0-9*]+)?(hh|h|ll|l|z)?[diouxXcspfeEgG]|"
                         "\\\\[nrt]|\\\\033\\[([0-9;]|%d)*[A-Za-z]");
    for (const char *unit : {"main.cpp", "person.cpp", "serial.cpp", "adapter.cpp", "tio.cpp"}) {
        std::string src = slurp(std::string(SOURCE_DIR "/loader/") + unit);
        EXPECT_NE(src, "") << unit;
        for (std::sregex_iterator c(src.begin(), src.end(), call), e; c != e; ++c) {
            std::string args = (*c)[1];
            for (std::sregex_iterator l(args.begin(), args.end(), literal); l != e; ++l) {
                std::string text = (*l)[1];
                text = std::regex_replace(text, std::regex("\\\\([\"\\\\])"), "$1");
                std::sregex_token_iterator p(text.begin(), text.end(), cut, -1), pe;
                for (; p != pe; ++p) {
                    std::string piece = trim(squeeze(*p));
                    if (std::count_if(piece.begin(), piece.end(),
                                      [](unsigned char ch) { return isgraph(ch); }) >= 3)
                        pieces.insert(piece);
                }
            }
        }
    }
    return pieces;
}

} // namespace

TEST(ManPage, RendersWithoutWarnings)
{
    Outcome r = render_man();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind("LOADER(1)", 0), 0u) << r.out.substr(0, 200);
    for (const char *section :
         {"NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "DIAGNOSTICS", "EXIT STATUS",
          "ENVIRONMENT", "FILES", "LIMITATIONS", "EXAMPLES", "TESTING WITHOUT HARDWARE",
          "SEE ALSO"})
        EXPECT_NE(r.out.find(std::string("\n") + section + "\n"), std::string::npos) << section;
    EXPECT_NE(squeeze(r.out).find("loader DEV image address type [-b baudrate] [-t tty] loader -v"),
              std::string::npos);
    // groff with every warning on, and the table preprocessor the page asks for.
    Outcome g = run({"/usr/bin/groff", "-ww", "-z", "-t", "-man", SOURCE_DIR "/doc/loader.1"});
    EXPECT_EQ(g.status, 0);
    EXPECT_EQ(g.err, "");
}

// Every page the manual cites as name(n) is in its SEE ALSO, and every page there is one its
// text names.
TEST(ManPage, SeeAlsoListsEveryPageItCites)
{
    std::string src = slurp(SOURCE_DIR "/doc/loader.1");
    size_t at = src.find("\n.SH SEE ALSO\n");
    ASSERT_NE(at, std::string::npos);
    std::string text = src.substr(0, at), see_also = src.substr(at);
    // `.BR name (n)` at a line's start, or `\fBname\fR(n)` within one.
    const std::regex cited(R"((?:\n\.BR |\\fB)([a-z0-9_.]+)(?: |\\fR)\(([1-8])\))");
    auto pages = [&](const std::string &in) {
        std::set<std::string> p;
        for (std::sregex_iterator i(in.begin(), in.end(), cited), e; i != e; ++i)
            p.insert((*i)[1].str() + "(" + (*i)[2].str() + ")");
        return p;
    };
    std::set<std::string> listed = pages(see_also);
    EXPECT_GE(listed.size(), 5u) << see_also;
    for (const std::string &p : pages(text))
        EXPECT_EQ(listed.count(p), 1u) << p << " is cited but not in SEE ALSO";
    for (const std::string &p : listed) {
        std::string name = p.substr(0, p.find('('));
        EXPECT_TRUE(std::regex_search(text, std::regex("\\b" + name + "\\b")))
            << p << " is in SEE ALSO but the page never names it";
    }
}

// The manual and the README's troubleshooting both explain every text a user can see.
TEST(ManPage, ShowsEveryTextOfTheLoader)
{
    std::set<std::string> texts = loader_texts();
    ASSERT_GT(texts.size(), 20u);
    std::string page = squeeze(render_man().out);
    // Markdown escapes the table's bars.
    std::string readme =
        squeeze(std::regex_replace(slurp(SOURCE_DIR "/README.md"), std::regex("\\\\\\|"), "|"));
    for (const std::string &t : texts) {
        EXPECT_NE(page.find(t), std::string::npos) << "not in the manual: \"" << t << "\"";
        EXPECT_NE(readme.find(t), std::string::npos) << "not in the README: \"" << t << "\"";
    }
}

TEST(UdevRule, GivesUsersTheAdapter)
{
    std::string path = root + "/" + udev_dir() + "/" + udev_rule;
    std::string text = slurp(path);
    ASSERT_NE(text, "") << path;
    // uaccess is acted on by 73-seat-late.rules: the tag must be set before it.
    EXPECT_LT(std::stoi(udev_rule), 73);

    const std::regex assignment("([A-Z_]+(\\{[^}]+\\})?)(==|!=|\\+=|-=|:=|=)\"([^\"]*)\"");
    std::vector<std::string> rules;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (trim(line).empty() || trim(line)[0] == '#')
            continue;
        rules.push_back(line);
    }
    ASSERT_EQ(rules.size(), 1u) << text;
    std::set<std::string> keys;
    std::istringstream items(rules[0]);
    std::string item;
    while (std::getline(items, item, ',')) {
        std::smatch m;
        std::string a = trim(item);
        ASSERT_TRUE(std::regex_match(a, m, assignment)) << "not a udev assignment: " << a;
        keys.insert(a);
    }
    EXPECT_EQ(keys, (std::set<std::string>{"SUBSYSTEM==\"usb\"", "ATTR{idVendor}==\"0403\"",
                                           "ATTR{idProduct}==\"6001\"", "MODE=\"0660\"",
                                           "GROUP=\"plugdev\"", "TAG+=\"uaccess\""}));
    // The README shows the same rule.
    EXPECT_NE(slurp(SOURCE_DIR "/README.md").find(rules[0]), std::string::npos);
}

TEST(Driver, ObjectAndHeader)
{
    const std::string obj = root + "/usr/lib/vornal/mipsel/tmp275.o";
    const std::string hdr = root + "/usr/include/tmp275/tmp275.h";
    if (!driver_built) {
        EXPECT_FALSE(fs::exists(obj));
        EXPECT_FALSE(fs::exists(hdr));
        GTEST_SKIP() << "the driver is not built (LOADER_DRIVER=OFF)";
    }
    std::string o = slurp(obj);
    ASSERT_GE(o.size(), 52u);
    EXPECT_TRUE(o == slurp(TMP275_OBJECT)) << "not the object of the build";
    // ELF32, little-endian, relocatable, MIPS.
    EXPECT_EQ(o.substr(0, 6), std::string("\177ELF\001\001", 6));
    EXPECT_EQ((uint8_t)o[16] | (uint8_t)o[17] << 8, 1);
    EXPECT_EQ((uint8_t)o[18] | (uint8_t)o[19] << 8, 8);
    EXPECT_TRUE(slurp(hdr) == slurp(SOURCE_DIR "/drivers/tmp275/tmp275.h"));
}
