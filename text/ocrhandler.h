#pragma once
// The one OCR handler of the process: drives libNelvoOcr, moves recognised
// lines into the current TextPage and tells the controller about them.
// Lives on the main thread; everything here is called from there.
#include <QMutex>
#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>
#include <thread>

namespace cv {
class Mat;
}
class TextPage;

class OcrHandler : public QObject
{
    Q_OBJECT
public:
    OcrHandler();
    ~OcrHandler() override;

    // The process-wide handler, created on first use (main thread); it lives
    // until the application object goes away.
    static OcrHandler* instance();
    // Ends the process-wide handler early (tear-down); instance() makes a new one.
    static void destroyInstance();
    // Guards creation and destruction of the text page.
    static QMutex* pageMutex();

    bool setLanguage(unsigned long long mask);
    unsigned long long languageMask() const { return m_nLanguageMask; }
    bool setLeftToRight(const QString& lang);
    void setForceSingleColumn(bool force);
    bool getForceSingleColumn();

    bool startProcess(const cv::Mat& image);
    bool stopProcess();
    bool openTextFile(const QString& path);
    bool readTextFile(const QString& path);

    QString getStatus();
    bool isIdle();
    bool isOcring();
    QString version();

    TextPage* textPage() const { return m_pTextPage.get(); }
    int processingParagraphNum() const { return m_nProcessingParagraphNum; }

    // A saved page is a few kilobytes; anything this large is not one and
    // would stall the main thread.
    static constexpr qint64 kMaxTextFileBytes = 2 * 1024 * 1024;

signals:
    void lineAdded();
    void finished();

public slots:
    void checkProcess();

private:
    bool fetchResults();
    void newPage();
    void destroyPage();
    bool waitForIdle();

    unsigned long long m_nLanguageMask = 1;
    int m_nProcessingParagraphNum = -1;
    int m_nLastParagraphNum = -1;
    std::unique_ptr<TextPage> m_pTextPage;
    QTimer m_pollTimer;
    std::thread m_notifyThread;
};
