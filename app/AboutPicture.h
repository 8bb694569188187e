// The pictures of the window, drawn in code: the About picture and the window icon.
#pragma once

#include <QImage>

/// Width and height of the About picture.
constexpr int AboutPictureWidth = 318;
constexpr int AboutPictureHeight = 369;

/// The About picture: a "Client" panel with an ear and a "Server" panel with an eye, each with two plugs
/// joined by a cable and the product name beneath; transparent around the panels. Needs a
/// QGuiApplication (it draws text).
QImage DrawAboutPicture();

/// The window icon at size × size pixels: two plugs joined by a cable on a rounded square. Draws no
/// text, so it needs no application object.
QImage DrawWindowIcon(int size);
