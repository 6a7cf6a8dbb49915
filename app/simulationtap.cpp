/*
 * Holds one process-wide observer pointer; reportSpoken forwards each spoken item to it and does
 * nothing while none is set, and spokenKindName names kinds, defaulting to "message".
 */
#include "simulationtap.h"

namespace nelvo::sim {

namespace {
SpeechObserver* g_observer = nullptr;
}

void setSpeechObserver(SpeechObserver* observer)
{
    g_observer = observer;
}

void reportSpoken(SpokenKind kind, const QString& text, const QString& key)
{
    if (g_observer)
        g_observer->spoken(kind, text, key);
}

const char* spokenKindName(SpokenKind kind)
{
    switch (kind) {
    case SpokenKind::Stretch:
        return "stretch";
    case SpokenKind::Unit:
        return "unit";
    case SpokenKind::Message:
        break;
    }
    return "message";
}

} // namespace nelvo::sim
