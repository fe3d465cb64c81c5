/*
 * Watches a process from outside through /proc and writes the fault matrix's rows. CpuOver and
 * AsleepSamples block the caller while they sample, and both read the stat line through
 * StatFields. Report turns a Row into one line of text, headed by a number made from the row's
 * group and CaseIndex. A figure that could not be had travels as an empty optional, which Field
 * prints as an empty column.
 */
#include "support/matrix_report.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace quendal::test {
namespace {

// The fields of /proc/<pid>/stat after the command name, which ends with
// the last ')': the state (field 3) first.
std::optional<std::vector<std::string>> StatFields(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    // A stat file that could not be opened fails here too, so a process that is gone gives
    // nullopt. The last ')' is sought because a command name may itself hold spaces and
    // parentheses.
    if (!std::getline(stat, text) || text.rfind(')') == std::string::npos) {
        return std::nullopt;
    }
    std::istringstream in(text.substr(text.rfind(')') + 1));
    std::vector<std::string> fields;
    for (std::string field; in >> field;) {
        fields.push_back(field);
    }
    return fields;
}

std::optional<CpuTime> CpuOf(pid_t pid) {
    // utime is field 14, stime field 15.
    constexpr std::size_t kUtime = 14 - 3;
    const auto fields = StatFields(pid);
    unsigned long long runNs = 0;
    // Both figures or none. kUtime is 11, so the list must have at least 13 fields for stime at
    // index 12.
    if (!fields || fields->size() <= kUtime + 1 ||
        !(std::ifstream("/proc/" + std::to_string(pid) + "/schedstat") >> runNs)) {
        return std::nullopt;
    }
    // At 100 ticks a second, 5 ticks of utime and 2 of stime make 70 ms.
    const unsigned long long ticks = std::stoull((*fields)[kUtime]) + std::stoull((*fields)[kUtime + 1]);
    return CpuTime{static_cast<double>(ticks) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK)),
                   static_cast<double>(runNs) / 1e6};
}

std::optional<char> StateOf(pid_t pid) {
    const auto fields = StatFields(pid);
    if (!fields || fields->empty()) {
        return std::nullopt;
    }
    return (*fields)[0][0];
}

template <class T>
std::string Field(const std::optional<T>& value, int decimals = 0) {
    if (!value) {
        return "";
    }
    std::ostringstream out;
    // These settings act on floating-point values only: 1.234 with two decimals gives "1.23",
    // while an int prints unchanged.
    out.setf(std::ios::fixed);
    out.precision(decimals);
    out << *value;
    return out.str();
}

}  // namespace

std::optional<CpuTime> CpuOver(pid_t pid, std::chrono::milliseconds window) {
    const std::optional<CpuTime> before = CpuOf(pid);
    std::this_thread::sleep_for(window);
    const std::optional<CpuTime> after = CpuOf(pid);
    if (pid < 0 || !before || !after) {
        return std::nullopt;
    }
    return CpuTime{after->statMs - before->statMs, after->runMs - before->runMs};
}

std::optional<int> AsleepSamples(pid_t pid, int samples, std::chrono::milliseconds apart) {
    int asleep = 0;
    for (int i = 0; i < samples; ++i) {
        const std::optional<char> state = StateOf(pid);
        // A zombie keeps its /proc entry until it is reaped, so a missing entry alone would not
        // show that the process has ended.
        if (!state || *state == 'Z' || *state == 'X') {
            return std::nullopt;
        }
        asleep += (*state == 'S' || *state == 'D') ? 1 : 0;
        std::this_thread::sleep_for(apart);
    }
    return asleep;
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Counts over all registered tests, including those a filter leaves out, so a case run alone gets
// the same number as in a full run. Outside a running test nothing matches and the total is
// returned.
int CaseIndex() {
    const testing::UnitTest* unit = testing::UnitTest::GetInstance();
    int index = 0;
    for (int s = 0; s < unit->total_test_suite_count(); ++s) {
        const testing::TestSuite* suite = unit->GetTestSuite(s);
        for (int t = 0; t < suite->total_test_count(); ++t, ++index) {
            if (suite->GetTestInfo(t) == unit->current_test_info()) {
                return index;
            }
        }
    }
    return index;
}

void Report(const Row& row, bool failed) {
    const char* path = std::getenv("QUENDAL_MATRIX_REPORT");
    if (path == nullptr || *path == '\0') {
        return;
    }
    const std::optional<double> statMs = row.cpu ? std::optional(row.cpu->statMs) : std::nullopt;
    const std::optional<double> runMs = row.cpu ? std::optional(row.cpu->runMs) : std::nullopt;
    // Group 2 with case 17 gives 2017. The groups stay apart as long as case indexes are below
    // 1000.
    const std::string order = std::to_string(static_cast<int>(row.group) * 1000 + CaseIndex());
    const std::string line = order + '\t' + row.fault + '\t' + Field(row.imagePages) + '\t' + Field(row.pagesSent) +
                             '\t' + Field(row.repeats) + '\t' + Field(row.pagesLost) + '\t' +
                             (failed ? "FAILED: " : "") + row.outcome + '\t' + Field(row.seconds, 2) + '\t' +
                             Field(statMs) + '\t' + Field(runMs, 2) + '\n';
    // O_APPEND moves to the end of the file with each write, so parallel cases do not overwrite
    // each other's rows. A file that cannot be opened costs the row, not the test.
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        const ssize_t written = ::write(fd, line.data(), line.size());
        (void)written;
        ::close(fd);
    }
}

std::string CaseName(const std::string& fault) {
    std::string name;
    for (const char c : fault) {
        // isalnum is undefined for negative char values, hence the cast. "cut at 50%" becomes
        // "cut_at_50_", so faults that differ only in punctuation get the same name.
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    }
    return name;
}

}  // namespace quendal::test
