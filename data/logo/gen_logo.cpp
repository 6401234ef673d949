// Draws the two start-up images of generation V and VI cards from the
// program's own icon and name, and writes them as raw pixels: 912 x 499,
// rows top to bottom, RGB565 little-endian, 910,176 bytes each (the layout
// src/tools/logo.h describes).
//   gen_logo ICON.svg OUTDIR  ->  OUTDIR/startup_a.raw, OUTDIR/startup_b.raw
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <cstdio>
#include <string>
#include <vector>

#include "app/atomic_file.h"
#include "tools/logo.h"

namespace {

// The size comes from tools/logo.h; with the header's 912 x 499 and 2 bytes a pixel, this gives
// the 910,176 bytes checked in main.
constexpr int kW = static_cast<int>(vkm::kLogoWidth);
constexpr int kH = static_cast<int>(vkm::kLogoHeight);

// Gradient ends, the two text colours, and whether the icon sits at the left or right edge.
struct Scheme {
    QColor top, bottom, title, subtitle;
    bool iconLeft;
};

// The icon as the SVG draws it; a plain cartridge where no SVG reader is
// installed.
QImage Icon(const QString& svg, int size) {
    // The reader renders the SVG at size x size; if it returns a null image (no SVG reader,
    // unreadable file), a cartridge is drawn instead.
    QImageReader reader(svg);
    reader.setScaledSize(QSize(size, size));
    QImage img = reader.read();
    if (!img.isNull()) return img.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    img = QImage(size, size, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(QColor("#2f5d8a"));
    p.setPen(QPen(QColor("#1b3a57"), size / 32.0));
    // Every coordinate is a fraction of size, so the fallback scales; with 340 the body is about
    // 211 x 299 pixels.
    p.drawRoundedRect(QRectF(size * 0.19, size * 0.06, size * 0.62, size * 0.88), size * 0.08, size * 0.08);
    p.setBrush(QColor("#e8eef4"));
    p.setPen(Qt::NoPen);
    p.drawRect(QRectF(size * 0.28, size * 0.16, size * 0.44, size * 0.31));
    p.setBrush(QColor("#d9b44a"));
    for (int i = 0; i < 4; ++i) p.drawRect(QRectF(size * (0.27 + 0.11 * i), size * 0.72, size * 0.06, size * 0.16));
    return img;
}

QImage Draw(const QImage& icon, const Scheme& c) {
    // RGB32 gives each scanline 32-bit QRgb pixels, the layout Rgb565 reads directly.
    QImage img(kW, kH, QImage::Format_RGB32);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    QLinearGradient g(0, 0, 0, kH);
    g.setColorAt(0, c.top);
    g.setColorAt(1, c.bottom);
    p.fillRect(img.rect(), g);
    // The icon is 60 pixels from its edge; with the 340-pixel icon the right-hand x is 912 - 60 -
    // 340 = 512, and y is (499 - 340) / 2 = 79.
    const int iconX = c.iconLeft ? 60 : kW - 60 - icon.width();
    p.drawImage(iconX, (kH - icon.height()) / 2, icon);
    // The text box is 912 - 340 - 150 = 422 wide: from 430 to 852 with the icon left, or from 60
    // to 482 with the icon right, leaving 30 pixels before the icon at 512.
    const QRect text = c.iconLeft ? QRect(60 + icon.width() + 30, 0, kW - icon.width() - 150, kH)
                                  : QRect(60, 0, kW - icon.width() - 150, kH);
    QFont title("Sans Serif");
    title.setPixelSize(96);
    title.setBold(true);
    p.setFont(title);
    p.setPen(c.title);
    // The box's bottom moves up by 499 / 2 - 40 = 209, to y 289, where the title's bottom is
    // aligned.
    p.drawText(text.adjusted(0, 0, 0, -kH / 2 + 40), Qt::AlignHCenter | Qt::AlignBottom, "Velkora");
    QFont sub("Sans Serif");
    sub.setPixelSize(44);
    p.setFont(sub);
    p.setPen(c.subtitle);
    // The box's top moves down by 249 + 50 = 299, so the subtitle starts about 10 pixels below the
    // title's box.
    p.drawText(text.adjusted(0, kH / 2 + 50, 0, 0), Qt::AlignHCenter | Qt::AlignTop, "File Manager");
    p.end();
    return img;
}

std::vector<uint8_t> Rgb565(const QImage& img) {
    std::vector<uint8_t> out;
    out.reserve(vkm::kLogoBytes);
    for (int y = 0; y < kH; ++y) {
        const QRgb* row = reinterpret_cast<const QRgb*>(img.constScanLine(y));
        for (int x = 0; x < kW; ++x) {
            // Red and blue keep their top 5 bits, green its top 6: #d9b44a gives 27 << 11 | 45 <<
            // 5 | 9 = 0xDDA9.
            const uint16_t v = static_cast<uint16_t>(((qRed(row[x]) >> 3) << 11) | ((qGreen(row[x]) >> 2) << 5) |
                                                     (qBlue(row[x]) >> 3));
            // The low byte is written first, so 0xDDA9 is stored as A9 DD.
            out.push_back(static_cast<uint8_t>(v & 0xFF));
            out.push_back(static_cast<uint8_t>(v >> 8));
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: gen_logo ICON.svg OUTDIR\n");
        return 64;
    }
    // The offscreen platform lets QGuiApplication, needed for the fonts and the image readers,
    // start without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const QImage icon = Icon(QString::fromLocal8Bit(argv[1]), 340);
    const Scheme a{QColor("#1b3a57"), QColor("#2f5d8a"), QColor("#ffffff"), QColor("#d9b44a"), true};
    const Scheme b{QColor("#f4f7fa"), QColor("#d5e0ea"), QColor("#1b3a57"), QColor("#2f5d8a"), false};
    const std::string dir = argv[2];
    int rc = 0;
    for (const auto& [name, scheme] : {std::pair{"startup_a.raw", a}, std::pair{"startup_b.raw", b}}) {
        const std::vector<uint8_t> bytes = Rgb565(Draw(icon, scheme));
        // A size mismatch stops at once; a failed write only sets rc, so the other image is still
        // written.
        if (bytes.size() != vkm::kLogoBytes) {
            std::fprintf(stderr, "gen_logo: %s came out %zu bytes\n", name, bytes.size());
            return 1;
        }
        const vkm::FileWriteResult w = vkm::WriteFileAtomic(dir + "/" + name, bytes);
        if (!w) {
            std::fprintf(stderr, "gen_logo: %s/%s: %s\n", dir.c_str(), name, w.error.c_str());
            rc = 1;
        }
    }
    return rc;
}
