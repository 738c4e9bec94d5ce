// One video mode of a mode table with the position it has in its list: what
// the video-mode tables show, sort and switch, and what the single-mode
// editor takes and gives back. Free of Qt, so the tables' logic is tested
// without a display.
#pragma once

#include "records/ZetVesaModes.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class ZetVideoModeEntry;
// Entries are shared: a table keeps the same objects in given and in display
// order, and shares them with the owner that gave the list.
using ZetVideoModeEntryRef = std::shared_ptr<ZetVideoModeEntry>;
using ZetVideoModeEntryList = std::vector<ZetVideoModeEntryRef>;

class ZetVideoModeEntry {
public:
    // New entries for the modes, entry i with index i; empty for a count
    // below 1 or no modes.
    static ZetVideoModeEntryList videoModes(const vesa_videomode* modes, int32_t count);
    // A new entry; NULL when no mode is given.
    static ZetVideoModeEntryRef videoMode(const vesa_videomode* mode, int32_t index);
    // A new entry with the same mode and index (copyWithZone:).
    ZetVideoModeEntryRef copy() const;

    // The entry's own record: writers through it change the entry.
    vesa_videomode* videoModeDescr() { return &iVideoMode; }
    const vesa_videomode* videoModeDescr() const { return &iVideoMode; }
    // Copy the mode out or in; nothing for NULL.
    void getVideoModeDescr(vesa_videomode* mode) const;
    void setVideoModeDescr(const vesa_videomode* mode);

    // Position in the list the entry belongs to; -1 for an entry the mode
    // editor made. A table gives every entry of a list it takes its position
    // (ZetVideoModeTableController), so index and position always agree.
    int32_t index() const { return iIndex; }
    void setIndex(int32_t index) { iIndex = index; }

    std::string title() const;  // "1024x768"
    bool isValid() const { return (iVideoMode.Type & VESA_MODE_VALID) != 0; }
    bool isEnabled() const
    {
        return (iVideoMode.Type & (VESA_MODE_VALID | VESA_MODE_ENABLED)) == (VESA_MODE_VALID | VESA_MODE_ENABLED);
    }
    // The frame rate in millihertz: VerFrequency, halved for interlaced modes
    // (whose VerFrequency counts fields).
    uint32_t frameRate() const;

    // (VerFrequency << 8) ^ ((VerAddrTime << 16) | HorAddrTime), in 32 bits.
    uint32_t hash() const;
    // The same frequency, timings and Type; the index takes no part.
    bool isEqualToVideoMode(const ZetVideoModeEntry* other) const;
    bool isEqual(const ZetVideoModeEntry* other) const { return other && isEqualToVideoMode(other); }

    // Orders: -1, 0 or 1 of this entry against the other.
    // Enabled before disabled, then width, height, VerFrequency as stored,
    // the porches and syncs, and the whole Type word.
    int compare(const ZetVideoModeEntry& other) const;
    int compareTitle(const ZetVideoModeEntry& other) const;  // width, then height
    int compareVFreq(const ZetVideoModeEntry& other) const;  // frame rate
    int compareInterlaced(const ZetVideoModeEntry& other) const;  // without 0x20 first
    int compareHSyncPolarity(const ZetVideoModeEntry& other) const;  // without 0x40 first
    int compareVSyncPolarity(const ZetVideoModeEntry& other) const;  // without 0x80 first
    int compareHFrontPorch(const ZetVideoModeEntry& other) const;
    int compareHSyncTime(const ZetVideoModeEntry& other) const;
    int compareHBackPorch(const ZetVideoModeEntry& other) const;
    int compareVFrontPorch(const ZetVideoModeEntry& other) const;
    int compareVSyncTime(const ZetVideoModeEntry& other) const;
    int compareVBackPorch(const ZetVideoModeEntry& other) const;

    // The order named by its selector ("compare:", "compareVFreq:", ...);
    // NULL for an unknown name.
    using Comparison = int (ZetVideoModeEntry::*)(const ZetVideoModeEntry&) const;
    static Comparison comparisonNamed(std::string_view selector);

    ZetVideoModeEntry(const vesa_videomode& mode, int32_t index) : iVideoMode(mode), iIndex(index) {}

private:
    vesa_videomode iVideoMode;
    int32_t iIndex;
};
