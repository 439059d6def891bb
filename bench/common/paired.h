// Paired benchmark harness. The compared cases run interleaved: every round runs each case
// once, in a fresh random order, as a batch of operations timed together. Every operation
// checks its own reply and returns false when the reply is wrong; that ends the run. A check
// that costs as much as the work timed (opening a fresh seal) goes to the case's batch check
// instead: the operations keep their replies, and it checks them after each batch, untimed,
// so that it does not pull the ratios toward 1. A ratio of two cases is taken within each
// round, and the report gives its median with p10-p90 across rounds, so that a busy spell of
// the machine falls on both sides of a ratio alike.
//
//   bench::Options opt = bench::parse_args(argc, argv);  // --check --rounds=N ...
//   bench::Paired b(opt);
//   int ours = b.add("hwaes 1 page", [&] { return one_request(); });
//   int floor = b.add("floor 1 page", [&] { return one_floor_request(); });
//   if (!b.run()) { return 1; }                  // a reply failed its check
//   bench::Table t("GCM", {"ours µs", "floor µs"}, {"floor/ours time"});
//   t.row(b, "1 page", {ours, floor}, {{floor, ours}});
//   t.print();                                    // one Markdown table on stdout
//
// Times are µs per operation (the median across rounds); a ratio {a, b} is time(a) /
// time(b) of the same round. Options (command line):
//   --check        a handful of operations per case, no figures: the CTest mode
//   --rounds=N     rounds (default 25)
//   --round-ms=X   target time of one case's batch in a round (default 10)
//   --batch=N      operations per batch instead of calibrating it (1: isolated operations)
//   --seed=N       the order's seed (default: random, printed)
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace bench {

struct Options {
    bool check = false;
    int rounds = 25;
    double round_ms = 10;
    int batch = 0;  // 0: calibrated per case from round_ms
    uint64_t seed = 0;
};

// Parses the options above; prints a usage line and exits with status 2 on an unknown one.
Options parse_args(int argc, char **argv);

// The CPUs this process may run on: 1 when pinned (taskset -c N), -1 when unknown.
int cpus_allowed();

// One operation of a case: true when its reply passed the check.
using Op = std::function<bool()>;

class Paired {
public:
    explicit Paired(Options opt) : opt_(opt) {}

    // Adds a case; returns its id for Table rows. check, when given, runs after each of the
    // case's batches outside the timing: true when the replies the batch kept are right.
    int add(std::string name, Op op, Op check = nullptr);
    // Warms each case up, then runs the rounds. False (with a line on stderr naming the case)
    // when an operation failed its check.
    bool run();

    struct Spread {
        double median = 0, p10 = 0, p90 = 0;
    };
    // µs per operation of a case across rounds.
    Spread micros(int id) const;
    // time(a) / time(b) per round, across rounds.
    Spread ratio(int a, int b) const;
    const Options &options() const {
        return opt_;
    }

private:
    struct Case {
        std::string name;
        Op op;
        Op check;
        int batch = 1;
        std::vector<double> us;  // per round: µs per operation
    };
    bool run_batch(Case &c, int n, double *us_per_op);

    Options opt_;
    std::vector<Case> cases_;
};

// One Markdown table: per row, the median µs of some cases and the median [p10-p90] of some
// ratios. Rows may come from different Paired runs.
class Table {
public:
    Table(std::string title, std::vector<std::string> time_columns,
          std::vector<std::string> ratio_columns);
    void row(const Paired &b, const std::string &label, const std::vector<int> &times,
             const std::vector<std::pair<int, int>> &ratios);
    // Prints the table, with a line giving the rounds, the seed and the load average.
    void print() const;

private:
    std::string title_;
    std::vector<std::string> head_;
    std::vector<std::string> lines_;
    std::string note_;
};

}  // namespace bench
