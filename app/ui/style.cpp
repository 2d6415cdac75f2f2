/*
 * Gives the application its dark look without image files: ApplyAppStyle installs a proxy over
 * Fusion that redraws check boxes and drop-down arrows and drops dialog-button icons, then the
 * palette from AppPalette, a font of at least 10 points and a style sheet. The style sheet paints
 * dialogs, inputs, buttons, menus and tooltips itself, and the palette and proxy style cover what
 * it leaves to the style. MakeLogoPixmap draws the logo in code at the requested size and pixel
 * ratio.
 */
#include "app/ui/style.h"

#include <QApplication>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPalette>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QStyleOption>

namespace {

// Dialogs, message boxes, menus and tooltips in the colours of the main window.
constexpr char kAppStyleSheet[] =
    "QDialog, QMessageBox { background: #2B2F36; }"
    "QLabel { color: #E8EAED; background: transparent; }"
    "QLineEdit, QComboBox { padding: 5px 6px; color: #E8EAED; background: #1F2329; border: 1px solid #4A515C;"
    " border-radius: 4px; selection-background-color: #2F6FEB; }"
    "QLineEdit:focus, QComboBox:focus { border-color: #2F6FEB; }"
    "QComboBox QAbstractItemView { color: #E8EAED; background: #1F2329; border: 1px solid #4A515C;"
    " selection-background-color: #2F6FEB; }"
    "QCheckBox { color: #E8EAED; background: transparent; }"
    "QPushButton { color: #E8EAED; border: 1px solid #4A515C; border-radius: 6px; padding: 7px 18px;"
    " background: #353A42; min-width: 64px; }"
    "QPushButton:hover { background: #3F454E; }"
    "QPushButton:pressed { background: #2A2E34; }"
    "QPushButton:default, QPushButton[primary=\"true\"] { background: #2F6FEB; color: white;"
    " border: 1px solid #2F6FEB; font-weight: 600; }"
    "QPushButton:default:hover, QPushButton[primary=\"true\"]:hover { background: #2A63D4; }"
    // Disabled looks disabled, the default and primary buttons too (their accent would say "press me").
    "QPushButton:disabled, QPushButton:default:disabled, QPushButton[primary=\"true\"]:disabled {"
    " color: #6B7480; background: #2E3238; border: 1px solid #3A4048; }"
    "QLineEdit:disabled, QComboBox:disabled { color: #6B7480; background: #262A30; border-color: #3A4048; }"
    "QCheckBox:disabled, QLabel:disabled { color: #6B7480; }"
    "QMenu { color: #E8EAED; background: #23272D; border: 1px solid #4A515C; padding: 4px 0; }"
    "QMenu::item { padding: 6px 28px 6px 24px; background: transparent; }"
    "QMenu::item:selected { background: #2F6FEB; color: white; }"
    "QMenu::item:disabled { color: #6B7480; }"
    "QMenu::separator { height: 1px; background: #3A4048; margin: 4px 8px; }"
    "QMenu::indicator { width: 12px; height: 12px; left: 6px; }"
    "QToolTip { color: #E8EAED; background: #1F2329; border: 1px solid #4A515C; padding: 3px 5px; }";

// Fusion with a thin chevron for the drop-down arrows, and buttons without icons (an OK with a tick
// icon looks odd next to the dark texts).
class VelmoraStyle : public QProxyStyle {
 public:
  // The proxy takes the Fusion instance made here as its base; every hint and primitive not
  // handled below goes to it.
  VelmoraStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}
  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* data) const override {
    // Zero for this hint makes dialog button boxes show their standard buttons as text only.
    if (hint == SH_DialogButtonBox_ButtonsHaveIcons) return 0;
    return QProxyStyle::styleHint(hint, option, widget, data);
  }
  void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
    // The check box indicator is drawn entirely here, without calling Fusion.
    if (element == PE_IndicatorCheckBox) return DrawCheckBox(option, painter);
    // Every primitive other than the down arrow and the check box keeps Fusion's drawing.
    if (element != PE_IndicatorArrowDown) return QProxyStyle::drawPrimitive(element, option, painter, widget);
    QRectF r = option->rect;
    // The chevron is at most 8 px wide and 60% of a narrower rect: a 10 px rect gives min(8, 6) =
    // 6.
    const qreal w = qMin<qreal>(8, r.width() * 0.6);
    const QPointF c = r.center();
    QColor colour = option->state & State_Enabled ? QColor(0xC4, 0xCA, 0xD2) : QColor(0x6B, 0x74, 0x80);
    // Saving and restoring keeps this pen and antialiasing out of whatever the caller draws next.
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(QPen(colour, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    // A V of width w and height w / 2 centred on the rect: with w = 8 it spans 8 by 4 px.
    painter->drawPolyline(QPolygonF({QPointF(c.x() - w / 2, c.y() - w / 4), QPointF(c.x(), c.y() + w / 4),
                                     QPointF(c.x() + w / 2, c.y() - w / 4)}));
    painter->restore();
  }

 private:
  // A check box that shows on the dark ground: a light frame, filled with the accent and ticked when on.
  static void DrawCheckBox(const QStyleOption* option, QPainter* painter) {
    // The 1.5 px inset keeps the 1.2 px frame and its antialiased edge inside the indicator rect.
    const QRectF r = QRectF(option->rect).adjusted(1.5, 1.5, -1.5, -1.5);
    const bool on = option->state & State_On;
    const bool enabled = option->state & State_Enabled;
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    // Disabled and on: a muted accent and a grey tick.
    const QColor accent = enabled ? QColor(kAccentColour) : QColor(0x34, 0x48, 0x6E);
    // On: a frame in the fill colour; off: a light grey frame when enabled, a darker grey when
    // disabled.
    painter->setPen(QPen(on ? accent : QColor(enabled ? 0x9A : 0x5A, enabled ? 0xA3 : 0x60, enabled ? 0xAF : 0x6A),
                         1.2));
    // Off boxes are filled with the dark base, so they read as a frame on the dark ground.
    painter->setBrush(on ? accent : QColor(kDarkBase));
    painter->drawRoundedRect(r, 3, 3);
    if (on) {
      painter->setPen(QPen(enabled ? QColor(Qt::white) : QColor(0x8C, 0x95, 0xA1), 1.8, Qt::SolidLine,
                           Qt::RoundCap, Qt::RoundJoin));
      // The tick's points are fractions of the box: for a 10 by 10 box at (0, 0) they are (2.2,
      // 5), (4.3, 7.5) and (8, 2.7).
      painter->drawPolyline(QPolygonF({QPointF(r.left() + r.width() * 0.22, r.center().y()),
                                       QPointF(r.left() + r.width() * 0.43, r.bottom() - r.height() * 0.25),
                                       QPointF(r.right() - r.width() * 0.2, r.top() + r.height() * 0.27)}));
    }
    painter->restore();
  }
};

}  // namespace

void ApplyAppStyle(QApplication* app) {
  app->setStyle(new VelmoraStyle);
  app->setPalette(AppPalette());
  QFont font = app->font();
  // A 9-point system font becomes 10 and an 11-point one is kept; a font sized in pixels reports
  // -1 here and so is also set to 10 points.
  if (font.pointSizeF() < 10) font.setPointSizeF(10);
  app->setFont(font);
  // Latin-1 conversion is enough because the style sheet holds only ASCII.
  app->setStyleSheet(QString::fromLatin1(kAppStyleSheet));
}

// Starts from a default palette, so roles not set here keep its colours; each setColor without a
// group sets every colour group.
QPalette AppPalette() {
  QPalette p;
  const QColor text(kDarkText);
  const QColor dim(0x6B, 0x74, 0x80);
  p.setColor(QPalette::Window, QColor(kDarkWindow));
  p.setColor(QPalette::WindowText, text);
  p.setColor(QPalette::Base, QColor(kDarkBase));
  p.setColor(QPalette::AlternateBase, QColor(0x2A, 0x2E, 0x35));
  p.setColor(QPalette::Text, text);
  p.setColor(QPalette::Button, QColor(0x35, 0x3A, 0x42));
  p.setColor(QPalette::ButtonText, text);
  p.setColor(QPalette::BrightText, Qt::white);
  p.setColor(QPalette::Light, QColor(0x4A, 0x51, 0x5C));
  p.setColor(QPalette::Midlight, QColor(0x3D, 0x43, 0x4C));
  p.setColor(QPalette::Mid, QColor(0x30, 0x35, 0x3C));
  p.setColor(QPalette::Dark, QColor(0x18, 0x1B, 0x1F));
  p.setColor(QPalette::Shadow, QColor(0x0E, 0x10, 0x13));
  p.setColor(QPalette::Highlight, QColor(kAccentColour));
  p.setColor(QPalette::HighlightedText, Qt::white);
  p.setColor(QPalette::Link, QColor(0x6E, 0x9C, 0xFF));
  p.setColor(QPalette::ToolTipBase, QColor(kDarkBase));
  p.setColor(QPalette::ToolTipText, text);
  p.setColor(QPalette::PlaceholderText, QColor(0x8C, 0x95, 0xA1));
  // Only the disabled group of the three text roles is dimmed, to the grey the style sheet uses
  // for disabled text.
  for (QPalette::ColorRole role : {QPalette::ButtonText, QPalette::Text, QPalette::WindowText})
    p.setColor(QPalette::Disabled, role, dim);
  return p;
}

QPixmap MakeLogoPixmap(int size, qreal device_pixel_ratio) {
  // The pixmap is made in physical pixels: size 32 at ratio 1.5 gives 48 px, laid out as 32 once
  // the ratio is set.
  const int px = qRound(size * device_pixel_ratio);
  QPixmap pm(px, px);
  // A new pixmap's contents are undefined, so the corners outside the rounded square are cleared
  // first.
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  const qreal s = px;
  QLinearGradient g(0, 0, s, s);
  g.setColorAt(0, QColor(0x4C, 0x8D, 0xFF));
  g.setColorAt(1, QColor(0x1F, 0x4F, 0xC8));
  QPainterPath rounded;
  // Corner radius is 22% of the side.
  rounded.addRoundedRect(QRectF(0, 0, s, s), s * 0.22, s * 0.22);
  p.fillPath(rounded, g);
  // Camera body and lens.
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(255, 255, 255, 235));
  // A white disc of radius 30% of the side, a blue lens of 17% on it, and a small highlight of 5%
  // set up and left of the centre.
  p.drawEllipse(QPointF(s * 0.5, s * 0.5), s * 0.30, s * 0.30);
  p.setBrush(QColor(0x1F, 0x4F, 0xC8));
  p.drawEllipse(QPointF(s * 0.5, s * 0.5), s * 0.17, s * 0.17);
  p.setBrush(QColor(255, 255, 255, 200));
  p.drawEllipse(QPointF(s * 0.45, s * 0.45), s * 0.05, s * 0.05);
  // The painter is ended before the pixmap's ratio is set and the pixmap returned.
  p.end();
  pm.setDevicePixelRatio(device_pixel_ratio);
  return pm;
}
