// The video-mode table's controller: its list in given order and a sorted
// copy in display order, the three-state enable-all button that cycles all
// on, all off and the remembered mixture, switching single modes, the row of
// the input's current mode in bold, and the change reports to its delegate.
// Free of Qt: the table and its button are reached through
// ZetVideoModeTableView (the Qt table model of ZetVideoModeTableModel.h
// implements it), so the logic is tested without a display.
//
// Main thread only.
#pragma once

#include "mac/common/GrabParamEditor/ZetVideoModeEntry.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

class ZetVideoModeTableController;

// The messages a delegate may answer. A message it does not answer is not
// sent; videoModeTableChanged is also the fallback of a single-mode change.
enum ZetVideoModeTableMessage : uint32_t {
    kZetVideoModeTableChanged = 0x01,           // videoModeTableChanged:
    kZetVideoModeTableChangedVideoMode = 0x02,  // videoModeTableChanged:videoMode:
    kZetVideoModeTableChangedSelection = 0x04,  // videoModeTableChanged:selection:
    kZetVideoModeTableDoubleClick = 0x08,       // videoModeTableDoubleClick:
    kZetVideoModeGetCurrent = 0x10,             // videoModeGetCurrent:
};

class ZetVideoModeTableDelegate {
public:
    virtual ~ZetVideoModeTableDelegate() = default;
    // The ZetVideoModeTableMessage bits of the messages this delegate answers.
    virtual uint32_t videoModeTableMessages() const = 0;
    // Several entries changed at once (or one, when the next is not answered).
    virtual void videoModeTableChanged(ZetVideoModeTableController* table) {}
    // One entry was switched.
    virtual void videoModeTableChangedVideoMode(ZetVideoModeTableController* table, const ZetVideoModeEntryRef& entry) {}
    // The selection changed; NULL when no row is selected.
    virtual void videoModeTableChangedSelection(ZetVideoModeTableController* table, const ZetVideoModeEntryRef& entry) {}
    virtual void videoModeTableDoubleClick(ZetVideoModeTableController* table) {}
    // Fills *mode with the input's current mode (when mode is not NULL) and
    // answers true; the table marks that mode's row.
    virtual bool videoModeGetCurrent(vesa_videomode* mode) { return false; }
};

// What the controller drives: the table view and its enable-all button.
class ZetVideoModeTableView {
public:
    virtual ~ZetVideoModeTableView() = default;
    // Redisplays every row (the row count may have changed).
    virtual void reloadTable() = 0;
    // Redisplays the title cell of one row; false when the view can only
    // redisplay the whole table.
    virtual bool reloadTitleCell(int row) = 0;
    // The selected row in display order, -1 for none.
    virtual int selectedRow() const = 0;
    // Shows the enable-all state (1 on, 0 off, -1 mixed) and enables the
    // button or not.
    virtual void showEnableDisableState(int8_t state, bool enabled) = 0;
};

// A sort descriptor: the column it came from (its key; empty for none), the
// direction and the order by selector name (ZetVideoModeEntry::comparisonNamed).
struct ZetSortDescriptor {
    std::string key;
    bool ascending = true;
    std::string selector = "compare:";
};

// The descriptors after the user clicked a column whose prototype is given:
// the same column first again flips its direction; another column goes first
// with its prototype's direction, any older descriptor of it dropped, the
// others keeping their order.
std::vector<ZetSortDescriptor> ZetSortDescriptors_Clicked(const std::vector<ZetSortDescriptor>& present,
                                                          const ZetSortDescriptor& prototype);

// A cell's value: none, the entry itself (the title column), a text or a number.
using ZetTableValue = std::variant<std::monostate, ZetVideoModeEntryRef, std::string, int64_t>;

class ZetVideoModeTableController {
public:
    ZetVideoModeTableController() = default;
    ZetVideoModeTableController(const ZetVideoModeTableController&) = delete;
    ZetVideoModeTableController& operator=(const ZetVideoModeTableController&) = delete;

    void setView(ZetVideoModeTableView* view) { iView = view; }
    ZetVideoModeTableView* view() const { return iView; }
    // Not owned.
    void setDelegate(ZetVideoModeTableDelegate* delegate) { iDelegate = delegate; }
    ZetVideoModeTableDelegate* delegate() const { return iDelegate; }

    // The interface file is loaded: the last state is the button's, the sort
    // order the entries' own (compare:), the button shows the list.
    void awakeFromNib(int8_t buttonState);

    // ---- For the owner ----
    // Takes the list unless it equals the present one (matchVideoModes). Every
    // entry of a list taken gets its position as index.
    void setVideoModes(const ZetVideoModeEntryList& entries, bool sort);
    // The same for raw modes (entries made with ZetVideoModeEntry::videoModes).
    void setVideoModes(const vesa_videomode* modes, int32_t count, bool sort);
    // The same count and, in given order, every mode equal to the present
    // entry's in all 24 bytes.
    bool matchVideoModes(const ZetVideoModeEntryList& entries) const;
    bool matchVideoModes(const vesa_videomode* modes, int32_t count) const;
    const ZetVideoModeEntryList& videoModes() const { return iVideoModes; }  // given order
    int32_t numberOfVideoModes() const { return int32_t(iVideoModes.size()); }
    ZetVideoModeEntryRef selectedMode() const;  // NULL when no row is selected
    // Updates the enable-all button and redisplays the table.
    void reloadData();

    // ---- The table's data source (rows in display order) ----
    int numberOfRows() const { return int(iVideoModesSorted.size()); }
    ZetVideoModeEntryRef entryAtRow(int row) const;
    // The value of the column with this identifier: "Title" the entry,
    // "VFreq" "%d.%03d Hz" of the frame rate, "HAddrTime" ... "VBackPorch"
    // the number, "Interlaced" "Yes"/"No", "HSyncPolarity"/"VSyncPolarity"
    // "Positive"/"Negative"; nothing for another column or row.
    ZetTableValue objectValue(std::string_view column, int row) const;
    // Title column only, and only with an entry: its mode goes into the
    // row's entry; then the change report and the button.
    void setObjectValue(const ZetTableValue& value, std::string_view column, int row);
    // The table's sort descriptors changed: sort the display list with them
    // and redisplay.
    void sortDescriptorsDidChange(const std::vector<ZetSortDescriptor>& descriptors);
    const std::vector<ZetSortDescriptor>& sortDescriptors() const { return iSortDescriptors; }
    // Whether the row shows the input's current mode, drawn in bold: the
    // delegate answers videoModeGetCurrent with true and a mode whose Type is
    // not 0, and the two modes are equal in all 24 bytes when Type is taken
    // without 0x04 (supported), 0x10 (measured on a digital input) and every
    // bit above bit 7.
    bool isCurrentModeRow(int row) const;
    void selectionDidChange();

    // ---- Actions ----
    // The check box of the selected row: flips its enabled bit (valid
    // entries only) and reports the change.
    void toggleVideoMode();
    // The enable-all button's new state s (1 on, 0 off, -1 mixed): every
    // valid entry is switched to s, or for -1 to the remembered mixture; the
    // button shows s.
    void toggleAllVideoModes(int8_t newState);
    void tableDoubleClicked();
    int8_t lastState() const { return iLastState; }
    // The state the enable-all button takes when the user clicks it now: on
    // goes to off, off to mixed, mixed to on.
    int8_t nextEnableDisableState() const;

    // The remembered mixture, one byte per entry in given order (tests).
    const std::vector<uint8_t>& mixedStates() const { return iMixedStates; }

private:
    void applyVideoModes(const ZetVideoModeEntryList& entries, bool sort);
    void sortUsingDescriptors(const std::vector<ZetSortDescriptor>& descriptors);
    void updateEnableDisableButton();
    void videoModeTableChanged();
    void videoModeChanged(const ZetVideoModeEntryRef& entry);
    bool answers(uint32_t message) const { return iDelegate && (iDelegate->videoModeTableMessages() & message); }

    ZetVideoModeTableDelegate* iDelegate = nullptr;
    ZetVideoModeTableView* iView = nullptr;
    ZetVideoModeEntryList iVideoModes;        // given order
    ZetVideoModeEntryList iVideoModesSorted;  // display order, the same objects
    std::vector<uint8_t> iMixedStates;        // by index (= position in given order)
    int8_t iLastState = 0;
    std::vector<ZetSortDescriptor> iSortDescriptors{ZetSortDescriptor{}};
};
