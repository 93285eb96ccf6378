// The frames on a gadget's virtio-serial port, written once for the two ends: ft232r-gadget
// in the guest and the host's relay (tests/vm/vm.cpp). A frame is a type byte (open, data,
// close), the case's generation byte, the payload's length (16 bits, little-endian) and the
// payload. An end ignores the frames of another generation. Header only; no failures.
#pragma once

#include <stddef.h>

#include <string>

namespace port_frame
{

constexpr char kOpen = 'O', kData = 'D', kClose = 'C';
constexpr size_t kHead = 4;
constexpr size_t kMaxPayload = 0xffff;

// Appends to out a frame of type (an open or a close carries nothing), or the data frames
// that carry n bytes, at most kMaxPayload each (none for n 0).
inline void put(std::string &out, char type, int gen, const void *bytes, size_t n)
{
    const char *p = (const char *)bytes;
    do {
        size_t k = type == kData ? (n < kMaxPayload ? n : kMaxPayload) : 0;
        if (type == kData && k == 0)
            return;
        out += type;
        out += (char)gen;
        out += (char)(k & 0xff);
        out += (char)(k >> 8);
        out.append(p, k);
        p += k;
        n -= k;
    } while (type == kData && n > 0);
}

struct Frame {
    char type = 0;
    int gen = 0;
    std::string payload;
};

// Takes the first whole frame off the front of in: false while none is whole.
inline bool take(std::string &in, Frame *f)
{
    if (in.size() < kHead)
        return false;
    size_t len = (unsigned char)in[2] | (size_t)(unsigned char)in[3] << 8;
    if (in.size() < kHead + len)
        return false;
    f->type = in[0];
    f->gen = (unsigned char)in[1];
    f->payload.assign(in, kHead, len);
    in.erase(0, kHead + len);
    return true;
}

} // namespace port_frame
