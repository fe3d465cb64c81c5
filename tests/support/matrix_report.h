// The fault matrix's figures: one row per case, appended to the file named
// by QUENDAL_MATRIX_REPORT (scripts/fault-matrix.sh turns the rows into a
// table), and the CPU time the updater takes while it waits. Figures are
// reported, never asserted.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

namespace quendal::test {

// The updater's CPU time: user and system time from /proc/<pid>/stat (in
// whole clock ticks, commonly 10 ms), and the time it ran on a CPU from
// /proc/<pid>/schedstat (in nanoseconds), both in milliseconds.
struct CpuTime {
    double statMs = 0;
    double runMs = 0;
};

// CPU time the process takes over `window`; empty when it ended within
// the window.
std::optional<CpuTime> CpuOver(pid_t pid, std::chrono::milliseconds window);

// How many of `samples` looks at the process, `apart` from each other,
// found it asleep (state S or D in /proc/<pid>/stat): a process that waits
// in the kernel is asleep at nearly every look, one that spins at almost
// none. Empty when the process ended meanwhile.
std::optional<int> AsleepSamples(pid_t pid, int samples, std::chrono::milliseconds apart);

double SecondsSince(std::chrono::steady_clock::time_point start);

// The matrix's sections, in the order printed.
enum class Group { LineDamage = 1, Silence, Unplugged, Greeting };

// One row of the matrix.
struct Row {
    Group group = Group::LineDamage;
    std::string fault;
    std::optional<int> imagePages;
    std::optional<unsigned> pagesSent;  // page frames on the line, repeats included
    std::optional<unsigned> repeats;
    std::optional<int> pagesLost;       // for cases that complete
    std::string outcome;
    std::optional<double> seconds;      // to the outcome named
    std::optional<CpuTime> cpu;         // over the wait named in the outcome
};

// Appends the row, tab-separated on one line, written in one piece: cases
// run in parallel append to the same file. Nothing without
// QUENDAL_MATRIX_REPORT.
void Report(const Row& row, bool failed);

// The running case's place in the program, so that the printed matrix
// keeps an order whichever order the cases ran in.
int CaseIndex();

// A fault's description as a test name.
std::string CaseName(const std::string& fault);

}  // namespace quendal::test
