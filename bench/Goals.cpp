/*
 * Measures benchmark cases, keeps their results as rows, and turns those rows into a table and a
 * list of goals. Runner::run measures a function and adds a row under the runner's current group,
 * and addGoals later looks rows up by group and variant name and passes ratios of their medians to
 * Report::goal. The name strings are the only link between the two steps, so they must match to
 * the letter: a ratio whose row is not found is NaN, and its goal is left out of the list. The
 * cases therefore run first, then addGoals, then printGoals.
 */
#include "bench/Goals.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace fitsbench {

// Takes the first match, so the earlier of two rows with the same names wins. The pointer leads
// into rows_ and is not a copy, so do not hold it while rows are being added.
const Result* Report::find(const std::string& group, const std::string& name) const {
    for (const Row& row : rows_)
        if (row.group == group && row.name == name) return &row.r;
    return nullptr;
}

double Report::ratio(const std::string& group, const std::string& a, const std::string& b) const {
    const Result* x = find(group, a);
    const Result* y = find(group, b);
    // A failed case has no usable median. NaN stands for "not measured", and goal() drops it.
    if (x == nullptr || y == nullptr || !x->ok || !y->ok) return std::nan("");
    // Below 1 means that a is the faster: medians of 0.5 s and 0.4 s give 1.25, a quarter slower
    // than b.
    return x->median / y->median;
}

void Report::goal(const std::string& what, double value, double limit, bool atMost) {
    // A comparison with NaN is false, so a case that did not run would otherwise be printed as
    // MISSED.
    if (!std::isnan(value)) goals_.push_back({what, value, limit, atMost});
}

void Report::printTable() const {
    std::printf("\n%-28s %-30s %10s %8s %9s %6s %10s\n", "case", "variant", "median ms", "spread", "MB/s",
                "reps", "peak MB");
    std::string last;
    for (const Row& row : rows_) {
        // Rows print in the order they were added, with a blank line at a change of group, so a
        // group whose rows are not adjacent appears as several blocks.
        if (row.group != last) {
            std::printf("\n");
            last = row.group;
        }
        if (!row.r.ok) {
            std::printf("%-28s %-30s %10s\n", row.group.c_str(), row.name.c_str(), "FAILED");
            continue;
        }
        // The median is in seconds and a MB here is 10^6 bytes: 64,000,000 bytes in 0.5 s print as
        // 128. A case that moves no data has bytes 0 and shows 0.
        const double mbs = row.bytes > 0 ? row.bytes / row.r.median / 1e6 : 0;
        std::printf("%-28s %-30s %10.3f %7.0f%% %9.0f %6d %10.1f\n", row.group.c_str(), row.name.c_str(),
                    row.r.median * 1e3, row.r.spread * 100, mbs, row.r.reps,
                    row.r.peakKb < 0 ? -1.0 : double(row.r.peakKb) / 1024.0);
    }
}

void Report::printGoals() const {
    std::printf("\n%-66s %8s %8s  %s\n", "ratio (one run)", "value", "goal", "");
    for (const Goal& g : goals_) {
        // The limit itself counts as met in both directions.
        const bool met = g.atMost ? g.value <= g.limit : g.value >= g.limit;
        std::printf("%-66s %8.3f %s%6.2f  %s\n", g.what.c_str(), g.value, g.atMost ? "<=" : ">=", g.limit,
                    met ? "met" : "MISSED");
    }
}

void Runner::run(const std::string& name, const std::function<bool()>& fn) {
    // The filter is a plain substring of "group name", so it can match across the space between
    // the two. A case filtered out leaves no row, and the goals built on it disappear as well.
    if (!options.only.empty() && (group + " " + name).find(options.only) == std::string::npos) return;
    std::fprintf(stderr, "  %-28s %-30s ", group.c_str(), name.c_str());
    std::fflush(stderr);
    // A positive options.reps overrides the runner's own count for the case.
    const Result r = measure(fn, options.reps > 0 ? options.reps : reps);
    if (r.ok)
        std::fprintf(stderr, "%9.2f ms\n", r.median * 1e3);
    else
        std::fprintf(stderr, "FAILED\n");
    // Failed cases are added too, so that the table shows FAILED and ratio() can tell that there
    // is no figure.
    report.add({group, name, bytes, r});
}

std::string sizeName(int32_t n) { return std::to_string(n) + "x" + std::to_string(n); }

// The group names are rebuilt here from big and tableBytes, so both must be the values the cases
// were named with; big 4096 looks for "4096x4096".
void addGoals(Report& report, int32_t big, int64_t tableBytes) {
    const std::string b = sizeName(big);
    report.goal("load 8-bit " + b + " / floor one-row reads",
                report.ratio("load 8-bit " + b, "ours fltLoad", "floor one-row reads"), 1.2);
    report.goal("load 16-bit " + b + " / floor read+swap (huge)",
                report.ratio("load 16-bit range>=2048 " + b, "ours fltLoad", "floor read+swap (huge)"), 1.3);
    report.goal("load 32-bit " + b + " / floor read+swap (huge)",
                report.ratio("load 32-bit " + b, "ours fltLoad", "floor read+swap (huge)"), 1.4);
    // With cfitsio as the numerator a larger ratio is better, so false turns the limit into a
    // minimum: ours has to be at least 3 times as fast.
    report.goal("load 8-bit " + b + " cfitsio / ours",
                report.ratio("load 8-bit " + b, "cfitsio read_img+convert", "ours fltLoad"), 3.0, false);
    for (const char* label : {"16-bit range>=2048", "16-bit range<=2047", "32-bit"}) {
        const std::string g = "load " + std::string(label) + " " + b;
        report.goal(g + " cfitsio / ours", report.ratio(g, "cfitsio read_img+convert", "ours fltLoad"), 2.0,
                    false);
    }
    for (const int bitpix : {8, 16, 32}) {
        const std::string g = "save " + std::to_string(bitpix) + "-bit " + b;
        report.goal(g + " / floor copy+swap+write per row",
                    report.ratio(g, "ours fltSave", "floor copy+swap+write per row"), 1.15);
        report.goal(g + " / floor one write per row",
                    report.ratio(g, "ours fltSave", "floor one write per row"), 1.15);
        report.goal(g + " / cfitsio", report.ratio(g, "ours fltSave", "cfitsio write_img"), 1.0);
    }
    // The shift gives whole MiB: 67108864 bytes become "walk 64 MiB BINTABLE".
    const std::string t = "walk " + std::to_string(tableBytes >> 20) + " MiB BINTABLE";
    report.goal(t + " / naive", report.ratio(t, "ours fltInfo (kernel handle)", "naive read per card+seek"),
                0.35);
    report.goal(t + " / pread per block",
                report.ratio(t, "ours fltInfo (kernel handle)", "pread 80 bytes per block"), 2.0);
    report.goal(
        "walk 1000 IMAGE extensions / cfitsio",
        report.ratio("walk 1000 IMAGE extensions", "ours fltInfo (kernel handle)", "cfitsio movrel_hdu"),
        2.0);
    for (const char* label : {"16-bit range>=2048", "32-bit"}) {
        const Result* r = report.find("load " + std::string(label) + " " + b, "ours fltLoad");
        // A negative peakKb means that memory could not be measured, so there is nothing to
        // compare.
        if (r == nullptr || !r->ok || r->peakKb < 0) continue;
        const int bytes = std::strcmp(label, "32-bit") == 0 ? 4 : 2;
        // What is left after the image and one row is the loader's extra memory. For big 4096 at
        // 16 bits the page is 32 MiB and the row 0.008, so a peak of 37 MiB leaves about 4.99,
        // within the limit of 8.
        const double page = double(big) * big * bytes / 1048576.0;
        const double row = double(big) * bytes / 1048576.0;
        report.goal("load " + std::string(label) + " " + b + " peak MB - page - row",
                    double(r->peakKb) / 1024.0 - page - row, 8.0);
    }
}

}  // namespace fitsbench
