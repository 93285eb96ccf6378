// The frames on the gadget's port (tools/ft232r-gadget/port_frame.h), as both ends write and
// read them: data cut at the 16-bit length, frames taken whole and in order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "port_frame.h"

namespace
{

TEST(PortFrame, DataIsCutAtTheLengthFieldAndReadBackWhole)
{
    for (size_t n : {size_t(0), size_t(1), port_frame::kMaxPayload, port_frame::kMaxPayload + 1,
                     size_t(3 * 65536 + 7)}) {
        SCOPED_TRACE(n);
        std::string data(n, '\0');
        for (size_t i = 0; i < n; i++)
            data[i] = (char)(i * 7);
        std::string wire;
        port_frame::put(wire, port_frame::kOpen, 5, nullptr, 0);
        port_frame::put(wire, port_frame::kData, 5, data.data(), n);
        port_frame::put(wire, port_frame::kClose, 5, nullptr, 0);
        size_t pieces = (n + port_frame::kMaxPayload - 1) / port_frame::kMaxPayload;
        EXPECT_EQ(wire.size(), n + (pieces + 2) * port_frame::kHead);

        // Read back a byte at a time, as the port may deliver it.
        std::string in, got;
        std::vector<char> types;
        port_frame::Frame f;
        for (char c : wire) {
            in += c;
            while (port_frame::take(in, &f)) {
                EXPECT_EQ(f.gen, 5);
                EXPECT_LE(f.payload.size(), port_frame::kMaxPayload);
                types.push_back(f.type);
                got += f.payload;
            }
        }
        EXPECT_TRUE(in.empty());
        EXPECT_TRUE(got == data);
        std::vector<char> want = {port_frame::kOpen};
        want.insert(want.end(), pieces, port_frame::kData);
        want.push_back(port_frame::kClose);
        EXPECT_EQ(types, want);
    }
}

} // namespace
