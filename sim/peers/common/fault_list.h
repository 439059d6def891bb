// The fault lists of the simulated peers' settings: each fault applies to the requests it
// matches, for its "count" uses or, without one, every time.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace sim::peer {

// Takes one use of the first fault of faults that matches (matches(fault) is true) and has
// uses left (a count of none means unlimited); null when there is none. Fault has a member
// std::optional<int64_t> count.
template <typename Fault, typename Match>
Fault *take_fault(std::vector<Fault> &faults, Match matches) {
    for (Fault &f : faults) {
        if (!matches(f) || (f.count && *f.count <= 0)) {
            continue;
        }
        if (f.count) {
            --*f.count;
        }
        return &f;
    }
    return nullptr;
}

}  // namespace sim::peer
