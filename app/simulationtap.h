#pragma once
// What the controller hands to a speech engine, reported as it happens. On
// the device nobody listens and a report costs one pointer test; the
// simulation records a transcript from it. Main thread only.
#include <QString>

namespace nelvo::sim {

enum class SpokenKind
{
    Stretch, // a stretch of page reading
    Unit,    // a unit spoken by navigation or spelling
    Message, // everything else
};

class SpeechObserver
{
public:
    virtual ~SpeechObserver() = default;
    // text as it came from the page or the catalogue (no engine escapes); key for catalogue messages.
    virtual void spoken(SpokenKind kind, const QString& text, const QString& key) = 0;
};

// Null to stop listening. The observer must outlive its registration.
void setSpeechObserver(SpeechObserver* observer);
void reportSpoken(SpokenKind kind, const QString& text, const QString& key = QString());

const char* spokenKindName(SpokenKind kind);

} // namespace nelvo::sim
