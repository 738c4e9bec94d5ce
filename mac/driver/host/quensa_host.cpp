// The driver host: configuration checks, the simulated boards, the node
// directory, the driver on the simulated PCI bus, the clean shutdown, and the
// program around them with its signal handling.
#include "mac/driver/host/quensa_host.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <malloc.h>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <sys/prctl.h>
#include <string>
#include <vector>

#include "common/driver/zet_board.h"
#include "mac/driver/mac_devfs.h"
#include "mac/driver/pci/MacPciDriver.h"
#include "platform/devnode/devnode.h"
#include "platform/kern/kern.h"
#include "platform/kern/kern_cdev.h"
#include "platform/pci/pci.h"
#include "sim/pci_board_model.h"

struct QuensaHost {
    std::string dir;
    DevNodeServer* server = nullptr;
    PciBus* bus = nullptr;
    KernDictionary* personality = nullptr;
    std::vector<SimPciBoard*> boards;
    std::vector<PciDevice*> devices;
    std::vector<std::string> models;
    // Why a board's driver did not start, when the host knows ("" otherwise).
    std::vector<std::string> why;
    // When each board's driver first reported its upgrade finished.
    std::vector<std::chrono::steady_clock::time_point> doneSince;
};

namespace {

constexpr int kMaxBoards = 64;
// An upgraded board is started again only after this long, so that the
// program that upgraded it reads the final status before its node goes.
constexpr uint32_t kUpgradeSettleMs = 2000;
// Heaps (malloc arenas) the host's threads share.
constexpr int kHeaps = 2;

// Why a start failed: the configuration (2) or the service (1).
enum StartFailure { kNone = 0, kService = 1, kConfiguration = 2 };

void Say(char* error, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
void Say(char* error, size_t size, const char* format, ...)
{
    if (!error || !size) return;
    va_list args;
    va_start(args, format);
    vsnprintf(error, size, format, args);
    va_end(args);
}

// A board's number: digits without a leading zero, below kMaxBoards; -1
// otherwise.
int BoardNumber(const char* key)
{
    if (!key[0] || (key[0] == '0' && key[1]) || strlen(key) > 2) return -1;
    int n = 0;
    for (const char* p = key; *p; p++) {
        if (*p < '0' || *p > '9') return -1;
        n = n * 10 + (*p - '0');
    }
    return n < kMaxBoards ? n : -1;
}

struct BoardEntry {
    int number;
    KernDictionary* settings;
};

// Checks the whole configuration and makes every board; nothing runs yet.
bool ReadConfiguration(QuensaHost* host, KernDictionary* config, bool* testClock, char* error, size_t size)
{
    for (int i = 0; const char* key = config->keyAt(i); i++)
        if (strcmp(key, "Configuration") && strcmp(key, "Host") && strcmp(key, "Board")) {
            Say(error, size, "unknown entry \"%s\" (entries: Configuration, Host, Board)", key);
            return false;
        }
    if (config->has("Configuration")) {
        KernDictionary* c = config->getDictionary("Configuration");
        if (!c) {
            Say(error, size, "Configuration must hold Configuration.<key> entries");
            return false;
        }
        for (int i = 0; const char* key = c->keyAt(i); i++) {
            bool value;
            if (strcmp(key, "UseLegacyInterrupts") != 0) {
                Say(error, size, "Configuration: unknown key \"%s\" (keys: UseLegacyInterrupts)", key);
                return false;
            }
            if (!c->getBool(key, &value)) {
                Say(error, size, "Configuration.UseLegacyInterrupts must be true or false");
                return false;
            }
        }
    }
    *testClock = false;
    if (config->has("Host")) {
        KernDictionary* h = config->getDictionary("Host");
        if (!h) {
            Say(error, size, "Host must hold Host.<key> entries");
            return false;
        }
        for (int i = 0; const char* key = h->keyAt(i); i++) {
            if (strcmp(key, "Clock") != 0) {
                Say(error, size, "Host: unknown key \"%s\" (keys: Clock)", key);
                return false;
            }
            const char* clock = h->getString("Clock");
            if (!clock || (strcmp(clock, "real") && strcmp(clock, "test"))) {
                Say(error, size, "Host.Clock must be \"real\" or \"test\"");
                return false;
            }
            *testClock = strcmp(clock, "test") == 0;
        }
    }
    KernDictionary* boards = config->getDictionary("Board");
    if (!boards || boards->count() == 0) {
        Say(error, size, "no boards: name each with Board.<n>.Model (n from 0 to %d)", kMaxBoards - 1);
        return false;
    }
    std::vector<BoardEntry> entries;
    for (int i = 0; const char* key = boards->keyAt(i); i++) {
        const int n = BoardNumber(key);
        KernDictionary* settings = boards->getDictionary(key);
        if (n < 0 || !settings) {
            Say(error, size, "Board.%s: boards are numbered 0 to %d, each with Board.<n>.Model", key, kMaxBoards - 1);
            return false;
        }
        entries.push_back({n, settings});
    }
    std::sort(entries.begin(), entries.end(), [](const BoardEntry& a, const BoardEntry& b) { return a.number < b.number; });
    for (const BoardEntry& e : entries) {
        const char* model = e.settings->getString("Model");
        if (!model) {
            Say(error, size, "Board.%d.Model is missing (models: %s)", e.number, SimPciBoard_Models());
            return false;
        }
        char why[256] = {};
        SimPciBoard* board = SimPciBoard_Create(model, e.settings, why, sizeof why);
        if (!board) {
            Say(error, size, "Board.%d: %s", e.number, why);
            return false;
        }
        host->boards.push_back(board);
        host->models.push_back(model);
    }
    return true;
}

// Puts the board on the bus (its driver starts there and then) and keeps in
// host->why[index] what the host learnt of a driver that did not start.
PciDevice* Attach(QuensaHost* host, size_t index)
{
    SimPciBoard* b = host->boards[index];
    const uint64_t refused = MacDevFs_RefusedForWantOfNumbers();
    PciDevice* device = PciBus_AddDevice(host->bus, b->model(), &b->info());
    if (host->why.size() <= index) host->why.resize(index + 1);
    host->why[index] = MacDevFs_RefusedForWantOfNumbers() != refused
                           ? "no device node was left for it (all " + std::to_string(MACDEVFS_ENTRIES) +
                                 " node numbers are taken)"
                           : "";
    return device;
}

void Free(QuensaHost* host)
{
    // Off the bus first: every driver terminates and removes its nodes.
    PciBus_Delete(host->bus);
    host->bus = nullptr;
    host->devices.clear();
    // Then every connection ends: each node's last close lets its board go.
    DevNodeServer_Delete(host->server);
    host->server = nullptr;
    Kern_DevfsSetServer(nullptr);
    if (host->personality) host->personality->release();
    for (SimPciBoard* b : host->boards) delete b;
    delete host;
}

// What the program learns while the boards start: `stop` is asked before
// each board (true: start no more of them), `up` is told of each board once
// it is on the bus.
struct BootWatch {
    bool (*stop)(void* context);
    void (*up)(QuensaHost* host, int index, void* context);
    void* context;
};

QuensaHost* Start(const char* configPath, const char* nodeDir, char* error, size_t size, StartFailure* failure,
                  const BootWatch* watch = nullptr)
{
    *failure = kConfiguration;
    char why[256] = {};
    KernDictionary* config = KernDictionary::parseFile(configPath, why, sizeof why);
    if (!config) {
        Say(error, size, "%s: %s", configPath ? configPath : "(no configuration)", why);
        return nullptr;
    }
    auto* host = new QuensaHost;
    bool testClock = false;
    if (!ReadConfiguration(host, config, &testClock, why, sizeof why)) {
        Say(error, size, "%s: %s", configPath, why);
        config->release();
        Free(host);
        return nullptr;
    }
    *failure = kService;
    if (testClock) KernClock_UseTest(1000ull * 1000 * KERN_NS_PER_MS);
    host->server = DevNodeServer_Create(nodeDir);
    if (!host->server) {
        char dir[256] = {};
        if (!nodeDir && !DevNode_ServerDir(dir, sizeof dir)) snprintf(dir, sizeof dir, "(none)");
        Say(error, size, "cannot serve nodes in %s", nodeDir ? nodeDir : dir);
        config->release();
        Free(host);
        return nullptr;
    }
    host->dir = DevNodeServer_Dir(host->server);
    Kern_DevfsSetServer(host->server);
    host->bus = PciBus_Create();
    host->personality = Quensa_CreatePersonality(config->getDictionary("Configuration"));
    config->release();
    if (!host->bus || !host->personality ||
        !PciBus_AddDriver(host->bus, host->personality, com_norvane_driver_Quensa::factory, nullptr)) {
        Say(error, size, "cannot load the driver");
        Free(host);
        return nullptr;
    }
    for (size_t i = 0; i < host->boards.size(); i++) {
        // A board starts in one go; the boards after it wait for it. Asked
        // between boards, a stop ends the start-up after the board that was
        // starting: the boards up by then are shut down, the rest never start.
        if (watch && watch->stop(watch->context)) break;
        PciDevice* device = Attach(host, i);
        if (!device) {
            Say(error, size, "cannot attach a board");
            Free(host);
            return nullptr;
        }
        host->devices.push_back(device);
        if (watch) watch->up(host, int(i), watch->context);
    }
    *failure = kNone;
    return host;
}

} // namespace

QuensaHost* QuensaHost_Start(const char* configPath, const char* nodeDir, char* error, size_t errorSize)
{
    StartFailure failure;
    return Start(configPath, nodeDir, error, errorSize, &failure);
}

void QuensaHost_Stop(QuensaHost* host)
{
    if (host) Free(host);
}

int QuensaHost_BoardCount(const QuensaHost* host) { return host ? int(host->boards.size()) : 0; }

SimPciBoard* QuensaHost_Board(QuensaHost* host, int index)
{
    return host && index >= 0 && size_t(index) < host->boards.size() ? host->boards[size_t(index)] : nullptr;
}

zet_board* QuensaHost_DriverBoard(QuensaHost* host, int index)
{
    if (!host || index < 0 || size_t(index) >= host->devices.size() || !host->devices[size_t(index)]) return nullptr;
    auto* driver = dynamic_cast<com_norvane_driver_Quensa*>(host->devices[size_t(index)]->getClient());
    return driver ? driver->board() : nullptr;
}

void QuensaHost_RemoveBoard(QuensaHost* host, int index)
{
    if (!host || index < 0 || size_t(index) >= host->devices.size() || !host->devices[size_t(index)]) return;
    PciBus_RemoveDevice(host->bus, host->devices[size_t(index)]);
    host->devices[size_t(index)] = nullptr;
}

bool QuensaHost_Reprobe(QuensaHost* host, int index)
{
    if (!host || index < 0 || size_t(index) >= host->boards.size()) return false;
    QuensaHost_RemoveBoard(host, index);
    host->devices[size_t(index)] = Attach(host, size_t(index));
    return true;
}

int QuensaHost_ReprobeUpgraded(QuensaHost* host, uint32_t settleMs)
{
    using Clock = std::chrono::steady_clock;
    int count = 0;
    const int boards = QuensaHost_BoardCount(host);
    if (boards > 0) host->doneSince.resize(size_t(boards));
    for (int i = 0; i < boards; i++) {
        zet_board* board = QuensaHost_DriverBoard(host, i);
        auto& since = host->doneSince[size_t(i)];
        if (!board || !(board_status(board) & ZET_BOARD_UPGRADE_DONE)) {
            since = {};
            continue;
        }
        if (since == Clock::time_point{}) since = Clock::now();
        if (Clock::now() - since < std::chrono::milliseconds(settleMs)) continue;
        since = {};
        if (QuensaHost_Reprobe(host, i)) count++;
    }
    return count;
}

int QuensaHost_PlugBoard(QuensaHost* host, SimPciBoard* board, const char* model)
{
    if (!host || !board) return -1;
    host->boards.push_back(board);
    host->models.push_back(model ? model : "");
    host->devices.push_back(Attach(host, host->boards.size() - 1));
    return int(host->boards.size()) - 1;
}

DevNodeServer* QuensaHost_Server(QuensaHost* host) { return host ? host->server : nullptr; }
const char* QuensaHost_Dir(const QuensaHost* host) { return host ? host->dir.c_str() : nullptr; }

// ---------------------------------------------------------------------------
// The program

namespace {

int Usage(const char* program)
{
    fprintf(stderr, "usage: %s [--dir NODEDIR] CONFIG\n", program);
    return 2;
}

// One line for board `i`: its nodes, or why it has none.
void DescribeBoard(QuensaHost* host, int i)
{
    const SimPciBoard* b = QuensaHost_Board(host, i);
    zet_board* board = QuensaHost_DriverBoard(host, i);
    std::string line;
    if (board) {
        for (grabber** array : {board->video, board->audio}) {
            const int32_t count = array == board->video ? board->video_count : board->audio_count;
            for (int32_t k = 0; array && k < count; k++)
                if (array[k]) line += std::string(" ") + array[k]->node_name;
        }
        line += std::string(" ") + board->node_name + " (serial " + board->serial + ")";
    } else {
        const std::string why = size_t(i) < host->why.size() ? host->why[size_t(i)] : "";
        line = " no driver started it" + (why.empty() ? std::string() : ": " + why);
    }
    printf("Quensa: board %d (%s, device %04X):%s\n", i, host->models[size_t(i)].c_str(), b->info().deviceId,
           line.c_str());
    fflush(stdout);
}

void Describe(QuensaHost* host)
{
    for (int i = 0; i < QuensaHost_BoardCount(host); i++) DescribeBoard(host, i);
}

// The signal that ended the program's start-up, 0 while none came.
struct Boot {
    const sigset_t* signals;
    int signal;
};

} // namespace

int QuensaHost_Main(int argc, char** argv)
{
    const char* dir = nullptr;
    const char* config = nullptr;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--dir") && i + 1 < argc) {
            dir = argv[++i];
        } else if (argv[i][0] == '-' || config) {
            return Usage(argv[0]);
        } else {
            config = argv[i];
        }
    }
    if (!config) return Usage(argv[0]);

    // Clients lend this host their frame buffers, mapped writable here: no
    // other process of our user may reach into it. Not dumpable, our /proc
    // entries (fd, mem, maps) belong to root, and ptrace and
    // process_vm_writev are refused to processes without CAP_SYS_PTRACE.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);

    // A kernel DMAs into a client's wired pages; the kernel kit copies them
    // through a page-aligned block per transfer. Keep such blocks in the heap
    // (not mapped and unmapped, with their page faults, every frame).
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    // Every connection is served by a thread of its own, and the C library
    // would give each thread at once a heap (an arena) of its own, which then
    // keeps the blocks of the frames it moved: with clients coming and going
    // the host's memory grew without end. A couple of heaps shared by all
    // threads keep it where the busiest moment left it.
    mallopt(M_ARENA_MAX, kHeaps);

    // The signals are taken by this thread alone: every thread the host
    // starts inherits the mask.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    // A signal that comes while the boards start stops the start-up after
    // the board that is starting (the signal waits, blocked, until asked).
    char error[512] = {};
    StartFailure failure;
    Boot boot{&stop, 0};
    const BootWatch watch{
        [](void* context) {
            auto* b = static_cast<Boot*>(context);
            const timespec now{0, 0};
            if (!b->signal) {
                const int s = sigtimedwait(b->signals, nullptr, &now);
                if (s == SIGINT || s == SIGTERM) b->signal = s;
            }
            return b->signal != 0;
        },
        [](QuensaHost* h, int index, void*) { DescribeBoard(h, index); }, &boot};
    QuensaHost* host = Start(config, dir, error, sizeof error, &failure, &watch);
    if (!host) {
        fprintf(stderr, "Quensa: %s\n", error);
        return failure == kConfiguration ? 2 : 1;
    }
    int signal = boot.signal;
    if (!signal) {
        printf("Quensa: serving in %s (HALCYX_DEV_DIR=%s reaches it)\n", QuensaHost_Dir(host), QuensaHost_Dir(host));
        fflush(stdout);
    }
    const timespec period{0, 100 * 1000 * 1000};
    while (!signal) {
        signal = sigtimedwait(&stop, nullptr, &period);
        if (signal == SIGINT || signal == SIGTERM) break;
        signal = 0;
        if (QuensaHost_ReprobeUpgraded(host, kUpgradeSettleMs) > 0) {
            printf("Quensa: a board's firmware was upgraded; the board is started again\n");
            Describe(host);
            fflush(stdout);
        }
    }
    printf("Quensa: %s, shutting the boards down\n", signal == SIGINT ? "interrupted" : "terminated");
    fflush(stdout);
    QuensaHost_Stop(host);
    return 0;
}
