// Main of the benchmark program: runs every registered benchmark, then prints
// each pair "ours vs peer" side by side with the ratio of their times.
//
// Naming convention (every area follows it when it adds a pair):
//   "<Pair>/ours"   times our code,
//   "<Pair>/<peer>" times the peer library on the same input, e.g.
//   "RGB24toBGR24_1080p/ours" and "RGB24toBGR24_1080p/libyuv".
// The second '/'-separated component names the side; whatever Google
// Benchmark appends after it (arguments, "/real_time", ...) stays part of the
// pair's key, so give both sides the same arguments. A benchmark without a
// partner is listed alone. The ratio is the peer's time divided by ours:
// 1.00 or more means our code is at least as fast.
//
// Run: ./scripts/bench.sh [--repetitions=N] [--benchmark_filter=REGEX]
// (Release build). The script asks for repetitions in random interleaving
// (5 unless told otherwise): each time in the table is then the median of
// the repetitions and each ratio the peer's median over ours, so a figure is
// not one noisy sample of a busy machine.
//
// A benchmark that cannot run (it reports an error, e.g. its grabber is
// missing) is listed by name with its message after the table, and the
// program exits with status 1.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace {

double Nanoseconds(const benchmark::BenchmarkReporter::Run& run) {
    double t = run.GetAdjustedRealTime();
    switch (run.time_unit) {
    case benchmark::kSecond: return t * 1e9;
    case benchmark::kMillisecond: return t * 1e6;
    case benchmark::kMicrosecond: return t * 1e3;
    default: return t;
    }
}

// Forwards everything to the usual display reporter and keeps one time per
// benchmark (the median when repetitions are asked for) for the pair table.
class PairReporter : public benchmark::BenchmarkReporter {
public:
    // toStderr: the display prints JSON or CSV, so the table goes apart.
    PairReporter(benchmark::BenchmarkReporter* display, bool toStderr) : display_(display), toStderr_(toStderr) {}

    bool ReportContext(const Context& context) override {
        display_->SetOutputStream(&GetOutputStream());
        display_->SetErrorStream(&GetErrorStream());
        return display_->ReportContext(context);
    }

    void ReportRuns(const std::vector<Run>& runs) override {
        display_->ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.error_occurred) {
                const std::string name = run.benchmark_name();
                if (!failed_.count(name)) failedOrder_.push_back(name);
                failed_[name] = run.error_message;
                continue;
            }
            if (run.run_type == Run::RT_Aggregate) repetitions_ = std::max<int64_t>(repetitions_, run.repetitions);
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type == Run::RT_Aggregate && !median) continue;
            const std::string name = run.run_name.str();
            auto it = times_.find(name);
            if (it == times_.end()) {
                order_.push_back({run.family_index, name});
                times_[name] = {Nanoseconds(run), median};
            } else if (median || !it->second.fromMedian) {
                it->second = {Nanoseconds(run), median};
            }
        }
    }

    void Finalize() override {
        display_->Finalize();
        PrintPairs();
        PrintFailures();
    }

    // How many benchmarks could not run.
    size_t failures() const { return failed_.size(); }

private:
    struct Time {
        double ns;
        bool fromMedian;
    };

    // Splits "<Pair>/<side>/<rest>" into the pair key "<Pair>/<rest>" and the side.
    static void Split(const std::string& name, std::string* key, std::string* side) {
        const size_t a = name.find('/');
        if (a == std::string::npos) {
            *key = name;
            side->clear();
            return;
        }
        const size_t b = name.find('/', a + 1);
        *side = name.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
        *key = name.substr(0, a) + (b == std::string::npos ? "" : name.substr(b));
    }

    void PrintPairs() {
        struct Pair {
            double ours = -1;
            std::vector<std::pair<std::string, double>> peers;
        };
        std::map<std::string, Pair> pairs;
        std::vector<std::string> keys;
        // Registration order, also when runs were interleaved at random.
        std::sort(order_.begin(), order_.end());
        for (const auto& [family, name] : order_) {
            std::string key, side;
            Split(name, &key, &side);
            if (!pairs.count(key)) keys.push_back(key);
            Pair& p = pairs[key];
            if (side == "ours" || side.empty())  // alone: ours
                p.ours = times_[name].ns;
            else
                p.peers.push_back({side, times_[name].ns});
        }
        std::ostream& out = toStderr_ ? std::cerr : GetOutputStream();
        char line[256];
        out << "\nOurs vs peer (ratio = peer time / our time; 1.00 or more: ours at least as fast)\n";
        if (repetitions_ > 1) out << "times: medians of " << repetitions_ << " repetitions\n";
        snprintf(line, sizeof line, "%-44s %12s %12s  %-10s %7s\n", "pair", "ours (us)", "peer (us)", "peer", "ratio");
        out << line;
        for (const std::string& key : keys) {
            const Pair& p = pairs[key];
            if (p.peers.empty()) {
                snprintf(line, sizeof line, "%-44s %12.1f %12s  %-10s %7s\n", key.c_str(), p.ours / 1e3, "-", "-", "-");
                out << line;
            }
            for (const auto& [peer, ns] : p.peers) {
                if (p.ours < 0) {
                    snprintf(line, sizeof line, "%-44s %12s %12.1f  %-10s %7s\n", key.c_str(), "-", ns / 1e3,
                             peer.c_str(), "-");
                } else {
                    snprintf(line, sizeof line, "%-44s %12.1f %12.1f  %-10s %7.2f\n", key.c_str(), p.ours / 1e3,
                             ns / 1e3, peer.c_str(), ns / p.ours);
                }
                out << line;
            }
        }
        out.flush();
    }

    // Always on stderr: a run that pipes the table away still sees them.
    void PrintFailures() {
        if (failedOrder_.empty()) return;
        std::cerr << "\n" << failedOrder_.size() << (failedOrder_.size() == 1 ? " benchmark" : " benchmarks")
                  << " could not run:\n";
        for (const std::string& name : failedOrder_) std::cerr << "FAILED " << name << ": " << failed_[name] << "\n";
        std::cerr.flush();
    }

    benchmark::BenchmarkReporter* display_;
    bool toStderr_;
    std::map<std::string, Time> times_;
    std::vector<std::pair<int64_t, std::string>> order_; // family index, name
    std::map<std::string, std::string> failed_;           // benchmark name, its error
    std::vector<std::string> failedOrder_;
    int64_t repetitions_ = 1;
};

}  // namespace

int main(int argc, char** argv) {
    bool machineFormat = false;
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]).rfind("--benchmark_format=", 0) == 0 && std::string(argv[i]) != "--benchmark_format=console")
            machineFormat = true;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    // The library keeps the default display reporter (it honours --benchmark_format).
    benchmark::BenchmarkReporter* display = benchmark::CreateDefaultDisplayReporter();
    PairReporter reporter(display, machineFormat);
    const size_t ran = benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (ran == 0) {
        std::cerr << "no benchmark matches the filter\n";
        return 1;
    }
    return reporter.failures() ? 1 : 0;
}
