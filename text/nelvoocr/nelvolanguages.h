#pragma once
// The OCR language bits of the device's language mask, and the recognition
// data each one stands for. Shared by the OCR library and the controller.
#include <cstdint>
#include <string_view>

namespace nelvo {

struct OcrLanguage
{
    std::string_view code;      // the device's three-letter code
    int bit;                    // bit in the 64-bit language mask
    std::string_view tesseract; // the recognition language it loads
};

inline constexpr OcrLanguage kOcrLanguages[] = {
    {"eng", 0, "eng"},  {"fra", 1, "fra"},      {"deu", 2, "deu"},  {"ita", 3, "ita"},  {"spa", 4, "spa"},
    {"por", 5, "por"},  {"dan", 6, "dan"},      {"nld", 7, "nld"},  {"nor", 8, "nor"},  {"swe", 9, "swe"},
    {"rus", 10, "rus"}, {"fin", 11, "fin"},     {"slv", 12, "slv"}, {"pol", 13, "pol"}, {"heb", 17, "heb"},
    {"wel", 18, "cym"}, {"tur", 22, "tur"},     {"hun", 23, "hun"}, {"ces", 24, "ces"}, {"srp", 25, "srp"},
    {"ice", 26, "isl"}, {"afr", 27, "afr"},     {"chn", 29, "chi_sim"}, {"ell", 30, "ell"}, {"kor", 31, "kor"},
    {"ara", 32, "ara"}, {"slk", 33, "slk"},     {"hin", 34, "hin"}, {"tha", 35, "tha"}, {"ukr", 36, "ukr"},
    {"hat", 37, "hat"},
};

// The entry of a device code (exact, case-sensitive), or nullptr.
constexpr const OcrLanguage* ocrLanguageByCode(std::string_view code)
{
    for (const OcrLanguage& l : kOcrLanguages) {
        if (l.code == code)
            return &l;
    }
    return nullptr;
}

// The entry of a bit, or nullptr for the bits no language uses.
constexpr const OcrLanguage* ocrLanguageByBit(int bit)
{
    for (const OcrLanguage& l : kOcrLanguages) {
        if (l.bit == bit)
            return &l;
    }
    return nullptr;
}

// The entry of a recognition language, or nullptr.
constexpr const OcrLanguage* ocrLanguageByTesseract(std::string_view name)
{
    for (const OcrLanguage& l : kOcrLanguages) {
        if (l.tesseract == name)
            return &l;
    }
    return nullptr;
}

// The mask bit of a device code; 0 for an unknown code.
constexpr std::uint64_t ocrLanguageMask(std::string_view code)
{
    const OcrLanguage* l = ocrLanguageByCode(code);
    return l ? (std::uint64_t{1} << l->bit) : 0;
}

} // namespace nelvo
