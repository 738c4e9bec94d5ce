// The video-mode table's controller: taking and matching lists, sorting the
// display copy, the enable-all cycle with its remembered mixture, switching
// modes, the current mode's row and the delegate's change reports.
#include "mac/common/GrabParamEditor/ZetVideoModeTableController.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

// Holds one set of mode entries in two orders and keeps the table, the enable-all button and the
// delegate in step with them. A list that differs from the present one is stored in given order,
// numbered and copied for display; sorting moves only that copy. Rows count in the display copy,
// while the remembered on/off mixture is addressed by an entry's index, so every step from row to
// mixture goes through the entry. Switching changes the shared entry, which both orders see at
// once, then reports to the delegate and brings the button up to date.
std::vector<ZetSortDescriptor> ZetSortDescriptors_Clicked(const std::vector<ZetSortDescriptor>& present,
                                                          const ZetSortDescriptor& prototype)
{
    std::vector<ZetSortDescriptor> next;
    if (!present.empty() && !prototype.key.empty() && present.front().key == prototype.key) {
        next = present;
        next.front().ascending = !next.front().ascending;
        return next;
    }
    next.push_back(prototype);
    // Keyless descriptors survive a click: from the initial {compare:}, clicking "VFreq" gives
    // {VFreq, compare:}, so entries with equal rates still fall back to the full order. Clicking
    // "VFreq" again flips only the first of the two.
    for (const ZetSortDescriptor& d : present)
        if (d.key.empty() || d.key != prototype.key) next.push_back(d);
    return next;
}

void ZetVideoModeTableController::awakeFromNib(int8_t buttonState)
{
    iLastState = buttonState;
    iSortDescriptors = {ZetSortDescriptor{}};
    updateEnableDisableButton();
}

// ---- Lists -------------------------------------------------------------------

void ZetVideoModeTableController::setVideoModes(const ZetVideoModeEntryList& entries, bool sort)
{
    // When the list matches, nothing happens at all: the present entry objects, their display
    // order and the remembered mixture stay, and sort is not looked at.
    if (!matchVideoModes(entries)) applyVideoModes(entries, sort);
}

void ZetVideoModeTableController::setVideoModes(const vesa_videomode* modes, int32_t count, bool sort)
{
    if (!matchVideoModes(modes, count)) applyVideoModes(ZetVideoModeEntry::videoModes(modes, count), sort);
}

bool ZetVideoModeTableController::matchVideoModes(const ZetVideoModeEntryList& entries) const
{
    if (entries.size() != iVideoModes.size()) return false;
    for (size_t i = 0; i < entries.size(); i++) {
        // Stored lists hold no null entries, so a list containing one cannot match.
        if (!entries[i]) return false;
        // The whole record is compared, Type included, so a mode that differs only in its enabled
        // bit makes the list a new one. An entry object shared with the owner still matches itself
        // after being switched here.
        if (std::memcmp(entries[i]->videoModeDescr(), iVideoModes[i]->videoModeDescr(), sizeof(vesa_videomode)) != 0)
            return false;
    }
    return true;
}

bool ZetVideoModeTableController::matchVideoModes(const vesa_videomode* modes, int32_t count) const
{
    // A negative count is treated as an empty list, as ZetVideoModeEntry::videoModes does, and
    // modes is then not read.
    if (count < 0) count = 0;
    if (size_t(count) != iVideoModes.size()) return false;
    for (int32_t i = 0; i < count; i++)
        if (std::memcmp(&modes[i], iVideoModes[size_t(i)]->videoModeDescr(), sizeof(vesa_videomode)) != 0)
            return false;
    return true;
}

// The list is copied into the given-order array and the display array (the
// same entry objects), each entry taking its position as index, and its
// enabled states become the remembered mixture.
void ZetVideoModeTableController::applyVideoModes(const ZetVideoModeEntryList& entries, bool sort)
{
    // videoModes() hands out a reference to this very vector. Passing it back is harmless only
    // because it matches itself in setVideoModes and never reaches this clear, which would empty
    // entries too.
    iVideoModes.clear();
    iVideoModesSorted.clear();
    for (const ZetVideoModeEntryRef& e : entries)
        if (e) iVideoModes.push_back(e);
    // Sized after null entries are dropped, so index, position and mixture byte agree: from {A,
    // null, B}, B gets index 1.
    iMixedStates.assign(iVideoModes.size(), 0);
    for (size_t i = 0; i < iVideoModes.size(); i++) {
        iVideoModes[i]->setIndex(int32_t(i));
        iMixedStates[i] = iVideoModes[i]->isEnabled() ? 1 : 0;
    }
    iVideoModesSorted = iVideoModes;
    if (sort) sortUsingDescriptors(iSortDescriptors);
    updateEnableDisableButton();
    if (iView) iView->reloadTable();
}

ZetVideoModeEntryRef ZetVideoModeTableController::selectedMode() const
{
    return iView ? entryAtRow(iView->selectedRow()) : nullptr;
}

void ZetVideoModeTableController::reloadData()
{
    updateEnableDisableButton();
    if (iView) iView->reloadTable();
}

// ---- Sorting ---------------------------------------------------------------------

// Descriptors with a key are replaced by keyless ones of the same direction
// and order, so that the entries themselves are compared.
void ZetVideoModeTableController::sortUsingDescriptors(const std::vector<ZetSortDescriptor>& descriptors)
{
    struct Step {
        ZetVideoModeEntry::Comparison comparison;
        bool ascending;
    };
    // Selector names are resolved once, before sorting. Unknown names are skipped, and if none
    // remains the display order is left as it is.
    std::vector<Step> steps;
    for (const ZetSortDescriptor& d : descriptors)
        if (ZetVideoModeEntry::Comparison c = ZetVideoModeEntry::comparisonNamed(d.selector))
            steps.push_back({c, d.ascending});
    if (steps.empty()) return;
    // Being stable, the sort leaves entries that tie in every step in their present display order.
    std::stable_sort(iVideoModesSorted.begin(), iVideoModesSorted.end(),
                     [&steps](const ZetVideoModeEntryRef& a, const ZetVideoModeEntryRef& b) {
                         for (const Step& s : steps) {
                             // The first step that tells the two apart decides. Descending tests r
                             // > 0 instead of negating r < 0, because a tie must answer false both
                             // ways for std::stable_sort to have a valid ordering.
                             const int r = ((*a).*(s.comparison))(*b);
                             if (r != 0) return s.ascending ? r < 0 : r > 0;
                         }
                         return false;
                     });
}

void ZetVideoModeTableController::sortDescriptorsDidChange(const std::vector<ZetSortDescriptor>& descriptors)
{
    iSortDescriptors = descriptors;
    sortUsingDescriptors(iSortDescriptors);
    if (iView) iView->reloadTable();
}

// ---- Cells -------------------------------------------------------------------------

ZetVideoModeEntryRef ZetVideoModeTableController::entryAtRow(int row) const
{
    if (row < 0 || size_t(row) >= iVideoModesSorted.size()) return nullptr;
    return iVideoModesSorted[size_t(row)];
}

ZetTableValue ZetVideoModeTableController::objectValue(std::string_view column, int row) const
{
    const ZetVideoModeEntryRef entry = entryAtRow(row);
    if (!entry) return {};
    const vesa_videomode& m = *entry->videoModeDescr();
    if (column == "Title") return entry;
    if (column == "VFreq") {
        const uint32_t rate = entry->frameRate();
        char text[32];
        // The padding keeps the thousandths in place: 59940 gives "59.940 Hz" and 60004 gives
        // "60.004 Hz".
        std::snprintf(text, sizeof text, "%u.%03u Hz", rate / 1000, rate % 1000);
        return std::string(text);
    }
    if (column == "HAddrTime") return int64_t(m.HorAddrTime);
    if (column == "HFrontPorch") return int64_t(m.HorFrontPorch);
    if (column == "HSyncTime") return int64_t(m.HorSyncTime);
    if (column == "HBackPorch") return int64_t(m.HorBackPorch);
    if (column == "VAddrTime") return int64_t(m.VerAddrTime);
    if (column == "VFrontPorch") return int64_t(m.VerFrontPorch);
    if (column == "VSyncTime") return int64_t(m.VerSyncTime);
    if (column == "VBackPorch") return int64_t(m.VerBackPorch);
    if (column == "Interlaced") return std::string((m.Type & VESA_MODE_INTERLACED) ? "Yes" : "No");
    if (column == "HSyncPolarity") return std::string((m.Type & VESA_MODE_HSYNC_POS) ? "Positive" : "Negative");
    if (column == "VSyncPolarity") return std::string((m.Type & VESA_MODE_VSYNC_POS) ? "Positive" : "Negative");
    return {};
}

void ZetVideoModeTableController::setObjectValue(const ZetTableValue& value, std::string_view column, int row)
{
    if (column != "Title") return;
    const ZetVideoModeEntryRef* given = std::get_if<ZetVideoModeEntryRef>(&value);
    const ZetVideoModeEntryRef entry = entryAtRow(row);
    if (!given || !*given || !entry) return;
    // The mode is copied into the row's existing entry, not swapped for the given object, so both
    // orders show it. The row stays where it is until the next sort.
    entry->setVideoModeDescr((*given)->videoModeDescr());
    videoModeTableChanged();
    updateEnableDisableButton();
}

bool ZetVideoModeTableController::isCurrentModeRow(int row) const
{
    const ZetVideoModeEntryRef entry = entryAtRow(row);
    if (!entry || !answers(kZetVideoModeGetCurrent)) return false;
    // Zeroed first, so a delegate that answers true without filling it leaves Type 0 and no row is
    // marked.
    vesa_videomode current = {};
    if (!iDelegate->videoModeGetCurrent(&current) || current.Type == 0) return false;
    // Bits that tell nothing about the timing: supported for capture (0x04),
    // measured on a digital input (0x10) and everything above the low byte.
    constexpr uint32_t kCompared = 0xFFu & ~(VESA_MODE_SUPPORTED | 0x10u);
    // Masking is done on copies, leaving the entry's Type alone. The mask is 0xEB, so 0xF5 and
    // 0xE1 compare equal, while interlace and sync polarity (0x20, 0x40, 0x80) still count.
    vesa_videomode mine = *entry->videoModeDescr();
    current.Type &= kCompared;
    mine.Type &= kCompared;
    return std::memcmp(&current, &mine, sizeof current) == 0;
}

void ZetVideoModeTableController::selectionDidChange()
{
    if (answers(kZetVideoModeTableChangedSelection)) iDelegate->videoModeTableChangedSelection(this, selectedMode());
}

// ---- Enable-all button and switching -------------------------------------------------

void ZetVideoModeTableController::updateEnableDisableButton()
{
    // An invalid mode counts as disabled here, so a list with one never shows as all on from this
    // count. An empty list gives 0 with the button disabled.
    bool enabled = false, disabled = false;
    for (const ZetVideoModeEntryRef& e : iVideoModes) {
        (e->isEnabled() ? enabled : disabled) = true;
        if (enabled && disabled) break;
    }
    iLastState = (enabled && disabled) ? -1 : (enabled ? 1 : 0);
    if (iView) iView->showEnableDisableState(iLastState, !iVideoModes.empty());
}

int8_t ZetVideoModeTableController::nextEnableDisableState() const
{
    return iLastState == 1 ? 0 : (iLastState == 0 ? -1 : 1);
}

void ZetVideoModeTableController::videoModeTableChanged()
{
    if (answers(kZetVideoModeTableChanged)) iDelegate->videoModeTableChanged(this);
}

void ZetVideoModeTableController::videoModeChanged(const ZetVideoModeEntryRef& entry)
{
    if (!iDelegate) return;
    // One message is sent, not both: a delegate answering the two gets only the one naming the
    // entry.
    if (answers(kZetVideoModeTableChangedVideoMode))
        iDelegate->videoModeTableChangedVideoMode(this, entry);
    else
        videoModeTableChanged();
}

void ZetVideoModeTableController::toggleVideoMode()
{
    const int row = iView ? iView->selectedRow() : -1;
    const ZetVideoModeEntryRef entry = entryAtRow(row);
    if (!entry || !entry->isValid()) return;
    entry->videoModeDescr()->Type ^= VESA_MODE_ENABLED;
    videoModeChanged(entry);
    // Has to run before the mixture is updated, since that depends on the state after the switch.
    updateEnableDisableButton();
    const int32_t index = entry->index();
    // A switch that leaves all entries alike does not touch the mixture. With {1, 0}, switching
    // the second on gives all on, and {1, 0} can still be restored.
    if (iLastState == -1 && index >= 0 && size_t(index) < iMixedStates.size())
        iMixedStates[size_t(index)] = entry->isEnabled() ? 1 : 0;
    if (iView && !iView->reloadTitleCell(row)) iView->reloadTable();
}

void ZetVideoModeTableController::toggleAllVideoModes(int8_t newState)
{
    bool changed = false;
    for (const ZetVideoModeEntryRef& e : iVideoModesSorted) {
        if (!e->isValid()) continue;
        bool wanted;
        if (newState == 1 || newState == 0) {
            wanted = newState == 1;
        } else {
            // The loop runs in display order, so the loop position would pick the wrong byte:
            // after sorting, the first row may hold index 2 and needs iMixedStates[2].
            const int32_t index = e->index();
            if (index < 0 || size_t(index) >= iMixedStates.size()) continue;
            wanted = iMixedStates[size_t(index)] != 0;
        }
        if (wanted != e->isEnabled()) {
            e->videoModeDescr()->Type ^= VESA_MODE_ENABLED;
            changed = true;
        }
    }
    // One report covers the whole switch, and none is sent if every valid entry already had the
    // wanted state.
    if (changed) {
        if (iView) iView->reloadTable();
        videoModeTableChanged();
    }
    // The requested state is stored, not counted from the entries, to keep the button's cycle
    // moving. With an all-off mixture a count would give 0 again after restoring, and the next
    // click would ask for mixed forever; the stored -1 leads on to 1. Setting it after the report
    // also overrides a count made by a delegate that calls reloadData.
    iLastState = newState;
    if (iView) iView->showEnableDisableState(newState, !iVideoModes.empty());
}

void ZetVideoModeTableController::tableDoubleClicked()
{
    if (answers(kZetVideoModeTableDoubleClick)) iDelegate->videoModeTableDoubleClick(this);
}
