// The rates each libftdi version refuses for the FT232R, at the edges of the ranges that the
// manual names, on the built loader over the real library.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "harness.h"
#include "library.h"

namespace
{

struct RateCase {
    int rate;
    bool refused0, refused1; // by libftdi 0.20, by libftdi 1.x
};

// Both refuse below 175 and above 3150000 (more than 5 % from 183 and 3000000 baud). Between
// 1500000 and 3000000 the chip makes only 2000000 besides: 0.20 never picks it for 2000000
// itself or below and rounds 2857143 and up to 3000000; 1.x takes 2000000 and rounds down.
const RateCase cases[] = {
    {174, true, true},       {175, false, false},     {1500000, false, false},
    {1575000, false, false}, {1575001, true, true},   {1999999, true, true},
    {2000000, true, false},  {2000001, false, false}, {2100000, false, false},
    {2100001, true, true},   {2857142, true, true},   {2857143, false, true},
    {2999999, false, true},  {3000000, false, false}, {3150000, false, false},
    {3150001, true, true},
};

TEST(BaudRate, RefusedAsTheManualSays)
{
#ifdef LOADER_LIBFTDI1
    const bool v1 = true;
#else
    const bool v1 = false;
#endif
    std::vector<std::future<void>> runs;
    for (const RateCase &c : cases)
        runs.push_back(std::async(std::launch::async, [c, v1] {
            SCOPED_TRACE(c.rate);
            Scratch s;
            Line b = Line::listen(s.line());
            BoardRun br;
            std::thread t(receiver(b, br, bytes(std::string("ACK\0", 4)), 0));
            std::string rate = std::to_string(c.rate);
            Result r =
                run_loader(s, {LOADER_BIN, "libftdi", s.file("e.bin", ""), "0", "0", "-b", rate});
            t.join();
            if (v1 ? c.refused1 : c.refused0) {
                EXPECT_EQ(r.out, banner + "unable to set baudrate: " + lib.unsupported_baud + "\n");
                EXPECT_EQ(r.status, 255);
            } else {
                EXPECT_EQ(r.out, report(c.rate, "0x00", 0, 0) + ack_dump + "done\n\n");
                EXPECT_EQ(r.status, 0);
            }
        }));
    for (auto &f : runs)
        f.get();
}

} // namespace
