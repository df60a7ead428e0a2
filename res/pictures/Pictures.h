// The program's pictures, compiled into the window library as the Qt resource
// "pictures". Every picture is a PNG named by its resource id:
//
//   :/pictures/128.png   program icon, 256 x 256 (window and task-bar icon)
//   :/pictures/186.png   toolbar strip, 13 images of 18 x 17 side by side (234 x 17),
//                        white is transparent
//   :/pictures/190.png   main window background, Chinese run, 1830 x 1009
//   :/pictures/192.png   main window background, English run, 1830 x 1009
//   :/pictures/194.png .. :/pictures/199.png
//                        chart-view button pictures, 530 x 30 (see BmpButton.h)
#pragma once

#include <QImage>
#include <QString>

namespace kinetra {

// ":/pictures/<id>.png"
QString picturePath(int id);

// The picture with resource id id; a null image when there is none.
QImage loadPicture(int id);

} // namespace kinetra
