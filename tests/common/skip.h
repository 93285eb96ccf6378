// The one way a case says it cannot run here: a rig or a lab board names what it lacks (a
// reason, or nullptr when it has it), and the case ends skipped with "not on WHERE: WHY".
#pragma once

#include <gtest/gtest.h>

#define SKIP_IF_LACKING(where, why)                                                                \
    if (const char *skip_why_ = (why))                                                             \
    GTEST_SKIP() << "not on " << (where) << ": " << skip_why_
