// The preference-pane kit: what the system's preferences application offers
// a pane plug-in. A pane is a shared object with a bundle (its Qt resources under
// ":/<identifier>/") and a principal class; the host loads the object, finds
// the class by the name the bundle gives and drives the pane's life cycle:
//
//   create (initWithBundle:) -> loadMainView (assignMainView, mainViewDidLoad)
//   -> willSelect -> the main view shown -> didSelect
//   ... shouldUnselect (answered now or later) -> willUnselect -> hidden
//   -> didUnselect ... destruction (also without unselecting first).
//
// The UI layer (platform/ui) is the host's: the host and every pane share
// one copy of it, the shared library `prefpane_kit`, so a pane sees the
// host's application object, main run loop and bundles.
//
// Main thread only.
#pragma once

#include "platform/ui/ui.h"

#include <QObject>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>

// Answers of shouldUnselect.
enum class UiUnselectReply {
    Cancel = 0,  // stay selected
    Now = 1,     // switch away at once
    Later = 2,   // the pane calls replyToShouldUnselect itself
};

class UiPreferencePane : public QObject {
    Q_OBJECT
public:
    explicit UiPreferencePane(UiBundle* bundle);  // initWithBundle:
    ~UiPreferencePane() override;
    UiPreferencePane(const UiPreferencePane&) = delete;
    UiPreferencePane& operator=(const UiPreferencePane&) = delete;

    UiBundle* bundle() const { return bundle_; }

    // Loads the main view once: assignMainView, then mainViewDidLoad. The
    // main view (NULL when the pane has none).
    QWidget* loadMainView();
    QWidget* mainView() const { return mainView_; }
    // The pane's interface: makes the main view and answers it (the pane
    // keeps owning it); NULL by default.
    virtual QWidget* assignMainView() { return nullptr; }
    virtual void mainViewDidLoad() {}

    virtual void willSelect() {}
    virtual void didSelect() {}
    virtual UiUnselectReply shouldUnselect() { return UiUnselectReply::Now; }
    // After answering Later: tells the host whether it may switch away.
    void replyToShouldUnselect(bool shouldUnselect);
    virtual void willUnselect() {}
    virtual void didUnselect() {}

    // The host's handler for replyToShouldUnselect.
    void setUnselectReplyHandler(std::function<void(bool)> handler) { replyHandler_ = std::move(handler); }

private:
    UiBundle* bundle_;
    QWidget* mainView_ = nullptr;
    bool loaded_ = false;
    std::function<void(bool)> replyHandler_;
};

// ---- Classes by name (the principal class of a bundle) ------------------------------

using UiPaneFactory = std::function<UiPreferencePane*(UiBundle* bundle)>;
// Registers a pane class under its name (a plug-in does it when loaded); a
// later registration of a name replaces the earlier one.
void UI_RegisterPaneClass(const QString& className, UiPaneFactory factory);
// A new pane of the class, or NULL when no class of that name is registered
// or its initialiser failed.
UiPreferencePane* UI_CreatePane(const QString& className, UiBundle* bundle);

// ---- Plug-ins ----------------------------------------------------------------------

// What a pane plug-in tells about its bundle: the exported C symbol
// UI_PANE_BUNDLE_INFO_SYMBOL of this type.
struct UiPaneBundleInfo {
    const char* identifier;      // resources under ":/<identifier>/"
    const char* principalClass;  // the registered pane class the host creates
};
#define UI_PANE_BUNDLE_INFO_SYMBOL "HalcyxPaneBundleInfo"

// A loaded pane plug-in. Its shared object stays mapped for the life of the
// process (Qt keeps the types and resources it registered).
struct UiPanePlugin {
    QString path;
    UiBundle* bundle;
    QString principalClass;
};
// Loads the shared object and reads its bundle information; NULL (and the
// reason in *error) when it cannot be loaded or does not describe a pane.
std::unique_ptr<UiPanePlugin> UI_LoadPanePlugin(const QString& path, QString* error = nullptr);
// A new pane of the plug-in's principal class (NULL on failure).
UiPreferencePane* UI_CreatePrincipalPane(const UiPanePlugin& plugin);
