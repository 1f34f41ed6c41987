#pragma once

#include "platform/SymbolImage.h"

#include <gtest/gtest.h>

#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QString>

namespace orvella::test {

// The shape of a drawn symbol: its opacity at `extent` pixels, colour left out, so that two
// symbols tinted alike or apart compare by what they show.
inline QImage symbolShape(const QPixmap &pixmap, int extent)
{
    if (pixmap.isNull())
        return {};
    return pixmap.toImage()
        .scaled(extent, extent, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
        .convertToFormat(QImage::Format_Alpha8);
}

inline QImage symbolShape(const QIcon &icon, int extent)
{
    return symbolShape(icon.pixmap(QSize(extent, extent)), extent);
}

// A symbol name without a mapping is reported as a warning; in tests it fails the running
// test, so that a view naming a symbol the program has no icon for is caught where it is built.
inline bool &unmappedSymbolsAllowedFlag()
{
    static bool allowed = false;
    return allowed;
}

// While it lives, names without a mapping are asked for on purpose.
struct UnmappedSymbolsAllowed
{
    UnmappedSymbolsAllowed() { unmappedSymbolsAllowedFlag() = true; }
    ~UnmappedSymbolsAllowed() { unmappedSymbolsAllowedFlag() = false; }
    UnmappedSymbolsAllowed(const UnmappedSymbolsAllowed &) = delete;
    UnmappedSymbolsAllowed &operator=(const UnmappedSymbolsAllowed &) = delete;
};

// For the test entry point.
void installUnmappedSymbolGuard();

// What a symbol without an icon of its own shows: the information symbol.
inline QImage informationShape(int extent)
{
    const UnmappedSymbolsAllowed asked;
    return symbolShape(symbolPixmap(QStringLiteral("no.such.symbol"), Qt::black, extent), extent);
}

// Whether a shape shows nothing at all (a blank button or label).
inline bool isBlankShape(const QImage &shape)
{
    for (int y = 0; y < shape.height(); ++y) {
        const uchar *line = shape.constScanLine(y);
        for (int x = 0; x < shape.width(); ++x)
            if (line[x] > 32)
                return false;
    }
    return true;
}

} // namespace orvella::test
