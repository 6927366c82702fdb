// The goals a bench run is judged by: each a figure of this run (a ratio of
// two cases, or of a case to its floor) held to a limit, printed met or
// MISSED. The machine is shared and noisy, so goals compare cases of one
// run, never times across runs; a goal whose cases did not run is printed
// "not measured" with the reason.
#pragma once

#include <string>
#include <vector>

namespace bench {

class Goals {
public:
    // value <= limit is met. A NaN value means the cases did not run; note
    // says why when there is a reason worth printing.
    void atMost(const std::string& what, double value, double limit, const std::string& note = {});
    // value >= limit is met.
    void atLeast(const std::string& what, double value, double limit, const std::string& note = {});

    void print() const;

private:
    struct Goal {
        std::string what;
        double value;
        double limit;
        bool atMost;
        std::string note;
    };
    std::vector<Goal> goals_;
};

}  // namespace bench
