// Helpers for the fixture tests: a scratch folder, the far end of the virtual adapter's line,
// the download request, and child processes (vboard) with their output captured.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<uint8_t>;

Bytes bytes(const std::string &s);
Bytes pattern(size_t n, uint8_t first = 0);
// The download request for size bytes at addr, of the given type.
Bytes frame(uint32_t addr, uint32_t size, uint8_t type);
double now_s();
void sleep_ms(int ms);
std::string slurp(const std::string &path);

// A scratch folder, removed with its contents at the end of the test.
struct Scratch {
    std::string dir;
    Scratch();
    ~Scratch();
    std::string path(const std::string &name) const
    {
        return dir + "/" + name;
    }
};

// A socket end of the serial line: listening (the target side of a virtual adapter) or
// connecting (a test playing the adapter in front of vboard).
class Line
{
  public:
    static Line listen(const std::string &path);
    static Line connect(const std::string &path);
    Line(Line &&o) noexcept;
    ~Line();
    bool accept(int ms);
    bool connected() const
    {
        return fd >= 0;
    }
    // Reads until n bytes came, the line closed, or ms passed without a byte.
    Bytes read(size_t n, int ms);
    // One receive: what is there once something came (empty after ms without a byte).
    Bytes read_some(int ms);
    // Sets times of the first and last byte of the last read(), in now_s().
    double first_at = 0, last_at = 0;
    bool eof = false; // the last read() ended at the line's close
    void write(const Bytes &b);
    void write(const std::string &s)
    {
        write(bytes(s));
    }
    // Writes without blocking until the other side stops taking bytes; returns the count.
    size_t flood(size_t limit);
    void close();

  private:
    Line() = default;
    int lfd = -1, fd = -1;
};

// A child process with stdout and stderr in files.
struct Child {
    pid_t pid = -1;
    std::string out_path, err_path;
    Child(const std::vector<std::string> &argv, const std::string &dir);
    Child(Child &&o) noexcept : pid(o.pid), out_path(o.out_path), err_path(o.err_path)
    {
        o.pid = -1;
    }
    Child(const Child &) = delete;
    ~Child();
    // Exit status, or -1 when ms passed (the child is killed) or a signal ended it.
    int wait(int ms);
    std::string out() const
    {
        return slurp(out_path);
    }
    std::string err() const
    {
        return slurp(err_path);
    }
};

// Waits until path exists, up to ms.
bool appears(const std::string &path, int ms);
