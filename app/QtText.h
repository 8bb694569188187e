// Conversions between the system's texts and colours and Qt's.
#pragma once

#include <QColor>
#include <QString>

#include "MString.h"
#include "SysTypes.h"

/// The text as a QString (both hold UTF-16).
inline QString ToQString(const MString& text) {
    return QString::fromUtf16(text.c_str(), static_cast<qsizetype>(text.Length()));
}

/// The QString as the system's text.
inline MString ToMString(const QString& text) {
    return MString(std::u16string_view(reinterpret_cast<const char16_t*>(text.utf16()),
                                       static_cast<std::size_t>(text.size())));
}

/// A 0x00BBGGRR colour as a QColor; the high byte is ignored.
inline QColor ToQColor(TColor color) {
    return QColor(static_cast<int>(color & 0xFF), static_cast<int>((color >> 8) & 0xFF),
                  static_cast<int>((color >> 16) & 0xFF));
}

/// A QColor as a 0x00BBGGRR colour.
inline TColor ToTColor(const QColor& color) {
    return static_cast<TColor>(color.red()) | (static_cast<TColor>(color.green()) << 8) |
           (static_cast<TColor>(color.blue()) << 16);
}
