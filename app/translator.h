#pragma once
// One message catalogue: key -> language -> text, all byte strings (UTF-8).
#include <map>
#include <string>

class Translator
{
public:
    Translator() = default;

    // Rebuilds the table from an XML catalogue; false (and an empty table)
    // when the file cannot be read or has no root.
    bool Init(const std::string& path);
    void SetLanguage(const std::string& language) { m_language = language; }
    const std::string& language() const { return m_language; }
    // Text in the current language, else English, else the key itself.
    std::string GetString(const std::string& key) const;

    size_t size() const { return m_table.size(); }
    bool hasText(const std::string& key, const std::string& language) const;

private:
    std::string m_language = "eng";
    std::map<std::string, std::map<std::string, std::string>> m_table;
};
