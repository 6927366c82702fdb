// The goal list and its printing, for both bench programs (see Goals.h).
#include "bench/common/Goals.h"

#include <cmath>
#include <cstdio>

namespace bench {

// A NaN value is kept, and print() lists it as not measured.
void Goals::atMost(const std::string& what, double value, double limit, const std::string& note) {
    goals_.push_back({what, value, limit, true, note});
}

void Goals::atLeast(const std::string& what, double value, double limit, const std::string& note) {
    goals_.push_back({what, value, limit, false, note});
}

void Goals::print() const {
    size_t width = 20;
    // The first column grows to the longest goal text so that the figures line up; 20 is the least
    // width.
    for (const Goal& g : goals_) width = g.what.size() > width ? g.what.size() : width;
    const int w = int(width);
    std::printf("\n%-*s %9s %9s\n", w, "goal (figures of this run)", "value", "limit");
    for (const Goal& g : goals_) {
        const char* sign = g.atMost ? "<=" : ">=";
        // Tested before the limit, since a comparison with NaN is false and would print MISSED.
        // The note is printed only here, to say why there is no figure.
        if (std::isnan(g.value)) {
            std::printf("%-*s %9s %s%7.2f  not measured%s%s\n", w, g.what.c_str(), "-", sign, g.limit,
                        g.note.empty() ? "" : ": ", g.note.c_str());
            continue;
        }
        // A value equal to the limit is met in either direction.
        const bool met = g.atMost ? g.value <= g.limit : g.value >= g.limit;
        std::printf("%-*s %9.3f %s%7.2f  %s\n", w, g.what.c_str(), g.value, sign, g.limit,
                    met ? "met" : "MISSED");
    }
    // Pushes the list out at once, even when stdout is a file or a pipe and therefore fully
    // buffered.
    std::fflush(stdout);
}

}  // namespace bench
