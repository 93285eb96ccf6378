// x_vsprintf against glibc's vsnprintf on the same formats, measured in one run; prints
// each ratio and its goal, asserts nothing. --tables shows Google Benchmark's own tables
// first; its --benchmark_* flags pass through.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "x_printf.h"

namespace
{

int x_fmt(char *out, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int n = x_vsprintf(out, format, ap);
    va_end(ap);
    return n;
}

int c_fmt(char *out, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(out, 256, format, ap);
    va_end(ap);
    return n;
}

// Integer directives with widths and flags.
const char kInts[] = "%d %08x %+5d %X|%10d|% 3d %-6x";

template <int (*F)(char *, const char *, ...)> void ints(benchmark::State &st)
{
    char out[256];
    unsigned i = 12345;
    for (auto _ : st) {
        F(out, kInts, i, i * 7, i & 0xfff, i * 2654435761u, i >> 3, i & 7, i ^ 0xbeef);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
        i += 7919;
    }
}

// Floats of many magnitudes; the engine's "%f" keeps nine digits, so glibc gets "%.9f".
std::vector<float> float_values()
{
    std::vector<float> v;
    float x = 0.000123f;
    for (int i = 0; i < 64; i++, x *= 1.37f)
        v.push_back(i & 1 ? -x : x);
    return v;
}

template <int (*F)(char *, const char *, ...)> void floats(benchmark::State &st, const char *format)
{
    static const std::vector<float> vals = float_values();
    char out[256];
    size_t i = 0;
    for (auto _ : st) {
        F(out, format, (double)vals[i++ & 63]);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
}

void x_ints(benchmark::State &st)
{
    ints<x_fmt>(st);
}
void glibc_ints(benchmark::State &st)
{
    ints<c_fmt>(st);
}
void x_float(benchmark::State &st)
{
    floats<x_fmt>(st, "%f");
}
void glibc_float(benchmark::State &st)
{
    floats<c_fmt>(st, "%.9f");
}
void x_float_width(benchmark::State &st)
{
    floats<x_fmt>(st, "%014.5f");
}
void glibc_float_width(benchmark::State &st)
{
    floats<c_fmt>(st, "%014.5f");
}

// The least disturbed repetition: the machine is shared and its noise only adds time.
double fastest(const std::vector<double> &v)
{
    return *std::min_element(v.begin(), v.end());
}

BENCHMARK(x_ints)->ComputeStatistics("min", fastest);
BENCHMARK(glibc_ints)->ComputeStatistics("min", fastest);
BENCHMARK(x_float)->ComputeStatistics("min", fastest);
BENCHMARK(glibc_float)->ComputeStatistics("min", fastest);
BENCHMARK(x_float_width)->ComputeStatistics("min", fastest);
BENCHMARK(glibc_float_width)->ComputeStatistics("min", fastest);

// Keeps each benchmark's fastest time per iteration for the ratios; shows the library's own
// tables only when asked (in colour only on a terminal).
class Keeper : public benchmark::BenchmarkReporter
{
  public:
    std::map<std::string, double> ns;
    bool tables = false;
    bool ReportContext(const Context &c) override
    {
        return !tables || console.ReportContext(c);
    }
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &r : runs)
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "min")
                ns[r.run_name.function_name] = r.GetAdjustedCPUTime();
        if (tables)
            console.ReportRuns(runs);
    }

  private:
    benchmark::ConsoleReporter console{isatty(1) ? benchmark::ConsoleReporter::OO_ColorTabular
                                                 : benchmark::ConsoleReporter::OO_Tabular};
};

} // namespace

int main(int argc, char **argv)
{
    Keeper k;
    // Short repetitions, interleaved, unless the command line says otherwise (later
    // flags win).
    std::vector<char *> args = {argv[0]};
    char reps[] = "--benchmark_repetitions=15";
    char secs[] = "--benchmark_min_time=0.1";
    char mix[] = "--benchmark_enable_random_interleaving=true";
    char aggr[] = "--benchmark_report_aggregates_only=true";
    args.insert(args.end(), {reps, secs, mix, aggr});
    for (int i = 1; i < argc; i++)
        if (strcmp(argv[i], "--tables") == 0)
            k.tables = true;
        else
            args.push_back(argv[i]);
    int n = (int)args.size();
    benchmark::Initialize(&n, args.data());
    benchmark::RunSpecifiedBenchmarks(&k);
    benchmark::Shutdown();

    const struct {
        const char *what, *x, *glibc;
        double goal;
    } pairs[] = {
        {"integers (width, flags)", "x_ints", "glibc_ints", 2},
        {"\"%f\" vs glibc \"%.9f\"", "x_float", "glibc_float", 3},
        {"\"%014.5f\"", "x_float_width", "glibc_float_width", 3},
    };
    if (k.tables)
        printf("\n");
    for (auto &p : pairs) {
        if (!k.ns.count(p.x) || !k.ns.count(p.glibc))
            continue;
        double x = k.ns[p.x], g = k.ns[p.glibc];
        printf("%-26s x_vsprintf %7.1f ns, vsnprintf %7.1f ns: %.2fx faster (goal >= %.0fx)\n",
               p.what, x, g, g / x, p.goal);
    }
    return 0;
}
