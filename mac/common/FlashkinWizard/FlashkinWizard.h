// The board firmware upgrade wizard: the boards whose status asks for an
// upgrade, the board table where the user picks them, and the progress page
// whose thread starts each upgrade, follows its progress and keeps the
// result for the closing page. Compiled into the firmware upgrade program
// and the capture application.
//
// Interface file "FlashkinWizard" (a folder of .ui files in the main bundle):
// the wizard window (Wizard.h) and the pages iReadyToUpgradePage (class
// FlashkinStartPage, holding the table iBoardTable), iProgressPage (class
// FlashkinProgressPage, with iStatusText, iProgressIndicator), the closing
// page after it (with iResultText) and iNothingToUpgradePage. Images
// "TormelBoard" and the wizard's bullets.
#pragma once

#include "grabber/imbrex_board.h"
#include "mac/common/Wizard/Wizard.h"

#include <QAbstractTableModel>
#include <QPointer>
#include <QProgressBar>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class FlashkinProgressPage;

// The board list as the pages see it.
class FlashkinBoardModel {
public:
    virtual ~FlashkinBoardModel() = default;
    virtual int boardCount() const = 0;
    virtual bool boardSelectedAt(int index) const = 0;      // NO outside the list
    virtual ImbrexBoard* boardAt(int index) const = 0;      // NULL outside the list
};

// The boards that need an upgrade (status & 0x3C == 4), each with one
// reference, and their number in *count; NULL with 0 when there is none.
ImbrexBoard** FlashkinWizard_GetUpgradableBoards(int* count);
// Releases every handle of a list and frees it; NULL is accepted.
void FlashkinWizard_FreeBoards(ImbrexBoard** boards, int count);

// The clock and pacing of the upgrade thread. The defaults poll every 50 ms,
// keep each status text 1 s, give up on a board after 20 minutes (a real
// upgrade takes a few), and read the system clock; tests shorten them or
// drive a clock of their own.
struct FlashkinTiming {
    int64_t pollMs = 50;
    int64_t holdMs = 1000;
    int64_t limitMs = 20 * 60 * 1000;
    std::function<int64_t()> now;                 // ms; NULL: TIME_Now
    std::function<void(int64_t ms)> sleep;        // NULL: THREAD_Sleep
    // Each status text as the thread posts it, with the clock's time
    // (NULL: none); on the upgrade thread.
    std::function<void(const QString& text, int64_t ms)> posted;
};
// Sets the timing of progress pages made from now on (NULL: the defaults).
void FlashkinProgressPage_SetTiming(const FlashkinTiming* timing);

class FlashkinStartPage : public WizardPage {
    Q_OBJECT
public:
    explicit FlashkinStartPage(QWidget* parent = nullptr) : WizardPage(parent) {}
    void boardSelectionChanged() { pageStateChanged(); }
    // The progress page while at least one board is selected, else none.
    WizardPage* nextPage() const override;

    FlashkinBoardModel* iBoardModel = nullptr;
};

class FlashkinProgressPage : public WizardPage {
    Q_OBJECT
public:
    explicit FlashkinProgressPage(QWidget* parent = nullptr);
    // Stops the thread after its current command and waits for it.
    ~FlashkinProgressPage() override;

    bool startUpgrade(ImbrexBoard* board);
    // YES when the status command succeeded and the upgrade bits say running;
    // *status is 0 when the command failed.
    bool upgradeInProgress(ImbrexBoard* board, uint32_t* status);
    // Sums the progress of the selected boards; YES when a sum changed.
    bool updateProgress();
    void upgradeProgressChanged();
    void upgradeFinished();
    void upgradeStatusChanged(const QString& text);
    void setStatusFromUpgradeThread(const QString& text);
    // One board; false when it was not upgraded.
    bool upgradeBoard(ImbrexBoard* board);
    void flashkinThread();
    void start() override;
    int state() const override { return iState.load(); }
    // Also "statusText", "progressIndicator", "resultText" and "resultTitle".
    bool bindOutlets(const UiInterface& ui, QString* error) override;

    // After the page finished: the serial numbers of the boards that were
    // not upgraded (empty when every selected board was).
    QStringList failedBoards() const;

    QLabel* iStatusText = nullptr;
    QProgressBar* iProgressIndicator = nullptr;  // 0 to kProgressSteps
    QLabel* iResultText = nullptr;               // on the closing page
    QLabel* iResultTitle = nullptr;              // its title: finished or failed
    FlashkinBoardModel* iBoardModel = nullptr;
    static constexpr int kProgressSteps = 1000;

private:
    void Post(std::function<void(FlashkinProgressPage*)> work);
    int64_t Now() const;
    void Sleep(int64_t ms) const;

    FlashkinTiming iTiming;
    mutable std::mutex iMonitor;       // guards iTotal, iProgress, iFailed
    int64_t iTotal = 0;
    int64_t iProgress = 0;
    QStringList iFailed;
    int64_t iLastStatusUpdate = 0;     // the upgrade thread's (set before it starts)
    std::atomic<int> iState{WizardPageIdle};
    std::atomic<bool> iStopping{false};
    QPointer<FlashkinProgressPage> iSelf;
    std::thread iThread;
};

class FlashkinWizard : public Wizard, public FlashkinBoardModel {
    Q_OBJECT
public:
    // Over the boards found now (the capture application's entry); NULL on
    // failure. The caller ends the wizard with release().
    static FlashkinWizard* upgradeWizard(const UiBundle* bundle = nullptr);
    // Over these boards (the wizard takes references of its own); NULL when
    // the interface file cannot be loaded.
    static FlashkinWizard* upgradeWizardWithBoards(ImbrexBoard** boards, int count, const UiBundle* bundle = nullptr);

    WizardPage* firstPage() const override;
    QList<WizardPage*> firstPages() const override;

    int boardCount() const override { return iBoardCount; }
    bool boardSelectedAt(int index) const override;
    ImbrexBoard* boardAt(int index) const override;

    // The board table, by column identifier ("selected", "image", "serial").
    int numberOfRows() const { return iBoardCount; }
    QVariant objectValueFor(const QString& identifier, int row, int role) const;
    void setObjectValue(const QVariant& value, const QString& identifier, int row);
    bool shouldEdit(const QString& identifier, int row) const;

    FlashkinStartPage* iReadyToUpgradePage = nullptr;
    WizardPage* iNothingToUpgradePage = nullptr;
    FlashkinProgressPage* iProgressPage = nullptr;
    QTableView* iBoardTable = nullptr;

private:
    FlashkinWizard() = default;
    ~FlashkinWizard() override;
    bool interfaceLoaded(QString* error) override;
    bool initWizardWithBoards(ImbrexBoard** boards, int count, const UiBundle* bundle);

    std::vector<ImbrexBoard*> iBoards;
    std::vector<uint8_t> iBoardSelected;
    int iBoardCount = 0;
    QAbstractTableModel* iTableModel = nullptr;
};

// Registers the page classes of the interface file (once).
void FlashkinWizard_RegisterClasses();
