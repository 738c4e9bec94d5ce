// The scripted fake grabber driver: node handlers over the device-node server
// that answer the group-'V' commands from a script the test sets up.
#include "sim/fake_driver.h"

#include "common/shared/zetcom_format.h"
#include "sim/node_commands.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <sys/mman.h>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// A picture buffer; large ones on 2 MiB boundaries and huge pages where
// the system offers them, as a driver's frame memory would be.
class ImageBuffer {
public:
    ImageBuffer() = default;
    ImageBuffer(const ImageBuffer&) = delete;
    ImageBuffer& operator=(const ImageBuffer&) = delete;
    ~ImageBuffer() { free(data_); }
    // Exchanges ownership of the memory without copying pixels, which lets Grab take the picture
    // out of the grabber and put it back cheaply.
    void swap(ImageBuffer& o)
    {
        std::swap(data_, o.data_);
        std::swap(size_, o.size_);
    }
    bool empty() const { return data_ == nullptr; }
    size_t size() const { return size_; }
    unsigned char* data() { return data_; }
    // Keeps the memory when the size is unchanged. Otherwise the old contents are lost, and a
    // failed allocation leaves the buffer empty with size 0.
    bool resize(size_t n)
    {
        if (n == size_ && data_) return true;
        free(data_);
        data_ = nullptr;
        size_ = 0;
        constexpr size_t kHuge = 2u << 20;
        const size_t align = n >= kHuge ? kHuge : 64;
        void* p = nullptr;
        // The length is rounded up to the alignment, so the huge-page advice covers whole 2 MiB
        // units. A 1920 x 1080 picture at 3 bytes a pixel needs 6220800 bytes and gets 6291456,
        // which is three units.
        if (posix_memalign(&p, align, ((n + align - 1) / align) * align) != 0) return false;
        if (align == kHuge) madvise(p, ((n + align - 1) / align) * align, MADV_HUGEPAGE);
        data_ = static_cast<unsigned char*>(p);
        size_ = n;
        return true;
    }

private:
    unsigned char* data_ = nullptr;
    size_t size_ = 0;
};

// State of one node, either a grabber or a board. The test's calls and the node handlers meet
// here: mu guards the script, the counters and the picture, and cv signals changes to held grabs
// and to closes. The driver pointer, node name and board flag are set before the node is
// registered.
struct FakeGrabber {
    FakeDriver* driver = nullptr;
    std::string node;
    std::mutex mu;
    std::condition_variable cv;
    std::string serial;
    // Each value is stored as 256 bytes, padded with zeros, whatever length the test gave.
    std::map<int32_t, std::vector<unsigned char>> props;
    std::vector<vesa_videomode> modes;
    ioctl_videomode mode{1920, 1080, 60000};
    ioctl_setparams params{};
    ioctl_sendps2 ps2{};
    // Scripted grab outcomes; each grab takes one from the front before it looks at the mode or
    // the request.
    std::deque<int32_t> results;
    // Error numbers by command code, stored positive and returned negated; 0 means no error.
    std::map<uint32_t, int> errors;
    std::map<uint32_t, int> commands;
    std::map<int32_t, int> reads;
    std::map<int32_t, int> writes;
    bool hold = false;
    // Grabs waiting at this moment, not a running total; it falls again as each one is released.
    int held = 0;
    int opens = 0;
    int closes = 0;
    DevNodeCaller lastCaller{};
    // Board nodes only.
    bool board = false;
    uint32_t boardStatus = 0;
    bool upgradable = false;
    uint32_t upgradeTotal = 0;
    uint32_t upgradeStep = 0;
    uint32_t upgradeResult = 0;
    uint32_t upgradeWritten = 0;
    std::vector<std::string> videoNodes;
    std::vector<std::string> audioNodes;
    // The last picture made, kept for the next grab of the same shape.
    ImageBuffer image;
    // Together with the format and the byte size, this clipped crop decides whether the kept
    // picture can be reused.
    zet_rect imageCrop{};
    uint32_t imageFormat = 0;
};

// Owns every grabber and board added to it. Entries are not taken out of the list when a node is
// removed, so the pointers handed to the test last until the driver is deleted. Its mutex guards
// the list alone; each grabber has its own.
struct FakeDriver {
    DevNodeServer* server = nullptr;
    std::mutex mu;
    std::vector<std::unique_ptr<FakeGrabber>> grabbers;
};

// Computes the expected byte at index i of a grabbed picture. Tests can call it to check a grab,
// because Grab fills its pictures with the same function.
uint8_t FakeGrabber_PixelByte(const zet_rect* crop, uint32_t format, size_t i)
{
    if (zetcom_format_id(format) == ZetFormat_RGB24 && crop && crop->width > 0) {
        // Coordinates count from the whole picture's origin, so a crop shows the same bytes as
        // that part of a full grab. With a crop at (10, 20) that is 100 wide, i = 301 is byte 1 of
        // pixel 100, so x = 10, y = 21 and the result is 21.
        const size_t pixel = i / 3;
        const int32_t x = crop->x + int32_t(pixel % size_t(crop->width));
        const int32_t y = crop->y + int32_t(pixel / size_t(crop->width));
        switch (i % 3) {
        case 0: return uint8_t(x);
        case 1: return uint8_t(y);
        default: return 0x5A;
        }
    }
    // Other formats get a plain counter shifted by the crop origin, wrapping at 256: for a crop at
    // (5, 7), index 250 gives 262, stored as 6.
    return uint8_t(i + size_t(crop ? crop->x + crop->y : 0));
}

namespace {

// Stores the raw bytes of v, so T must be trivially copyable. The call takes the grabber's mutex,
// so the caller must not hold it.
template <class T> void PutValue(FakeGrabber* g, int32_t id, const T& v)
{
    FakeGrabber_SetProperty(g, id, &v, sizeof(v));
}

// The frame request the two grab layouts share.
struct GrabRequest {
    uint64_t buffer;
    uint32_t bufferLen;
    uint32_t format;
    zet_rect crop;
    ioctl_videomode mode;
    uint32_t imageLen;
    int32_t result;
};

// Common path of all grab commands. A frame outcome goes into r->result with a return of 0; a
// negative return means that the copy to the client failed. The image length stays 0 and the crop
// stays as requested unless a picture was delivered.
int Grab(DevNodeRequest* rq, FakeGrabber* g, GrabRequest* r)
{
    std::unique_lock<std::mutex> lock(g->mu);
    // Filled in before any early return, so the client learns the current mode even from a grab
    // that gives no picture.
    r->mode = g->mode;
    r->imageLen = 0;
    // A scripted result ends the grab here, so even a queued ZET_FRAME_OK delivers no pixels and
    // leaves the length at 0.
    if (!g->results.empty()) {
        r->result = g->results.front();
        g->results.pop_front();
        return 0;
    }
    if (g->mode.width <= 0 || g->mode.height <= 0) {
        r->result = ZET_FRAME_NO_SIGNAL;
        return 0;
    }
    const int32_t bpp = zetcom_format_bpp(r->format);
    if (bpp <= 0 || zetcom_format_is_compressed(r->format)) {
        r->result = ZET_FRAME_ERROR;
        return 0;
    }
    // Whole picture for an empty crop; otherwise the crop clipped to it.
    zet_rect c = r->crop;
    if (c.width <= 0 || c.height <= 0) c = {0, 0, g->mode.width, g->mode.height};
    if (c.x < 0) c.x = 0;
    if (c.y < 0) c.y = 0;
    // Past this check at least one column and one row remain to the right of and below the origin,
    // so the clipping that follows cannot produce an empty crop.
    if (c.x >= g->mode.width || c.y >= g->mode.height) {
        r->result = ZET_FRAME_INVALID;
        return 0;
    }
    // Comparing with the space left avoids adding x and width, which could overflow for a huge
    // width. In a 1920-pixel mode, x = 1900 with width 100 becomes width 20.
    if (c.width > g->mode.width - c.x) c.width = g->mode.width - c.x;
    if (c.height > g->mode.height - c.y) c.height = g->mode.height - c.y;
    // Widened to 64 bits before multiplying, so a large mode cannot wrap and slip under the buffer
    // length. For 1920 x 1080 at 24 bits the result is 6220800.
    const uint64_t bytes = uint64_t(c.width) * uint64_t(c.height) * uint64_t(bpp) / 8;
    if (bytes > r->bufferLen) {
        r->result = ZET_FRAME_MODE_CHANGED;
        return 0;
    }
    // Filling a picture byte by byte is slow, so repeated grabs of one shape reuse the last one.
    if (g->image.empty() || g->image.size() != bytes || memcmp(&g->imageCrop, &c, sizeof(c)) != 0 ||
        g->imageFormat != r->format) {
        // A failed resize leaves the image empty, so the next grab rebuilds it even though the
        // stored crop and format are still the old ones.
        if (!g->image.resize(size_t(bytes))) {
            r->result = ZET_FRAME_NO_MEMORY;
            return 0;
        }
        unsigned char* px = g->image.data();
        for (size_t i = 0; i < g->image.size(); i++) px[i] = FakeGrabber_PixelByte(&c, r->format, i);
        g->imageCrop = c;
        g->imageFormat = r->format;
    }
    // Parks the grab until the test lets it go. The count goes up before the notify so that
    // FakeGrabber_WaitHeld sees it, and the wait gives up the mutex, so the test can still change
    // the script.
    if (g->hold) {
        g->held++;
        g->cv.notify_all();
        g->cv.wait(lock, [&] { return !g->hold; });
        g->held--;
    }
    // Copy out without the lock: other connections go on meanwhile.
    ImageBuffer image;
    // The local buffer now owns the picture, so nobody can resize or free it during the unlocked
    // copy. A grab that starts in the meantime finds the grabber's image empty and makes its own.
    image.swap(g->image);
    lock.unlock();
    const int err = DevNodeRequest_CopyOut(rq, image.data(), r->buffer, bytes);
    lock.lock();
    // Puts the picture back unless another grab has left one; in that case this one is freed on
    // return. It comes before the error check so that a failed copy does not cost the next grab a
    // rebuild.
    if (g->image.empty()) g->image.swap(image);
    if (err < 0) return err;
    r->crop = c;
    r->imageLen = uint32_t(bytes);
    r->result = ZET_FRAME_OK;
    return 0;
}

// Serves both record widths by moving their fields through GrabRequest. When the copy fails, the
// record keeps what the client sent.
template <class Rec> int GrabFrame2(DevNodeRequest* rq, FakeGrabber* g, Rec* rec)
{
    GrabRequest r{rec->buffer, rec->buffer_len, rec->format, rec->crop, {}, 0, 0};
    const int err = Grab(rq, g, &r);
    if (err < 0) return err;
    rec->crop = r.crop;
    rec->mode = r.mode;
    rec->image_len = r.imageLen;
    rec->result = r.result;
    return 0;
}

// The older records return neither a result nor a mode, so a failed grab is reported as a size of
// 0 x 0.
template <class Rec> int GrabLegacy(DevNodeRequest* rq, FakeGrabber* g, Rec* rec)
{
    const bool scaled = zetcom_format_scale(rec->format) != 0;
    GrabRequest r{rec->buffer, rec->size, rec->format, {}, {}, 0, 0};
    // With a scale in the format, the record's width and height are input: they select an area of
    // that size at the top left. Without one they are output, and the empty crop asks for the
    // whole picture.
    if (scaled) r.crop = {0, 0, rec->width, rec->height};
    const int err = Grab(rq, g, &r);
    if (err < 0) return err;
    if (r.result != ZET_FRAME_OK) {
        rec->width = 0;
        rec->height = 0;
    } else if (!scaled) {
        rec->width = r.mode.width;
        rec->height = r.mode.height;
    }
    return 0;
}

int GetProperty(FakeGrabber* g, zet_ioctl_property* p)
{
    std::lock_guard<std::mutex> lock(g->mu);
    // Counted before the lookup, so reads of unknown properties show up in
    // FakeGrabber_PropertyReads too.
    g->reads[p->id]++;
    // This id is an indexed list rather than a stored value: the client sends an index inside the
    // value and gets the same record back with that mode filled in.
    if (p->id == ZetKey_VGAMode) {
        custom_videomode m;
        memcpy(&m, p->value, sizeof(m));
        if (m.index < 0 || size_t(m.index) >= g->modes.size()) return -DEVNODE_EINVAL;
        m.mode = g->modes[size_t(m.index)];
        memcpy(p->value, &m, sizeof(m));
        return 0;
    }
    auto it = g->props.find(p->id);
    if (it == g->props.end()) return -DEVNODE_EINVAL;
    memset(p->value, 0, sizeof(p->value));
    memcpy(p->value, it->second.data(), it->second.size());
    return 0;
}

// Clients can overwrite only properties that the test has set up; any other id gives EINVAL,
// though the attempt is still counted. A write replaces all 256 stored bytes.
int SetProperty(FakeGrabber* g, const zet_ioctl_property* p)
{
    std::lock_guard<std::mutex> lock(g->mu);
    g->writes[p->id]++;
    if (p->id == ZetKey_VGAMode) {
        custom_videomode m;
        memcpy(&m, p->value, sizeof(m));
        if (m.index < 0 || m.index > 998) return -DEVNODE_EINVAL;
        // Indexes 0 to 7 may extend the list, while higher ones must already exist. Writing index
        // 5 to a list of two modes grows it to six, with entries 2 to 4 value-initialised.
        if (size_t(m.index) >= g->modes.size()) {
            if (m.index >= 8) return -DEVNODE_EINVAL; // the standard list has a fixed length
            g->modes.resize(size_t(m.index) + 1);
        }
        g->modes[size_t(m.index)] = m.mode;
        return 0;
    }
    auto it = g->props.find(p->id);
    if (it == g->props.end()) return -DEVNODE_EINVAL;
    memcpy(it->second.data(), p->value, it->second.size());
    return 0;
}

int FakeOpen(DevNodeRequest* rq, int)
{
    auto* g = static_cast<FakeGrabber*>(rq->node);
    std::lock_guard<std::mutex> lock(g->mu);
    g->opens++;
    g->lastCaller = rq->caller;
    return 0;
}

void FakeClose(DevNodeRequest* rq, bool)
{
    auto* g = static_cast<FakeGrabber*>(rq->node);
    std::lock_guard<std::mutex> lock(g->mu);
    g->closes++;
    // Wakes FakeGrabber_WaitAllClosed, which waits on the same condition variable as held grabs.
    g->cv.notify_all();
}

FakeGrabber* Node(DevNodeRequest* rq) { return static_cast<FakeGrabber*>(rq->node); }

// ---------------------------------------------------------------------------
// Board commands

int BoardStatus(DevNodeRequest* rq, uint32_t, void* record, uint32_t)
{
    FakeGrabber* g = Node(rq);
    std::lock_guard<std::mutex> lock(g->mu);
    memcpy(record, &g->boardStatus, sizeof(uint32_t));
    return 0;
}

// Works only after FakeGrabber_SetUpgrade, and refuses while an upgrade is running. A finished one
// may be started again; the count then goes back to 0 and the status bits outside the upgrade mask
// are kept.
int UpgradeStart(DevNodeRequest* rq, uint32_t, void* record, uint32_t)
{
    FakeGrabber* g = Node(rq);
    std::lock_guard<std::mutex> lock(g->mu);
    if (!g->upgradable) return -DEVNODE_EINVAL;
    if ((g->boardStatus & ZET_BOARD_UPGRADE_MASK) == ZET_BOARD_UPGRADE_RUNNING) return -DEVNODE_EBUSY;
    g->boardStatus = (g->boardStatus & ~ZET_BOARD_UPGRADE_MASK) | ZET_BOARD_UPGRADE_RUNNING;
    g->upgradeWritten = 0;
    memset(record, 0, sizeof(uint32_t));
    return 0;
}

// Progress is driven by polling, not by time, so tests are repeatable: each call adds one step.
// With a total of 100 and a step of 40, the polls report 40, 80 and 100, and the third also
// carries the final result. A step of 0 keeps the upgrade running.
int UpgradeProgress(DevNodeRequest* rq, uint32_t, void* record, uint32_t)
{
    FakeGrabber* g = Node(rq);
    std::lock_guard<std::mutex> lock(g->mu);
    if (!g->upgradable) return -DEVNODE_EINVAL;
    if ((g->boardStatus & ZET_BOARD_UPGRADE_MASK) == ZET_BOARD_UPGRADE_RUNNING && g->upgradeStep > 0) {
        g->upgradeWritten = std::min(g->upgradeTotal, g->upgradeWritten + g->upgradeStep);
        if (g->upgradeWritten >= g->upgradeTotal)
            g->boardStatus = (g->boardStatus & ~ZET_BOARD_UPGRADE_MASK) | g->upgradeResult;
    }
    const ioctl_upgrade_progress progress{g->boardStatus, g->upgradeWritten, g->upgradeTotal};
    memcpy(record, &progress, sizeof(progress));
    return 0;
}

int GrabberCount(DevNodeRequest* rq, uint32_t command, void* record, uint32_t)
{
    FakeGrabber* g = Node(rq);
    std::lock_guard<std::mutex> lock(g->mu);
    // One handler serves the video and audio commands; whatever is not the video code is taken as
    // audio.
    const auto& list = command == HALCYX_IOC_VIDEO_GRABBER_COUNT ? g->videoNodes : g->audioNodes;
    const int32_t count = int32_t(list.size());
    memcpy(record, &count, sizeof(count));
    return 0;
}

int GrabberName(DevNodeRequest* rq, uint32_t command, void* record, uint32_t)
{
    FakeGrabber* g = Node(rq);
    auto* name = static_cast<ioctl_devname*>(record);
    std::lock_guard<std::mutex> lock(g->mu);
    const auto& list = command == HALCYX_IOC_VIDEO_GRABBER_NAME ? g->videoNodes : g->audioNodes;
    const int32_t i = name->index;
    if (i < 0 || size_t(i) >= list.size()) return -DEVNODE_EINVAL;
    // A name of 32 characters fills the record without its end.
    const std::string& listed = list[size_t(i)];
    memset(name->name, 0, sizeof(name->name));
    memcpy(name->name, listed.data(), std::min(listed.size(), sizeof(name->name)));
    return 0;
}

// ---------------------------------------------------------------------------
// Grabber commands

int Serial(DevNodeRequest* rq, uint32_t, void* record, uint32_t length)
{
    FakeGrabber* g = Node(rq);
    std::lock_guard<std::mutex> lock(g->mu);
    // A serial longer than the record is cut so that the terminating zero still fits.
    snprintf(static_cast<char*>(record), length, "%s", g->serial.c_str());
    return 0;
}

int GetParams(DevNodeRequest* rq, uint32_t, void* record, uint32_t)
{
    FakeGrabber* g = Node(rq);
    std::lock_guard<std::mutex> lock(g->mu);
    memcpy(record, &g->params, sizeof(g->params));
    return 0;
}

int SetParams(DevNodeRequest* rq, uint32_t, void* record, uint32_t)
{
    FakeGrabber* g = Node(rq);
    std::lock_guard<std::mutex> lock(g->mu);
    memcpy(&g->params, record, sizeof(g->params));
    return 0;
}

int DetectVideoMode(DevNodeRequest* rq, uint32_t, void* record, uint32_t)
{
    FakeGrabber* g = Node(rq);
    std::lock_guard<std::mutex> lock(g->mu);
    memcpy(record, &g->mode, sizeof(g->mode));
    return 0;
}

int SendPs2(DevNodeRequest* rq, uint32_t, void* record, uint32_t)
{
    FakeGrabber* g = Node(rq);
    ioctl_sendps2 p;
    memcpy(&p, record, sizeof(p));
    // Checked before storing, so a refused record leaves the last accepted one for
    // FakeGrabber_LastPS2.
    if (p.count < 0 || p.count > 64) return -DEVNODE_EINVAL;
    std::lock_guard<std::mutex> lock(g->mu);
    g->ps2 = p;
    return 0;
}

int GetPropertyCommand(DevNodeRequest* rq, uint32_t, void* record, uint32_t)
{
    return GetProperty(Node(rq), static_cast<zet_ioctl_property*>(record));
}

int SetPropertyCommand(DevNodeRequest* rq, uint32_t, void* record, uint32_t)
{
    return SetProperty(Node(rq), static_cast<const zet_ioctl_property*>(record));
}

int Grab2Command(DevNodeRequest* rq, uint32_t command, void* record, uint32_t)
{
    // The command code tells which layout the record has; both go through the same template, so
    // they behave alike.
    if (command == HALCYX_IOC_GRABFRAME2_32) return GrabFrame2(rq, Node(rq), static_cast<ioctl_grabframe2_32*>(record));
    return GrabFrame2(rq, Node(rq), static_cast<ioctl_grabframe2_64*>(record));
}

int LegacyGrabCommand(DevNodeRequest* rq, uint32_t command, void* record, uint32_t)
{
    if (command == HALCYX_IOC_GRABFRAME_32) return GrabLegacy(rq, Node(rq), static_cast<ioctl_grabframe_32*>(record));
    return GrabLegacy(rq, Node(rq), static_cast<ioctl_grabframe_64*>(record));
}

// The shared commands: a grabber node answers them all, a board node its
// serial and properties.
const SimNodeAnswers kGrabberAnswers = {
    .getSerial = Serial,
    .getParams = GetParams,
    .setParams = SetParams,
    .detectVideoMode = DetectVideoMode,
    .getProperty = GetPropertyCommand,
    .setProperty = SetPropertyCommand,
    .sendPs2 = SendPs2,
    .grabFrame2 = Grab2Command,
};

const SimNodeAnswers kBoardAnswers = {
    .getSerial = Serial,
    .getParams = nullptr,
    .setParams = nullptr,
    .detectVideoMode = nullptr,
    .getProperty = GetPropertyCommand,
    .setProperty = SetPropertyCommand,
    .sendPs2 = nullptr,
    .grabFrame2 = nullptr,
};

// The fake's own commands, beyond the shared ones, and the nodes that
// answer them.
enum : unsigned { kOnGrabber = 1, kOnBoard = 2 };

// A command of the fake itself, with nodes as a bit mask of the node kinds that accept it.
struct FakeCommand {
    uint32_t command;
    unsigned nodes;
    SimNodeHandler run;
};

// clang-format off
const FakeCommand kFakeCommands[] = {
    {HALCYX_IOC_BOARD_STATUS,        kOnGrabber | kOnBoard, BoardStatus},
    {HALCYX_IOC_UPGRADE_START,       kOnBoard,              UpgradeStart},
    {HALCYX_IOC_UPGRADE_PROGRESS,    kOnBoard,              UpgradeProgress},
    {HALCYX_IOC_VIDEO_GRABBER_COUNT, kOnBoard,              GrabberCount},
    {HALCYX_IOC_AUDIO_GRABBER_COUNT, kOnBoard,              GrabberCount},
    {HALCYX_IOC_VIDEO_GRABBER_NAME,  kOnBoard,              GrabberName},
    {HALCYX_IOC_AUDIO_GRABBER_NAME,  kOnBoard,              GrabberName},
    {HALCYX_IOC_GRABFRAME_32,        kOnGrabber,            LegacyGrabCommand},
    {HALCYX_IOC_GRABFRAME_64,        kOnGrabber,            LegacyGrabCommand},
};
// clang-format on

int FakeIoctl(DevNodeRequest* rq, uint32_t command, void* record, uint32_t length)
{
    FakeGrabber* g = Node(rq);
    bool board;
    {
        // Counting comes before the scripted error, so FakeGrabber_CommandCount includes commands
        // that were made to fail. The lock ends with this block because the handlers take the same
        // non-recursive mutex; holding it further would deadlock.
        std::lock_guard<std::mutex> lock(g->mu);
        g->commands[command]++;
        g->lastCaller = rq->caller;
        auto e = g->errors.find(command);
        if (e != g->errors.end() && e->second != 0) return -e->second;
        board = g->board;
    }
    for (const FakeCommand& c : kFakeCommands) {
        if (c.command != command) continue;
        // A listed command sent to the wrong kind of node is refused here and does not fall
        // through to the shared answers.
        if (!(c.nodes & (board ? kOnBoard : kOnGrabber))) return -ZET_ENOCMD;
        return c.run(rq, command, record, length);
    }
    return SimNode_Answer(board ? kBoardAnswers : kGrabberAnswers, rq, command, record, length);
}

// Grabbers and boards share this switch; the board flag read in FakeIoctl separates them.
const DevNodeSwitch kFakeSwitch = {FakeOpen, FakeClose, nullptr, FakeIoctl};

} // namespace

FakeDriver* FakeDriver_Create(const char* dir)
{
    DevNodeServer* server = DevNodeServer_Create(dir);
    if (!server) return nullptr;
    auto* d = new FakeDriver;
    d->server = server;
    return d;
}

// The order matters: the node handlers use raw pointers to the grabbers, which are freed with the
// driver. After this call, every FakeGrabber pointer obtained from it is invalid.
void FakeDriver_Delete(FakeDriver* driver)
{
    if (!driver) return;
    DevNodeServer_Delete(driver->server); // ends every connection first
    delete driver;
}

DevNodeServer* FakeDriver_Server(FakeDriver* driver)
{
    return driver ? driver->server : nullptr;
}

// The index becomes the node name, so 3 gives halcyx3.
FakeGrabber* FakeDriver_AddGrabber(FakeDriver* driver, int index, const char* serial)
{
    if (index < 0 || index >= ZET_MAX_DEVICES) return nullptr;
    char name[32];
    snprintf(name, sizeof(name), "halcyx%d", index);
    return FakeDriver_AddGrabberNamed(driver, name, serial);
}

// Sets the default properties before the node is registered, so the first client to open it
// already finds them. The driver owns the grabber and the caller only borrows the pointer.
FakeGrabber* FakeDriver_AddGrabberNamed(FakeDriver* driver, const char* name, const char* serial)
{
    if (!driver || !name) return nullptr;
    auto g = std::make_unique<FakeGrabber>();
    g->driver = driver;
    g->serial = serial ? serial : "";
    g->node = name;
    PutValue(g.get(), ZetKey_ProductId, uint16_t(0x3380));
    PutValue(g.get(), ZetKey_ProductType, int32_t(0x3380));
    PutValue(g.get(), ZetKey_BusType, int32_t(1));
    PutValue(g.get(), ZetKey_Version, zet_version{3, 30, 3, 8});
    FakeGrabber_SetPropertyString(g.get(), ZetKey_ProductName, "Fake Grabber");
    // Stays valid after the move and when the list grows, because the unique_ptr moves and the
    // object it points to does not.
    FakeGrabber* raw = g.get();
    {
        std::lock_guard<std::mutex> lock(driver->mu);
        driver->grabbers.push_back(std::move(g));
    }
    // If registration fails, the caller gets null, while the object stays in the list until the
    // driver is deleted.
    if (DevNodeServer_AddNode(driver->server, name, &kFakeSwitch, raw) != 0) return nullptr;
    return raw;
}

// The node names are copied, so the caller's arrays need not outlive the call. A null array counts
// as empty whatever its count says. The names are only reported to clients; the grabber nodes
// themselves have to be added separately.
FakeGrabber* FakeDriver_AddBoard(FakeDriver* driver, int index, const char* serial, const char* const* videoNodes,
                                 int videoCount, const char* const* audioNodes, int audioCount)
{
    if (!driver || index < 0 || index >= ZET_MAX_BOARDS) return nullptr;
    auto g = std::make_unique<FakeGrabber>();
    g->driver = driver;
    g->board = true;
    g->serial = serial ? serial : "";
    for (int i = 0; videoNodes && i < videoCount; i++) g->videoNodes.emplace_back(videoNodes[i]);
    for (int i = 0; audioNodes && i < audioCount; i++) g->audioNodes.emplace_back(audioNodes[i]);
    char name[32];
    snprintf(name, sizeof(name), "norvaneboard%d", index);
    g->node = name;
    PutValue(g.get(), ZetKey_ProductType, int32_t(0x3B00));
    PutValue(g.get(), ZetKey_BusType, int32_t(2));
    FakeGrabber_SetPropertyString(g.get(), ZetKey_ProductName, "Fake Board");
    FakeGrabber* raw = g.get();
    {
        std::lock_guard<std::mutex> lock(driver->mu);
        driver->grabbers.push_back(std::move(g));
    }
    if (DevNodeServer_AddNode(driver->server, name, &kFakeSwitch, raw) != 0) return nullptr;
    return raw;
}

// Replaces the whole status word, including the upgrade bits, so it can also start or end the
// running state directly.
void FakeGrabber_SetBoardStatus(FakeGrabber* g, uint32_t status)
{
    if (!g) return;
    std::lock_guard<std::mutex> lock(g->mu);
    g->boardStatus = status;
}

// Makes the node upgradable and sets how the upgrade will go, but does not begin it; UpgradeStart
// does. Masking the result keeps it from changing other status bits when it is merged in.
void FakeGrabber_SetUpgrade(FakeGrabber* g, uint32_t total, uint32_t step, uint32_t result)
{
    if (!g) return;
    std::lock_guard<std::mutex> lock(g->mu);
    g->upgradable = true;
    g->upgradeTotal = total;
    g->upgradeStep = step;
    g->upgradeResult = result & ZET_BOARD_UPGRADE_MASK;
}

// Only the node goes away. The grabber object remains, so its counters and last records can still
// be read afterwards.
void FakeDriver_RemoveGrabber(FakeDriver* driver, FakeGrabber* grabber)
{
    if (!driver || !grabber) return;
    DevNodeServer_RemoveNode(driver->server, grabber->node.c_str());
}

// Creates or replaces a property. Values over 256 bytes are cut, shorter ones are padded with
// zeros, and a null value stores all zeros.
void FakeGrabber_SetProperty(FakeGrabber* g, int32_t id, const void* value, size_t length)
{
    if (!g) return;
    if (length > 256) length = 256;
    std::vector<unsigned char> v(256, 0);
    if (value) memcpy(v.data(), value, length);
    std::lock_guard<std::mutex> lock(g->mu);
    g->props[id] = std::move(v);
}

void FakeGrabber_SetPropertyU32(FakeGrabber* g, int32_t id, uint32_t value)
{
    FakeGrabber_SetProperty(g, id, &value, sizeof(value));
}

void FakeGrabber_SetPropertyString(FakeGrabber* g, int32_t id, const char* value)
{
    // The terminating zero is stored as well, so "Fake Board" takes 11 bytes. A string of 256
    // characters or more loses it in the cut.
    FakeGrabber_SetProperty(g, id, value, value ? strlen(value) + 1 : 0);
}

// Afterwards client reads and writes of this id fail with EINVAL until the test sets it again.
void FakeGrabber_ClearProperty(FakeGrabber* g, int32_t id)
{
    if (!g) return;
    std::lock_guard<std::mutex> lock(g->mu);
    g->props.erase(id);
}

// Replaces the whole list; a count of 0 or less empties it.
void FakeGrabber_SetModeList(FakeGrabber* g, const vesa_videomode* modes, int count)
{
    if (!g) return;
    std::lock_guard<std::mutex> lock(g->mu);
    g->modes.assign(modes, modes + (count > 0 ? count : 0));
}

int FakeGrabber_ModeListSize(FakeGrabber* g)
{
    if (!g) return 0;
    std::lock_guard<std::mutex> lock(g->mu);
    return int(g->modes.size());
}

bool FakeGrabber_GetModeEntry(FakeGrabber* g, int index, vesa_videomode* mode)
{
    if (!g || !mode) return false;
    std::lock_guard<std::mutex> lock(g->mu);
    if (index < 0 || size_t(index) >= g->modes.size()) return false;
    *mode = g->modes[size_t(index)];
    return true;
}

// A width or height of 0 or less makes later grabs report ZET_FRAME_NO_SIGNAL, unless a queued
// result comes first.
void FakeGrabber_SetVideoMode(FakeGrabber* g, int32_t width, int32_t height, int32_t vfreq)
{
    if (!g) return;
    std::lock_guard<std::mutex> lock(g->mu);
    g->mode = {width, height, vfreq};
}

void FakeGrabber_QueueResult(FakeGrabber* g, int32_t result)
{
    if (!g) return;
    std::lock_guard<std::mutex> lock(g->mu);
    g->results.push_back(result);
}

// Applies to each later use of the command until it is changed; an error of 0 restores the normal
// answer.
void FakeGrabber_SetError(FakeGrabber* g, uint32_t code, int error)
{
    if (!g) return;
    std::lock_guard<std::mutex> lock(g->mu);
    g->errors[code] = error;
}

// Clearing the hold wakes all waiting grabs at once, because each rechecks the flag under the
// mutex.
void FakeGrabber_HoldGrabs(FakeGrabber* g, bool hold)
{
    if (!g) return;
    std::lock_guard<std::mutex> lock(g->mu);
    g->hold = hold;
    g->cv.notify_all();
}

// Waits until at least count grabs are parked at the same time, and gives false after 20 seconds.
bool FakeGrabber_WaitHeld(FakeGrabber* g, int count)
{
    if (!g) return false;
    std::unique_lock<std::mutex> lock(g->mu);
    return g->cv.wait_for(lock, std::chrono::seconds(20), [&] { return g->held >= count; });
}

int FakeGrabber_CommandCount(FakeGrabber* g, uint32_t code)
{
    if (!g) return 0;
    std::lock_guard<std::mutex> lock(g->mu);
    auto it = g->commands.find(code);
    // Uses find rather than the index operator, so asking about a command that never arrived adds
    // no entry.
    return it == g->commands.end() ? 0 : it->second;
}

int FakeGrabber_PropertyReads(FakeGrabber* g, int32_t id)
{
    if (!g) return 0;
    std::lock_guard<std::mutex> lock(g->mu);
    auto it = g->reads.find(id);
    return it == g->reads.end() ? 0 : it->second;
}

int FakeGrabber_PropertyWrites(FakeGrabber* g, int32_t id)
{
    if (!g) return 0;
    std::lock_guard<std::mutex> lock(g->mu);
    auto it = g->writes.find(id);
    return it == g->writes.end() ? 0 : it->second;
}

int FakeGrabber_Opens(FakeGrabber* g)
{
    if (!g) return 0;
    std::lock_guard<std::mutex> lock(g->mu);
    return g->opens;
}

int FakeGrabber_Closes(FakeGrabber* g)
{
    if (!g) return 0;
    std::lock_guard<std::mutex> lock(g->mu);
    return g->closes;
}

int FakeGrabber_OpenNow(FakeGrabber* g)
{
    if (!g) return 0;
    std::lock_guard<std::mutex> lock(g->mu);
    return g->opens - g->closes;
}

// Also true at once when nothing was ever opened, since both counters are then 0. Gives false if a
// connection is still open after 20 seconds.
bool FakeGrabber_WaitAllClosed(FakeGrabber* g)
{
    if (!g) return false;
    std::unique_lock<std::mutex> lock(g->mu);
    return g->cv.wait_for(lock, std::chrono::seconds(20), [&] { return g->opens == g->closes; });
}

DevNodeCaller FakeGrabber_LastCaller(FakeGrabber* g)
{
    if (!g) return {};
    std::lock_guard<std::mutex> lock(g->mu);
    return g->lastCaller;
}

void FakeGrabber_GetParams(FakeGrabber* g, ioctl_setparams* params)
{
    if (!g || !params) return;
    std::lock_guard<std::mutex> lock(g->mu);
    *params = g->params;
}

// Returns a copy made under the mutex, so a later command cannot change it while the test looks at
// it.
ioctl_sendps2 FakeGrabber_LastPS2(FakeGrabber* g)
{
    if (!g) return {};
    std::lock_guard<std::mutex> lock(g->mu);
    return g->ps2;
}
