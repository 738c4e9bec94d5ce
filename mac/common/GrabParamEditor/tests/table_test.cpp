// The video-mode table controller without a display, through a fake view
// and a recording delegate: the enable-all cycle and its remembered mixture,
// switching single modes, invalid modes, the delegate's fallbacks, lists
// taken or kept, index and position after a removal, the current mode's
// row, column values, title-cell edits, sorting and selection.
#include "mac/common/GrabParamEditor/ZetVideoModeTableController.h"
#include "tobra/tests/test_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Exercises ZetVideoModeTableController by giving it mode lists, switching rows and editing cells,
// then checking what reaches its two partners. FakeView counts reloads and keeps the last button
// state it was shown, while RecordingDelegate turns notifications into strings whose order the
// tests compare. The Table fixture connects both to a controller before awakeFromNib; the fallback
// and no-delegate tests build their own set. The selected row lives in the view, so a test sets
// view.selected before it calls toggleVideoMode or selectionDidChange.
class FakeView : public ZetVideoModeTableView {
public:
    void reloadTable() override { ++reloads; }
    // The answer tells the controller whether one cell could be redrawn; on false it has to reload
    // the whole table instead.
    bool reloadTitleCell(int row) override
    {
        cellReloads.push_back(row);
        return singleCells;
    }
    int selectedRow() const override { return selected; }
    void showEnableDisableState(int8_t s, bool e) override
    {
        state = s;
        enabled = e;
    }

    int reloads = 0;
    std::vector<int> cellReloads;
    bool singleCells = true;
    int selected = -1;
    // Starts outside the -1, 0 and 1 the tests expect, so a check on it cannot pass unless the
    // controller really reported a state.
    int8_t state = 9;
    bool enabled = true;
};

class RecordingDelegate : public ZetVideoModeTableDelegate {
public:
    explicit RecordingDelegate(uint32_t messages) : messages(messages) {}
    // Returns the current mask rather than a fixed one: a test clears a bit after setDelegate and
    // expects the controller to notice on its next query.
    uint32_t videoModeTableMessages() const override { return messages; }
    void videoModeTableChanged(ZetVideoModeTableController*) override { log.push_back("changed"); }
    void videoModeTableChangedVideoMode(ZetVideoModeTableController*, const ZetVideoModeEntryRef& e) override
    {
        log.push_back("mode " + std::to_string(e->index()));
    }
    void videoModeTableChangedSelection(ZetVideoModeTableController*, const ZetVideoModeEntryRef& e) override
    {
        log.push_back("selection " + (e ? e->title() : std::string("none")));
    }
    void videoModeTableDoubleClick(ZetVideoModeTableController*) override { log.push_back("double"); }
    // Fills in the mode even when it answers false, so a test can show that the return value
    // decides and not the data left in the struct.
    bool videoModeGetCurrent(vesa_videomode* mode) override
    {
        if (mode) *mode = current;
        return answerCurrent;
    }

    uint32_t messages;
    std::vector<std::string> log;
    vesa_videomode current = {};
    bool answerCurrent = true;
};

constexpr uint32_t kAll = kZetVideoModeTableChanged | kZetVideoModeTableChangedVideoMode |
                          kZetVideoModeTableChangedSelection | kZetVideoModeTableDoubleClick | kZetVideoModeGetCurrent;

// Builds a mode with the frequency in thousandths of a hertz, so 60000 is 60.000 Hz. In the type,
// bit 0x02 is the enabled state: 0x83 starts switched on and 0x81 switched off. 0x82 lacks bit
// 0x01 and counts as invalid.
vesa_videomode Mode(uint16_t w, uint16_t h, uint32_t freq, uint32_t type = 0x83)
{
    vesa_videomode m = {};
    m.HorAddrTime = w;
    m.VerAddrTime = h;
    m.VerFrequency = freq;
    // The six timings all differ, so the column test would notice two columns that were swapped.
    m.HorFrontPorch = 16, m.HorSyncTime = 96, m.HorBackPorch = 48;
    m.VerFrontPorch = 10, m.VerSyncTime = 2, m.VerBackPorch = 33;
    m.Type = type;
    return m;
}

class Table : public testing::Test {
protected:
    void SetUp() override
    {
        table.setView(&view);
        table.setDelegate(&delegate);
        table.awakeFromNib(0);
    }
    void Give(std::vector<vesa_videomode> modes, bool sort = false)
    {
        table.setVideoModes(modes.data(), int32_t(modes.size()), sort);
    }
    // Looks up by position in the given order, which sorting leaves alone; entryAtRow is the
    // lookup in display order.
    bool Enabled(int position) const { return table.videoModes()[size_t(position)]->isEnabled(); }

    // View and delegate are declared before the controller and so destroyed after it, which keeps
    // the pointers passed in SetUp valid for its whole life.
    FakeView view;
    RecordingDelegate delegate{kAll};
    ZetVideoModeTableController table;
};

// Three enabled modes show state 1; switching row 1 off gives the mixed state -1 and stores {1, 0,
// 1}. The single switch is logged as "mode 1", while each of the three bulk changes sends one
// "changed".
TEST_F(Table, EnableAllCyclesOnOffAndTheRememberedMixture)
{
    Give({Mode(640, 480, 60000), Mode(800, 600, 60000), Mode(1024, 768, 60000)});
    EXPECT_EQ(view.state, 1);
    EXPECT_TRUE(view.enabled);

    view.selected = 1;
    table.toggleVideoMode();
    EXPECT_FALSE(Enabled(1));
    EXPECT_EQ(view.state, -1);
    EXPECT_EQ(table.mixedStates(), (std::vector<uint8_t>{1, 0, 1}));

    // The button goes mixed -> on -> off -> mixed.
    std::vector<std::vector<bool>> seen;
    // Each pass applies the state the button would go to next: 1 switches all on, 0 all off, and
    // -1 brings back the stored {1, 0, 1}. The two uniform passes must not overwrite that mixture,
    // or the third would have nothing to restore.
    for (int click = 0; click < 3; click++) {
        const int8_t next = table.nextEnableDisableState();
        table.toggleAllVideoModes(next);
        EXPECT_EQ(view.state, next);
        EXPECT_EQ(table.lastState(), next);
        seen.push_back({Enabled(0), Enabled(1), Enabled(2)});
    }
    EXPECT_EQ(seen, (std::vector<std::vector<bool>>{{true, true, true}, {false, false, false}, {true, false, true}}));
    EXPECT_EQ(delegate.log, (std::vector<std::string>{"mode 1", "changed", "changed", "changed"}));
}

// The 0x81 mode starts off, so the mixture is already stored when the list is given, before any
// click.
TEST_F(Table, ToggleWhileMixedUpdatesTheRememberedMixture)
{
    Give({Mode(640, 480, 60000), Mode(800, 600, 60000, 0x81), Mode(1024, 768, 60000)});
    EXPECT_EQ(view.state, -1);
    EXPECT_EQ(table.mixedStates(), (std::vector<uint8_t>{1, 0, 1}));
    view.selected = 0;
    table.toggleVideoMode();  // still mixed: remembered
    EXPECT_EQ(table.mixedStates(), (std::vector<uint8_t>{0, 0, 1}));
    table.toggleAllVideoModes(1);
    // Restores {0, 0, 1}, the mixture after the single switch, and not the {1, 0, 1} the list came
    // with.
    table.toggleAllVideoModes(-1);
    EXPECT_FALSE(Enabled(0));
    EXPECT_FALSE(Enabled(1));
    EXPECT_TRUE(Enabled(2));
    // A toggle that leaves the list all on or all off is not remembered.
    view.selected = 2;
    table.toggleVideoMode();
    // Row 2 was the last one on, so the list is now all off. Storing that would make the mixed
    // state the same as off, hence the old mixture stays.
    EXPECT_EQ(view.state, 0);
    EXPECT_EQ(table.mixedStates(), (std::vector<uint8_t>{0, 0, 1}));
}

TEST_F(Table, EmptyListShowsOffDisabledButton)
{
    Give({});
    EXPECT_EQ(view.state, 0);
    EXPECT_FALSE(view.enabled);
    EXPECT_TRUE(table.videoModes().empty());
    EXPECT_EQ(table.numberOfVideoModes(), 0);
    // Row 0 does not exist in an empty list, so the selection has to be checked against the list
    // size and not just against -1. None of the three switches may notify the delegate.
    view.selected = 0;
    table.toggleVideoMode();
    table.toggleAllVideoModes(1);
    table.toggleAllVideoModes(-1);
    EXPECT_TRUE(delegate.log.empty());
    EXPECT_EQ(table.selectedMode(), nullptr);
}

TEST_F(Table, InvalidModesCannotBeSwitched)
{
    Give({Mode(640, 480, 60000, 0x82), Mode(800, 600, 60000)});
    view.selected = 0;
    table.toggleVideoMode();
    EXPECT_TRUE(delegate.log.empty());
    // The bulk switch skips the invalid entry too: its type stays 0x82 with the enabled bit still
    // set, while the valid mode beside it goes off.
    table.toggleAllVideoModes(0);
    EXPECT_EQ(table.videoModes()[0]->videoModeDescr()->Type, 0x82u);
    EXPECT_FALSE(Enabled(1));
}

// One delegate mask and the complete log expected from the same three actions: switching row 1, a
// selection change and a double click.
struct FallbackCase {
    const char* name;
    uint32_t messages;
    std::vector<std::string> log;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name in
// messages instead of the raw bytes of the struct.
void PrintTo(const FallbackCase& c, std::ostream* os)
{
    *os << c.name;
}

class DelegateFallback : public testing::TestWithParam<FallbackCase> {};

// A single switch prefers the video-mode message and falls back to the general "changed" only when
// the delegate does not answer the first; it never sends both. Selection and double click have no
// such fallback, so with only the general message answered the log holds one "changed" and not
// three.
TEST_P(DelegateFallback, SingleChangeGoesToTheMessageTheDelegateAnswers)
{
    FakeView view;
    RecordingDelegate delegate(GetParam().messages);
    ZetVideoModeTableController table;
    table.setView(&view);
    table.setDelegate(&delegate);
    std::vector<vesa_videomode> modes = {Mode(640, 480, 60000), Mode(800, 600, 60000)};
    table.setVideoModes(modes.data(), 2, false);
    view.selected = 1;
    table.toggleVideoMode();
    table.selectionDidChange();
    table.tableDoubleClicked();
    EXPECT_EQ(delegate.log, GetParam().log);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, DelegateFallback,
    testing::Values(FallbackCase{"AnswersNothing", 0, {}},
                    FallbackCase{"AnswersTableChangedOnly", kZetVideoModeTableChanged, {"changed"}},
                    FallbackCase{"AnswersVideoModeOnly", kZetVideoModeTableChangedVideoMode, {"mode 1"}},
                    FallbackCase{"AnswersBoth", kZetVideoModeTableChanged | kZetVideoModeTableChangedVideoMode, {"mode 1"}},
                    FallbackCase{"AnswersSelectionAndDoubleClick",
                                 kZetVideoModeTableChangedSelection | kZetVideoModeTableDoubleClick,
                                 {"selection 800x600", "double"}}),
    test_names::ByName());

// With no delegate there is nobody to ask for the current mode, so no row counts as current, but
// switching still has to change the entries.
TEST(TableWithoutDelegate, WorksSilently)
{
    FakeView view;
    ZetVideoModeTableController table;
    table.setView(&view);
    std::vector<vesa_videomode> modes = {Mode(640, 480, 60000)};
    table.setVideoModes(modes.data(), 1, true);
    view.selected = 0;
    table.toggleVideoMode();
    EXPECT_FALSE(table.videoModes()[0]->isEnabled());
    EXPECT_FALSE(table.isCurrentModeRow(0));
    table.toggleAllVideoModes(1);
    table.selectionDidChange();
    table.tableDoubleClicked();
    EXPECT_TRUE(table.videoModes()[0]->isEnabled());
}

// Giving an identical list must be a no-op even with sorting requested: no reload, the same
// entries, and the descending frequency order with 800x600 at 85 Hz still on top.
TEST_F(Table, SameModesAgainKeepTheListItsOrderAndSelection)
{
    Give({Mode(640, 480, 60000), Mode(1024, 768, 75000), Mode(800, 600, 85000)});
    table.sortDescriptorsDidChange({{"VFreq", false, "compareVFreq:"}});
    EXPECT_EQ(table.entryAtRow(0)->title(), "800x600");
    const ZetVideoModeEntryRef first = table.videoModes()[0];
    const int reloads = view.reloads;
    Give({Mode(640, 480, 60000), Mode(1024, 768, 75000), Mode(800, 600, 85000)}, true);
    EXPECT_EQ(view.reloads, reloads);
    EXPECT_EQ(table.videoModes()[0], first);
    EXPECT_EQ(table.entryAtRow(0)->title(), "800x600");
    // Other bytes: taken and sorted with the table's order.
    Give({Mode(640, 480, 60000), Mode(1024, 768, 75000), Mode(800, 600, 85001)}, true);
    // One changed frequency, 85000 to 85001, is enough for the whole list to be replaced. The new
    // entries are sorted by the descriptors already set, so the 85001 mode comes first again.
    EXPECT_EQ(view.reloads, reloads + 1);
    EXPECT_NE(table.videoModes()[0], first);
    EXPECT_EQ(table.entryAtRow(0)->videoModeDescr()->VerFrequency, 85001u);
}

TEST_F(Table, EntriesTakeTheirPositionAsIndexAfterARemoval)
{
    Give({Mode(640, 480, 60000), Mode(800, 600, 60000), Mode(1024, 768, 60000, 0x81), Mode(1280, 1024, 60000)});
    ZetVideoModeEntryList list = table.videoModes();
    // Removing position 1 leaves entries with the indexes 0, 2 and 3. The controller has to
    // renumber them to 0, 1 and 2, because the index is also the slot in the remembered mixture; a
    // leftover 3 would point past its three slots.
    list.erase(list.begin() + 1);
    table.setVideoModes(list, false);
    ASSERT_EQ(table.numberOfVideoModes(), 3);
    for (int i = 0; i < 3; i++) EXPECT_EQ(table.videoModes()[size_t(i)]->index(), i);
    EXPECT_EQ(table.mixedStates(), (std::vector<uint8_t>{1, 0, 1}));
    // The last entry (index 3 before the removal) writes its own state.
    view.selected = 2;
    table.toggleVideoMode();
    EXPECT_EQ(table.mixedStates(), (std::vector<uint8_t>{1, 0, 0}));
    EXPECT_EQ(delegate.log.back(), "mode 2");
}

// The mixture is addressed by each entry's index and not by its row. Entry 1 therefore stays on
// after the final -1, although slot 1 holds 0; a lookup by row would have switched it off.
TEST_F(Table, RememberedMixtureIsOnlyReadAndWrittenInsideTheList)
{
    Give({Mode(640, 480, 60000), Mode(800, 600, 60000, 0x81)});
    // An entry whose index was changed from outside after the list was given.
    table.videoModes()[1]->setIndex(7);
    view.selected = 1;
    table.toggleVideoMode();  // now all on: nothing remembered
    table.toggleVideoMode();  // mixed again: index 7 is outside, nothing written
    EXPECT_EQ(table.mixedStates(), (std::vector<uint8_t>{1, 0}));
    table.toggleAllVideoModes(1);
    table.toggleAllVideoModes(-1);  // index 7 has no remembered state: left as it is
    EXPECT_TRUE(Enabled(0));
    EXPECT_TRUE(Enabled(1));
}

// The row's type 0xA3 has to match 0xA7, 0xB3 and 0x1A3, so bits 0x04, 0x10 and those above the
// low byte are left out of the comparison. 0xA1 differs in bit 0x02 and must not match. Row 1
// fails on its size.
TEST_F(Table, CurrentModeRowIgnoresSupportedAndDigitalBits)
{
    Give({Mode(1024, 768, 59920, 0xA3), Mode(800, 600, 60000, 0x83)});
    delegate.current = Mode(1024, 768, 59920, 0xA7);
    EXPECT_TRUE(table.isCurrentModeRow(0));
    EXPECT_FALSE(table.isCurrentModeRow(1));
    delegate.current.Type = 0xB3;  // measured on a digital input
    EXPECT_TRUE(table.isCurrentModeRow(0));
    delegate.current.Type = 0x1A3;  // bits above the low byte
    EXPECT_TRUE(table.isCurrentModeRow(0));
    delegate.current.Type = 0xA1;  // the enabled bit counts
    EXPECT_FALSE(table.isCurrentModeRow(0));
    delegate.current = Mode(1024, 768, 59920, 0);
    EXPECT_FALSE(table.isCurrentModeRow(0));
    delegate.current = Mode(1024, 768, 59920, 0xA3);
    // The delegate's mode matches row 0 exactly here, so only its refusal to answer can make the
    // result false.
    delegate.answerCurrent = false;
    EXPECT_FALSE(table.isCurrentModeRow(0));
    delegate.answerCurrent = true;
    delegate.messages &= ~kZetVideoModeGetCurrent;
    EXPECT_FALSE(table.isCurrentModeRow(0));
    EXPECT_FALSE(table.isCurrentModeRow(5));
}

TEST_F(Table, ColumnValues)
{
    Give({Mode(1920, 1080, 59940, 0xE3), Mode(640, 480, 60000, 0x03)});
    // std::get throws when the variant holds another type, so these helpers check the type of a
    // column's value as well as its content.
    auto text = [&](const char* column, int row) { return std::get<std::string>(table.objectValue(column, row)); };
    auto number = [&](const char* column, int row) { return std::get<int64_t>(table.objectValue(column, row)); };
    EXPECT_EQ(std::get<ZetVideoModeEntryRef>(table.objectValue("Title", 0)), table.videoModes()[0]);
    // An interlaced mode shows its frame rate, half the stored rate: 59940 / 2 = 29970, shown as
    // 29.970 Hz. Row 1 is not interlaced and shows its 60000 unhalved.
    EXPECT_EQ(text("VFreq", 0), "29.970 Hz");
    EXPECT_EQ(text("VFreq", 1), "60.000 Hz");
    EXPECT_EQ(number("HAddrTime", 0), 1920);
    EXPECT_EQ(number("HFrontPorch", 0), 16);
    EXPECT_EQ(number("HSyncTime", 0), 96);
    EXPECT_EQ(number("HBackPorch", 0), 48);
    EXPECT_EQ(number("VAddrTime", 0), 1080);
    EXPECT_EQ(number("VFrontPorch", 0), 10);
    EXPECT_EQ(number("VSyncTime", 0), 2);
    EXPECT_EQ(number("VBackPorch", 0), 33);
    EXPECT_EQ(text("Interlaced", 0), "Yes");
    EXPECT_EQ(text("Interlaced", 1), "No");
    EXPECT_EQ(text("HSyncPolarity", 0), "Positive");
    EXPECT_EQ(text("HSyncPolarity", 1), "Negative");
    EXPECT_EQ(text("VSyncPolarity", 0), "Positive");
    EXPECT_EQ(text("VSyncPolarity", 1), "Negative");
    // An unknown column and a row outside the list, above or below, give an empty value instead of
    // an error.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(table.objectValue("Other", 0)));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(table.objectValue("Title", 2)));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(table.objectValue("Title", -1)));
}

TEST_F(Table, TitleCellTakesOnlyAnEntry)
{
    Give({Mode(640, 480, 60000), Mode(800, 600, 60000)});
    const vesa_videomode other = Mode(720, 400, 70000, 0x81);
    // Three edits that must change nothing and notify nobody: an entry for another column, a
    // string in the title column, and an empty entry reference.
    table.setObjectValue(ZetVideoModeEntry::videoMode(&other, 9), "VFreq", 1);
    table.setObjectValue(std::string("1280x1024"), "Title", 1);
    table.setObjectValue(ZetVideoModeEntryRef(), "Title", 1);
    EXPECT_TRUE(delegate.log.empty());
    // The accepted entry brings index 9, but the row keeps 1, so its slot in the mixture stays
    // right. The edit is reported as "changed" although this delegate also answers the video-mode
    // message. The new mode is off beside one that is on, hence state -1.
    table.setObjectValue(ZetVideoModeEntry::videoMode(&other, 9), "Title", 1);
    EXPECT_EQ(table.videoModes()[1]->title(), "720x400");
    EXPECT_EQ(table.videoModes()[1]->index(), 1);  // the row's entry keeps its index
    EXPECT_EQ(delegate.log, std::vector<std::string>{"changed"});
    EXPECT_EQ(view.state, -1);
}

TEST_F(Table, SortingOrdersTheDisplayListOnly)
{
    Give({Mode(1920, 1080, 59940, 0xA3), Mode(1920, 1080, 50000), Mode(640, 480, 60000, 0x81)}, true);
    // The default order: enabled first, then size.
    EXPECT_EQ(table.entryAtRow(0)->videoModeDescr()->VerFrequency, 50000u);
    EXPECT_EQ(table.entryAtRow(2)->title(), "640x480");
    // Ascending frequency compares frame rates: 29.970, 50.000, 60.000. Sorting by the stored
    // 59940 would put the interlaced mode second instead of first.
    table.sortDescriptorsDidChange({{"VFreq", true, "compareVFreq:"}});
    EXPECT_EQ(table.entryAtRow(0)->videoModeDescr()->VerFrequency, 59940u);  // 29.970 Hz frames
    EXPECT_EQ(table.entryAtRow(1)->videoModeDescr()->VerFrequency, 50000u);
    EXPECT_EQ(table.videoModes()[0]->videoModeDescr()->VerFrequency, 59940u);  // given order untouched
    table.sortDescriptorsDidChange({{"Nothing", true, "noSuchOrder:"}});       // no order: as it was
    EXPECT_EQ(table.entryAtRow(1)->videoModeDescr()->VerFrequency, 50000u);
    // The selection is the row's entry in display order.
    view.selected = 0;
    EXPECT_EQ(table.selectedMode()->videoModeDescr()->VerFrequency, 59940u);
    table.selectionDidChange();
    // With no row selected the notification is still sent, carrying an empty entry that the
    // delegate logs as "none".
    view.selected = -1;
    table.selectionDidChange();
    EXPECT_EQ(delegate.log, (std::vector<std::string>{"selection 1920x1080", "selection none"}));
}

// A newly clicked column goes to the front and pushes the others back. Clicking the front column
// again reverses it, and a column further back is moved rather than added twice, so the list stays
// at three.
TEST(SortDescriptors, ClickingAColumnPutsItFirstAndAgainTurnsIt)
{
    const ZetSortDescriptor title{"Title", true, "compareTitle:"}, freq{"VFreq", true, "compareVFreq:"};
    std::vector<ZetSortDescriptor> d = {ZetSortDescriptor{}};
    d = ZetSortDescriptors_Clicked(d, title);
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[0].key, "Title");
    EXPECT_EQ(d[1].selector, "compare:");
    d = ZetSortDescriptors_Clicked(d, title);
    EXPECT_FALSE(d[0].ascending);
    d = ZetSortDescriptors_Clicked(d, freq);
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(d[0].key, "VFreq");
    EXPECT_EQ(d[1].key, "Title");
    EXPECT_FALSE(d[1].ascending);
    d = ZetSortDescriptors_Clicked(d, title);  // back to the front, its prototype's direction
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(d[0].key, "Title");
    EXPECT_TRUE(d[0].ascending);
    EXPECT_EQ(d[1].key, "VFreq");
}

TEST_F(Table, SingleCellRedisplayOrTheWholeTable)
{
    Give({Mode(640, 480, 60000), Mode(800, 600, 60000)});
    view.selected = 1;
    // Taken after Give, because giving a list reloads the table by itself.
    const int reloads = view.reloads;
    table.toggleVideoMode();
    EXPECT_EQ(view.cellReloads, std::vector<int>{1});
    EXPECT_EQ(view.reloads, reloads);
    view.singleCells = false;
    table.toggleVideoMode();
    EXPECT_EQ(view.reloads, reloads + 1);
}

} // namespace
