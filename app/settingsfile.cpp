/*
 * Reads and writes the user's settings as OpenCV XML storage, with every field optional so that an
 * absent or unusable key simply leaves the field empty. Integer and flag keys are read through
 * readInt, which accepts whole numbers and real numbers inside the int range. Writing builds the
 * whole document as a string in memory, then replaces the file in one atomic write followed by
 * "sync".
 */
#include "settingsfile.h"

#include "atomicfile.h"
#include "paths.h"
#include "shell.h"

#include <QDebug>
#include <cmath>
#include <limits>
#include <opencv2/core.hpp>
#include <unistd.h>

namespace {

// A real value is truncated toward zero, e.g. 3.9 gives 3 and -2.5 gives -2. NaN, infinities and
// values outside the int range are logged, and out is left as it was. An empty node returns false
// without a warning.
bool readInt(const cv::FileNode& node, const char* key, std::optional<int>& out)
{
    if (node.empty())
        return false;
    if (node.isInt()) {
        out = static_cast<int>(node);
        return true;
    }
    if (node.isReal()) {
        const double d = static_cast<double>(node);
        if (std::isfinite(d) && d >= std::numeric_limits<int>::min() && d <= std::numeric_limits<int>::max()) {
            out = static_cast<int>(d);
            return true;
        }
    }
    qWarning() << "readSettings: ignoring" << key << "of the wrong type";
    return false;
}

} // namespace

std::string settingsFilePath()
{
    return nelvo::path("/home/pi/NelvoSettings.xml");
}

NelvoSettings readSettingsFile(const std::string& path)
{
    const std::string file = path.empty() ? settingsFilePath() : path;
    NelvoSettings s;
    // A missing file returns every field empty, and the storage is never opened.
    if (::access(file.c_str(), F_OK) != 0)
        return s;
    try {
        cv::FileStorage fs(file, cv::FileStorage::READ | cv::FileStorage::FORMAT_XML);
        // Turning an unopened file into an exception sends it down the same removal path as a
        // parse error.
        if (!fs.isOpened())
            throw cv::Exception(cv::Error::StsError, "not a settings file", __func__, __FILE__, __LINE__);
        readInt(fs["nCurrentLangaugeSettingIndx"], "nCurrentLangaugeSettingIndx", s.nCurrentLangaugeSettingIndx);
        std::optional<int> flash;
        if (readInt(fs["bUseCameraFlash"], "bUseCameraFlash", flash))
            s.bUseCameraFlash = *flash != 0;
        const cv::FileNode step = fs["fExposureStep"];
        if (!step.empty()) {
            // Integer and real nodes are both accepted; anything else becomes NaN, so it takes the
            // "not a number" branch.
            const double d = step.isReal() || step.isInt() ? static_cast<double>(step) : NAN;
            if (std::isfinite(d))
                s.fExposureStep = static_cast<float>(d);
            else
                qWarning() << "readSettings: ignoring fExposureStep that is not a number";
        }
        readInt(fs["nSpeechRate"], "nSpeechRate", s.nSpeechRate);
        std::optional<int> lock;
        if (readInt(fs["bKeyLock"], "bKeyLock", lock))
            s.bKeyLock = *lock != 0;
    } catch (const cv::Exception&) {
        // A damaged file goes, so the next write starts clean.
        qWarning() << "readSettings: damaged settings file removed";
        ::unlink(file.c_str());
        nelvo::shell::run("sync");
    }
    return s;
}

bool writeSettingsFile(const NelvoSettings& s, const std::string& path)
{
    const std::string file = path.empty() ? settingsFilePath() : path;
    std::string content;
    try {
        // In memory mode the ".xml" name only selects the format. Nothing reaches the disk until
        // writeFileAtomically.
        cv::FileStorage fs(".xml", cv::FileStorage::WRITE | cv::FileStorage::MEMORY | cv::FileStorage::FORMAT_XML);
        if (s.nCurrentLangaugeSettingIndx)
            fs << "nCurrentLangaugeSettingIndx" << *s.nCurrentLangaugeSettingIndx;
        if (s.bUseCameraFlash)
            fs << "bUseCameraFlash" << (*s.bUseCameraFlash ? 1 : 0);
        if (s.fExposureStep)
            fs << "fExposureStep" << *s.fExposureStep;
        if (s.nSpeechRate && *s.nSpeechRate > 0)
            fs << "nSpeechRate" << *s.nSpeechRate;
        if (s.bKeyLock)
            fs << "bKeyLock" << (*s.bKeyLock ? 1 : 0);
        content = fs.releaseAndGetString();
    } catch (const cv::Exception& e) {
        qWarning() << "writeSettings:" << e.what();
        return false;
    }
    const bool ok = writeFileAtomically(file, content);
    nelvo::shell::run("sync");
    return ok;
}
