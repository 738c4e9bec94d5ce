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
// Run: ./scripts/bench.sh [--benchmark_filter=REGEX] (Release build). On a
// busy machine add --benchmark_repetitions=5
// --benchmark_enable_random_interleaving=true: the table then uses medians.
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
            if (run.error_occurred) continue;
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
    }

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
            if (side == "ours")
                p.ours = times_[name].ns;
            else
                p.peers.push_back({side, times_[name].ns});
        }
        std::ostream& out = toStderr_ ? std::cerr : GetOutputStream();
        char line[256];
        out << "\nOurs vs peer (ratio = peer time / our time; 1.00 or more: ours at least as fast)\n";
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

    benchmark::BenchmarkReporter* display_;
    bool toStderr_;
    std::map<std::string, Time> times_;
    std::vector<std::pair<int64_t, std::string>> order_; // family index, name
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
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
