#pragma once
// The device on a PC: simulated board, USB keypad, USB key and camera scene
// behind the program's own seams, driven by a control channel (lines on
// standard input or a local socket). Lives in the main thread.
#include "simulationcommand.h"
#include "simulationtranscript.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>
#include <atomic>
#include <deque>
#include <memory>
#include <thread>

class HWHandler;
class MainController;
class SimulatedCamera;

namespace nelvo::device {
class SimulatedBoard;
class SimulatedUsbKeypad;
} // namespace nelvo::device

namespace nelvo::sim {

struct Options
{
    bool simulate = false;
    bool headless = false;
    QString controlSocket; // empty: standard input
    QString transcriptPath;
};

// Picks the simulation's options out of the command line; the device's own
// arguments ("silent") are left alone. False with an error for bad options.
bool parseOptions(int argc, char** argv, Options& options, QString& error);

// Page images bigger than this are refused before they are decoded.
inline constexpr qint64 kMaxPagePixels = 100LL * 1000 * 1000;
inline constexpr int kMaxPageSide = 16384;
// Checks that path names a readable image of a usable size, without decoding it.
bool checkPageImage(const QString& path, QString& error);

class Simulation : public QObject
{
    Q_OBJECT
public:
    explicit Simulation(const Options& options, QObject* parent = nullptr);
    ~Simulation() override;

    // Before the controller exists: puts the simulated hardware behind the seams.
    bool install(QString& error);
    // Once the controller exists: follows the device's own signals.
    void attach(MainController* controller);
    // Starts reading commands.
    bool startControl(QString& error);

    Transcript& transcript() { return m_transcript; }

public slots:
    // One control line (main thread); replies go to stderr and to replyFd when given.
    void handleLine(const QString& line, int replyFd = -1);

signals:
    void message(QString text);

private slots:
    void onReaderReady();
    void onTargetNotFound();
    void onImageReceived(bool bPlayShutterSound);
    void onWordPositionChanged();

private:
    enum class Waiting
    {
        Nothing,
        Ready,
        End,
        Idle,
        Timer,
    };

    void pump();
    bool execute(const Command& c);
    void waitFor(Waiting what, int timeoutMs);
    void finishWait(bool success);
    void checkIdle();
    bool speechIdle() const;
    void say(const QString& text, int replyFd = -1);

    bool placePage(const QString& path);
    bool removePage();
    bool showQr(const QString& text);
    bool hideQr();
    bool insertUsbKey(const QString& folder);
    bool removeUsbKey();

    // Control thread: standard input, or the clients of the control socket one after another.
    void controlLoop(int listenFd);
    // Reads lines from fd until it ends or a stop; false when stopped.
    bool readLines(int fd, int replyFd);

    Options m_options;
    Transcript m_transcript;
    std::shared_ptr<nelvo::device::SimulatedBoard> m_board;
    std::unique_ptr<nelvo::device::SimulatedUsbKeypad> m_keypad;
    std::shared_ptr<SimulatedCamera> m_camera;
    HWHandler* m_hw = nullptr;

    std::deque<Command> m_queue;
    std::deque<Command> m_readSteps; // the rest of a "read" command
    Waiting m_waiting = Waiting::Nothing;
    QTimer m_waitTimer;
    QTimer m_idlePoll;
    QElapsedTimer m_idleSince;
    bool m_ready = false;        // the camera sees the empty tray
    bool m_endOfText = false;    // the page in hand has been read to its end
    bool m_pagePlaced = false;
    bool m_quitWhenDrained = false;
    QString m_usbFolder;

    std::thread m_controlThread;
    int m_listenFd = -1;
    std::atomic<int> m_clientFd{-1};
    std::atomic<bool> m_stop{false};
};

} // namespace nelvo::sim
