// A model of the download receiver (receiver/receiver.c) as its header and the README state
// it, and a generator of random streams for it: the oracle of the random tests, on the host
// (receiver_host_test.cpp, with line errors) and on the emulated board (lab_receiver_test.cpp).
//
// A stream is a list of segments: bytes back to back on the line, each with its line status,
// then a pause, either short (well below the receiver's timeout) or long (well above it).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "common.h"
#include "receiver.h"

struct Segment {
    Bytes bytes;
    std::vector<unsigned> status; // one per byte (RX_DATA and error bits); empty: all RX_DATA
    bool long_pause = false;      // after the bytes: above the timeout, else below it
    bool settle = false;          // the receiver ran an image: the board needs a moment
    // As a loader sends an image: once the receiver has answered "ACK" NUL since the segment
    // before, right away; never when it refused or gave no answer within 3 s. The pause of
    // the segment before is then the wait for the answer.
    bool after_ack = false;
    double pause_ms = -1; // on the host's simulated line: this pause, in place of long_pause's
};

// What the board may be sent: its RAM and where the receiver sits (the range a request may
// not overwrite is within [self, self + self_len)). RAM from base; at 0x80000000 it is the
// Malta's, seen through KSEG0 and KSEG1 alike.
struct BoardMap {
    uint32_t ram = 64u << 20;
    uint32_t self = 0x80800000, self_len = 0x10000;
    uint32_t base = 0x80000000;
};

// POSIX cksum's CRC of b and its length, bit by bit (the receiver uses a table).
inline uint32_t posix_cksum(const Bytes &b)
{
    uint32_t crc = 0;
    auto add = [&crc](uint8_t v) {
        crc ^= (uint32_t)v << 24;
        for (int i = 0; i < 8; i++)
            crc = crc & 0x80000000u ? crc << 1 ^ 0x04c11db7u : crc << 1;
    };
    for (uint8_t v : b)
        add(v);
    for (size_t n = b.size(); n; n >>= 8)
        add((uint8_t)n);
    return ~crc;
}

inline std::string line_fmt(const char *f, uint32_t a, uint32_t b, uint32_t c, const char *s = "")
{
    char out[256];
    snprintf(out, sizeof out, f, a, b, c, s);
    std::string w;
    for (const char *p = out; *p; p++) // the receiver sends "\n" as CR LF
        w += *p == '\n' ? std::string("\r\n") : std::string(1, *p);
    return w;
}

// The drop line for a status (0: the line went quiet for timeout_ms; ~0u: a new request came).
inline std::string dropped_line(uint32_t got, uint32_t size, uint32_t addr, unsigned st,
                                unsigned timeout_ms)
{
    char quiet[64];
    snprintf(quiet, sizeof quiet, RCV_WHY_QUIET, timeout_ms);
    const char *why = st == ~0u         ? RCV_WHY_CUT
                      : st & RX_BREAK   ? RCV_WHY_BREAK
                      : st & RX_FRAMING ? RCV_WHY_FRAMING
                      : st & RX_PARITY  ? RCV_WHY_PARITY
                      : st & RX_OVERRUN ? RCV_WHY_OVERRUN
                                        : quiet;
    return line_fmt(RCV_DROPPED, got, size, addr, why);
}

inline std::string starting_line(const Bytes &img, uint32_t addr)
{
    return line_fmt(RCV_STARTING, (uint32_t)img.size(), addr, posix_cksum(img));
}

// How many random cases to run and from which seed: NAME_CASES and NAME_SEED from the
// environment (a failure prints the seed to give back), else the default and the clock.
struct RandomRun {
    int cases;
    uint32_t seed;
    RandomRun(const std::string &name, int default_cases)
    {
        const char *c = getenv((name + "_CASES").c_str());
        const char *sd = getenv((name + "_SEED").c_str());
        cases = c ? atoi(c) : default_cases;
        seed = sd ? (uint32_t)strtoul(sd, nullptr, 0)
                  : (uint32_t)std::chrono::steady_clock::now().time_since_epoch().count();
    }
};

// Whether b holds a request's fixed bytes at the offsets it reaches: 'D' 'L' at 0 and 1,
// 0xAA at 6 and at 11 to 14.
inline bool begins_request(const uint8_t *b, size_t len)
{
    static const struct {
        size_t at;
        uint8_t v;
    } fixed[] = {{0, 'D'}, {1, 'L'}, {6, 0xaa}, {11, 0xaa}, {12, 0xaa}, {13, 0xaa}, {14, 0xaa}};
    for (auto f : fixed)
        if (f.at < len && b[f.at] != f.v)
            return false;
    return true;
}

class ReceiverModel
{
  public:
    ReceiverModel(const BoardMap &m, unsigned timeout_ms) : map(m), timeout(timeout_ms) {}

    // Feeds a segment; returns what the receiver sends meanwhile (answers and lines).
    std::string feed(const Segment &s)
    {
        std::string out;
        for (size_t i = 0; i < s.bytes.size(); i++)
            out += byte(s.bytes[i], s.status.empty() ? RX_DATA : s.status[i]);
        if (s.long_pause)
            out += quiet();
        return out;
    }
    // Feeds a case as a loader would send it (Segment::after_ack): the answer is the first
    // four bytes sent from the start of the segment before.
    std::string feed_all(const std::vector<Segment> &segs)
    {
        std::string out;
        size_t mark = 0;
        for (size_t i = 0; i < segs.size(); i++) {
            if (segs[i].after_ack) {
                if (out.size() < mark + 4) // the loader waits longer than the timeout
                    out += quiet();
                if (out.compare(mark, 4, std::string("ACK", 4)) != 0)
                    continue;
            }
            mark = out.size();
            Segment sg = segs[i];
            if (i + 1 < segs.size() && segs[i + 1].after_ack)
                sg.long_pause = false;
            out += feed(sg);
        }
        return out;
    }
    // Nothing in progress: the receiver may nap.
    bool idle() const
    {
        return state == Listen && win.empty();
    }
    struct Started {
        uint32_t addr;
        Bytes image;
    };
    std::vector<Started> started; // the images it ran, in order

    // One byte with its status.
    std::string byte(uint8_t c, unsigned st)
    {
        if (state == Image) {
            if (st != RX_DATA)
                return drop((uint32_t)img.size(), st);
            img.push_back(c);
            if (img.size() < size)
                return "";
            // Whole: the bytes from the last 16 on may begin a request that goes on.
            state = Tail;
            tail.assign(img.end() - std::min<size_t>(img.size(), 16), img.end());
            own = tail.size();
            return decide_tail();
        }
        if (state == Tail) {
            if (st != RX_DATA)
                return drop((uint32_t)(size - own + tail_from()), st);
            tail.push_back(c);
            return decide_tail();
        }
        // Listening, or the rest of a dropped image passing (Drain).
        found = false;
        if (st & RX_ERRORS)
            win.clear();
        if (!(st & RX_DATA) || (st & (RX_PARITY | RX_FRAMING | RX_BREAK)))
            return "";
        win.push_back(c);
        if (win.size() > 16)
            win.erase(win.begin());
        if (win.size() < 16 || !begins_request(win.data(), 16))
            return "";
        if (state == Drain) {
            found = true; // a request only if the line goes quiet now
            return "";
        }
        return take(win);
    }
    // A pause above the timeout.
    std::string quiet()
    {
        std::string out;
        if (state == Image) {
            if (img.size() >= 16 && begins_request(&img[img.size() - 16], 16)) {
                Bytes r(img.end() - 16, img.end());
                cut_line = dropped_line((uint32_t)img.size() - 16, size, addr, ~0u, timeout);
                return take(r);
            }
            out = dropped_line((uint32_t)img.size(), size, addr, 0, timeout);
            out = pending() + out;
        } else if (state == Tail) {
            return start(); // nothing went on: the image's own bytes
        } else if (state == Drain && found) {
            Bytes r = win;
            return take(r);
        }
        state = Listen;
        win.clear();
        return out;
    }

  private:
    enum State { Listen, Image, Tail, Drain };

    // The first start in tail that may still begin a request (own when none).
    size_t tail_from() const
    {
        size_t s = 0;
        while (s < own && !begins_request(&tail[s], tail.size() - s))
            s++;
        return s;
    }
    std::string decide_tail()
    {
        size_t s = tail_from();
        if (s == own)
            return start();
        if (tail.size() - s < 16)
            return ""; // it may go on
        Bytes r(tail.begin() + s, tail.begin() + s + 16);
        cut_line = dropped_line((uint32_t)(size - own + s), size, addr, ~0u, timeout);
        return take(r);
    }
    std::string start()
    {
        state = Listen;
        win.clear();
        started.push_back({addr, img});
        return pending() + starting_line(img, addr);
    }
    std::string drop(uint32_t got, unsigned st)
    {
        state = Drain;
        win.clear();
        found = false;
        return pending() + dropped_line(got, size, addr, st, timeout);
    }
    // The line of an image a request cut short, told with the receiver's next line.
    std::string pending()
    {
        std::string l;
        l.swap(cut_line);
        return l;
    }
    // A request: its answer, and then the image or listening again.
    std::string take(const Bytes &r)
    {
        win.clear();
        found = false;
        uint32_t a = be32(&r[2]), sz = be32(&r[7]);
        int no = refuses(a, sz, r[15]);
        if (no) {
            state = Listen;
            return std::string("NAK") + (char)no + pending();
        }
        state = Image;
        addr = a;
        size = sz;
        img.clear();
        return std::string("ACK", 4);
    }
    int refuses(uint32_t a, uint32_t sz, uint8_t type) const
    {
        bool kseg = map.base == 0x80000000u;
        uint32_t mask = kseg ? 0x1fffffffu : ~0u, lo = a & mask, self_lo = map.self & mask;
        if (type != 0x43)
            return RCV_NAK_TYPE;
        if (sz == 0 || (a & 3))
            return RCV_NAK_SHAPE;
        if ((kseg && (a < 0x80000000u || a >= 0xc0000000u)) || lo >= map.ram || sz > map.ram - lo)
            return RCV_NAK_RAM;
        if (lo < self_lo + map.self_len && self_lo < lo + sz)
            return RCV_NAK_SELF;
        return 0;
    }
    static uint32_t be32(const uint8_t *p)
    {
        return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
    }

    BoardMap map;
    unsigned timeout;
    State state = Listen;
    Bytes win;          // listening: the last bytes, up to 16
    bool found = false; // Drain: win is a request, if the line goes quiet now
    uint32_t addr = 0, size = 0;
    Bytes img;
    Bytes tail; // Tail: the image's last bytes (own of them), then those after it
    size_t own = 0;
    std::string cut_line;
};

// Random streams: noise, whole, broken, cut and refused requests, whole and cut images,
// images whose last bytes begin a request, short and long pauses, (with_errors) bytes with
// line errors, and (with_reruns) uploads cut short and run again at once, the new image sent
// once the answer came (Segment::after_ack). `prologue` starts every image (on the emulated
// board: code that returns to the receiver), so images are at least that long.
class StreamGen
{
  public:
    StreamGen(uint32_t seed, const BoardMap &m, bool with_errors, Bytes prologue, size_t max_image,
              bool with_reruns = false)
        : rng(seed), map(m), errors(with_errors), reruns(with_reruns), head(std::move(prologue)),
          max_img(max_image)
    {
    }

    std::vector<Segment> next_case()
    {
        std::vector<Segment> c;
        if (pick(3) == 0)
            c.push_back(seg(noise(1 + pick(40)), pick(2) == 0));
        switch (pick(reruns ? 11 : 9)) {
        case 0: // an image, whole, in one piece or two with a short pause between
        case 1: {
            uint32_t a = fit_addr();
            Bytes img = image();
            Segment r = seg(frame(a, (uint32_t)img.size(), 0x43), false);
            if (pick(2)) {
                size_t cut = pick(img.size());
                r.bytes.insert(r.bytes.end(), img.begin(), img.begin() + cut);
                c.push_back(r);
                c.push_back(seg(Bytes(img.begin() + cut, img.end()), true));
            } else {
                r.bytes.insert(r.bytes.end(), img.begin(), img.end());
                r.long_pause = true;
                c.push_back(r);
            }
            c.back().settle = true;
            break;
        }
        case 2: { // an image cut short
            Bytes img = image();
            Segment r = seg(frame(fit_addr(), (uint32_t)img.size(), 0x43), false);
            r.bytes.insert(r.bytes.end(), img.begin(), img.begin() + pick(img.size()));
            r.long_pause = true;
            c.push_back(r);
            break;
        }
        case 3: { // a refused request
            const uint32_t shapes[] = {map.base + 2, map.base + map.ram, 0xc0000000u};
            uint32_t a = fit_addr(), sz = 1 + (uint32_t)pick(4096);
            uint8_t type = 0x43;
            switch (pick(5)) {
            case 0:
                type = (uint8_t)(0x44 + pick(100));
                break;
            case 1:
                sz = 0;
                break;
            case 2:
                a = shapes[pick(3)];
                break;
            case 3:
                a = map.self + 4 * (uint32_t)pick(16);
                break;
            default:
                a = map.base + map.ram - 4 * (uint32_t)pick(64), sz += 256;
            }
            c.push_back(seg(frame(a, sz, type), pick(2) == 0));
            break;
        }
        case 4: { // a request cut short, then (after a pause) the rest of it on its own
            Bytes r = frame(fit_addr(), 1 + (uint32_t)pick(64), 0x43);
            size_t cut = 1 + pick(15);
            c.push_back(seg(Bytes(r.begin(), r.begin() + cut), true));
            c.push_back(seg(Bytes(r.begin() + cut, r.end()), true));
            break;
        }
        case 5: { // a request with a broken fixed byte
            Bytes r = frame(fit_addr(), 1 + (uint32_t)pick(64), 0x43);
            static const int fixed[] = {0, 1, 6, 11, 12, 13, 14};
            r[fixed[pick(7)]] ^= (uint8_t)(1 + pick(255));
            c.push_back(seg(r, pick(2) == 0));
            break;
        }
        case 6: // noise alone
            c.push_back(seg(noise(1 + pick(300)), pick(2) == 0));
            break;
        case 7: { // an image whose last bytes begin a request, or are one
            Bytes img = image();
            Bytes r = frame(fit_addr(), 1 + (uint32_t)pick(64), 0x43);
            size_t n = std::min(img.size() - head.size(), 1 + pick(16));
            std::copy(r.begin(), r.begin() + n, img.end() - n);
            Segment s = seg(frame(fit_addr(), (uint32_t)img.size(), 0x43), true);
            s.bytes.insert(s.bytes.end(), img.begin(), img.end());
            s.settle = true;
            c.push_back(s);
            break;
        }
        case 9:
        case 10: { // an upload cut short (with a break, as an adapter pulled out leaves the
                   // line), and a loader run again at once
            Bytes img = image(), again = pick(2) ? img : image();
            Segment s = seg(frame(fit_addr(), (uint32_t)img.size(), 0x43), false);
            size_t lost = 1 + pick(pick(2) ? std::min<size_t>(32, img.size()) : img.size());
            s.bytes.insert(s.bytes.end(), img.begin(), img.end() - lost);
            if (errors && pick(3) == 0) {
                s.bytes.push_back(0);
                s.status.assign(s.bytes.size(), RX_DATA);
                s.status.back() = RX_DATA | RX_FRAMING | RX_BREAK;
            }
            c.push_back(s);
            c.push_back(seg(frame(fit_addr(), (uint32_t)again.size(), 0x43), false));
            c.push_back(seg(again, true));
            c.back().after_ack = true;
            c.back().settle = true;
            break;
        }
        default: { // bytes with line errors (else: an image with a long pause inside)
            Bytes img = image();
            Segment r = seg(frame(fit_addr(), (uint32_t)img.size(), 0x43), false);
            size_t cut = pick(img.size());
            r.bytes.insert(r.bytes.end(), img.begin(), img.begin() + cut);
            if (errors) {
                r.status.assign(r.bytes.size(), RX_DATA);
                static const unsigned bad[] = {RX_DATA | RX_OVERRUN, RX_DATA | RX_PARITY,
                                               RX_DATA | RX_FRAMING,
                                               RX_DATA | RX_FRAMING | RX_BREAK, RX_OVERRUN};
                r.status[pick(r.bytes.size())] = bad[pick(5)];
            }
            c.push_back(r);
            c.push_back(seg(Bytes(img.begin() + cut, img.end()), true));
            c.back().settle = true;
        }
        }
        c.back().long_pause = true; // every case ends with the receiver listening
        return c;
    }

  private:
    size_t pick(size_t n)
    {
        return n ? std::uniform_int_distribution<size_t>(0, n - 1)(rng) : 0;
    }
    Segment seg(Bytes b, bool long_pause)
    {
        Segment s;
        s.bytes = std::move(b);
        s.long_pause = long_pause;
        return s;
    }
    // Random bytes without 'D': no request can start inside noise.
    Bytes noise(size_t n)
    {
        Bytes b(n);
        for (auto &v : b)
            while ((v = (uint8_t)pick(256)) == 'D')
                ;
        return b;
    }
    Bytes image()
    {
        Bytes img = head;
        size_t extra = 1 + pick(max_img - head.size());
        for (size_t i = 0; i < extra; i++)
            img.push_back((uint8_t)pick(256));
        return img;
    }
    // Word aligned, in RAM, well away from the receiver.
    uint32_t fit_addr()
    {
        return map.base + 0x100000u + 4 * (uint32_t)pick(0x100000);
    }

    std::mt19937 rng;
    BoardMap map;
    bool errors, reruns;
    Bytes head;
    size_t max_img;
};
