/*
 * Loads an XML message catalogue into a key-to-language-to-text map and answers lookups with
 * fallbacks. Init takes the first top-level element whose name contains "Nelvo". Each child of
 * that element is a key, and each grandchild is a language whose text is stored. GetString tries
 * the current language, then "eng", and finally returns the key itself.
 */
#include "translator.h"

#include <QDebug>
#include <tinyxml2.h>

using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;

bool Translator::Init(const std::string& path)
{
    m_table.clear();
    XMLDocument doc;
    if (doc.LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS) {
        qWarning() << "Translator::Init can't load" << path.c_str() << doc.ErrorStr();
        return false;
    }
    const XMLElement* root = doc.FirstChildElement();
    // Top-level siblings are skipped until one whose name contains "Nelvo" is found.
    while (root && std::string(root->Name()).find("Nelvo") == std::string::npos)
        root = root->NextSiblingElement();
    if (!root) {
        qWarning() << "Translator::Init no catalogue root in" << path.c_str();
        return false;
    }
    for (const XMLElement* key = root->FirstChildElement(); key; key = key->NextSiblingElement()) {
        // operator[] creates the key even when it has no language children, so such a key is found
        // but GetString returns the key itself.
        auto& langs = m_table[key->Name()];
        for (const XMLElement* e = key->FirstChildElement(); e; e = e->NextSiblingElement()) {
            const std::string lang = e->Name();
            // Any child whose name contains "Comments" is not stored as a language.
            if (lang.find("Comments") != std::string::npos)
                continue;
            const char* text = e->GetText();
            // First occurrence wins, also across repeated key elements.
            langs.emplace(lang, text ? text : "");
        }
    }
    return true;
}

std::string Translator::GetString(const std::string& key) const
{
    const auto k = m_table.find(key);
    if (k == m_table.end())
        return key;
    auto l = k->second.find(m_language);
    if (l != k->second.end())
        return l->second;
    l = k->second.find("eng");
    if (l != k->second.end())
        return l->second;
    return key;
}

bool Translator::hasText(const std::string& key, const std::string& language) const
{
    const auto k = m_table.find(key);
    return k != m_table.end() && k->second.count(language) > 0;
}
