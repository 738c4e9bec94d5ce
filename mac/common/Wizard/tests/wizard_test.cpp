// The wizard framework offscreen: page collection over graphs with cycles,
// the buttons, close box and Quit item for every page state, label looks
// while going forward and back, the finished state, the ending through the
// delegate or the application, and a delegate that releases the wizard while
// its window closes; the vertically centred cell's rectangle.
#include "platform/ui/tests/ui_test_app.h"
#include "mac/common/Wizard/Wizard.h"

#include <gtest/gtest.h>

#include <ostream>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr const char* kBundle = "org.halcyx.WizardTest";

UI_TEST_APPLICATION("wizard_tests", kBundle);

// A page whose state the test sets.
class TestWizardPage : public WizardPage {
public:
    using WizardPage::WizardPage;
    // Tests drive this in two ways: setState changes the state and reports it, while assigning
    // testState changes it silently, for cases where the report comes later or from another page.
    int state() const override { return testState; }
    void start() override { ++starts; }
    void setState(int s)
    {
        testState = s;
        pageStateChanged();
    }
    int testState = WizardPageIdle;
    int starts = 0;
};

// Deriving gives the tests access to the protected loadInterface and iTopLevelNibObjects.
class TestWizard : public Wizard {
public:
    static TestWizard* create()
    {
        // Registered before the load so that the interface can build its pages as TestWizardPage;
        // the static_cast in page() depends on that.
        UI_RegisterWidgetClass<TestWizardPage>(QStringLiteral("TestWizardPage"));
        auto* w = new TestWizard;
        QString error;
        if (!w->loadInterface(nullptr, QStringLiteral("TestWizard"), {}, &error)) {
            ADD_FAILURE() << error.toStdString();
            // Deleted directly, since no event of this wizard is being handled that would call for
            // release().
            delete w;
            return nullptr;
        }
        return w;
    }
    // (Looked up through the graph: the current page is also inside the window.)
    TestWizardPage* page(const char* name) const
    {
        // Finds just the pages reachable from the first page, and gives null for an unknown name.
        for (WizardPage* p : allPages())
            if (p->objectName() == QLatin1String(name)) return static_cast<TestWizardPage*>(p);
        return nullptr;
    }
    QAction* action(const char* name) const { return iTopLevelNibObjects->find<QAction>(QLatin1String(name)); }
};

// Counts both endings and keeps the last sender. onDone lets a test act from inside the callback,
// at the moment the wizard is still in the middle of its own call.
struct RecordingDelegate : WizardDelegate {
    void wizardDone(Wizard* wizard) override
    {
        ++done;
        if (onDone) onDone(wizard);
    }
    void wizardTerminate(QObject* sender) override
    {
        ++terminated;
        lastSender = sender;
    }
    int done = 0;
    int terminated = 0;
    QObject* lastSender = nullptr;
    std::function<void(Wizard*)> onDone;
};

// The test bodies run no event loop, so a deferred delete would stay in the queue. This delivers
// those pending for all objects at once.
void FlushDeletes()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

class WizardTest : public testing::Test {
protected:
    void SetUp() override
    {
        terminations_ = 0;
        // Counts the requests to quit instead of ending the test application, and keeps the former
        // function for TearDown.
        previous_ = Wizard::setAppTerminator([this](QObject*) { ++terminations_; });
        wizard_ = TestWizard::create();
        // A failed load stops here, before the page lookups; TearDown still runs, hence its null
        // check.
        ASSERT_NE(wizard_, nullptr);
        a_ = wizard_->page("iPageA");
        b_ = wizard_->page("iPageB");
        c_ = wizard_->page("iPageC");
        wizard_->show();
    }
    void TearDown() override
    {
        if (wizard_) wizard_->release();
        // The wizard goes before the former terminator is restored, so nothing it does while being
        // deleted can reach the real one.
        FlushDeletes();
        Wizard::setAppTerminator(previous_);
    }
    // Does the window really close when asked? (A refused close leaves it.)
    bool AskToClose() { return wizard_->iWindow->close(); }
    // Copies of a pixmap share their cache key, so equal keys show that a label carries the bullet
    // of a given look without comparing pixels.
    qint64 BulletKey(WizardPage* p) const { return p->bullet()->pixmap().cacheKey(); }
    qint64 LookKey(int state) const { return wizard_->labelAppearance(state).iBullet.cacheKey(); }

    TestWizard* wizard_ = nullptr;
    TestWizardPage* a_ = nullptr;
    TestWizardPage* b_ = nullptr;
    TestWizardPage* c_ = nullptr;
    int terminations_ = 0;
    Wizard::AppTerminator previous_;
};

// ---- Page collection -------------------------------------------------------------------

struct GraphCase {
    const char* name;
    // Links as "XnY" (X's next page is Y) and "XpY" (X's previous page is Y).
    std::vector<std::string> links;
    // One letter for each root, in the order firstPages returns them; expected lists the collected
    // pages in the same way.
    std::string roots;
    std::string expected;
};
void PrintTo(const GraphCase& c, std::ostream* os) { *os << c.name; }

class PageCollection : public testing::TestWithParam<GraphCase> {};

TEST_P(PageCollection, CollectsEveryReachablePageOnceDepthFirst)
{
    const GraphCase& c = GetParam();
    // The map owns the pages and outlives the wizard, which holds plain pointers to them and is
    // flushed away before the test returns.
    std::map<char, std::unique_ptr<TestWizardPage>> pages;
    // Creates a page the first time its letter is mentioned, so links and roots may name pages in
    // any order.
    auto page = [&](char n) {
        auto& p = pages[n];
        if (!p) {
            p = std::make_unique<TestWizardPage>();
            p->setObjectName(QString(QLatin1Char(n)));
        }
        return p.get();
    };
    // The middle letter picks the field to set: "AnB" stores B in A's iNextPage, "BpA" stores A in
    // B's iPrevPage.
    for (const std::string& l : c.links) (l[1] == 'n' ? page(l[0])->iNextPage : page(l[0])->iPrevPage) = page(l[2]);

    // Supplies its own roots and loads no interface, so the walk is tested without window or
    // buttons.
    struct RootWizard : Wizard {
        QList<WizardPage*> roots;
        QList<WizardPage*> firstPages() const override { return roots; }
    };
    auto* w = new RootWizard;
    for (char r : c.roots) w->roots.append(page(r));
    std::string order;
    for (WizardPage* p : w->allPages()) order += p->objectName().toStdString();
    EXPECT_EQ(order, c.expected);
    w->release();
    FlushDeletes();
}

// PreviousBeforeNext starts at B, takes its previous page A and then its next page C, giving BAC.
// In SecondRootJoinsFirstGraph root A yields ABC; D then adds itself alone, as its next page B is
// already listed.
INSTANTIATE_TEST_SUITE_P(
    Graphs, PageCollection,
    testing::Values(GraphCase{"Chain", {"AnB", "BpA", "BnC", "CpB"}, "A", "ABC"},
                    GraphCase{"CycleThroughNext", {"AnB", "BnC", "CnA"}, "A", "ABC"},
                    GraphCase{"PreviousBeforeNext", {"BpA", "BnC"}, "B", "BAC"},
                    GraphCase{"SamePageAsNextAndPrevious", {"ApB", "AnB", "BnA"}, "A", "AB"},
                    GraphCase{"SelfLoop", {"AnA", "ApA"}, "A", "A"},
                    GraphCase{"SecondRootJoinsFirstGraph", {"AnB", "DnB", "BnC"}, "AD", "ABCD"},
                    GraphCase{"RootRepeated", {"AnB"}, "AA", "AB"},
                    GraphCase{"NoRoots", {"AnB"}, "", ""}),
    [](const testing::TestParamInfo<GraphCase>& info) { return std::string(info.param.name); });

TEST_F(WizardTest, InterfaceFileGraphIsCollectedAndFirstPageShown)
{
    const QList<WizardPage*> all = wizard_->allPages();
    ASSERT_EQ(all.size(), 3);
    EXPECT_EQ(all[0], a_);
    EXPECT_EQ(all[1], b_);
    EXPECT_EQ(all[2], c_);
    EXPECT_EQ(wizard_->currentPage(), a_);
    EXPECT_EQ(a_->starts, 1);
    EXPECT_EQ(a_->view()->parentWidget(), wizard_->iContentBox);
    EXPECT_TRUE(a_->view()->isVisible());
    // A page that is not current has the wizard as its delegate too.
    EXPECT_EQ(b_->iDelegate, wizard_);
}

// ---- State -> buttons, close box and Quit item --------------------------------------------

struct StateCase {
    const char* name;
    const char* page;  // which page is current
    int state;
    bool back, forward;
    const char* title;  // forward title ("" = unchanged from "Continue")
    bool canTerminate;
};
void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }

// Joins the loaded wizard of the fixture with the table of states, so each case starts from a
// fresh wizard on its first page.
class WizardStates : public WizardTest, public testing::WithParamInterface<StateCase> {};

TEST_P(WizardStates, StateDrivesButtonsCloseAndQuit)
{
    const StateCase& c = GetParam();
    TestWizardPage* target = wizard_->page(c.page);
    // Walks forward until the wanted page is current, so that page must lie ahead on the chain.
    for (WizardPage* p = wizard_->currentPage(); p != target; p = wizard_->currentPage()) wizard_->goForward(nullptr);
    // Reports even when the value is unchanged, so the idle cases pass through updateState again.
    target->setState(c.state);

    EXPECT_EQ(wizard_->iBackButton->isEnabled(), c.back);
    EXPECT_EQ(wizard_->iForwardButton->isEnabled(), c.forward);
    EXPECT_EQ(wizard_->iForwardButton->text().toStdString(), std::string(*c.title ? c.title : "Continue"));
    EXPECT_EQ(wizard_->canTerminate(), c.canTerminate);
    EXPECT_EQ(wizard_->closeButtonEnabled(), c.canTerminate);
    EXPECT_EQ(wizard_->windowShouldClose(), c.canTerminate);
    EXPECT_EQ(wizard_->action("iQuitItem")->isEnabled(), c.canTerminate);
    EXPECT_TRUE(wizard_->action("iOtherItem")->isEnabled());
    EXPECT_EQ(wizard_->validateMenuItem(wizard_->action("iQuitItem")), c.canTerminate);
}

// LastBusyKeepsTitle reaches page C while it is idle, which sets "Done"; turning busy then
// switches the buttons off but leaves the title. MiddleBusy keeps "Continue" for the same reason.
INSTANTIATE_TEST_SUITE_P(
    Pages, WizardStates,
    testing::Values(StateCase{"FirstIdle", "iPageA", WizardPageIdle, false, true, "Continue", true},
                    StateCase{"MiddleIdle", "iPageB", WizardPageIdle, true, true, "Continue", true},
                    StateCase{"LastIdle", "iPageC", WizardPageIdle, true, true, "Done", true},
                    StateCase{"MiddleWorking", "iPageB", WizardPageWorking, false, false, "", true},
                    StateCase{"MiddleBusy", "iPageB", WizardPageBusy, false, false, "", false},
                    StateCase{"LastBusyKeepsTitle", "iPageC", WizardPageBusy, false, false, "Done", false}),
    [](const testing::TestParamInfo<StateCase>& info) { return std::string(info.param.name); });

TEST_F(WizardTest, BusyPageRefusesCloseAndQuitUntilIdle)
{
    RecordingDelegate delegate;
    wizard_->setDelegate(&delegate);
    wizard_->action("iOtherItem")->setEnabled(false);  // other items are the program's business
    a_->setState(WizardPageBusy);

    EXPECT_FALSE(AskToClose());
    EXPECT_TRUE(wizard_->iWindow->isVisible());
    wizard_->action("iQuitItem")->trigger();  // disabled: nothing
    // Calls the slot directly, past the disabled item, to show that terminate itself refuses while
    // the page is busy.
    wizard_->terminate(nullptr);
    EXPECT_EQ(delegate.done, 0);
    EXPECT_EQ(delegate.terminated, 0);

    a_->setState(WizardPageIdle);
    EXPECT_FALSE(wizard_->action("iOtherItem")->isEnabled());
    wizard_->terminate(wizard_->iForwardButton);
    EXPECT_EQ(delegate.terminated, 1);
    EXPECT_EQ(delegate.lastSender, wizard_->iForwardButton);
    EXPECT_TRUE(AskToClose());
    EXPECT_EQ(delegate.done, 1);
    EXPECT_EQ(terminations_, 0);  // the delegate decides, not the application
    // The delegate is a local of this test while the wizard lives until TearDown, so the pointer
    // must be cleared first.
    wizard_->setDelegate(nullptr);
}

// ---- Navigation and label looks ---------------------------------------------------------------

TEST_F(WizardTest, LabelsShowVisitedCurrentAndPendingWhileGoingForwardAndBack)
{
    // Gives one letter for each page: p pending, c current, v visited. Bullet, font and text
    // colour must all match the same look; a label that fits none shows as a question mark.
    auto looks = [&] {
        std::string s;
        for (WizardPage* p : {static_cast<WizardPage*>(a_), static_cast<WizardPage*>(b_),
                              static_cast<WizardPage*>(c_)}) {
            int look = -1;
            for (int i = 0; i < 3; i++)
                if (BulletKey(p) == LookKey(i) && p->label()->font() == wizard_->labelAppearance(i).iFont &&
                    p->label()->palette().color(QPalette::WindowText) == wizard_->labelAppearance(i).iColor)
                    look = i;
            s += "pcv"[look < 0 ? 0 : look];
            if (look < 0) s.back() = '?';
        }
        return s;
    };
    // If these looks shared a bullet, the bullet comparison in the helper could not tell them
    // apart.
    ASSERT_NE(LookKey(WizardLabelPending), LookKey(WizardLabelCurrent));
    ASSERT_NE(LookKey(WizardLabelCurrent), LookKey(WizardLabelVisited));
    EXPECT_EQ(looks(), "cpp");
    wizard_->iForwardButton->click();
    EXPECT_EQ(looks(), "vcp");
    EXPECT_FALSE(a_->view()->isVisible());
    wizard_->goForward(nullptr);
    EXPECT_EQ(looks(), "vvc");
    wizard_->iBackButton->click();
    EXPECT_EQ(looks(), "vcp");
    EXPECT_EQ(wizard_->currentPage(), b_);
    // Once on the way forward and once on the way back: start() runs each time a page becomes
    // current.
    EXPECT_EQ(b_->starts, 2);
    wizard_->goBack(nullptr);
    EXPECT_EQ(looks(), "cpp");
    // The earlier pages were taken out of the box as they were left, so one remains after all the
    // switching.
    EXPECT_EQ(wizard_->iContentBox->findChildren<WizardPage*>().size(), 1);
}

TEST_F(WizardTest, FinishedPageMovesToItsNextPage)
{
    a_->setState(WizardPageFinished);
    EXPECT_EQ(wizard_->currentPage(), b_);
    // Whatever page sends it, the current page's state counts.
    a_->setState(WizardPageFinished);
    EXPECT_EQ(wizard_->currentPage(), b_);
    // Set silently, so nothing moves yet. The report sent by page A then makes the wizard look at
    // page B, find it finished and go on to C.
    b_->testState = WizardPageFinished;
    a_->pageStateChanged();
    EXPECT_EQ(wizard_->currentPage(), c_);
}

TEST_F(WizardTest, FinishedLastPageEndsTheWizard)
{
    RecordingDelegate delegate;
    wizard_->setDelegate(&delegate);
    wizard_->goForward(nullptr);
    wizard_->goForward(nullptr);
    c_->setState(WizardPageFinished);
    // There is no next page to move to, so the finished page stays current while the delegate is
    // told.
    EXPECT_EQ(wizard_->currentPage(), c_);
    EXPECT_EQ(delegate.done, 1);
    EXPECT_FALSE(wizard_->iForwardButton->isEnabled());
    wizard_->setDelegate(nullptr);
}

TEST_F(WizardTest, DoneWithoutDelegateQuitsOnlyWhenTerminationAllowed)
{
    wizard_->goForward(nullptr);
    wizard_->goForward(nullptr);
    ASSERT_EQ(wizard_->iForwardButton->text(), QStringLiteral("Done"));
    // Changed without a report, so the buttons still look idle; done() must ask the page for its
    // state afresh to refuse.
    c_->testState = WizardPageBusy;
    wizard_->done();
    EXPECT_EQ(terminations_, 0);
    c_->setState(WizardPageIdle);
    wizard_->iForwardButton->click();
    EXPECT_EQ(terminations_, 1);
}

TEST_F(WizardTest, DelegateMayReleaseTheWizardWhileItsWindowCloses)
{
    RecordingDelegate delegate;
    // A QPointer turns null when its object is deleted, which lets the test see exactly when
    // wizard and window go.
    QPointer<Wizard> watch(wizard_);
    QPointer<QWidget> window(wizard_->iWindow);
    delegate.onDone = [&](Wizard* w) { w->release(); };
    wizard_->setDelegate(&delegate);
    EXPECT_TRUE(AskToClose());
    EXPECT_EQ(delegate.done, 1);
    EXPECT_TRUE(watch);  // still alive inside the close
    // Deleting the wizard destroys its interface, and the window goes with it.
    FlushDeletes();
    EXPECT_FALSE(watch);
    EXPECT_FALSE(window);
    // Already deleted, so TearDown must not release it again.
    wizard_ = nullptr;
}

// ---- Vertically centred cell -----------------------------------------------------------------

struct CellCase {
    const char* name;
    double height, text;
    bool editing;
    double y, h;
};
void PrintTo(const CellCase& c, std::ostream* os) { *os << c.name; }

class CenteredCell : public testing::TestWithParam<CellCase> {};

TEST_P(CenteredCell, TextRectangleIsCentredOnlyWhenShorter)
{
    const CellCase& c = GetParam();
    const QRectF r = RSVerticallyCenteredTextFieldCell::drawingRectForBounds(QRectF(5, 10, 80, c.height), c.text,
                                                                             c.editing);
    // Left edge and width must come through untouched, as the centring is vertical.
    EXPECT_DOUBLE_EQ(r.x(), 5);
    EXPECT_DOUBLE_EQ(r.width(), 80);
    EXPECT_DOUBLE_EQ(r.y(), c.y);
    EXPECT_DOUBLE_EQ(r.height(), c.h);
}

// OddDifference has 17 - 12 = 5 to spare, so the top moves by 2.5 to 12.5: the half unit is kept,
// not rounded. Taller has a negative difference and WhileEditing skips the centring, so both
// return the bounds as given.
INSTANTIATE_TEST_SUITE_P(Heights, CenteredCell,
                         testing::Values(CellCase{"Shorter", 20, 12, false, 14, 12},
                                         CellCase{"OddDifference", 17, 12, false, 12.5, 12},
                                         CellCase{"AsTall", 12, 12, false, 10, 12},
                                         CellCase{"Taller", 12, 30, false, 10, 12},
                                         CellCase{"WhileEditing", 20, 12, true, 10, 20}),
                         [](const testing::TestParamInfo<CellCase>& info) { return std::string(info.param.name); });

} // namespace
