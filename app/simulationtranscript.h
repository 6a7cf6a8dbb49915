#pragma once
// The simulation's transcript: one JSON object per line for everything
// handed to a speech engine and for the first word of each page, timed from
// that page's snapshot. Main thread only.
#include "simulationtap.h"

#include <QElapsedTimer>
#include <QFile>
#include <QString>
#include <functional>

namespace nelvo::sim {

class Transcript : public SpeechObserver
{
public:
    Transcript();
    ~Transcript() override;
    // Empty path: nothing is written, but pages and events are still counted.
    bool open(const QString& path, QString& error);

    // A snapshot was taken: a new page starts.
    void snapshot();
    // The reader reported a word; only the first of a page is written.
    void wordReported();
    void spoken(SpokenKind kind, const QString& text, const QString& key) override;

    int page() const { return m_page; }
    bool firstWordSeen() const { return m_firstWordSeen; }
    // Called after each line; lets the simulation react to messages such as the end of the text.
    std::function<void(SpokenKind, const QString& text, const QString& key)> onSpoken;

    // One transcript line, without the line end.
    static QByteArray line(int page, qint64 ms, const char* kind, const QString* text, const QString* key);

private:
    qint64 elapsed() const;
    void write(const QByteArray& line);

    QFile m_file;
    QElapsedTimer m_sincePage;
    int m_page = 0;
    bool m_firstWordSeen = false;
};

} // namespace nelvo::sim
