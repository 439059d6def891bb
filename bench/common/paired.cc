/*
 * Runs the cases added to a Paired and turns their per-round times into printed rows. A warm-up
 * sets each case's batch size, then each round appends one time to each case's list, so the same
 * index in two lists means the same round; the ratios rest on this. Case ids are indexes into the
 * case list, and a Table reads its figures through them when a row is added, so run() has to come
 * before row(). A failed operation or batch check stops the run at once.
 */
#include "bench/common/paired.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

namespace bench {
namespace {

// Operations per case before the rounds: they warm the path and calibrate the batch.
constexpr int kWarmOps = 3;
// Bounds both a --batch value and a calibrated batch.
constexpr int kMaxBatch = 100000;
// The --check mode: this many rounds of this many operations per case.
constexpr int kCheckRounds = 2;
constexpr int kCheckBatch = 2;

// The '=' must follow the name directly, so "--rounds=5" matches "--rounds" and "--rounds5" does
// not. The value points into arg and is not copied.
bool take_value(const char *arg, const char *name, const char **value) {
    size_t n = std::strlen(name);
    if (std::strncmp(arg, name, n) != 0 || arg[n] != '=') {
        return false;
    }
    *value = arg + n + 1;
    return true;
}

[[noreturn]] void usage(const char *self) {
    std::fprintf(stderr, "usage: %s [--check] [--rounds=N] [--round-ms=X] [--batch=N] [--seed=N]\n",
                 self);
    std::exit(2);
}

// Linear interpolation between the closest ranks of sorted values.
double quantile(const std::vector<double> &sorted, double q) {
    if (sorted.empty()) {
        return 0;
    }
    // With 25 values and q = 0.1, pos is 2.4: the result lies 0.4 of the way from sorted[2] to
    // sorted[3].
    double pos = q * static_cast<double>(sorted.size() - 1);
    size_t lo = static_cast<size_t>(pos);
    // Keeps the upper rank inside the vector for a single value or q = 1.
    size_t hi = std::min(lo + 1, sorted.size() - 1);
    double frac = pos - static_cast<double>(lo);
    return sorted[lo] + (sorted[hi] - sorted[lo]) * frac;
}

// Takes a copy to sort, because the case's own list must stay in round order for ratio().
Paired::Spread spread(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {quantile(v, 0.5), quantile(v, 0.1), quantile(v, 0.9)};
}

std::string fmt(const char *f, double a, double b = 0, double c = 0) {
    char buf[96];
    std::snprintf(buf, sizeof(buf), f, a, b, c);
    return buf;
}

// Keeps about three significant digits: 123.4 gives "123", 12.34 gives "12.3" and 1.234 gives
// "1.23".
std::string micros_text(double us) {
    return us >= 100 ? fmt("%.0f", us) : us >= 10 ? fmt("%.1f", us) : fmt("%.2f", us);
}

}  // namespace

int cpus_allowed() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : -1;
}

Options parse_args(int argc, char **argv) {
    Options opt;
    // Drawn before the loop so that --seed can replace it.
    opt.seed = std::random_device{}();
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        const char *v = nullptr;
        if (std::strcmp(a, "--check") == 0) {
            opt.check = true;
        } else if (take_value(a, "--rounds", &v)) {
            opt.rounds = std::max(1, std::atoi(v));
        } else if (take_value(a, "--round-ms", &v)) {
            opt.round_ms = std::max(0.01, std::atof(v));
        } else if (take_value(a, "--batch", &v)) {
            opt.batch = std::clamp(std::atoi(v), 0, kMaxBatch);
        } else if (take_value(a, "--seed", &v)) {
            opt.seed = std::strtoull(v, nullptr, 10);
        } else {
            usage(argv[0]);
        }
    }
    // Applied after the loop, so --check overrides --rounds and --batch wherever they stand on the
    // command line.
    if (opt.check) {
        opt.rounds = kCheckRounds;
        opt.batch = kCheckBatch;
    }
    return opt;
}

int Paired::add(std::string name, Op op, Op check) {
    cases_.push_back({std::move(name), std::move(op), std::move(check), 1, {}});
    return static_cast<int>(cases_.size()) - 1;
}

bool Paired::run_batch(Case &c, int n, double *us_per_op) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; i++) {
        if (!c.op()) {
            std::fprintf(stderr, "bench: %s: a reply failed its check\n", c.name.c_str());
            return false;
        }
    }
    // The clock is read before the batch check, which keeps that check out of the time; whatever
    // op itself verifies is timed.
    std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
    *us_per_op = took.count() / n;
    if (c.check && !c.check()) {
        std::fprintf(stderr, "bench: %s: a reply failed its check\n", c.name.c_str());
        return false;
    }
    return true;
}

bool Paired::run() {
    for (Case &c : cases_) {
        double us = 0;
        if (!run_batch(c, kWarmOps, &us)) {
            return false;
        }
        // At 40 µs per warm-up operation, a 10 ms target gives 10 * 1000 / 40 = 250 operations. An
        // operation slower than the target still gets a batch of one.
        c.batch = opt_.batch > 0
                      ? opt_.batch
                      : std::clamp(static_cast<int>(opt_.round_ms * 1000 / us), 1, kMaxBatch);
        c.us.clear();
    }
    std::mt19937_64 rng(opt_.seed);
    std::vector<size_t> order(cases_.size());
    for (size_t i = 0; i < order.size(); i++) {
        order[i] = i;
    }
    for (int r = 0; r < opt_.rounds; r++) {
        // Reshuffles the previous round's order with the one generator, so the seed determines the
        // whole sequence of orders.
        std::shuffle(order.begin(), order.end(), rng);
        for (size_t i : order) {
            double us = 0;
            if (!run_batch(cases_[i], cases_[i].batch, &us)) {
                return false;
            }
            cases_[i].us.push_back(us);
        }
    }
    return true;
}

Paired::Spread Paired::micros(int id) const {
    return spread(cases_.at(id).us);
}

// Divides round by round before taking the median. Times {10, 30} against {5, 10} give ratios 2
// and 3, so a median of 2.5, whereas dividing the medians would give 20 / 7.5, about 2.67.
Paired::Spread Paired::ratio(int a, int b) const {
    const std::vector<double> &x = cases_.at(a).us;
    const std::vector<double> &y = cases_.at(b).us;
    std::vector<double> r;
    for (size_t i = 0; i < x.size() && i < y.size(); i++) {
        r.push_back(x[i] / y[i]);
    }
    return spread(r);
}

Table::Table(std::string title, std::vector<std::string> time_columns,
             std::vector<std::string> ratio_columns)
    : title_(std::move(title)) {
    // The title heads the label column, so a row has one more cell than there are time and ratio
    // columns.
    head_.push_back(title_);
    for (std::string &c : time_columns) {
        head_.push_back(std::move(c));
    }
    for (std::string &c : ratio_columns) {
        head_.push_back(std::move(c) + " median [p10-p90]");
    }
}

void Table::row(const Paired &b, const std::string &label, const std::vector<int> &times,
                const std::vector<std::pair<int, int>> &ratios) {
    const Options &o = b.options();
    bool figures = !o.check;
    std::string line = "| " + label;
    for (int id : times) {
        // Check mode puts a dash in place of the figure, which keeps the row's cell count.
        line += " | " + (figures ? micros_text(b.micros(id).median) : std::string("-"));
    }
    for (auto [x, y] : ratios) {
        Paired::Spread s = b.ratio(x, y);
        line += " | " + (figures ? fmt("%.3f [%.3f-%.3f]", s.median, s.p10, s.p90) : "-");
    }
    lines_.push_back(line + " |");
    // Each row replaces the note, so the printed line describes the run behind the last row added.
    note_ = std::to_string(o.rounds) + " rounds" +
            (o.batch > 0 ? " of " + std::to_string(o.batch) + " operations" : "") + ", seed " +
            std::to_string(o.seed) + (o.check ? ", check mode: no figures" : "");
}

void Table::print() const {
    std::string head = "|";
    std::string rule = "|";
    for (const std::string &h : head_) {
        head += " " + h + " |";
        rule += "---|";
    }
    std::printf("%s\n%s\n", head.c_str(), rule.c_str());
    for (const std::string &l : lines_) {
        std::printf("%s\n", l.c_str());
    }
    double load[1] = {0};
    // A load average of -1.0 in the output means it could not be read.
    if (getloadavg(load, 1) != 1) {
        load[0] = -1;
    }
    int cpus = cpus_allowed();
    std::printf("(%s; load average %.1f; on %d CPU%s)\n\n", note_.c_str(), load[0], cpus,
                cpus == 1 ? "" : "s");
    std::fflush(stdout);
}

}  // namespace bench
