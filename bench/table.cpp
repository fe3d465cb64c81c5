/*
 * Reduces nanosecond samples to quantiles, turns them into text and prints rows of such text as an
 * aligned table. Spread builds on Quantile and Fixed; PrintTable takes finished strings and only
 * measures and pads them.
 */
#include "table.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>

namespace quendal::bench {

Nanos Quantile(std::vector<Nanos> v, double q) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size())));
    // Keeps q = 0 from giving rank 0, which would index before the first sample. With 20 samples,
    // 0.99 gives ceil(19.8) = 20, so p99 equals the maximum.
    rank = std::clamp<std::size_t>(rank, 1, v.size());
    return v[rank - 1];
}

std::string Fixed(double value, int digits) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", digits, value);
    return text;
}

std::string Spread(const std::vector<Nanos>& v, bool inMs) {
    const double scale = inMs ? 1e6 : 1e3;
    auto f = [&](Nanos n) { return Fixed(static_cast<double>(n) / scale, inMs ? 2 : 1); };
    return f(Quantile(v, 0.5)) + " / " + f(Quantile(v, 0.99)) + " / " + f(Quantile(v, 1.0)) + (inMs ? " ms" : " us");
}

// Report in update_timing.cpp compares against the literal "MISS" to choose the exit status, so
// change both together.
std::string Verdict(bool pass) { return pass ? "PASS" : "MISS"; }

void PrintTable(const std::vector<Row>& rows) {
    // Starting widths are the lengths of the three headings; longer cells widen them. The last
    // column needs no padding.
    std::size_t w[3] = {7, 6, 6};
    for (const Row& r : rows) {
        w[0] = std::max(w[0], r.measure.size());
        w[1] = std::max(w[1], r.figure.size());
        w[2] = std::max(w[2], r.target.size());
    }
    auto line = [&](const std::string& a, const std::string& b, const std::string& c, const std::string& d) {
        std::printf("%-*s  %-*s  %-*s  %s\n", static_cast<int>(w[0]), a.c_str(), static_cast<int>(w[1]), b.c_str(),
                    static_cast<int>(w[2]), c.c_str(), d.c_str());
    };
    line("measure", "figure", "target", "");
    line(std::string(w[0], '-'), std::string(w[1], '-'), std::string(w[2], '-'), "----");
    for (const Row& r : rows) {
        line(r.measure, r.figure, r.target, r.result);
    }
}

std::string Machine() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    std::string model = "unknown CPU";
    while (std::getline(cpuinfo, line)) {
        if (line.rfind("model name", 0) == 0) {
            // Skips the colon and the space after it; the first processor's entry stands for all.
            model = line.substr(line.find(':') + 2);
            break;
        }
    }
    utsname u{};
    uname(&u);
    return model + ", " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + " CPUs online, Linux " + u.release;
}

}  // namespace quendal::bench
