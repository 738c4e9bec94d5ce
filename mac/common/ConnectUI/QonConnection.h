// Network connection attempts: the QonConnection interface that observers
// see, QonGrabberConnection, which opens a network grabber and logs in on a
// worker thread of its own while its connector shows the sheets, and
// QonDummyConnection, which stands in for an attempt that needs no work.
//
// The interface is QonConnection (it is what callers hold and observers
// receive); the class that does the work is QonGrabberConnection.
//
// Objects are shared (std::shared_ptr); creators answer NULL when they fail.
// Strings are UTF-8 in QString.
//
// Threads: everything runs on the main thread except the worker, which
// opens the grabber, logs in and runs the credentials procedure. The worker
// and the main thread meet only in the condition lock: the worker publishes
// the login's buffers under it and waits for condition 1; the main thread
// writes the buffers and sets condition 1 (an answer), or sets the cancelled
// flag and condition 1 (a cancellation). Every step of the user interface is
// posted to the main thread without waiting; the worker never touches it.
// The worker holds the connection while it runs and hands its reference to
// the main thread with its last posted step, so a connection (with its
// connector and window) always goes on the main thread.
#pragma once

#include "grabber/imbrex.h"
#include "platform/ui/ui_core.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class QonConnector;

// One attempt, as the observer and the caller see it.
class QonConnection : public std::enable_shared_from_this<QonConnection> {
public:
    virtual ~QonConnection() = default;
    // The location of the attempt: host name or dotted address, optionally
    // a colon and a port.
    virtual QString address() const = 0;
    // Main thread. Only the first call acts; see QonGrabberConnection.
    virtual void cancelConnection() = 0;
};

// Receives the outcome of an attempt on the main thread; exactly one of the
// three reaches it per attempt.
class QonConnectionObserver {
public:
    virtual ~QonConnectionObserver() = default;
    // The grabber is open and logged in; the observer owns the handle.
    virtual void connectionSuccessful(const std::shared_ptr<QonConnection>& connection, Imbrexor* grabber) = 0;
    // Opening or the login failed (error 1).
    virtual void connectionFailed(const std::shared_ptr<QonConnection>& connection, int32_t error) = 0;
    virtual void connectionCancelled(const std::shared_ptr<QonConnection>& connection) = 0;
};

// How long the progress sheet shows at least, and the pause after every
// credential prompt before the next login, in milliseconds (tests shorten
// them); a negative value restores 2000.
inline constexpr int32_t QON_CONNECT_MINIMUM_PROGRESS = 2000;
inline constexpr int32_t QON_CONNECT_PROMPT_PAUSE = 2000;
void QonConnection_SetMinimumProgress(int32_t milliseconds);
void QonConnection_SetPromptPause(int32_t milliseconds);

// Login buffer sizes of the client library.
inline constexpr size_t QON_CONNECT_USER_SIZE = 32;
inline constexpr size_t QON_CONNECT_PASSWORD_SIZE = 64;

// Copies UTF-8 text into a buffer of `size` bytes: at most size - 1 bytes,
// cut at a character boundary (never inside a multi-byte sequence), always
// terminated. Answers the bytes copied. Nothing for a NULL buffer or size 0.
size_t QonConnection_CopyText(char* to, size_t size, const QString& text);
// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or
// values above U+10FFFF).
bool QonConnection_IsUtf8(const char* text, size_t length);

// An attempt to open a network grabber and log in, made by QonConnector only.
class QonGrabberConnection : public QonConnection {
public:
    // Each starts the attempt at once (progress sheet, then the worker); NULL
    // (and no attempt) for a location that does not parse, an address of 0
    // or a NULL handle.
    static std::shared_ptr<QonGrabberConnection> initWithConnector(
        std::shared_ptr<QonConnector> connector, const QString& location, QWidget* window,
        std::shared_ptr<QonConnectionObserver> observer);
    // The location becomes "a.b.c.d" for port 0 or 5557, else "a.b.c.d:port".
    static std::shared_ptr<QonGrabberConnection> initWithConnector(
        std::shared_ptr<QonConnector> connector, uint32_t address, uint16_t port, QWidget* window,
        std::shared_ptr<QonConnectionObserver> observer);
    // Owns the handle from here on (closed when the connection goes unless
    // it was handed to the observer).
    static std::shared_ptr<QonGrabberConnection> initWithConnector(
        std::shared_ptr<QonConnector> connector, Imbrexor* grabber, QWidget* window,
        std::shared_ptr<QonConnectionObserver> observer);
    ~QonGrabberConnection() override;

    QString address() const override { return iLocation; }
    QString grabberId() const;  // empty until the grabber is open
    // Main thread, only the first call acts: marks the attempt cancelled,
    // wakes a worker waiting for credentials (it gives up), ends the sheets
    // and sends the observer connectionCancelled, unless the attempt already
    // reported its outcome. The worker finishes its current step; later
    // reports find the attempt cancelled and send nothing.
    void cancelConnection() override;

    // The user's answer to a credential sheet (main thread): copies the user
    // name (where the grabber takes one) and the password into the login's
    // buffers, cut to 31 and 63 bytes at a character boundary, keeps the
    // keychain choice, shows the progress sheet with "Authenticating..." and
    // wakes the worker.
    void setUsername(const std::optional<QString>& username, const QString& password, bool keychain);

    // The credentials procedure of the login (worker thread).
    int authCallback(char* username, char* password);

private:
    QonGrabberConnection() = default;
    bool init(std::shared_ptr<QonConnector> connector, QWidget* window,
              std::shared_ptr<QonConnectionObserver> observer);
    void start();
    static void connectThread(std::shared_ptr<QonGrabberConnection> self);
    void connectThread();
    bool authPrompt(char* username, char* password);
    void authDialog();
    void commitCredentials();
    enum class Report { Success, Failure, Cancel };
    void notifyObserver(Report report);
    void notifyObserverOnSuccess();
    void notifyObserverOnFailure();
    void notifyObserverOnCancel();
    void done();
    void setGrabberId(const char* id);

    QPointer<QWidget> iWindow;                      // window the sheets attach to
    std::shared_ptr<QonConnector> iConnector;
    Imbrexor* iGrabber = nullptr;                   // owned until handed to the observer
    QString iLocation;
    std::string iLocationUtf8;
    uint32_t iIPaddr = 0;                           // first octet in the high byte
    uint16_t iPort = 0;                             // 0: the default
    mutable std::mutex iGrabberIdLock;              // a leaf: the worker sets the id
    QString iGrabberId;
    std::shared_ptr<QonConnectionObserver> iObserver;
    int32_t iError = 0;
    UiConditionLock iLock{1};                       // 0: the worker waits for an answer, 1: answered
    char* iUsername = nullptr;                      // the login's buffers while the worker waits
    char* iPassword = nullptr;
    bool iRememberInKeychain = false;
    std::atomic<bool> iCancelled{false};
    bool iReported = false;                         // main thread: an outcome reached the observer
    int32_t iAttempts = 0;                          // worker: credential requests so far
    // Worker: what the user typed at the last prompt, stored in (or removed
    // from) the keychain only once a login with it succeeded.
    bool iAnswered = false;
    bool iHasUser = false;
    char iAnsweredUser[QON_CONNECT_USER_SIZE] = {};
    char iAnsweredPassword[QON_CONNECT_PASSWORD_SIZE] = {};
    bool iAnsweredRemember = false;
};

// Stands in for an attempt that needed no work (an unprotected grabber
// handed to the connector).
class QonDummyConnection : public QonConnection {
public:
    // NULL when the text is NULL or not UTF-8.
    static std::shared_ptr<QonDummyConnection> initWithAddress(const char* address);
    static std::shared_ptr<QonDummyConnection> connectorWithAddress(const char* address)
    {
        return initWithAddress(address);
    }
    QString address() const override { return iAddress; }
    void cancelConnection() override {}

private:
    QonDummyConnection() = default;
    QString iAddress;
};

// The credentials procedure handed to ImbrexNet_Auth (context = the
// QonGrabberConnection): 1 tries the buffers' credentials, 0 gives up.
int QonConnectAuthProc(char* username, char* password, void* context);
