/*
 * Drives the OCR library's plain C functions from the main thread and turns its output into a
 * TextPage. The constructor initialises the library with the language mask 1 that m_nLanguageMask
 * also starts with. startProcess cancels any earlier run, makes a fresh page and starts
 * recognition; a 10 ms timer then polls the status, drains finished lines into the page and emits
 * lineAdded, and on Idle marks the page completed and emits finished. readTextFile and
 * openTextFile fill a page from a saved text file instead, and pageMutex serialises making and
 * dropping the page.
 */
#include "ocrhandler.h"

#include "nelvoocr.h"
#include "paths.h"
#include "textpage.h"

#include <QCoreApplication>
#include <QDebug>
#include <QElapsedTimer>
#include <QFile>
#include <QTextCodec>
#include <QThread>

#include <opencv2/core/mat.hpp>

#include <cstring>

namespace {

// Set by instance() and cleared by destroyInstance(), so a later instance() builds a new handler.
OcrHandler* g_instance = nullptr;

// The library answers a cancel at once; a wait this long means it is broken,
// and the device must not hang on it.
constexpr int kIdleWaitLimitMs = 5000;

// Library fields are fixed-size char arrays that may be full without a terminating NUL; strnlen
// keeps the read inside size, so a 16-byte field full of text gives 16 characters.
QString fromField(const char* field, size_t size)
{
    return QString::fromUtf8(field, static_cast<int>(strnlen(field, size)));
}

} // namespace

OcrHandler::OcrHandler()
{
    const std::string dataFolder = nelvo::path("/opt/nelvo/Distrib");
    const int rc = nelvo_proc_init(dataFolder.c_str(), 1);
    if (rc != 0)
        qWarning() << "Error in nelvo_proc_init()" << rc;
    // Waits at most kIdleWaitLimitMs so the first start does not find the library busy; a timeout
    // is only logged.
    waitForIdle();
    m_pollTimer.setInterval(10);
    connect(&m_pollTimer, &QTimer::timeout, this, &OcrHandler::checkProcess);
}

OcrHandler::~OcrHandler()
{
    // The notify thread emits on this object, so it must finish before the library and page go
    // away.
    if (m_notifyThread.joinable())
        m_notifyThread.join();
    m_pollTimer.stop();
    nelvo_proc_end();
    destroyPage();
}

OcrHandler* OcrHandler::instance()
{
    // Not guarded against concurrent callers; without an application object no post routine is
    // added and the handler is never deleted.
    if (!g_instance) {
        g_instance = new OcrHandler();
        // Before the libraries' own statics go away at exit.
        if (QCoreApplication::instance())
            qAddPostRoutine(&OcrHandler::destroyInstance);
    }
    return g_instance;
}

void OcrHandler::destroyInstance()
{
    delete g_instance;
    g_instance = nullptr;
}

QMutex* OcrHandler::pageMutex()
{
    static QMutex mutex;
    return &mutex;
}

bool OcrHandler::waitForIdle()
{
    QElapsedTimer timer;
    timer.start();
    // Polls the status every millisecond and gives up after 5000 ms with false.
    while (!isIdle()) {
        if (timer.elapsed() > kIdleWaitLimitMs) {
            qWarning() << "OcrHandler: OCR library not idle after" << kIdleWaitLimitMs << "ms, status" << getStatus();
            return false;
        }
        QThread::msleep(1);
    }
    return true;
}

bool OcrHandler::setLanguage(unsigned long long mask)
{
    // Skips the library call when the mask equals the last one the library accepted.
    if (mask == m_nLanguageMask)
        return true;
    const int rc = nelvo_proc_set_ocr_language(mask);
    if (rc != 0) {
        // The library keeps the mask it had; remembering the refused one
        // would let the next identical request report a success.
        qWarning() << "Error in nelvo_proc_set_ocr_language()" << rc;
        return false;
    }
    m_nLanguageMask = mask;
    return true;
}

bool OcrHandler::setLeftToRight(const QString& lang)
{
    // Only "heb" and "ara" select right-to-left; every other code, including an empty one, is
    // left-to-right.
    const int leftToRight = (lang == QLatin1String("heb") || lang == QLatin1String("ara")) ? 0 : 1;
    const int rc = nelvo_proc_set_left_to_right(leftToRight);
    if (rc != 0) {
        qWarning() << "OcrHandler::setLeftToRight: nelvo_proc_set_left_to_right failed" << rc;
        return false;
    }
    return true;
}

void OcrHandler::setForceSingleColumn(bool force)
{
    nelvo_proc_set_force_single_column(force);
}

bool OcrHandler::getForceSingleColumn()
{
    bool force = false;
    nelvo_proc_get_force_single_column(&force);
    return force;
}

void OcrHandler::newPage()
{
    QMutexLocker lock(pageMutex());
    m_pTextPage = std::make_unique<TextPage>();
}

void OcrHandler::destroyPage()
{
    QMutexLocker lock(pageMutex());
    m_pTextPage.reset();
}

bool OcrHandler::startProcess(const cv::Mat& image)
{
    // Cancelling and dropping the old page first keeps lines of an earlier run out of the new
    // page.
    stopProcess();
    if (image.empty()) {
        qWarning() << "Image is empty";
        if (m_pTextPage)
            m_pTextPage->setCompleted();
        emit finished();
        return false;
    }
    newPage();
    const int rc = nelvo_proc_start_with_bayer(image);
    // On failure the empty new page stays, the timer is not started and finished is not emitted.
    if (rc != 0) {
        qWarning() << "Error in nelvo_proc_start_with_bayer()" << rc;
        return false;
    }
    m_pollTimer.start();
    return true;
}

bool OcrHandler::stopProcess()
{
    if (!isIdle()) {
        nelvo_proc_cancel();
        waitForIdle();
    }
    m_pollTimer.stop();
    destroyPage();
    // With -1 as the last number, the first record always opens a paragraph and the counter
    // becomes 0.
    m_nProcessingParagraphNum = -1;
    m_nLastParagraphNum = -1;
    return true;
}

void OcrHandler::checkProcess()
{
    // An Idle status still gets one more fetch, since lines may have been queued after the
    // previous poll; other statuses leave the timer running.
    const QString status = getStatus();
    if (status == QLatin1String("Idle")) {
        if (fetchResults())
            emit lineAdded();
        // A slot of lineAdded may have stopped or replaced the page.
        if (m_pTextPage)
            m_pTextPage->setCompleted();
        m_pollTimer.stop();
        emit finished();
    } else if (status == QLatin1String("Ocring")) {
        if (fetchResults())
            emit lineAdded();
    }
}

bool OcrHandler::fetchResults()
{
    bool any = false;
    OcrLineRecord record;
    // The whole queue is drained even when no page exists, so stale lines do not linger.
    while (nelvo_proc_get_result(&record) == 0) {
        if (!m_pTextPage)
            continue; // nobody wants these lines any more
        // A paragraph opens whenever the record's number changes: numbers 0, 0, 1, 1 give two
        // paragraphs and leave m_nProcessingParagraphNum at 1.
        if (record.nParagraph != m_nLastParagraphNum) {
            m_nLastParagraphNum = record.nParagraph;
            ++m_nProcessingParagraphNum;
            m_pTextPage->addParagraph();
        }
        m_pTextPage->addParagraphLine(fromField(record.szText, sizeof record.szText),
                                      fromField(record.szLanguage, sizeof record.szLanguage));
        any = true;
    }
    return any;
}

bool OcrHandler::readTextFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning() << "OcrHandler::readTextFile: cannot open" << path;
        return false;
    }
    if (file.size() > kMaxTextFileBytes) {
        qWarning() << "OcrHandler::readTextFile: not a page text, too large:" << path << file.size() << "bytes";
        return false;
    }
    // Reading at most limit plus one bytes bounds the read even if the file grew after the size
    // check.
    const QByteArray data = file.read(kMaxTextFileBytes + 1);
    QTextCodec* codec = QTextCodec::codecForName("UTF-8");
    QTextCodec::ConverterState state;
    // Invalid UTF-8 is replaced, not rejected.
    const QString text = codec->toUnicode(data.constData(), data.size(), &state);
    if (state.invalidChars > 0)
        qWarning() << "OcrHandler::readTextFile: invalid UTF-8 in" << path << "-" << state.invalidChars
                   << "characters replaced";

    newPage();
    m_nProcessingParagraphNum = -1;
    m_nLastParagraphNum = 0;
    int lines = 0;
    for (const QString& raw : text.split(QLatin1Char('\n'))) {
        // Blank lines carry nothing and must not leave empty paragraphs behind.
        if (raw.trimmed().isEmpty())
            continue;
        // A leading tab starts a new paragraph, and so does the first kept line: "A\nB\n\tC" gives
        // paragraphs A B and C, each line tagged "default".
        if (m_pTextPage->numParagraphs() == 0 || raw.startsWith(QLatin1Char('\t'))) {
            ++m_nProcessingParagraphNum;
            ++m_nLastParagraphNum;
            m_pTextPage->addParagraph();
        }
        m_pTextPage->addParagraphLine(raw, QStringLiteral("default"));
        ++lines;
    }
    // With no non-blank line the page and counters go back to the state stopProcess leaves.
    if (lines == 0) {
        destroyPage();
        m_nProcessingParagraphNum = -1;
        m_nLastParagraphNum = -1;
        return false;
    }
    return true;
}

bool OcrHandler::openTextFile(const QString& path)
{
    stopProcess();
    if (!readTextFile(path))
        return false;
    m_pTextPage->setCompleted();
    // Assigning to a still joinable std::thread would terminate the process, so the previous
    // notifier is joined first.
    if (m_notifyThread.joinable())
        m_notifyThread.join();
    // Receivers on the main thread get this queued, after this call returns.
    m_notifyThread = std::thread([this] { emit lineAdded(); });
    return true;
}

QString OcrHandler::getStatus()
{
    // A zeroed buffer keeps the text terminated even when the library writes fewer bytes.
    char status[kNelvoOcrStatusSize] = {};
    nelvo_proc_get_status(status);
    return fromField(status, sizeof status);
}

bool OcrHandler::isIdle()
{
    return getStatus() == QLatin1String("Idle");
}

bool OcrHandler::isOcring()
{
    return getStatus() == QLatin1String("Ocring");
}

QString OcrHandler::version()
{
    char text[kNelvoOcrVersionSize] = {};
    nelvo_proc_get_version(text);
    return fromField(text, sizeof text);
}
