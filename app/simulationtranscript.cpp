/*
 * Writes a transcript with one JSON object per line, covering speech reports and the first
 * reported word of each page. The constructor registers the object as the global speech observer,
 * and the destructor removes it. snapshot() starts a new page: it raises the counter, clears the
 * first-word flag and restarts the clock, so each line's ms counts from the latest snapshot.
 * spoken() and wordReported() build lines with line() and pass them to write(), which drops them
 * unless open() opened a file.
 */
#include "simulationtranscript.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace nelvo::sim {

Transcript::Transcript()
{
    m_sincePage.start();
    setSpeechObserver(this);
}

Transcript::~Transcript()
{
    setSpeechObserver(nullptr);
}

bool Transcript::open(const QString& path, QString& error)
{
    // With no path, m_file stays closed, so write() drops every line while the page count and
    // first-word flag still change.
    if (path.isEmpty())
        return true;
    m_file.setFileName(path);
    if (!m_file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) {
        error = "cannot write the transcript " + path + ": " + m_file.errorString();
        return false;
    }
    return true;
}

qint64 Transcript::elapsed() const
{
    return m_sincePage.elapsed();
}

void Transcript::snapshot()
{
    ++m_page;
    m_firstWordSeen = false;
    m_sincePage.restart();
}

void Transcript::wordReported()
{
    if (m_firstWordSeen)
        return;
    m_firstWordSeen = true;
    write(line(m_page, elapsed(), "first_word", nullptr, nullptr));
}

void Transcript::spoken(SpokenKind kind, const QString& text, const QString& key)
{
    // An empty key leaves the key field out, so only catalogue messages carry one.
    write(line(m_page, elapsed(), spokenKindName(kind), &text, key.isEmpty() ? nullptr : &key));
    if (onSpoken)
        onSpoken(kind, text, key);
}

QByteArray Transcript::line(int page, qint64 ms, const char* kind, const QString* text, const QString* key)
{
    // Built by hand to keep the field order readable: page, ms, kind, text, key.
    auto quoted = [](const QString& s) {
        const QByteArray a = QJsonDocument(QJsonObject{{"v", s}}).toJson(QJsonDocument::Compact);
        // Compact JSON of {"v":s} starts with the five bytes {"v": and ends with one }, so mid(5,
        // size - 6) keeps only the quoted, escaped string. For example, {"v":"a"} has 9 bytes, and
        // mid(5, 3) gives "a" with its quotes.
        return a.mid(5, a.size() - 6); // {"v":"..."} -> "..."
    };
    QByteArray out = "{\"page\": " + QByteArray::number(page) + ", \"ms\": " + QByteArray::number(ms) +
                     ", \"kind\": \"" + kind + "\"";
    if (text)
        out += ", \"text\": " + quoted(*text);
    if (key)
        out += ", \"key\": " + quoted(*key);
    out += "}";
    return out;
}

void Transcript::write(const QByteArray& l)
{
    if (!m_file.isOpen())
        return;
    m_file.write(l + "\n");
    m_file.flush(); // readers follow the file while the device talks
}

} // namespace nelvo::sim
