/*
 * Loads and saves the language/voice combinations as XML through tinyxml2, turns a QR text into
 * the same document, and searches the combination list cyclically. ReadLangVoiceSettings fills
 * each LangVoiceComb with its voices only; FillLanguages must then run to derive each
 * combination's OCR mask and its per-voice index into the shared LANGUAGES list. Both writers go
 * through writeFileAtomically. A QR-built file carries only language and name, so reading it back
 * gives every voice the defaults: engine 0, 22050 Hz, volume and pitch -1.
 */
#include "langvoice.h"

#include "atomicfile.h"
#include "nelvolanguages.h"
#include "paths.h"

#include <QDebug>
#include <climits>
#include <map>
#include <regex>
#include <tinyxml2.h>

using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;
using tinyxml2::XMLPrinter;

std::vector<LangVoiceComb> g_vLangVoiceSettings;
std::vector<LangVoice> LANGUAGES;

namespace {

// Leading decimal digits like atoi, but saturating instead of overflowing.
int32_t parseLeadingInt(const char* s)
{
    if (!s)
        return 0;
    while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\r' || *s == '\f' || *s == '\v')
        ++s;
    bool negative = false;
    if (*s == '+' || *s == '-')
        negative = *s++ == '-';
    int64_t v = 0;
    for (; *s >= '0' && *s <= '9'; ++s) {
        v = v * 10 + (*s - '0');
        // Capping at INT32_MAX + 1 rather than INT32_MAX lets "-2147483648" negate to exactly
        // INT32_MIN, while "99999999999" stops growing at 2147483648 and is then clamped to
        // INT32_MAX; the int64_t never overflows.
        if (v > static_cast<int64_t>(INT32_MAX) + 1)
            v = static_cast<int64_t>(INT32_MAX) + 1;
    }
    if (negative)
        v = -v;
    if (v > INT32_MAX)
        v = INT32_MAX;
    return static_cast<int32_t>(v);
}

int32_t intAttribute(const XMLElement* e, const char* name, int32_t missing)
{
    const char* a = e->Attribute(name);
    // An attribute that is present but not numeric, such as "abc", parses to 0, not to `missing`.
    return a ? parseLeadingInt(a) : missing;
}

bool saveDocument(XMLDocument& doc, const std::string& path)
{
    XMLPrinter printer;
    doc.Print(&printer);
    // CStrSize counts the terminating NUL, which is left out of the file.
    return writeFileAtomically(path, std::string(printer.CStr(), static_cast<size_t>(printer.CStrSize() - 1)));
}

} // namespace

std::string voicesXmlPath()
{
    return nelvo::path("/home/pi/voices.xml");
}

uint64_t ocrLanguageBit(const QString& code)
{
    const QByteArray utf8 = code.toUtf8();
    return nelvo::ocrLanguageMask(std::string_view(utf8.constData(), static_cast<size_t>(utf8.size())));
}

bool ReadLangVoiceSettings(std::vector<LangVoiceComb>& list, const std::string& path)
{
    list.clear();
    const std::string file = path.empty() ? voicesXmlPath() : path;
    XMLDocument doc;
    if (doc.LoadFile(file.c_str()) != tinyxml2::XML_SUCCESS) {
        qWarning() << "ReadLangVoiceSettings can't read" << file.c_str() << doc.ErrorStr();
        return false;
    }
    const XMLElement* root = doc.FirstChildElement();
    // The root is the first top-level element whose name merely contains "Voices", so other
    // elements may come before it.
    while (root && std::string(root->Name()).find("Voices") == std::string::npos)
        root = root->NextSiblingElement();
    if (!root) {
        qWarning() << "ReadLangVoiceSettings no Voices node in" << file.c_str();
        return false;
    }
    for (const XMLElement* v = root->FirstChildElement("voice"); v; v = v->NextSiblingElement("voice")) {
        LangVoiceComb comb;
        const char* enabled = v->Attribute("enabled");
        // Anything but the exact string "true", including a missing attribute, leaves the
        // combination disabled.
        comb.bEnabled = enabled && std::string(enabled) == "true";
        for (const XMLElement* n = v->FirstChildElement("name"); n; n = n->NextSiblingElement("name")) {
            LangVoice voice;
            const char* engine = n->Attribute("engine");
            // Only "espeak" maps to engine 1; a missing or any other engine name gives 0.
            voice.nEngine = engine && std::string(engine) == "espeak" ? 1 : 0;
            voice.nSampleRate = intAttribute(n, "sample_rate", 22050);
            voice.nVolume = intAttribute(n, "volume", -1);
            voice.nPitch = intAttribute(n, "pitch", -1);
            voice.sLanguage = QString::fromUtf8(n->Attribute("language") ? n->Attribute("language") : "");
            voice.sName = QString::fromUtf8(n->GetText() ? n->GetText() : "");
            comb.vVoices.push_back(voice);
        }
        list.push_back(std::move(comb));
    }
    return true;
}

bool WriteLangVoiceSettings(const std::vector<LangVoiceComb>& list, const std::string& path)
{
    XMLDocument doc;
    doc.InsertEndChild(doc.NewDeclaration("xml version=\"1.0\" encoding=\"utf-8\""));
    XMLElement* root = doc.NewElement("Voices");
    doc.InsertEndChild(root);
    for (const auto& comb : list) {
        XMLElement* v = doc.NewElement("voice");
        v->SetAttribute("enabled", comb.bEnabled ? "true" : "false");
        for (const auto& voice : comb.vVoices) {
            XMLElement* n = doc.NewElement("name");
            // Every engine value other than 1 is written as "cerence", which reads back as 0. The
            // OCR mask and engine indices are not stored, because FillLanguages rebuilds them.
            n->SetAttribute("engine", voice.nEngine == 1 ? "espeak" : "cerence");
            n->SetAttribute("sample_rate", voice.nSampleRate);
            n->SetAttribute("volume", voice.nVolume);
            n->SetAttribute("pitch", voice.nPitch);
            n->SetAttribute("language", voice.sLanguage.toUtf8().constData());
            n->SetText(voice.sName.toUtf8().constData());
            v->InsertEndChild(n);
        }
        root->InsertEndChild(v);
    }
    return saveDocument(doc, path);
}

std::vector<std::string> tokenize(const std::string& text, const std::string& pattern)
{
    std::vector<std::string> pieces;
    const std::regex re(pattern, std::regex::ECMAScript);
    std::sregex_token_iterator it(text.begin(), text.end(), re, -1), end;
    for (; it != end; ++it)
        pieces.push_back(*it);
    // The iterator already keeps a leading empty piece and drops a trailing one.
    return pieces;
}

static void buildQrDocument(const std::string& qrText, XMLDocument& doc)
{
    doc.InsertEndChild(doc.NewDeclaration("xml version=\"1.0\" encoding=\"utf-8\""));
    XMLElement* root = doc.NewElement("Voices");
    doc.InsertEndChild(root);
    // Groups are separated by one or more semicolons, and tokens by runs of whitespace, '|' or
    // ','.
    for (const std::string& group : tokenize(qrText, "[;]+")) {
        const std::vector<std::string> tokens = tokenize(group, "[\\s|,]+");
        XMLElement* v = doc.NewElement("voice");
        v->SetAttribute("enabled", !tokens.empty() && tokens.back() == "1" ? "true" : "false");
        // The last token is the enabled flag and the tokens before it are language/name pairs.
        // "eng Anna fra Claire 1" gives 5 tokens, with pairs at k = 0 and 1, and enabled is true.
        // With "eng Anna" the 2 tokens still form one pair, and enabled is false because the last
        // token is "Anna".
        for (size_t k = 0; tokens.size() >= 1 && 2 * k < tokens.size() - 1; ++k) {
            XMLElement* n = doc.NewElement("name");
            n->SetAttribute("language", tokens[2 * k].c_str());
            n->SetText(tokens[2 * k + 1].c_str());
            v->InsertEndChild(n);
        }
        root->InsertEndChild(v);
    }
}

std::string qrTextToVoicesXml(const std::string& qrText)
{
    XMLDocument doc;
    buildQrDocument(qrText, doc);
    XMLPrinter printer;
    doc.Print(&printer);
    return std::string(printer.CStr(), static_cast<size_t>(printer.CStrSize() - 1));
}

bool WriteLangVoiceSettings(const std::string& qrText, const std::string& path)
{
    // An empty text writes nothing, so an existing file stays as it is.
    if (qrText.empty())
        return false;
    // No QR code holds more; longer text is not from a code and would only
    // feed the regular expressions' recursion.
    if (qrText.size() > kMaxQrTextLength) {
        qWarning() << "WriteLangVoiceSettings QR text too long:" << qrText.size();
        return false;
    }
    return writeFileAtomically(path, qrTextToVoicesXml(qrText));
}

void FillLanguages(std::vector<LangVoiceComb>& list, std::vector<LangVoice>& languages)
{
    languages.clear();
    std::map<QString, int32_t> indexByName;
    for (auto& comb : list) {
        comb.vEngineIndx.clear();
        comb.nOcrLangMask = 0;
        for (const auto& voice : comb.vVoices) {
            // Voices are merged by name alone. A later voice with the same name reuses the first
            // one's entry and keeps that entry's engine, rate, volume and pitch.
            auto it = indexByName.find(voice.sName);
            int32_t index;
            if (it == indexByName.end()) {
                index = static_cast<int32_t>(languages.size());
                indexByName.emplace(voice.sName, index);
                languages.push_back(voice);
            } else {
                index = it->second;
            }
            comb.vEngineIndx.push_back(index);
            // An unknown language code adds 0, so the mask can stay 0.
            comb.nOcrLangMask |= ocrLanguageBit(voice.sLanguage);
        }
    }
}

int FirstEnabledVoiceIndex(int start, const std::vector<LangVoiceComb>& list)
{
    const size_t n = list.size();
    if (n == 0)
        return -1;
    // A negative start is converted to unsigned before the modulo. With 4 combinations, -1 becomes
    // 4294967295 % 4 = 3, and a start of 9 begins at 1.
    const size_t first = static_cast<unsigned>(start) % n;
    for (size_t k = 0; k < n; ++k) {
        const size_t i = (first + k) % n;
        if (list[i].bEnabled)
            return static_cast<int>(i);
    }
    return -1;
}

int NextEnabledVoiceIndex(int current, const std::vector<LangVoiceComb>& list)
{
    const size_t n = list.size();
    if (n == 0)
        return -1;
    // k runs from 1 to n, so the current combination is checked last. The double modulo keeps
    // negative positions in range: current -5 with n = 3 and k = 1 gives (-4 % 3 + 3) % 3 = 2.
    for (size_t k = 1; k <= n; ++k) {
        const int64_t sn = static_cast<int64_t>(n);
        const size_t i = static_cast<size_t>(((static_cast<int64_t>(current) + static_cast<int64_t>(k)) % sn + sn) % sn);
        if (list[i].bEnabled)
            return static_cast<int>(i);
    }
    return -1;
}

bool isLastEnabledVoice(int i, const std::vector<LangVoiceComb>& list)
{
    if (i < 0 || static_cast<size_t>(i) >= list.size() || !list[i].bEnabled)
        return false;
    int enabled = 0;
    for (const auto& c : list)
        enabled += c.bEnabled ? 1 : 0;
    return enabled == 1;
}

int FirstVoicedIndex(const std::vector<LangVoiceComb>& list)
{
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i].bEnabled && !list[i].vVoices.empty())
            return static_cast<int>(i);
    }
    // This second pass runs when no enabled combination has voices; it takes any combination with
    // voices, enabled or not.
    for (size_t i = 0; i < list.size(); ++i) {
        if (!list[i].vVoices.empty())
            return static_cast<int>(i);
    }
    return -1;
}
