// The loader's end-to-end cases written once for every rig (rig.h), as named rows: a test
// program instantiates them with its own rig (Host/EndToEnd.Case/NAME on the virtual adapter,
// Guest/EndToEnd.Case/NAME on the real USB stack). A row that needs what a rig lacks is
// skipped there with the rig's reason.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "harness.h"
#include "rig.h"

// The far end of a case's line, played by the row on a thread while the rig runs the case.
struct RigBoard {
    std::optional<Line> line;     // listening at the case's line
    BoardRun seen;                // the request frame and the image
    Bytes after;                  // what it was sent after the image (the terminal mode)
    std::shared_future<void> raw; // ready once the loader's terminal is raw
};

struct RigCaseRow {
    std::string name;
    RigCase run;
    // At the far end of every adapter's line; empty: nobody listens there.
    std::function<void(RigBoard &)> board;
    // The check of a case with one adapter, or of several: every adapter's board in order.
    std::function<void(const Rig &, const RigRun &, const RigBoard &)> check;
    std::vector<Need> needs = {};
    std::function<void(const Rig &, const RigRun &, const std::vector<RigBoard> &)> check_all = {};
};
void PrintTo(const RigCaseRow &c, std::ostream *os);
std::string rig_case_name(const testing::TestParamInfo<RigCaseRow> &i);

const std::vector<RigCaseRow> &rig_cases();

// The rig of this test program, defined beside its INSTANTIATE_TEST_SUITE_P(..., EndToEnd, ...).
Rig &test_rig();

class EndToEnd : public testing::TestWithParam<RigCaseRow>
{
};
