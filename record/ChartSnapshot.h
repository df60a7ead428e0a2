// "Generate picture": the chart as it looks now, in either view, saved as an 800 x 360
// 32-bit PNG in the picture folder beside the program's folder:
//   ../picture/<model>_Wave_shape_<%Y%m%d%H%M%S>.png
// A picture taken in the same second as an earlier one gets "_2", "_3", ... before
// ".png", so it never replaces that one. The folder is made when it is missing. A
// picture that cannot be saved is told to the operator.
#pragma once

#include <QDateTime>
#include <QRect>
#include <QString>

#include <functional>

namespace kinetra {

namespace chart {
class CChartCtrl;
}

inline constexpr char kPictureFolder[] = "../picture";
inline constexpr int kPictureWidth = 800;
inline constexpr int kPictureHeight = 360;

// folder + "/" + model + "_Wave_shape_" + time + ".png", or the first of
// "..._2.png", "..._3.png", ... for which taken() is false.
QString picturePath(const QString& folder, const QString& model, const QDateTime& localTime,
                    const std::function<bool(const QString& path)>& taken);

// The box text of a picture that could not be saved, in language (0 Chinese, 1 English).
QString pictureFailedText(int language, const QString& path);

struct SnapshotResult {
    bool saved = false;
    QString path; // the file written, or the one that could not be
};

// Saves the chart into a new picture file of folder (made when missing).
SnapshotResult saveChartSnapshot(const chart::CChartCtrl& chart, const QString& folder, const QString& model,
                                 const QDateTime& localTime);

} // namespace kinetra
