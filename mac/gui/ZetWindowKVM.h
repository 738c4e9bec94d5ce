// The capture window's keyboard and mouse (KVM) commands: what happens when
// a keyboard/mouse-capable grabber starts being shown (the prompt sheet or
// KVM mode at once, by the preferences), entering KVM mode, and the reset
// and Ctrl-Alt-Del commands over the capture's channel. It follows the
// KVM-support preference itself. Main thread only.
#pragma once

#include "mac/gui/ZetPrefs.h"

#include <QString>

#include <memory>
#include <optional>

class QDialog;
class ZetCapture;
class ZetImageView;
class ZetWindowController;

class ZetWindowKVMController : public ZetPrefsObserver {
public:
    // `prompt` is the window's sheet that offers KVM mode.
    ZetWindowKVMController(ZetWindowController& owner, ZetImageView* imageView, QDialog* prompt);
    ~ZetWindowKVMController() override;

    // Registers with the preferences (the observer reference shares the
    // window controller's life); stopObserving undoes it.
    void startObserving(const std::shared_ptr<ZetWindowController>& owner);
    void stopObserving();

    // The image view takes the shown capture's channel (NULL: none); a
    // channel it did not have before runs performTelkarAction.
    void showChannelOf(const std::shared_ptr<ZetCapture>& capture);
    void performTelkarAction();
    void promptToEnterKVMMode();
    void hideKVMPrompt();
    void enterKVMMode();
    void kvmReset();
    void kvmCtrlAltDel();
    // Whether a KVM action is enabled; nothing for another action.
    std::optional<bool> validateAction(const QString& action) const;

    void prefsItemChanged(int item, ZetSettings* from) override;

    QDialog* prompt() const { return iPrompt; }

private:
    ZetWindowController& iOwner;
    ZetImageView* iImageView;
    QDialog* iPrompt;
    bool iObserving = false;
};
