/*
 * Runs the application against simulated hardware. It parses the simulation options, installs a
 * simulated board, camera and USB keypad, and reads text commands on a worker thread from stdin or
 * a Unix socket. Each command is handed to the main thread, parsed, and placed in m_queue. A Read
 * command expands into steps in m_readSteps, which pump always takes first. When a step must wait
 * for the reader to be ready, for the end of the text, for silence or for a timer, m_waiting holds
 * pump back until a HWHandler signal, the idle poll or the timeout calls finishWait, which queues
 * pump again.
 */
#include "simulation.h"

#include "hwhandler.h"
#include "maincontroller.h"
#include "simulatedcamera.h"
#include "videodevice.h"
#include "paths.h"
#include "simulatedboard.h"
#include "simulatedkeypad.h"
#include "ttsaudiolayer.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFileInfo>
#include <QImageReader>
#include <QFile>
#include <opencv2/imgcodecs.hpp>
#include <QMutexLocker>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace nelvo::sim {

namespace {

// The timeouts are in milliseconds: 60 s for the reader to get ready, 10 min for a page to be read
// to its end, and 2 min for silence.
constexpr int kReadyTimeoutMs = 60000;
constexpr int kEndTimeoutMs = 600000;
constexpr int kIdleTimeoutMs = 120000;
// Speech counts as over when the output has been quiet this long.
constexpr int kQuietMs = 700;
// The USB key the watch finds under the root's "/dev".
constexpr const char* kUsbKeyDevice = "/dev/sda1";

} // namespace

// Arguments that do not start with "--" are skipped. A value option fails when no argument follows
// it or the next one starts with "--"; for example, "--control --headless" reports "--control
// needs a value". The check that these options need --simulate runs after the loop, so their order
// does not matter.
bool parseOptions(int argc, char** argv, Options& options, QString& error)
{
    for (int i = 1; i < argc; ++i) {
        const QString a = QString::fromLocal8Bit(argv[i]);
        auto value = [&](QString& out) {
            if (i + 1 >= argc || QString::fromLocal8Bit(argv[i + 1]).startsWith("--")) {
                error = a + " needs a value";
                return false;
            }
            out = QString::fromLocal8Bit(argv[++i]);
            return true;
        };
        if (a == "--simulate") {
            options.simulate = true;
        } else if (a == "--headless") {
            options.headless = true;
        } else if (a == "--control") {
            if (!value(options.controlSocket))
                return false;
        } else if (a == "--transcript") {
            if (!value(options.transcriptPath))
                return false;
        } else if (a.startsWith("--")) {
            error = "unknown option " + a;
            return false;
        }
    }
    if (!options.simulate && (options.headless || !options.controlSocket.isEmpty() || !options.transcriptPath.isEmpty())) {
        error = "--headless, --control and --transcript need --simulate";
        return false;
    }
    return true;
}

// The image is checked without decoding it: it must exist, be a readable regular file, and have a
// header size within kMaxPageSide per side and kMaxPagePixels in all. A format Qt cannot read
// passes whenever OpenCV has a reader for it.
bool checkPageImage(const QString& path, QString& error)
{
    const QFileInfo info(path);
    if (!info.exists()) {
        error = "no such file: " + path;
        return false;
    }
    if (!info.isFile() || !info.isReadable()) {
        error = "not a readable file: " + path;
        return false;
    }
    QImageReader reader(path);
    reader.setDecideFormatFromContent(true);
    if (!reader.canRead()) {
        // Formats this Qt cannot parse (TIFF without its plugin) are left to OpenCV,
        // which refuses pictures over the pixel limit set in main() before decoding.
        if (!cv::haveImageReader(path.toStdString())) {
            error = "not an image: " + path;
            return false;
        }
        return true;
    }
    const QSize size = reader.size(); // from the header, nothing decoded yet
    if (!size.isValid() || size.isEmpty()) {
        error = "image without a usable size: " + path;
        return false;
    }
    if (size.width() > kMaxPageSide || size.height() > kMaxPageSide ||
        qint64(size.width()) * size.height() > kMaxPagePixels) {
        error = QString("page image too large (%1 x %2 pixels; at most %3 pixels a side and %4 million in all): %5")
                    .arg(size.width())
                    .arg(size.height())
                    .arg(kMaxPageSide)
                    .arg(kMaxPagePixels / 1000000)
                    .arg(path);
        return false;
    }
    return true;
}

// One single-shot timer serves every kind of wait. For a Timer wait, its timeout counts as
// success. For any other wait it counts as failure, reported together with the audio layer's
// state, which is read under the layer's mutex. The transcript hook sets m_endOfText on the
// END_OF_TEXT or TEXT_NOT_FOUND keys. If an End wait is under way, the hook restarts the idle poll
// so the wait can close after the quiet time.
Simulation::Simulation(const Options& options, QObject* parent) : QObject(parent), m_options(options)
{
    m_waitTimer.setSingleShot(true);
    connect(&m_waitTimer, &QTimer::timeout, this, [this] {
        if (m_waiting == Waiting::Timer) {
            finishWait(true);
            return;
        }
        const char* what = m_waiting == Waiting::Ready ? "the reader to get ready"
                           : m_waiting == Waiting::End ? "the end of the text"
                                                       : "silence";
        QString detail;
        {
            QMutexLocker lock(&TtsAudioLayer::m_Mutex);
            if (const TtsAudioLayer* layer = TtsAudioLayer::m_pTtsAudioLayer)
                detail = QString(" (audio state %1, start pending %2, %3 bytes waiting)")
                             .arg(int(layer->state()))
                             .arg(layer->isTimerActive())
                             .arg(layer->buffer() ? layer->buffer()->unread() : 0);
        }
        say(QString("gave up waiting for ") + what + detail);
        finishWait(false);
    });
    m_idlePoll.setInterval(100);
    connect(&m_idlePoll, &QTimer::timeout, this, &Simulation::checkIdle);
    m_transcript.onSpoken = [this](SpokenKind, const QString&, const QString& key) {
        if (key == "END_OF_TEXT" || key == "TEXT_NOT_FOUND")
            m_endOfText = true;
        if (m_waiting == Waiting::End && m_endOfText) {
            m_idleSince.invalidate();
            m_idlePoll.start();
        }
    };
}

// m_stop is set before the join because both reading loops check it after each 100 ms poll. The
// socket file is unlinked only if listening succeeded. The board, camera hardware and keypad are
// undone only when install created them.
Simulation::~Simulation()
{
    m_stop = true;
    if (m_controlThread.joinable())
        m_controlThread.join();
    if (m_listenFd >= 0) {
        ::close(m_listenFd);
        ::unlink(QFile::encodeName(m_options.controlSocket).constData());
    }
    if (!m_usbFolder.isEmpty())
        removeUsbKey();
    if (m_keypad)
        m_keypad->unplug();
    if (m_board)
        nelvo::device::SimulatedBoard::uninstall();
    if (m_camera)
        setDefaultCameraHardware(nullptr, nullptr);
}

// The transcript is opened first, so a failure there returns before any hardware is replaced. A
// keypad that cannot be plugged in is reported, but install still succeeds.
bool Simulation::install(QString& error)
{
    if (nelvo::rootPrefix().empty()) {
        error = "the simulation needs NELVO_ROOT, a private folder standing in for the device's file system "
                "(scripts/simulate prepares one)";
        return false;
    }
    if (!m_transcript.open(m_options.transcriptPath, error))
        return false;
    m_board = nelvo::device::SimulatedBoard::create();
    m_board->install();
    m_camera = std::make_shared<SimulatedCamera>();
    setDefaultCameraHardware(m_camera, m_camera->gpio());
    m_keypad = std::make_unique<nelvo::device::SimulatedUsbKeypad>();
    if (!m_keypad->plug())
        say("the simulated USB keypad could not be created; keypad keys will not work");
    return true;
}

void Simulation::attach(MainController* controller)
{
    if (!controller)
        return;
    // The hardware signals are queued, so these handlers run on the simulation's thread. The image
    // itself is dropped and only the shutter flag is kept.
    m_hw = controller->hwHandler();
    if (m_hw) {
        connect(m_hw, &HWHandler::readerReady, this, &Simulation::onReaderReady, Qt::QueuedConnection);
        connect(m_hw, &HWHandler::targetNotFound, this, &Simulation::onTargetNotFound, Qt::QueuedConnection);
        connect(
            m_hw, &HWHandler::imageReceived, this, [this](cv::Mat, bool shutter) { onImageReceived(shutter); },
            Qt::QueuedConnection);
    }
    connect(controller, &MainController::wordPositionChanged, this, &Simulation::onWordPositionChanged);
}

bool Simulation::startControl(QString& error)
{
    // Without a socket path, no listening socket is made and the control thread reads stdin
    // instead.
    if (!m_options.controlSocket.isEmpty()) {
        const QByteArray path = QFile::encodeName(m_options.controlSocket);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // sun_path must also hold the terminating zero, so a path exactly as long as sun_path is
        // refused.
        if (size_t(path.size()) >= sizeof(addr.sun_path)) {
            error = "control socket path too long: " + m_options.controlSocket;
            return false;
        }
        memcpy(addr.sun_path, path.constData(), size_t(path.size()));
        m_listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::unlink(path.constData()); // a socket left over from an earlier run
        if (m_listenFd < 0 || ::bind(m_listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(m_listenFd, 4) != 0) {
            error = "cannot listen on " + m_options.controlSocket + ": " + QString::fromLocal8Bit(strerror(errno));
            if (m_listenFd >= 0)
                ::close(m_listenFd);
            m_listenFd = -1;
            return false;
        }
        ::chmod(path.constData(), 0600); // only this user may drive the device
    }
    m_controlThread = std::thread([this] { controlLoop(m_listenFd); });
    return true;
}

// With stdin, only reaching the end of input (not a stop) queues the headless quit. With the
// socket, one client is served at a time until it disconnects, and then the next client is
// accepted. The loop returns only when readLines reports a stop.
void Simulation::controlLoop(int listenFd)
{
    if (listenFd < 0) {
        if (readLines(STDIN_FILENO, -1))
            QMetaObject::invokeMethod(
                this,
                [this] {
                    // Without a window nothing else could end the run.
                    if (m_options.headless) {
                        m_quitWhenDrained = true;
                        pump();
                    }
                },
                Qt::QueuedConnection);
        return;
    }
    while (!m_stop) {
        pollfd p{listenFd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        const int client = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        m_clientFd = client;
        // readLines returns true when the client ends its input and false only when m_stop was
        // set.
        const bool ended = readLines(client, client);
        m_clientFd = -1;
        ::close(client);
        if (!ended)
            return;
    }
}

// Lines are handed to the main thread whole; an overlong line is cut off and
// reported as such.
bool Simulation::readLines(int fd, int replyFd)
{
    std::string line;
    bool overlong = false;
    char buf[4096];
    // Each line is copied into a queued call, so handleLine runs on the main thread together with
    // the descriptor the reply should go to.
    auto deliver = [this, replyFd](const QString& l) {
        QMetaObject::invokeMethod(this, [this, l, replyFd] { handleLine(l, replyFd); }, Qt::QueuedConnection);
    };
    while (!m_stop) {
        pollfd p{fd, POLLIN, 0};
        const int r = poll(&p, 1, 100);
        if (r <= 0)
            continue;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        // A read of 0 bytes means end of input, and a real error is treated the same way. A final
        // line without a newline is still delivered, unless it was overlong.
        if (n <= 0) {
            if (!line.empty() && !overlong)
                deliver(QString::fromUtf8(line.data(), int(line.size())));
            return true;
        }
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] == '\n') {
                // The parser names a line over its limit too long.
                deliver(overlong ? QString(int(kMaxLineLength) + 1, QChar('x'))
                                 : QString::fromUtf8(line.data(), int(line.size())));
                line.clear();
                overlong = false;
            } else if (!overlong) {
                line.push_back(buf[i]);
                // Once the limit is passed, the remaining bytes up to the next newline are
                // dropped. For example, with limit L, the (L+1)-th byte sets overlong.
                if (line.size() > kMaxLineLength) {
                    overlong = true;
                    line.clear();
                }
            }
        }
    }
    return false;
}

void Simulation::say(const QString& text, int replyFd)
{
    fprintf(stderr, "nelvo-sim: %s\n", text.toLocal8Bit().constData());
    fflush(stderr);
    // A reply is sent only while replyFd is still the connected client, so stdin commands, which
    // use -1, go only to stderr and the signal. MSG_NOSIGNAL keeps a closed peer from raising
    // SIGPIPE, and the send result is ignored.
    if (replyFd >= 0 && replyFd == m_clientFd) {
        const QByteArray reply = text.toUtf8() + "\n";
        [[maybe_unused]] const ssize_t n = ::send(replyFd, reply.constData(), size_t(reply.size()), MSG_NOSIGNAL);
    }
    emit message(text);
}

void Simulation::handleLine(const QString& line, int replyFd)
{
    // Parse errors are answered to the sender. Commands of kind None are dropped silently;
    // everything else is queued and pump is run.
    const ParseResult r = parseCommand(line.toStdString());
    if (!r.ok) {
        say(QString::fromStdString(r.error), replyFd);
        return;
    }
    if (r.command.kind == CommandKind::None)
        return;
    m_queue.push_back(r.command);
    pump();
}

// Runs queued commands until one has to wait for the device.
void Simulation::pump()
{
    // The loop runs commands until one of them sets m_waiting. Read steps come before m_queue, so
    // the steps of a Read run back to back before any later command.
    while (m_waiting == Waiting::Nothing) {
        Command c;
        if (!m_readSteps.empty()) {
            c = m_readSteps.front();
            m_readSteps.pop_front();
        } else if (!m_queue.empty()) {
            c = m_queue.front();
            m_queue.pop_front();
        } else {
            if (m_quitWhenDrained)
                QCoreApplication::quit();
            return;
        }
        execute(c);
    }
}

// If the reader is already ready, the wait completes on a later turn of the event loop, and
// m_waiting is checked again at that point. For an End wait, idle polling starts here only if the
// end of the text was already heard; otherwise the transcript hook starts it later.
void Simulation::waitFor(Waiting what, int timeoutMs)
{
    m_waiting = what;
    m_waitTimer.start(timeoutMs);
    if (what == Waiting::Ready && m_ready)
        QMetaObject::invokeMethod(this, [this] { if (m_waiting == Waiting::Ready) finishWait(true); }, Qt::QueuedConnection);
    if (what == Waiting::Idle || (what == Waiting::End && m_endOfText)) {
        m_idleSince.invalidate();
        m_idlePoll.start();
    }
}

// A failed wait during a Read clears the remaining steps and takes the page away. Pump is queued
// rather than called, so it runs after the current handler returns.
void Simulation::finishWait(bool success)
{
    if (!success && !m_readSteps.empty()) {
        // A read that cannot go on: take the page away and drop the rest of it.
        m_readSteps.clear();
        if (m_pagePlaced)
            removePage();
    }
    m_waiting = Waiting::Nothing;
    m_waitTimer.stop();
    m_idlePoll.stop();
    QMetaObject::invokeMethod(this, &Simulation::pump, Qt::QueuedConnection);
}

// With no audio layer, the speech counts as idle. Output is busy while the layer is active or its
// start timer is pending. For example, IdleState with 0 unread bytes is idle, IdleState with
// samples waiting is busy, and StoppedState with samples waiting is idle.
bool Simulation::speechIdle() const
{
    QMutexLocker lock(&TtsAudioLayer::m_Mutex);
    const TtsAudioLayer* layer = TtsAudioLayer::m_pTtsAudioLayer;
    if (!layer)
        return true;
    const QAudio::State state = layer->state();
    if (state == QAudio::ActiveState || layer->isTimerActive())
        return false;
    // Stopped or paused output is silent even with samples left in the ring;
    // an idle (starved) one plays as soon as there are some.
    return state != QAudio::IdleState || !layer->buffer() || layer->buffer()->unread() == 0;
}

// Any busy sample resets the quiet period. The wait therefore ends only once at least 700 ms
// separate the first idle poll of an unbroken run from the current one, with polls every 100 ms.
void Simulation::checkIdle()
{
    if (m_waiting != Waiting::Idle && !(m_waiting == Waiting::End && m_endOfText))
        return;
    if (!speechIdle()) {
        m_idleSince.invalidate();
        return;
    }
    if (!m_idleSince.isValid())
        m_idleSince.start();
    if (m_idleSince.elapsed() >= kQuietMs) {
        if (m_waiting == Waiting::End)
            say(QString("page %1 read to the end").arg(m_transcript.page()));
        finishWait(true);
    }
}

// m_ready remembers readiness between waits, so a WaitReady issued after readerReady succeeds at
// once. A missing target or a received image clears it again.
void Simulation::onReaderReady()
{
    m_ready = true;
    if (m_waiting == Waiting::Ready)
        finishWait(true);
}

void Simulation::onTargetNotFound()
{
    m_ready = false;
}

// Only images taken with the shutter sound are recorded in the transcript.
void Simulation::onImageReceived(bool bPlayShutterSound)
{
    m_ready = false;
    if (bPlayShutterSound)
        m_transcript.snapshot();
}

void Simulation::onWordPositionChanged()
{
    m_transcript.wordReported();
}

bool Simulation::execute(const Command& c)
{
    switch (c.kind) {
    case CommandKind::None:
        return true;
    case CommandKind::Place:
        return placePage(QString::fromStdString(c.text));
    case CommandKind::Remove:
        return removePage();
    // The image is validated before any waiting, so a bad file fails at once. Otherwise the Read
    // becomes four steps: wait until ready, place the page, wait for the end, remove the page.
    case CommandKind::Read: {
        QString error;
        if (!checkPageImage(QString::fromStdString(c.text), error)) {
            say(error);
            return false;
        }
        Command ready{CommandKind::WaitReady, {}, 0, 0};
        Command place{CommandKind::Place, c.text, 0, 0};
        Command end{CommandKind::WaitEnd, {}, 0, 0};
        Command remove{CommandKind::Remove, {}, 0, 0};
        m_readSteps = {ready, place, end, remove};
        return true;
    }
    case CommandKind::ArmOpen:
    case CommandKind::ArmClose:
        m_board->setArmOpen(c.kind == CommandKind::ArmOpen);
        return true;
    case CommandKind::ButtonDown:
        m_board->pressButtons(c.value);
        return true;
    case CommandKind::ButtonUp:
        m_board->releaseButtons(c.value);
        return true;
    // The release goes to the front of m_readSteps and runs after holdMs, so it comes before any
    // remaining steps or queued commands.
    case CommandKind::ButtonTap:
        m_board->pressButtons(c.value);
        m_readSteps.push_front(Command{CommandKind::ButtonUp, {}, c.value, 0});
        waitFor(Waiting::Timer, c.holdMs);
        return true;
    case CommandKind::KeyDown:
    case CommandKind::KeyUp:
    case CommandKind::KeyTap: {
        if (!m_keypad || !m_keypad->isPlugged()) {
            say("no simulated keypad");
            return false;
        }
        const bool ok = c.kind == CommandKind::KeyUp ? m_keypad->releaseKey(c.value) : m_keypad->pressKey(c.value);
        // A tap presses now and queues the matching KeyUp after holdMs, just as a button tap does.
        if (c.kind == CommandKind::KeyTap) {
            m_readSteps.push_front(Command{CommandKind::KeyUp, {}, c.value, 0});
            waitFor(Waiting::Timer, c.holdMs);
        }
        return ok;
    }
    case CommandKind::QrShow:
        return showQr(QString::fromStdString(c.text));
    case CommandKind::QrHide:
        return hideQr();
    case CommandKind::UsbInsert:
        return insertUsbKey(QString::fromStdString(c.text));
    case CommandKind::UsbRemove:
        return removeUsbKey();
    case CommandKind::WaitReady:
        waitFor(Waiting::Ready, kReadyTimeoutMs);
        return true;
    case CommandKind::WaitEnd:
        waitFor(Waiting::End, kEndTimeoutMs);
        return true;
    case CommandKind::WaitIdle:
        waitFor(Waiting::Idle, kIdleTimeoutMs);
        return true;
    case CommandKind::Sleep:
        waitFor(Waiting::Timer, c.value);
        return true;
    case CommandKind::Help:
        say(QString::fromStdString(commandHelp()));
        return true;
    // Both queues are cleared, so nothing else runs before the application quits.
    case CommandKind::Quit:
        m_queue.clear();
        m_readSteps.clear();
        QCoreApplication::quit();
        return true;
    }
    return false;
}

// m_endOfText is cleared here, so the end of the previous page cannot finish the wait for this
// one.
bool Simulation::placePage(const QString& path)
{
    QString error;
    if (!checkPageImage(path, error)) {
        say(error);
        return false;
    }
    if (!m_camera || !m_camera->placePage(path.toStdString())) {
        say("cannot place the page " + path);
        return false;
    }
    m_pagePlaced = true;
    m_endOfText = false;
    say("page placed: " + path);
    return true;
}

// Always returns true, even when there is no camera.
bool Simulation::removePage()
{
    if (m_camera)
        m_camera->removePage();
    m_pagePlaced = false;
    return true;
}

bool Simulation::showQr(const QString& text)
{
    if (!m_camera || !m_camera->showQrCode(text.toStdString())) {
        say("cannot show a QR code of this text");
        return false;
    }
    return true;
}

bool Simulation::hideQr()
{
    if (m_camera)
        m_camera->hideQrCode();
    return true;
}

// The folder is made absolute so the symlink resolves from anywhere. Any key already inserted is
// removed first.
bool Simulation::insertUsbKey(const QString& folder)
{
    std::error_code ec;
    const fs::path src = fs::absolute(folder.toStdString(), ec);
    if (ec || !fs::is_directory(src, ec)) {
        say("not a folder: " + folder);
        return false;
    }
    if (!m_usbFolder.isEmpty())
        removeUsbKey();
    // What the update daemon does on the device: the key's file system appears at the media folder.
    const fs::path media = nelvo::path(nelvo::paths::kMedia);
    fs::remove(media, ec); // an empty mount point; a non-empty one stays and fails below
    fs::create_directories(media.parent_path(), ec);
    // Each call given ec clears it on success, so only the result of the symlink decides the check
    // below.
    fs::create_directory_symlink(src, media, ec);
    if (ec) {
        say("cannot mount the USB key folder at " + QString::fromStdString(media.string()) + ": " +
            QString::fromStdString(ec.message()));
        return false;
    }
    // Creating an empty file at the device path is what marks the key as present.
    FILE* dev = fopen(nelvo::path(kUsbKeyDevice).c_str(), "w");
    if (dev)
        fclose(dev);
    m_usbFolder = folder;
    return true;
}

// The device file is removed, and the media path is removed only when it is a symlink, so a real
// folder there is kept. The media folder is then recreated empty, which restores the mount point
// that insertion replaced. Always returns true.
bool Simulation::removeUsbKey()
{
    std::error_code ec;
    fs::remove(nelvo::path(kUsbKeyDevice), ec);
    const fs::path media = nelvo::path(nelvo::paths::kMedia);
    if (fs::is_symlink(media, ec))
        fs::remove(media, ec);
    fs::create_directories(media, ec);
    m_usbFolder.clear();
    return true;
}

} // namespace nelvo::sim
