// The board firmware upgrade wizard: finding the boards that need new
// firmware, the board table, the selection page, and the progress page with
// its upgrade thread (start, polling, progress sums, paced status texts,
// time-out, kept result).
#include "mac/common/FlashkinWizard/FlashkinWizard.h"

#include "tobra/s_mem.h"
#include "tobra/s_thread.h"
#include "tobra/s_time.h"

#include <QHeaderView>

#include <cstring>

namespace {

// The timing that new progress pages start from. Each FlashkinProgressPage copies it in its
// constructor, so a later change leaves existing pages, and a running upgrade thread, as they
// were.
FlashkinTiming& DefaultTiming()
{
    static FlashkinTiming timing;
    return timing;
}

// The order is the column number, and other code counts on it: cellChanged is sent for column 0
// (the check box), while the header title and the text cell delegate use column 2 (the serial
// number). Change these together with kColumnCount.
const char* const kColumns[] = {"selected", "image", "serial"};
constexpr int kColumnCount = 3;

// The table's columns by identifier, answered by the wizard.
class FlashkinBoardTable : public QAbstractTableModel {
public:
    FlashkinBoardTable(FlashkinWizard* wizard) : QAbstractTableModel(wizard), wizard_(wizard) {}
    // A valid parent means a view is asking for children of a cell. The table is flat, so the
    // answer is 0 there and the board count only at the top level.
    int rowCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : wizard_->numberOfRows(); }
    int columnCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : kColumnCount; }
    QVariant data(const QModelIndex& index, int role) const override
    {
        if (!index.isValid()) return {};
        return wizard_->objectValueFor(QLatin1String(kColumns[index.column()]), index.row(), role);
    }
    bool setData(const QModelIndex& index, const QVariant& value, int role) override
    {
        if (!index.isValid() || role != Qt::CheckStateRole) return false;
        const QString id = QLatin1String(kColumns[index.column()]);
        if (!wizard_->shouldEdit(id, index.row())) return false;
        // Only a full Qt::Checked counts as selected; a partial check state is stored as off. The
        // change signal is not sent here, since setObjectValue sends it through cellChanged.
        wizard_->setObjectValue(QVariant(value.toInt() == Qt::Checked), id, index.row());
        return true;
    }
    Qt::ItemFlags flags(const QModelIndex& index) const override
    {
        if (!index.isValid()) return Qt::NoItemFlags;
        Qt::ItemFlags f = Qt::ItemIsEnabled;
        if (wizard_->shouldEdit(QLatin1String(kColumns[index.column()]), index.row())) f |= Qt::ItemIsUserCheckable;
        return f;
    }
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override
    {
        if (orientation != Qt::Horizontal || section < 0 || section >= kColumnCount) return {};
        // The column's identifier is readable under Qt::UserRole, apart from the visible title,
        // which only the serial number column has.
        if (role == Qt::UserRole) return QLatin1String(kColumns[section]);
        if (role == Qt::DisplayRole) return section == 2 ? QStringLiteral("Serial Number") : QString();
        return {};
    }
    void cellChanged(int row, int column) { emit dataChanged(index(row, column), index(row, column)); }

private:
    FlashkinWizard* wizard_;
};

} // namespace

// Takes effect for pages created afterwards. NULL puts the built-in values back.
void FlashkinProgressPage_SetTiming(const FlashkinTiming* timing)
{
    DefaultTiming() = timing ? *timing : FlashkinTiming{};
}

// ---- Boards ---------------------------------------------------------------------

ImbrexBoard** FlashkinWizard_GetUpgradableBoards(int* count)
{
    *count = 0;
    // The count is already 0 here, so every early return hands back a null list with a count of 0,
    // which FlashkinWizard_FreeBoards accepts.
    const int n = ImbrexBoard_Count();
    if (n <= 0) return nullptr;
    auto** boards = static_cast<ImbrexBoard**>(MEM_Alloc(sizeof(ImbrexBoard*) * size_t(n)));
    if (!boards) return nullptr;
    const int opened = ImbrexBoard_OpenAll(boards, n);
    int kept = 0;
    for (int i = 0; i < opened; i++) {
        uint32_t status = 0;
        // The list is compacted in place, which works because kept never passes i. With three
        // opened boards of which the first and third need an upgrade, the second is released, the
        // third moves to slot 1 and kept ends at 2. Each kept board still carries its reference
        // from opening, and a board whose status can't be read is dropped.
        if (ImbrexBoard_Ioctl(boards[i], HALCYX_IOC_BOARD_STATUS, &status) &&
            (status & ZET_BOARD_UPGRADE_MASK) == ZET_BOARD_UPGRADE_REQUIRED)
            boards[kept++] = boards[i];
        else
            ImbrexBoard_ReleaseRef(boards[i]);
    }
    if (kept == 0) {
        MEM_Free(boards);
        return nullptr;
    }
    *count = kept;
    return boards;
}

// Gives back one reference per board and then the array itself. Whoever wants to keep a board
// longer must have taken a reference of its own before this call.
void FlashkinWizard_FreeBoards(ImbrexBoard** boards, int count)
{
    if (!boards) return;
    for (int i = 0; i < count; i++) ImbrexBoard_ReleaseRef(boards[i]);
    MEM_Free(boards);
}

// ---- Selection page ---------------------------------------------------------------

WizardPage* FlashkinStartPage::nextPage() const
{
    // With no board selected there is no next page, so the upgrade can't be reached with nothing
    // to do. The answer is worked out anew at each call and follows the check boxes.
    if (!iBoardModel) return nullptr;
    for (int i = 0; i < iBoardModel->boardCount(); i++)
        if (iBoardModel->boardSelectedAt(i)) return iNextPage;
    return nullptr;
}

// ---- Progress page ----------------------------------------------------------------

FlashkinProgressPage::FlashkinProgressPage(QWidget* parent) : WizardPage(parent), iTiming(DefaultTiming()) {}

FlashkinProgressPage::~FlashkinProgressPage()
{
    // The flag must be set before the join, as the polling loop and the board loop end early only
    // when they see it. The join itself is needed because the thread uses this page's members, and
    // because destroying a joinable std::thread terminates the program.
    iStopping = true;
    if (iThread.joinable()) iThread.join();
}

bool FlashkinProgressPage::bindOutlets(const UiInterface& ui, QString* error)
{
    // The chain stops at the first name that can't be bound, so the error text is about that one.
    return WizardPage::bindOutlets(ui, error) && Wizard_BindNamed(this, ui, "statusText", &iStatusText, error) &&
           Wizard_BindNamed(this, ui, "progressIndicator", &iProgressIndicator, error) &&
           Wizard_BindNamed(this, ui, "resultText", &iResultText, error) &&
           Wizard_BindNamed(this, ui, "resultTitle", &iResultTitle, error);
}

int64_t FlashkinProgressPage::Now() const
{
    return iTiming.now ? iTiming.now() : TIME_Now();
}

void FlashkinProgressPage::Sleep(int64_t ms) const
{
    if (iTiming.sleep) iTiming.sleep(ms);
    else THREAD_Sleep(ms);
}

// Runs `work` on the main thread later, unless the page is gone by then.
void FlashkinProgressPage::Post(std::function<void(FlashkinProgressPage*)> work)
{
    // The page pointer is tested inside the task, on the main thread, and not when the task is
    // queued: the page may be destroyed between the two.
    UI_PerformOnMainThread(
        [self = iSelf, work = std::move(work)] {
            if (self) work(self.data());
        },
        false);
}

bool FlashkinProgressPage::startUpgrade(ImbrexBoard* board)
{
    uint32_t word = 0;
    return ImbrexBoard_Ioctl(board, HALCYX_IOC_UPGRADE_START, &word) == 1;
}

// True only while the driver reports the running state. On false, status holds the state the board
// ended in, or 0 if the query failed, so the caller doesn't judge the result by an older value.
bool FlashkinProgressPage::upgradeInProgress(ImbrexBoard* board, uint32_t* status)
{
    uint32_t s = 0;
    if (!ImbrexBoard_Ioctl(board, HALCYX_IOC_BOARD_STATUS, &s)) {
        *status = 0;
        return false;
    }
    *status = s;
    return (s & ZET_BOARD_UPGRADE_MASK) == ZET_BOARD_UPGRADE_RUNNING;
}

bool FlashkinProgressPage::updateProgress()
{
    int64_t done = 0;
    int64_t total = 0;
    for (int i = 0; i < iBoardModel->boardCount(); i++) {
        if (!iBoardModel->boardSelectedAt(i)) continue;
        ioctl_upgrade_progress progress{};
        // A board that doesn't answer adds to neither sum. With one board at 50 of 200 and another
        // at 0 of 200, the sums are 50 and 400, an eighth of the bar.
        if (!ImbrexBoard_Ioctl(iBoardModel->boardAt(i), HALCYX_IOC_UPGRADE_PROGRESS, &progress)) continue;
        done += progress.written;
        total += progress.total;
    }
    // The driver is asked before the lock is taken, so the main thread, which reads the sums under
    // the same lock, doesn't wait for those calls.
    std::lock_guard<std::mutex> lock(iMonitor);
    const bool changed = total != iTotal || done != iProgress;
    iTotal = total;
    iProgress = done;
    return changed;
}

void FlashkinProgressPage::upgradeProgressChanged()
{
    double fraction = 0;
    {
        std::lock_guard<std::mutex> lock(iMonitor);
        // While the total is still 0 the fraction stays 0, which avoids a division by zero.
        if (iTotal > 0) fraction = double(iProgress) / double(iTotal);
    }
    // Adding 0.5 rounds to the nearest step, as the conversion to int alone would cut the fraction
    // off.
    if (iProgressIndicator) iProgressIndicator->setValue(int(fraction * kProgressSteps + 0.5));
}

void FlashkinProgressPage::upgradeStatusChanged(const QString& text)
{
    if (iStatusText) iStatusText->setText(text);
}

// Keeps each text up for at least holdMs before the next replaces it. It sleeps to do so and must
// therefore run on the upgrade thread; on the main thread it would freeze the window.
void FlashkinProgressPage::setStatusFromUpgradeThread(const QString& text)
{
    const int64_t elapsed = Now() - iLastStatusUpdate;
    // With a hold of 1000 ms and 300 ms gone, this sleeps 700 ms. A negative elapsed time means
    // the clock was set back, and then one full hold is used, not a wait lengthened by the jump.
    if (elapsed < iTiming.holdMs) Sleep(elapsed < 0 ? iTiming.holdMs : iTiming.holdMs - elapsed);
    iLastStatusUpdate = Now();
    if (iTiming.posted) iTiming.posted(text, iLastStatusUpdate);
    Post([text](FlashkinProgressPage* page) { page->upgradeStatusChanged(text); });
}

// Runs one board from start to result on the upgrade thread. A refused start, a time-out, a stop
// while running or any end state other than done puts the serial number on the failed list.
bool FlashkinProgressPage::upgradeBoard(ImbrexBoard* board)
{
    const QString serial = QString::fromLatin1(ImbrexBoard_GetSN(board));
    setStatusFromUpgradeThread(QStringLiteral("Upgrading %1").arg(serial));
    bool upgraded = false;
    if (startUpgrade(board)) {
        // A board stuck in one state must not hold the page busy for ever:
        // past the limit it counts as failed.
        const int64_t started = Now();
        bool timedOut = false;
        uint32_t status = 0;
        // The status query comes first in the condition, so status is filled in even if the page
        // is already stopping.
        while (upgradeInProgress(board, &status) && !iStopping) {
            if (updateProgress()) Post([](FlashkinProgressPage* page) { page->upgradeProgressChanged(); });
            // The limit is tested after a poll and before the sleep. With a limit of 1000 ms and a
            // poll every 400 ms, the polls at about 0, 400 and 800 ms go on and the one at 1200 ms
            // gives up.
            if (Now() - started >= iTiming.limitMs) {
                timedOut = true;
                break;
            }
            Sleep(iTiming.pollMs);
        }
        // The board may have written more between the last poll and its end, so the sums are read
        // once more to bring the bar up to date.
        if (updateProgress()) Post([](FlashkinProgressPage* page) { page->upgradeProgressChanged(); });
        upgraded = !timedOut && (status & ZET_BOARD_UPGRADE_MASK) == ZET_BOARD_UPGRADE_DONE;
    }
    if (upgraded) {
        setStatusFromUpgradeThread(QStringLiteral("Done."));
    } else {
        {
            // The list is filled on this thread and read through failedBoards on others, hence the
            // lock. It is released before the status text below, which may sleep.
            std::lock_guard<std::mutex> lock(iMonitor);
            iFailed.append(serial);
        }
        setStatusFromUpgradeThread(QStringLiteral("Failed to upgrade %1").arg(serial));
    }
    return upgraded;
}

void FlashkinProgressPage::flashkinThread()
{
    for (int i = 0; i < iBoardModel->boardCount() && !iStopping; i++)
        if (iBoardModel->boardSelectedAt(i)) upgradeBoard(iBoardModel->boardAt(i));
    // Without this hold the result would replace the last board's text at once. A stopping page
    // skips it, since its destructor is waiting for this thread.
    const int64_t elapsed = Now() - iLastStatusUpdate;
    if (elapsed < iTiming.holdMs && !iStopping) Sleep(elapsed < 0 ? iTiming.holdMs : iTiming.holdMs - elapsed);
    Post([](FlashkinProgressPage* page) { page->upgradeFinished(); });
}

void FlashkinProgressPage::start()
{
    // A finished thread stays joinable until it is joined, and only the destructor joins it, so a
    // second call does nothing even after the run has ended.
    if (iThread.joinable()) return;  // one run per page
    iSelf = this;
    iState = WizardPageBusy;
    pageStateChanged();
    if (iProgressIndicator) {
        iProgressIndicator->setRange(0, kProgressSteps);
        iProgressIndicator->setValue(0);
    }
    upgradeStatusChanged(QStringLiteral("Initializing"));
    // Set before the thread exists, as the thread reads it without a lock and is its only user
    // from then on. It also makes "Initializing" stay up for the full hold.
    iLastStatusUpdate = Now();
    iThread = std::thread([this] { flashkinThread(); });
}

// Runs on the main thread as the last task the upgrade thread posts, so the failed list is
// complete by now. One failed board is enough for the failure title, and the text names just the
// failed ones.
void FlashkinProgressPage::upgradeFinished()
{
    const QStringList failed = failedBoards();
    if (iResultTitle)
        iResultTitle->setText(failed.isEmpty() ? QStringLiteral("Firmware upgrade finished")
                                               : QStringLiteral("Firmware upgrade failed"));
    if (iResultText) {
        // The driver starts an upgraded board again by itself, a few seconds
        // after the upgrade ended: nothing for the user to restart.
        if (failed.isEmpty())
            iResultText->setText(QStringLiteral("The firmware of the selected boards has been upgraded.\n\n"
                                                "The driver starts the boards again with the new firmware "
                                                "within a few seconds; they are then ready to capture. There "
                                                "is no need to restart the computer."));
        else
            iResultText->setText(QStringLiteral("The firmware of these boards could not be upgraded: %1.\n\n"
                                                "Their present firmware stays in use. Run the upgrade again "
                                                "to retry.")
                                     .arg(failed.join(QStringLiteral(", "))));
    }
    iState = WizardPageFinished;
    pageStateChanged();
}

QStringList FlashkinProgressPage::failedBoards() const
{
    std::lock_guard<std::mutex> lock(iMonitor);
    return iFailed;
}

// ---- Wizard ---------------------------------------------------------------------------

void FlashkinWizard_RegisterClasses()
{
    // The initializer of a local static runs once, even if several threads arrive together, so
    // repeated calls don't register the classes again.
    static const bool once = [] {
        Wizard_RegisterClasses();
        UI_RegisterWidgetClass<FlashkinStartPage>(QStringLiteral("FlashkinStartPage"));
        UI_RegisterWidgetClass<FlashkinProgressPage>(QStringLiteral("FlashkinProgressPage"));
        return true;
    }();
    (void)once;
}

FlashkinWizard* FlashkinWizard::upgradeWizard(const UiBundle* bundle)
{
    int count = 0;
    ImbrexBoard** boards = FlashkinWizard_GetUpgradableBoards(&count);
    FlashkinWizard* wizard = upgradeWizardWithBoards(boards, count, bundle);
    // The wizard took its own references, so the list can go right away, also when no wizard could
    // be made. With no boards to upgrade a wizard is still built, and it opens on the
    // nothing-to-upgrade page.
    FlashkinWizard_FreeBoards(boards, count);
    return wizard;
}

FlashkinWizard* FlashkinWizard::upgradeWizardWithBoards(ImbrexBoard** boards, int count, const UiBundle* bundle)
{
    auto* wizard = new FlashkinWizard();
    if (!wizard->initWizardWithBoards(boards, count, bundle)) {
        // The destructor gives back the board references already taken, so a failed load leaves
        // the caller's counts unchanged.
        delete wizard;
        return nullptr;
    }
    return wizard;
}

bool FlashkinWizard::initWizardWithBoards(ImbrexBoard** boards, int count, const UiBundle* bundle)
{
    if (count > 0 && boards) {
        iBoardCount = count;
        // Every board starts out selected. The list is filled before the interface is loaded
        // because the table set up in interfaceLoaded takes its rows from it.
        iBoardSelected.assign(size_t(count), 1);
        for (int i = 0; i < count; i++) iBoards.push_back(ImbrexBoard_AddRef(boards[i]));
    }
    FlashkinWizard_RegisterClasses();
    QString error;
    const bool ok = loadInterface(bundle, QStringLiteral("FlashkinWizard"),
                                  {UI_OUTLET(iReadyToUpgradePage), UI_OUTLET(iNothingToUpgradePage),
                                   UI_OUTLET(iProgressPage), UI_OUTLET(iBoardTable)},
                                  &error);
    if (!ok) qWarning("FlashkinWizard: %s", qPrintable(error));
    return ok;
}

bool FlashkinWizard::interfaceLoaded(QString*)
{
    iReadyToUpgradePage->iBoardModel = this;
    iProgressPage->iBoardModel = this;
    auto* table = new FlashkinBoardTable(this);
    iTableModel = table;
    iBoardTable->setModel(table);
    iBoardTable->setItemDelegateForColumn(2, new RSVerticallyCenteredTextFieldCell(iBoardTable));
    const QPixmap image = UI_ImageNamed(QStringLiteral("TormelBoard"));
    if (!image.isNull()) {
        iBoardTable->setIconSize(image.size());
        iBoardTable->verticalHeader()->setDefaultSectionSize(image.height() + 8);
    }
    // The columns are sized only now because the width depends on the model, the cell delegate and
    // the icon size set above.
    iBoardTable->resizeColumnsToContents();
    iBoardTable->horizontalHeader()->setStretchLastSection(true);
    return true;
}

FlashkinWizard::~FlashkinWizard()
{
    // The pages (and the upgrade thread) use the board list: they go first.
    destroyInterface();
    // Only after the progress page has joined its thread can no driver call be using these boards.
    for (ImbrexBoard* b : iBoards) ImbrexBoard_ReleaseRef(b);
}

WizardPage* FlashkinWizard::firstPage() const
{
    return iBoardCount != 0 ? static_cast<WizardPage*>(iReadyToUpgradePage) : iNothingToUpgradePage;
}

QList<WizardPage*> FlashkinWizard::firstPages() const
{
    return {iReadyToUpgradePage, iNothingToUpgradePage};
}

bool FlashkinWizard::boardSelectedAt(int index) const
{
    // An index out of range counts as not selected, and boardAt answers it with NULL.
    return index >= 0 && index < iBoardCount && iBoardSelected[size_t(index)] != 0;
}

ImbrexBoard* FlashkinWizard::boardAt(int index) const
{
    return index >= 0 && index < iBoardCount ? iBoards[size_t(index)] : nullptr;
}

QVariant FlashkinWizard::objectValueFor(const QString& identifier, int row, int role) const
{
    if (row < 0 || row >= iBoardCount) return {};
    // Each column answers a single role; any other pairing gives an empty value, which leaves the
    // view to its defaults.
    if (identifier == QLatin1String("selected") && role == Qt::CheckStateRole)
        return boardSelectedAt(row) ? Qt::Checked : Qt::Unchecked;
    if (identifier == QLatin1String("image") && role == Qt::DecorationRole)
        return UI_ImageNamed(QStringLiteral("TormelBoard"));
    if (identifier == QLatin1String("serial") && role == Qt::DisplayRole)
        return QString::fromLatin1(ImbrexBoard_GetSN(boardAt(row)));
    return {};
}

void FlashkinWizard::setObjectValue(const QVariant& value, const QString& identifier, int row)
{
    // The check also guards the index into iBoardSelected below, as shouldEdit refuses rows out of
    // range.
    if (!shouldEdit(identifier, row)) return;
    iBoardSelected[size_t(row)] = value.toBool() ? 1 : 0;
    static_cast<FlashkinBoardTable*>(iTableModel)->cellChanged(row, 0);
    // The start page's nextPage depends on the selection, so the page has to hear of each change,
    // after the new value is stored.
    iReadyToUpgradePage->boardSelectionChanged();
}

bool FlashkinWizard::shouldEdit(const QString& identifier, int row) const
{
    return identifier == QLatin1String("selected") && row >= 0 && row < iBoardCount;
}
