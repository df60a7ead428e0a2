/*
 * Builds a picture file name from the folder, the model and the local time, adds a numeric suffix
 * until the name is free, makes the folder and has the chart render itself into that file at the
 * fixed picture size; the operator's failure text is built here as well.
 */
#include "record/ChartSnapshot.h"

#include "platform/chart/ChartCtrl.h"

#include <QDir>
#include <QFileInfo>

namespace kinetra {

namespace {

constexpr char kNameMiddle[] = "_Wave_shape_";
constexpr char kTimeFormat[] = "yyyyMMddHHmmss"; // %Y%m%d%H%M%S
constexpr char kExtension[] = ".png";

} // namespace

QString picturePath(const QString& folder, const QString& model, const QDateTime& localTime,
                    const std::function<bool(const QString& path)>& taken) {
    const QString stem =
        folder + u'/' + model + QLatin1String(kNameMiddle) + localTime.toString(QLatin1String(kTimeFormat));
    QString path = stem + QLatin1String(kExtension);
    // The suffix starts at 2 and taken() is asked once per candidate, so when the plain name and
    // "_2" both exist the result ends in "_3.png".
    for (int n = 2; taken(path); ++n)
        path = stem + u'_' + QString::number(n) + QLatin1String(kExtension);
    return path;
}

QString pictureFailedText(int language, const QString& path) {
    if (language == 0) return QStringLiteral("截图保存失败:\n%1\n请检查图片文件夹能否创建和写入。").arg(path);
    return QStringLiteral("The picture could not be saved:\n%1\nCheck that the picture folder can be created "
                          "and written to.")
        .arg(path);
}

SnapshotResult saveChartSnapshot(const chart::CChartCtrl& chart, const QString& folder, const QString& model,
                                 const QDateTime& localTime) {
    SnapshotResult result;
    // The path is chosen before the folder is made, so a result whose folder could not be created
    // still names the intended file for pictureFailedText.
    result.path =
        picturePath(folder, model, localTime, [](const QString& p) { return QFileInfo::exists(p); });
    // mkpath also succeeds when the folder is already there; only a folder that cannot be made
    // stops the save, with saved left false.
    if (!QDir().mkpath(folder)) return result;
    result.saved = chart.SaveAsImage(result.path, QRect(0, 0, kPictureWidth, kPictureHeight));
    return result;
}

} // namespace kinetra
