// fitsbench's results: a table of every case, and the ratios the project's
// goals are stated in (bench/common/Goals.h prints them).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bench/common/Goals.h"
#include "bench/fitsbench/Measure.h"

namespace fitsbench {

struct Options {
    bool quick = false;
    int reps = 0;  // 0: the default for the case's size
    std::string only;
    std::string module;
    std::string dir;
    std::string saveDir;
};

struct Row {
    std::string group;
    std::string name;
    double bytes;  // bytes of work, for MB/s
    Result r;
};

class Report {
public:
    void add(Row row) { rows_.push_back(std::move(row)); }
    // The result of one case, or null when it did not run.
    const Result* find(const std::string& group, const std::string& name) const;
    // The median of a over the median of b, NaN unless both ran and succeeded.
    double ratio(const std::string& group, const std::string& a, const std::string& b) const;
    bench::Goals& goals() { return goals_; }

    void printTable() const;
    void printGoals() const { goals_.print(); }

private:
    std::vector<Row> rows_;
    bench::Goals goals_;
};

// Runs the cases of one group, each measured and added to the report,
// skipping those that --only leaves out.
struct Runner {
    const Options& options;
    Report& report;
    std::string group;
    double bytes = 0;
    int reps = 5;

    void run(const std::string& name, const std::function<bool()>& fn);
};

// The rows of the 32-bit load's floor, in its two read patterns.
inline constexpr const char* kFloorConvert32 = "floor read+swap+range+map";
inline constexpr const char* kFloorConvert32Rows = "floor row reads+swap+range+map";

// The project's goals for a run whose large pages are big x big and whose
// table walk covers tableBytes.
void addGoals(Report& report, int32_t big, int64_t tableBytes);

}  // namespace fitsbench
