// The benchmark's table: figures over many samples, each against its
// target, and the machine they were taken on.
#pragma once

#include <string>
#include <vector>

#include "wire.h"

namespace quendal::bench {

// Nearest rank: the smallest sample with at least q of all at or below it.
Nanos Quantile(std::vector<Nanos> v, double q);

std::string Fixed(double value, int digits);

// "p50 / p99 / max unit", in milliseconds or microseconds.
std::string Spread(const std::vector<Nanos>& v, bool inMs);

struct Row {
    std::string measure, figure, target, result;
};

// PASS or MISS.
std::string Verdict(bool pass);

void PrintTable(const std::vector<Row>& rows);

// The CPU model, how many CPUs are online, the kernel.
std::string Machine();

}  // namespace quendal::bench
