#pragma once
// The camera calibration and focus check: a printed calibration page is
// photographed at full resolution and compared with the stored reference
// capture: the page frame must be visible, nine patches must be found where
// the reference has them and must be sharp. Runs on the controller's thread.
#include <QString>
#include <opencv2/core.hpp>
#include <string>
#include <utility>
#include <vector>

namespace calibration {
inline constexpr int kPatchSize = 100;
inline constexpr double kScoreLimit = 0.6;
inline constexpr double kFocusLimit = 122;
inline constexpr double kFrameAreaLimit = 150000;
} // namespace calibration

// True when the page and all patches were found; `bad` gets the numbers of
// blurred patches (0..8, row order), or -1 alone when the frame is missing.
bool compareImage(const cv::Mat& raw, const cv::Mat& refRaw, std::vector<int>& bad);
bool FindMainFrameInCalibImg(const cv::Mat& grey);
// (best match score, focus value)
std::pair<double, double> MatchPatchToImg(const cv::Mat& img, const cv::Point& pt, int imgSize, const cv::Mat& ref,
                                          const cv::Point& refPt, int refSize, double angleStep, double maxAngle);
cv::Mat getRotatedPatch(const cv::Mat& ref, int size, const cv::Point& centre, double angle);
// Mean morphological gradient of the n sharpest edge pixels.
float checkFocus(const cv::Mat& img, int n);
// Centre of patch 0..8 in a half-resolution capture of the given size.
cv::Point calibrationPatchCentre(const cv::Size& halfRes, int patch);

// What the controller's onCheckCameraFocusImage does with the outcome.
struct FocusCheckOutcome
{
    enum Kind { NoReference, Good, BadPatches, NoFrame, NoPage };
    Kind kind = NoReference;
    std::vector<int> badPatches;
    // Spoken as written (no catalogue); empty for NoReference (beep only).
    QString text;
    // Good and BadPatches end with the arm-closing sound and the log "FOUND".
    bool playCloseArmSound = false;
};

// Runs the whole check on a snapshot against "/opt/nelvo/Distrib/Data/FocusTestImg.bmp".
FocusCheckOutcome runFocusCheck(const cv::Mat& raw);
// The same against a reference already read (empty: NoReference).
FocusCheckOutcome evaluateFocusCheck(const cv::Mat& raw, const cv::Mat& refRaw);
std::string focusTestImagePath();
