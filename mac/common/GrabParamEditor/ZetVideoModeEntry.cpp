// Video-mode entries: making them from mode arrays, their title, equality,
// hash and the orders the mode tables sort by.
#include "mac/common/GrabParamEditor/ZetVideoModeEntry.h"

#include <cstdio>

namespace {

// Wraps single video modes as shared entries that remember an index, and gives the mode tables
// their ways to compare them. Arrays come in through videoModes, which numbers entries by
// position. Each ordering answers -1, 0 or 1 through Order, and comparisonNamed turns a selector
// string into the matching member function. Equality and hash look only at the mode's values, not
// at the index.
template <class T>
int Order(T a, T b)
{
    return a < b ? -1 : (a > b ? 1 : 0);
}

// Entries without the bit before entries with it.
int OrderBit(uint32_t a, uint32_t b, uint32_t bit)
{
    return Order((a & bit) != 0, (b & bit) != 0);
}

} // namespace

// A null array or a count below 1 gives an empty list. Otherwise entry i holds modes[i] and index
// i, counted from 0.
ZetVideoModeEntryList ZetVideoModeEntry::videoModes(const vesa_videomode* modes, int32_t count)
{
    ZetVideoModeEntryList list;
    if (!modes || count < 1) return list;
    list.reserve(size_t(count));
    for (int32_t i = 0; i < count; i++) list.push_back(std::make_shared<ZetVideoModeEntry>(modes[i], i));
    return list;
}

// A null mode gives a null reference, so callers must test the result when their pointer may be
// null.
ZetVideoModeEntryRef ZetVideoModeEntry::videoMode(const vesa_videomode* mode, int32_t index)
{
    return mode ? std::make_shared<ZetVideoModeEntry>(*mode, index) : nullptr;
}

// Makes a separate entry with the same mode and index; setVideoModeDescr on one does not alter the
// other.
ZetVideoModeEntryRef ZetVideoModeEntry::copy() const
{
    return std::make_shared<ZetVideoModeEntry>(iVideoMode, iIndex);
}

void ZetVideoModeEntry::getVideoModeDescr(vesa_videomode* mode) const
{
    if (mode) *mode = iVideoMode;
}

// Replaces the mode in place and keeps the index, so every holder of this shared entry sees the
// new mode.
void ZetVideoModeEntry::setVideoModeDescr(const vesa_videomode* mode)
{
    if (mode) iVideoMode = *mode;
}

std::string ZetVideoModeEntry::title() const
{
    // Large enough for the longest title: both sizes are 16-bit, so "65535x65535" takes 11
    // characters and the terminator.
    char text[16];
    std::snprintf(text, sizeof text, "%ux%u", unsigned(iVideoMode.HorAddrTime), unsigned(iVideoMode.VerAddrTime));
    return text;
}

// Halves the stored frequency for an interlaced mode, as two fields make one frame: 60000 becomes
// 30000. The division drops a remainder.
uint32_t ZetVideoModeEntry::frameRate() const
{
    return (iVideoMode.Type & VESA_MODE_INTERLACED) ? iVideoMode.VerFrequency / 2 : iVideoMode.VerFrequency;
}

uint32_t ZetVideoModeEntry::hash() const
{
    // Uses only values that equality also compares, so equal modes hash alike; modes differing
    // just in porches or polarity collide. For 640x480 with frequency 60000, 0x00EA6000 ^
    // 0x01E00280 gives 0x010A6280.
    return (iVideoMode.VerFrequency << 8) ^ ((uint32_t(iVideoMode.VerAddrTime) << 16) | iVideoMode.HorAddrTime);
}

bool ZetVideoModeEntry::isEqualToVideoMode(const ZetVideoModeEntry* other) const
{
    if (!other) return false;
    const vesa_videomode& a = iVideoMode;
    const vesa_videomode& b = other->iVideoMode;
    return a.VerFrequency == b.VerFrequency && a.HorAddrTime == b.HorAddrTime && a.HorFrontPorch == b.HorFrontPorch &&
           a.HorSyncTime == b.HorSyncTime && a.HorBackPorch == b.HorBackPorch && a.VerAddrTime == b.VerAddrTime &&
           a.VerFrontPorch == b.VerFrontPorch && a.VerSyncTime == b.VerSyncTime && a.VerBackPorch == b.VerBackPorch &&
           a.Type == b.Type;
}

int ZetVideoModeEntry::compare(const ZetVideoModeEntry& other) const
{
    const vesa_videomode& a = iVideoMode;
    const vesa_videomode& b = other.iVideoMode;
    // The negation puts enabled entries ahead of disabled ones, since false sorts before true.
    // Each later key counts only when all earlier ones tie.
    if (int r = Order(!isEnabled(), !other.isEnabled())) return r;
    if (int r = Order(a.HorAddrTime, b.HorAddrTime)) return r;
    if (int r = Order(a.VerAddrTime, b.VerAddrTime)) return r;
    // Compares the stored frequency, not frameRate(), so this order can differ from compareVFreq
    // for interlaced modes.
    if (int r = Order(a.VerFrequency, b.VerFrequency)) return r;
    if (int r = Order(a.HorFrontPorch, b.HorFrontPorch)) return r;
    if (int r = Order(a.HorSyncTime, b.HorSyncTime)) return r;
    if (int r = Order(a.HorBackPorch, b.HorBackPorch)) return r;
    if (int r = Order(a.VerFrontPorch, b.VerFrontPorch)) return r;
    if (int r = Order(a.VerSyncTime, b.VerSyncTime)) return r;
    if (int r = Order(a.VerBackPorch, b.VerBackPorch)) return r;
    return Order(a.Type, b.Type);
}

// Compares the numbers behind the title, width first, so 800x600 comes before 1024x768; comparing
// the text would reverse them.
int ZetVideoModeEntry::compareTitle(const ZetVideoModeEntry& other) const
{
    if (int r = Order(iVideoMode.HorAddrTime, other.iVideoMode.HorAddrTime)) return r;
    return Order(iVideoMode.VerAddrTime, other.iVideoMode.VerAddrTime);
}

int ZetVideoModeEntry::compareVFreq(const ZetVideoModeEntry& other) const
{
    // Goes by frames, so an interlaced mode stored as 60000 ties with a progressive one stored as
    // 30000.
    return Order(frameRate(), other.frameRate());
}

int ZetVideoModeEntry::compareInterlaced(const ZetVideoModeEntry& other) const
{
    return OrderBit(iVideoMode.Type, other.iVideoMode.Type, VESA_MODE_INTERLACED);
}

// Modes with the positive-polarity bit clear come first; the vertical version below works the same
// way.
int ZetVideoModeEntry::compareHSyncPolarity(const ZetVideoModeEntry& other) const
{
    return OrderBit(iVideoMode.Type, other.iVideoMode.Type, VESA_MODE_HSYNC_POS);
}

int ZetVideoModeEntry::compareVSyncPolarity(const ZetVideoModeEntry& other) const
{
    return OrderBit(iVideoMode.Type, other.iVideoMode.Type, VESA_MODE_VSYNC_POS);
}

// This order and the five after it each compare one timing and answer 0 on a tie, with no second
// key.
int ZetVideoModeEntry::compareHFrontPorch(const ZetVideoModeEntry& other) const
{
    return Order(iVideoMode.HorFrontPorch, other.iVideoMode.HorFrontPorch);
}

int ZetVideoModeEntry::compareHSyncTime(const ZetVideoModeEntry& other) const
{
    return Order(iVideoMode.HorSyncTime, other.iVideoMode.HorSyncTime);
}

int ZetVideoModeEntry::compareHBackPorch(const ZetVideoModeEntry& other) const
{
    return Order(iVideoMode.HorBackPorch, other.iVideoMode.HorBackPorch);
}

int ZetVideoModeEntry::compareVFrontPorch(const ZetVideoModeEntry& other) const
{
    return Order(iVideoMode.VerFrontPorch, other.iVideoMode.VerFrontPorch);
}

int ZetVideoModeEntry::compareVSyncTime(const ZetVideoModeEntry& other) const
{
    return Order(iVideoMode.VerSyncTime, other.iVideoMode.VerSyncTime);
}

int ZetVideoModeEntry::compareVBackPorch(const ZetVideoModeEntry& other) const
{
    return Order(iVideoMode.VerBackPorch, other.iVideoMode.VerBackPorch);
}

// The match is exact and includes the trailing colon: "compareTitle:" is found, "compareTitle" is
// not. An unknown name gives a null member pointer, which the caller must test before calling
// through it.
ZetVideoModeEntry::Comparison ZetVideoModeEntry::comparisonNamed(std::string_view selector)
{
    struct Named {
        std::string_view selector;
        Comparison comparison;
    };
    // A new order needs a row here to be reachable by name, and its method must have the same
    // signature as the others.
    static constexpr Named kOrders[] = {
        {"compare:", &ZetVideoModeEntry::compare},
        {"compareTitle:", &ZetVideoModeEntry::compareTitle},
        {"compareVFreq:", &ZetVideoModeEntry::compareVFreq},
        {"compareInterlaced:", &ZetVideoModeEntry::compareInterlaced},
        {"compareHSyncPolarity:", &ZetVideoModeEntry::compareHSyncPolarity},
        {"compareVSyncPolarity:", &ZetVideoModeEntry::compareVSyncPolarity},
        {"compareHFrontPorch:", &ZetVideoModeEntry::compareHFrontPorch},
        {"compareHSyncTime:", &ZetVideoModeEntry::compareHSyncTime},
        {"compareHBackPorch:", &ZetVideoModeEntry::compareHBackPorch},
        {"compareVFrontPorch:", &ZetVideoModeEntry::compareVFrontPorch},
        {"compareVSyncTime:", &ZetVideoModeEntry::compareVSyncTime},
        {"compareVBackPorch:", &ZetVideoModeEntry::compareVBackPorch},
    };
    for (const Named& n : kOrders)
        if (n.selector == selector) return n.comparison;
    return nullptr;
}
