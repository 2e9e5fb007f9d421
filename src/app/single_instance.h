#pragma once

#include <QLocalServer>
#include <QLockFile>
#include <QObject>
#include <QString>

#include <chrono>
#include <memory>

namespace velmora {

// Keeps a player to one launcher at a time. The first launcher takes a lock
// file in `folder` and listens on a local socket beside it; a later start
// finds the lock taken, asks the running launcher over the socket to raise
// its window, and ends. Nothing here touches the game folder: an idle window
// holds no lock on it.
class SingleInstance final : public QObject {
    Q_OBJECT

public:
    enum class Claim {
        // This process is the launcher; activationRequested() tells of later starts.
        Primary,
        // A running launcher took over; this process should end.
        HandedOver,
        // A launcher holds the lock but did not answer in time.
        NoAnswer,
        // The folder cannot hold the lock or the socket: no guard, go on alone.
        Unguarded,
    };

    explicit SingleInstance(QString folder, QObject* parent = nullptr);
    ~SingleInstance() override;

    // The user's runtime folder ($XDG_RUNTIME_DIR).
    static QString defaultFolder();

    // Call once, on the main thread. Waits at most `wait` for a running
    // launcher to answer.
    Claim claim(std::chrono::milliseconds wait = std::chrono::seconds(5));

    // Lets go of the lock and the socket (a process that ends without
    // destructors calls this first).
    void release();

    // Why the last claim() gave NoAnswer or Unguarded.
    QString errorString() const { return error_; }

signals:
    // A later start asked this launcher to show its window.
    void activationRequested();

private:
    bool askRunningLauncher(std::chrono::milliseconds wait);
    void answer();

    QString folder_;
    QLockFile lock_;
    QLocalServer server_;
    QString error_;
};

}  // namespace velmora
