/*
 * Maps a picture id to its Qt resource path and loads it.
 */
#include "res/pictures/Pictures.h"

namespace kinetra {

QString picturePath(int id) {
    return QStringLiteral(":/pictures/%1.png").arg(id);
}

QImage loadPicture(int id) {
    return QImage(picturePath(id));
}

} // namespace kinetra
