// The end-to-end cases of rig_cases.h on the virtual adapter (the built loader over the real
// libftdi, on this machine), and the steps those cases are written in.
#include <set>

#include "rig_cases.h"
#include "steps.h"

Rig &test_rig()
{
    static HostRig rig;
    return rig;
}

INSTANTIATE_TEST_SUITE_P(Host, EndToEnd, testing::ValuesIn(rig_cases()), rig_case_name);

namespace
{

// Each verb as a case writes it, and what does not fit its row of the table: the same parser
// reads what the host sends the guest, so a step that fails here fails there.
TEST(Steps, ReadAsWrittenAndRefusedByName)
{
    struct {
        const char *text, *fault;
    } cases[] = {
        {"raw", ""},
        {"type hi there\x03", ""},
        {"type  ", ""}, // a blank typed
        {"sleep 200", ""},
        {"screen 2005 15000", ""},
        {"sigint", ""},
        {"hangup", ""},
        {"echo 40", ""},
        {"cpu 400", ""},
        {"frobnicate", "unknown step 'frobnicate'"},
        {"Raw", "unknown step 'Raw'"},
        {"", "unknown step ''"},
        {"raw now", "step 'raw now': raw takes nothing"},
        {"sigint ", "step 'sigint ': sigint takes nothing"},
        {"type", "step 'type': type takes BYTES"},
        {"sleep", "step 'sleep': sleep takes MS"},
        {"sleep soon", "step 'sleep soon': sleep takes MS"},
        {"sleep -1", "step 'sleep -1': sleep takes MS"},
        {"sleep 1e3", "step 'sleep 1e3': sleep takes MS"},
        {"screen 5", "step 'screen 5': screen takes N MS"},
        {"echo 3 4", "step 'echo 3 4': echo takes N"},
        {"cpu", "step 'cpu': cpu takes MS"},
    };
    std::set<Verb> seen;
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        Step s;
        std::string why;
        EXPECT_EQ(parse_step(c.text, &s, &why), !*c.fault);
        EXPECT_EQ(why, c.fault);
        if (*c.fault)
            continue;
        seen.insert(s.verb);
        // The line the guest reads gives the same step back.
        Step back;
        ASSERT_TRUE(read_step_line(step_line(s), &back, &why)) << why;
        EXPECT_EQ(back.verb, s.verb);
        EXPECT_EQ(back.bytes, s.bytes);
        EXPECT_EQ(back.n, s.n);
        EXPECT_EQ(back.ms, s.ms);
    }
    EXPECT_EQ(seen.size(), verbs.size()) << "a verb of the table has no case here";
    Step s;
    std::string why;
    EXPECT_FALSE(read_step_line("frobnicate 00", &s, &why));
    EXPECT_EQ(why, "unknown step 'frobnicate 00'");
}

// A case with a step the rig cannot read does not run at all.
TEST(Steps, UnknownStepFailsTheCase)
{
    HostRig rig;
    Scratch s;
    RigCase c;
    c.images = {{"a.bin", 4}};
    c.args = {"libftdi", "@DIR/a.bin", "0", "0"};
    c.steps = {"sleep 10", "frobnicate"};
    RigRun r = rig.run(c, s);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.fault, "unknown step 'frobnicate'");
    EXPECT_EQ(r.status, -1) << "the loader ran";
    EXPECT_EQ(s.read_log(), "") << "the adapter was opened";
}

} // namespace
