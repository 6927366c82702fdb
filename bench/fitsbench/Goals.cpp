// fitsbench's table and goals (see Goals.h).
#include "bench/fitsbench/Goals.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "bench/fitsbench/Inputs.h"

namespace fitsbench {

// Keeps one row per measured case, prints the rows as a table and turns pairs of them into the
// ratios the goals judge. Runner::run measures a case and appends its row under a group and a
// variant name; ratio and addGoals find it again by those two strings, so a name must match the
// one the case ran under character for character. A skipped or failed case becomes NaN in a ratio
// and does not stop the run. addGoals reads the rows at once, so it has to follow the last case.
const Result* Report::find(const std::string& group, const std::string& name) const {
    for (const Row& row : rows_)
        if (row.group == group && row.name == name) return &row.r;
    return nullptr;
}

// Medians of 12 ms for a and 10 ms for b give 1.2: above 1 means that a is the slower one.
double Report::ratio(const std::string& group, const std::string& a, const std::string& b) const {
    const Result* x = find(group, a);
    const Result* y = find(group, b);
    if (x == nullptr || y == nullptr || !x->ok || !y->ok) return std::nan("");
    return x->times.median / y->times.median;
}

void Report::printTable() const {
    // The starting widths are the lengths of the headings "case" and "variant", so short names
    // cannot push the columns out of line.
    int width = 4, variant = 7;
    for (const Row& row : rows_) {
        width = std::max(width, int(row.group.size()));
        variant = std::max(variant, int(row.name.size()));
    }
    std::printf("\n%-*s %-*s %10s %8s %9s %6s %10s\n", width, "case", variant, "variant", "median ms",
                "spread", "MB/s", "reps", "peak MB");
    std::string last;
    for (const Row& row : rows_) {
        if (row.group != last) {
            std::printf("\n");
            last = row.group;
        }
        if (!row.r.ok) {
            std::printf("%-*s %-*s %10s\n", width, row.group.c_str(), variant, row.name.c_str(), "FAILED");
            continue;
        }
        const bench::Summary& t = row.r.times;
        // Decimal megabytes, unlike the peak column's 1024-based ones: 67108864 bytes in 20 ms
        // give 3355 MB/s. A group with no byte count shows 0.
        const double mbs = row.bytes > 0 ? row.bytes / t.median / 1e6 : 0;
        std::printf("%-*s %-*s %10.3f %7.0f%% %9.0f %6d %10.1f\n", width, row.group.c_str(), variant,
                    row.name.c_str(), t.median * 1e3, t.spread() * 100, mbs, t.count,
                    row.r.peakKb < 0 ? -1.0 : double(row.r.peakKb) / 1024.0);
    }
}

void Runner::run(const std::string& name, const std::function<bool()>& fn) {
    // --only is a plain substring of "group variant", so "8-bit" picks loads and saves alike. A
    // skipped case leaves no row, and find then returns null for it.
    if (!options.only.empty() && (group + " " + name).find(options.only) == std::string::npos) return;
    std::fprintf(stderr, "  %-28s %-30s ", group.c_str(), name.c_str());
    std::fflush(stderr);
    const Result r = measure(fn, options.reps > 0 ? options.reps : reps);
    if (r.ok)
        std::fprintf(stderr, "%9.2f ms\n", r.times.median * 1e3);
    else
        std::fprintf(stderr, "FAILED\n");
    report.add({group, name, bytes, r});
}

void addGoals(Report& report, int32_t big, int64_t tableBytes) {
    bench::Goals& goals = report.goals();
    const std::string b = sizeName(big);
    goals.atMost("load 8-bit " + b + " / floor one-row reads",
                 report.ratio("load 8-bit " + b, "ours fltLoad", "floor one-row reads"), 1.2);
    goals.atMost("load 16-bit " + b + " / floor read+swap (huge)",
                 report.ratio("load 16-bit range>=2048 " + b, "ours fltLoad", "floor read+swap (huge)"), 1.3);
    // The 32-bit load makes two passes over the page (swap and range, then
    // the mapping); its floor makes the same passes with the same loops, in
    // whichever read pattern was the cheaper in this run.
    const std::string g32 = "load 32-bit " + b;
    // The larger ratio belongs to the faster floor: ours at 66 ms against floors of 60 and 64 ms
    // gives 1.10 and 1.03, and 1.10 is judged. fmax passes over a NaN, so one floor is enough when
    // the other did not run.
    goals.atMost(g32 + " / floor read+swap+range+map (cheaper reads)",
                 std::fmax(report.ratio(g32, "ours fltLoad", kFloorConvert32),
                           report.ratio(g32, "ours fltLoad", kFloorConvert32Rows)),
                 1.1);
    goals.atLeast("load 8-bit " + b + " cfitsio / ours",
                  report.ratio("load 8-bit " + b, "cfitsio read_img+convert", "ours fltLoad"), 3.0);
    for (const char* label : {"16-bit range>=2048", "16-bit range<=2047", "32-bit"}) {
        const std::string g = "load " + std::string(label) + " " + b;
        goals.atLeast(g + " cfitsio / ours", report.ratio(g, "cfitsio read_img+convert", "ours fltLoad"),
                      2.0);
    }
    for (const int bitpix : {8, 16, 32}) {
        const std::string g = "save " + std::to_string(bitpix) + "-bit " + b;
        goals.atMost(g + " / floor copy+swap+write per row",
                     report.ratio(g, "ours fltSave", "floor copy+swap+write per row"), 1.15);
        goals.atMost(g + " / floor one write per row",
                     report.ratio(g, "ours fltSave", "floor one write per row"), 1.15);
        goals.atMost(g + " / cfitsio", report.ratio(g, "ours fltSave", "cfitsio write_img"), 1.0);
    }
    // 1 << 30 bytes become "walk 1024 MiB BINTABLE", built just as runWalks builds its group name.
    const std::string t = "walk " + std::to_string(tableBytes >> 20) + " MiB BINTABLE";
    goals.atMost(t + " / naive", report.ratio(t, "ours fltInfo (kernel handle)", "naive read per card+seek"),
                 0.35);
    goals.atMost(t + " / pread per block",
                 report.ratio(t, "ours fltInfo (kernel handle)", "pread 80 bytes per block"), 2.0);
    goals.atMost(
        "walk 1000 IMAGE extensions / cfitsio",
        report.ratio("walk 1000 IMAGE extensions", "ours fltInfo (kernel handle)", "cfitsio movrel_hdu"),
        2.0);
    for (const char* label : {"16-bit range>=2048", "32-bit"}) {
        const Result* r = report.find("load " + std::string(label) + " " + b, "ours fltLoad");
        // Without a memory reading the goal is left out altogether, while the ratios above are
        // still added as NaN.
        if (r == nullptr || !r->ok || r->peakKb < 0) continue;
        const int bytes = std::strcmp(label, "32-bit") == 0 ? 4 : 2;
        const double page = double(big) * big * bytes / 1048576.0;
        const double row = double(big) * bytes / 1048576.0;
        // What remains is the loader's overhead: for 8192 x 8192 at 16 bits the page is 128 MiB
        // and a row 0.016, so a peak of 133 leaves about 5, within the 8 allowed.
        goals.atMost("load " + std::string(label) + " " + b + " peak MB - page - row",
                     double(r->peakKb) / 1024.0 - page - row, 8.0);
    }
}

}  // namespace fitsbench
