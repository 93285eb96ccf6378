// The shipped tmp275_driver object itself, as the firmware's linker sees it, read with the
// cross binutils.
#include <iostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common.h"

namespace
{

// The path goes last on each command line that tool() builds, so callers pass only the program and
// its options.
const std::string obj = TMP275_OBJECT;

// What a cross binutils tool prints about the object (started as every fixture's child is).
std::string tool(std::vector<std::string> argv)
{
    argv.push_back(obj);
    Scratch s;
    Child c(argv, s.dir);
    // This is an EXPECT because the function returns a value. A tool that fails is recorded with
    // its error output, and the caller still gets whatever it printed.
    EXPECT_EQ(c.wait(30000), 0) << argv[0] << " " << argv[1] << ": " << c.err();
    return c.out();
}

// Splitting at white space into a set drops order and repeats, so the symbol tests compare exact
// contents without depending on how nm sorts.
std::set<std::string> words(const std::string &text)
{
    std::istringstream in(text);
    std::set<std::string> s;
    for (std::string w; in >> w;)
        s.insert(w);
    return s;
}

struct section {
    std::string name, flags;
    unsigned long size;
};

std::vector<section> sections()
{
    // Matches one row of the section table and captures name, size and flags. The flags may be
    // blank. Entry 0 has no name, so its row is one column short and does not match.
    static const std::regex line(R"(^\s*\[\s*\d+\]\s+(\S+)\s+\S+\s+[0-9a-f]+\s+[0-9a-f]+\s+)"
                                 R"(([0-9a-f]+)\s+[0-9a-f]+\s+([A-Za-z]*)\s+\d+\s+\d+\s+\d+$)");
    std::vector<section> v;
    std::istringstream in(tool({READELF, "-S", "-W"}));
    std::smatch m;
    // Rows that do not match, such as headings, are skipped silently, so callers check that
    // something was found. The size column is hexadecimal: 0001f4 becomes 500.
    for (std::string l; std::getline(in, l);)
        if (std::regex_match(l, m, line))
            v.push_back({m[1], m[3], std::stoul(m[2], nullptr, 16)});
    return v;
}

TEST(Object, ElfHeader)
{
    std::string h = tool({READELF, "-h"});
    EXPECT_TRUE(std::regex_search(h, std::regex(R"(Class:\s+ELF32\n)"))) << h;
    EXPECT_TRUE(std::regex_search(h, std::regex(R"(Data:\s+2's complement, little endian\n)")));
    EXPECT_TRUE(std::regex_search(h, std::regex(R"(Type:\s+REL \(Relocatable file\)\n)")));
    // This is readelf's name for the MIPS machine number whatever the instruction set; the flags
    // below tell the architecture.
    EXPECT_TRUE(std::regex_search(h, std::regex(R"(Machine:\s+MIPS R3000\n)")));
    std::smatch m;
    // Fatal on failure, because m[1] would be empty and stoul would throw.
    ASSERT_TRUE(std::regex_search(h, m, std::regex(R"(Flags:\s+0x([0-9a-f]+))"))) << h;
    // For example 0x70001001 passes all four masks: 0x70000000, 0x1000, 0 and 0. Its lowest bit is
    // not examined.
    unsigned long fl = std::stoul(m[1], nullptr, 16);
    EXPECT_EQ(fl & 0xf0000000, 0x70000000u) << "architecture: MIPS32 release 2";
    EXPECT_EQ(fl & 0x0000f000, 0x00001000u) << "ABI: o32";
    EXPECT_EQ(fl & 0x00000006, 0u) << "neither PIC nor abicalls";
    EXPECT_EQ(fl & 0x00000600, 0u) << "no FP64, no NaN2008";
}

TEST(Object, AbiFlagsSoftFloat)
{
    std::string a = tool({READELF, "-A"});
    for (const char *want :
         {"Tag_GNU_MIPS_ABI_FP: Soft float\n", "ISA: MIPS32r2\n", "GPR size: 32\n",
          "CPR1 size: 0\n", "FP ABI: Soft float\n", "ISA Extension: None\n"})
        EXPECT_NE(a.find(want), std::string::npos) << want << "in\n" << a;
}

TEST(Object, UndefinedSymbolsAreTheFirmwaresOnly)
{
    // The letter U is nm's type column, split off as a word like the names. Equality of the sets
    // also catches a compiler helper or memcpy pulled in by a code change.
    EXPECT_EQ(words(tool({NM, "-u"})),
              (std::set<std::string>{"U", "i2c_read_byte", "i2c_set_ctrl", "i2c_start", "i2c_stop",
                                     "i2c_write_byte", "printf"}));
}

TEST(Object, ExportsTheFourOperationsOnly)
{
    EXPECT_EQ(words(tool({NM, "-g", "--defined-only", "--format=just-symbols"})),
              (std::set<std::string>{"tmp275_echo", "tmp275_read", "tmp275_xtoc", "tmp275_xtof"}));
}

// Code, the message texts and the ABI records; no data, constructors or unwind tables.
TEST(Object, NoDataOfItsOwn)
{
    auto v = sections();
    // Without a parsed section the loop below would pass while checking nothing.
    ASSERT_FALSE(v.empty());
    for (const section &s : v) {
        // Only sections with the A flag take up memory in the firmware; symbol tables, relocations
        // and debug data are passed over.
        if (s.flags.find('A') == std::string::npos)
            continue;
        SCOPED_TRACE(s.name);
        // The assembler may create these two even when unused, so they are allowed as long as they
        // are empty. The .rodata.str prefix admits mergeable strings, but a plain .rodata fails.
        if (s.name == ".data" || s.name == ".bss")
            EXPECT_EQ(s.size, 0u);
        else
            EXPECT_TRUE(s.name == ".text" || s.name.rfind(".rodata.str", 0) == 0 ||
                        s.name == ".reginfo" || s.name == ".MIPS.abiflags");
    }
}

// Calls and addresses by absolute relocations only: nothing through a GOT or $gp.
TEST(Object, LinksAsNonPicCode)
{
    std::string r = tool({OBJDUMP, "-r", "-j", ".text"});
    static const std::regex rel(R"(\n[0-9a-f]{8} (R_MIPS_\w+)\s+(\S+))");
    std::set<std::string> types;
    for (std::sregex_iterator i(r.begin(), r.end(), rel), e; i != e; ++i)
        types.insert((*i)[1]);
    // Guards the loop below against passing on output that the pattern no longer fits.
    EXPECT_FALSE(types.empty()) << r;
    for (const std::string &t : types)
        EXPECT_TRUE(t == "R_MIPS_26" || t == "R_MIPS_HI16" || t == "R_MIPS_LO16") << t;
}

// No coprocessor 1 instruction, so nothing traps on an FPU-less core.
TEST(Object, NoFloatingPointInstructions)
{
    // With the raw words left out, the first item after each address is the mnemonic, which is
    // what insn captures.
    std::string d = tool({OBJDUMP, "-d", "--no-show-raw-insn"});
    static const std::regex insn(R"(\n\s+[0-9a-f]+:\s+([a-z0-9.]+))");
    static const std::regex fpu(R"(.*c1.*|.*\.(s|d|w|l|ps)|bc1.*)");
    int n = 0;
    for (std::sregex_iterator i(d.begin(), d.end(), insn), e; i != e; ++i, n++)
        EXPECT_FALSE(std::regex_match((*i)[1].str(), fpu)) << (*i)[1];
    // Shows that the pattern really found instructions; with n at 0 the loop would have proved
    // nothing.
    EXPECT_GT(n, 50) << d;
    // Floating-point registers print as $f0, $f12 and so on, so this catches an operand whose
    // mnemonic slipped past fpu.
    EXPECT_EQ(d.find("$f"), std::string::npos);
}

// The figure: .text at the shipped flags (goal: under 1 KiB at -Os).
TEST(Object, TextSize)
{
    unsigned long text = 0;
    for (const section &s : sections())
        if (s.name == ".text")
            text = s.size;
    EXPECT_GT(text, 0u);
    // The goal is reported, not enforced. The percentage rounds down: 700 bytes print as 68%.
    std::cout << "tmp275_driver .text: " << text << " bytes (" << text * 100 / 1024
              << "% of the 1 KiB goal)\n";
    RecordProperty("text_bytes", (int)text);
}

} // namespace
