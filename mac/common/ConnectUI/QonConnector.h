// The network connector: runs one connection attempt at a time for a
// window, with a progress sheet while it connects and logs in, sheets that
// ask for a password or a user name and password, the offer to remember
// them in the keychain, and the outcome told to an observer on the main
// thread (QonConnection.h).
//
// Interface file "Connector": the folder of three sheets (QDialog each)
// with the outlets below; the layout is in the files. Actions of the
// connector: "cancel:" (the Cancel button of every sheet), the OK buttons'
// "authenticateWithPassword:" and "authenticateWithUsernamePassword:", and
// "rememberInKeychain:" (the check boxes). Escape or closing a sheet acts as
// its Cancel button.
//
// Keychain: the entry of a grabber (service = its grabber id) is tried
// once before the user is asked. What the user types is stored only after a
// login with it succeeded, and only when "remember" is ticked (always with
// setMustStorePassword); an answer with the box unticked removes the
// grabber's entry, again only once that login succeeded. A refused, failed
// or cancelled login leaves the keychain as it was.
//
// Main thread only. Objects are shared (std::shared_ptr); a running attempt
// holds its connector, so a connector dropped by its owner stays until the
// attempt ends.
#pragma once

#include "mac/common/ConnectUI/QonConnection.h"
#include "platform/ui/ui.h"

#include <QCheckBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QObject>
#include <QProgressBar>

#include <memory>

class QonConnector : public QObject, public std::enable_shared_from_this<QonConnector> {
    Q_OBJECT
public:
    // Loads "Connector" from the bundle (NULL: the main bundle); NULL when it
    // cannot be loaded.
    static std::shared_ptr<QonConnector> connector();
    static std::shared_ptr<QonConnector> connectorWithBundle(const UiBundle* bundle);
    ~QonConnector() override;

    // Credentials must go to the keychain: the check boxes show ticked and
    // cannot be changed (the preference pane's connector).
    void setMustStorePassword(bool must) { iMustStorePassword = must; }
    bool mustStorePassword() const { return iMustStorePassword; }

    // Each cancels the running attempt first, then starts a new one with the
    // progress sheet on the window and answers it (also kept as the running
    // attempt); NULL, with nothing started and nothing told, for a location
    // that does not parse or an address of 0.
    std::shared_ptr<QonConnection> connectToLocation(const QString& location, QWidget* window,
                                                     std::shared_ptr<QonConnectionObserver> observer);
    std::shared_ptr<QonConnection> connectToAddress(uint32_t address, uint16_t port, QWidget* window,
                                                    std::shared_ptr<QonConnectionObserver> observer);
    // An open handle (the observer gets it back). A protected grabber gets an
    // attempt that logs in; an unprotected one needs none: the observer is
    // sent connectionSuccessful at once, before this returns, with a
    // QonDummyConnection for the handle's location, and the answer is NULL.
    // NULL for a NULL handle.
    std::shared_ptr<QonConnection> connectToGrabber(Imbrexor* grabber, QWidget* window,
                                                    std::shared_ptr<QonConnectionObserver> observer);
    // The running attempt, or NULL.
    std::shared_ptr<QonConnection> connection() const { return iConnection; }

    // ---- Sheets (used by the attempt) ----
    void setProgressText(const QString& text);
    // Ends the progress sheet and both credential sheets with return code 0
    // (a sheet that is not shown is left alone).
    void endSheets();
    void beginProgressSheetForWindow(QWidget* window);
    void beginPasswordSheetForWindow(QWidget* window);
    void beginUsernamePasswordSheetForWindow(QWidget* window);
    void progressSheetDone(QWidget* sheet, int returnCode);
    void passwordSheetDone(QWidget* sheet, int returnCode);
    void usernamePasswordSheetDone(QWidget* sheet, int returnCode);
    // The attempt ended: it is dropped when it is the running one.
    void connectorDone(QonGrabberConnection* connection);

public slots:
    // Cancels the running attempt and drops it.
    void cancel(QObject* sender);
    void authenticateWithPassword(QObject* sender);
    void authenticateWithUsernamePassword(QObject* sender);
    void rememberInKeychain(QObject* sender);

private:
    QonConnector() = default;
    bool initWithBundle(const UiBundle* bundle);
    void awakeFromNib();
    std::shared_ptr<QonConnection> keep(std::shared_ptr<QonGrabberConnection> connection);
    void prepareKeychainButton(QCheckBox* button);

    QDialog* iProgressSheet = nullptr;
    QLabel* iProgressLabel = nullptr;
    QProgressBar* iProgressIndicator = nullptr;
    QDialog* iAuthPasswordSheet = nullptr;
    QLabel* iAuthPasswordPrompt = nullptr;
    QLineEdit* iAuthPasswordField = nullptr;
    QCheckBox* iAuthPasswordKeychainButton = nullptr;
    QDialog* iAuthUsernamePasswordSheet = nullptr;
    QLabel* iAuthUsernamePasswordPrompt = nullptr;
    QLineEdit* iAuthUsernamePasswordField = nullptr;
    QLineEdit* iAuthUsernameField = nullptr;
    QCheckBox* iAuthUsernamePasswordKeychainButton = nullptr;
    std::unique_ptr<UiInterface> iTopLevelNibObjects;
    bool iMustStorePassword = false;
    std::shared_ptr<QonGrabberConnection> iConnection;
};
