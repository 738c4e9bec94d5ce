// The capture window's keyboard and mouse (KVM) commands: what happens when
// a keyboard/mouse-capable grabber starts being shown (the prompt sheet or
// KVM mode at once, by the preferences), entering KVM mode, and the reset
// and Ctrl-Alt-Del commands over the capture's channel. It follows the
// KVM-support preference itself. The commands and the prompt's buttons are
// actions of this sub-controller. Main thread only.
#pragma once

#include "mac/gui/ZetPrefs.h"
#include "mac/gui/ZetWindowRoles.h"

#include <QString>

#include <memory>

class QDialog;
class ZetCapture;
class ZetImageView;

class ZetWindowKVMController : public ZetWindowCommandTarget, public ZetPrefsObserver {
    Q_OBJECT
public:
    // `prompt` is the window's sheet that offers KVM mode.
    ZetWindowKVMController(ZetWindowState& owner, ZetWindowMessages& messages, ZetWindowDrawer& drawer,
                           std::shared_ptr<ZetPrefs> prefs, ZetImageView* imageView, QDialog* prompt);
    ~ZetWindowKVMController() override;

    // Registers with the preferences (the observer reference shares the
    // window's life); stopObserving undoes it.
    void startObserving(const std::shared_ptr<void>& life);
    void stopObserving();

    // The image view takes the shown capture's channel (NULL: none); a
    // channel it did not have before runs performTelkarAction.
    void showChannelOf(const std::shared_ptr<ZetCapture>& capture);
    void performTelkarAction();
    void promptToEnterKVMMode();

    // ---- Commands ----
    Q_INVOKABLE void hideKVMPrompt(QObject* sender = nullptr);
    Q_INVOKABLE void enterKVMMode(QObject* sender = nullptr);
    Q_INVOKABLE void kvmReset(QObject* sender = nullptr);
    Q_INVOKABLE void kvmCtrlAltDel(QObject* sender = nullptr);
    bool validateAction(const QString& action) const override;

    void prefsItemChanged(int item, ZetSettings* from) override;

    QDialog* prompt() const { return iPrompt; }

private:
    ZetWindowState& iOwner;
    ZetWindowMessages& iMessages;
    ZetWindowDrawer& iDrawer;
    std::shared_ptr<ZetPrefs> iPrefs;
    ZetImageView* iImageView;
    QDialog* iPrompt;
    bool iObserving = false;
};
