/*
 * Draws and manages the rows of a device list. Each list item stores only a UUID text and a device
 * index; RowView looks the index up through lookup_ in the process's device node list and builds a
 * DeviceRowView, which both the item delegate and RenderRow paint with DrawDeviceRow. The list
 * keeps three pieces of state: drawn_ holds the alive and online pair each row last had when
 * built, so RefreshRowStates repaints only rows whose pair changed; lost_ holds devices marked
 * lost through SetDeviceLost; thumbs_ caches scaled thumbnails per file. A model reset empties
 * drawn_ and lost_. A left press followed by a long enough move hands the pressed row to
 * on_begin_drag.
 */
#include "app/gui/device_row.h"

#include <QApplication>
#include <QFileInfo>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <algorithm>

#include "app/device_list.h"
#include "app/settings.h"
#include "app/ui/strings.h"
#include "sdk/node/device_node.h"

namespace {

// Each item keeps its device index under this role, while the item text holds the UUID.
constexpr int kIndexRole = Qt::UserRole;

// Paints the rows through the list's own drawing.
class DeviceRowDelegate : public QStyledItemDelegate {
 public:
  // Parented to the list, which owns the delegate.
  explicit DeviceRowDelegate(CDeviceListCtrl* list) : QStyledItemDelegate(list), list_(list) {}
  void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    DeviceRowView v = list_->RowView(index.row());
    // The view is rebuilt at each paint; the selection is taken from the style option, which
    // carries the current state.
    v.selected = option.state & QStyle::State_Selected;
    DrawDeviceRow(p, option.rect, v);
  }
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    const QSize hint = index.data(Qt::SizeHintRole).toSize();
    // The width always follows the view. The height comes from the size hint set in AppendRow and
    // RedrawRow, or kDeviceRowHeight when an item has none.
    return QSize(option.rect.width(), hint.height() > 0 ? hint.height() : kDeviceRowHeight);
  }

 private:
  CDeviceListCtrl* list_;
};

QImage MakeOfflineOverlay() {
  // A crossed-out cloud and "Offline" in light grey on a dark, half-transparent backing: readable on a bright
  // picture as on a dark one.
  QFont f = DeviceRowFont();
  f.setBold(true);
  const QString text = UiText("Offline", "离线");
  const int text_width = QFontMetrics(f).horizontalAdvance(text);
  // 38 pixels for the icon, then the text, then 10 pixels of right padding; 34 pixels high.
  QImage img(38 + text_width + 10, 34, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0, 0, 0, kOfflineBadgeAlpha));
  p.drawRoundedRect(QRectF(img.rect()), 6, 6);
  const QColor mark(kOfflineBadgeText);
  p.setPen(QPen(mark, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  QPainterPath cloud;
  cloud.moveTo(11, 23);
  // Negative sweeps go clockwise from the bottom-left: left bump, top bump, right bump;
  // closeSubpath then draws the flat bottom back to the start.
  cloud.arcTo(5, 11, 14, 12, 270, -180);
  cloud.arcTo(11, 3, 16, 16, 180, -180);
  cloud.arcTo(23, 9, 12, 14, 90, -180);
  cloud.closeSubpath();
  p.drawPath(cloud);
  // The diagonal stroke crosses out the whole icon area.
  p.drawLine(QPointF(7, 29), QPointF(33, 3));
  p.setFont(f);
  // The text starts at x = 38, just past the icon, and is centred vertically.
  p.drawText(QRect(38, 0, text_width + 4, img.height()), Qt::AlignLeft | Qt::AlignVCenter, text);
  return img;
}

// The start of s that all of list share.
int CommonStart(const QStringList& list) {
  // Shrinks n to the first mismatch with list[0]. For {"ABC12", "ABD34"}, n starts at 5 and falls
  // to 2 at 'D' against 'C'. An empty list gives 0.
  int n = list.isEmpty() ? 0 : static_cast<int>(list[0].size());
  for (const QString& s : list) {
    n = std::min(n, static_cast<int>(s.size()));
    for (int i = 0; i < n; ++i)
      if (s[i] != list[0][i]) n = i;
  }
  return n;
}

}  // namespace

QFont DeviceRowFont() {
  QFont f = QApplication::font();
  f.setPixelSize(13);
  f.setBold(false);
  return f;
}

QImage OfflineOverlay() {
  // One per language.
  static QImage images[2];
  // Index 1 for Chinese, 0 otherwise. Each image is built on first use in its language, then
  // reused for the life of the process.
  QImage& image = images[GetUiLanguage() == kLangChinese ? 1 : 0];
  if (image.isNull()) image = MakeOfflineOverlay();
  return image;
}

QRgb DeviceRowTextColour(const DeviceRowView& v) {
  // A live connection outranks the online flag; only offline rows change colour with selection.
  if (v.alive) return kRowTextAlive;
  if (v.online) return kRowTextOnline;
  return v.selected ? kRowTextOfflineSelected : kRowTextOffline;
}

void DistinctUuidPart(const QStringList& uuids, int i, int* begin, int* end) {
  const QString& own = uuids[i];
  const int size = static_cast<int>(own.size());
  *begin = 0;
  *end = size;
  // With fewer than two rows, the whole UUID counts as distinct.
  if (uuids.size() < 2) return;
  const int start = CommonStart(uuids);
  QStringList reversed;
  for (const QString& u : uuids) {
    QString r;
    for (auto c = u.crbegin(); c != u.crend(); ++c) r += *c;
    // The common end never reaches into the common start.
    reversed << r.left(u.size() - start);
  }
  // Example: for {"ABCD1234XY", "ABCD5678XY"} and i = 0, start is 4. The reversed strings are cut
  // to 6 characters, "YX4321" and "YX8765", so tail is 2, begin is 4 and end is 8: the distinct
  // part is "1234".
  const int tail = CommonStart(reversed);
  *begin = std::min(start, std::max(0, size - 1));
  *end = std::max(*begin + 1, size - tail);
  *end = std::min(*end, size);
}

QString DeviceRowUuidText(const DeviceRowView& v, const QFontMetrics& fm, int width) {
  const QString& t = v.uuid;
  // A UUID that fits is shown whole; the distinct range matters only when it must be shortened.
  if (fm.horizontalAdvance(t) <= width) return t;
  const int size = static_cast<int>(t.size());
  const int begin = std::clamp(v.uuid_distinct_begin, 0, size);
  // A negative end means the distinct part runs to the end of the UUID.
  const int end = v.uuid_distinct_end < 0 ? size : std::clamp(v.uuid_distinct_end, begin, size);
  const QString dots(QChar(0x2026));
  // The common start goes first, from its beginning: what is next to the distinct part stays longest.
  for (int k = 1; k <= begin; ++k) {
    const QString c = dots + t.mid(k);
    if (fm.horizontalAdvance(c) <= width) return c;
  }
  // Then the common end, from its end.
  const QString lead = begin > 0 ? dots : QString();
  // With begin 4 on "ABCD1234XY", this tries "…1234X…", then "…1234…".
  for (int k = size - 1; k >= end; --k) {
    const QString c = lead + t.mid(begin, k - begin) + dots;
    if (fm.horizontalAdvance(c) <= width) return c;
  }
  // The distinct part alone is too wide: its end is cut.
  return fm.elidedText(lead + t.mid(begin), Qt::ElideRight, width);
}

int DeviceRowHeight(const DeviceRowView& v) {
  // A row with a thumbnail has the fixed height, which leaves room for the image. Otherwise the
  // height fits three text lines, or four when there are tags.
  if (!v.thumbnail.isNull()) return kDeviceRowHeight;
  const int lines = v.tags.isEmpty() ? 3 : 4;
  return kRowTextInset + lines * kRowLineHeight + kRowBottomInset;
}

void DrawDeviceRow(QPainter* p, const QRect& rect, const DeviceRowView& v) {
  p->save();
  // The clip keeps long lines and the overlay inside this row; save and restore leave the shared
  // painter as it was.
  p->setClipRect(rect);
  // The selected row: a muted fill that keeps every text colour readable, and an accent bar.
  p->fillRect(rect, QColor(v.selected ? kRowSelectedFill : kRowBackground));
  if (v.selected)
    p->fillRect(QRect(rect.left(), rect.top(), kRowAccentWidth, rect.height()), QColor(kRowSelected));
  p->setFont(DeviceRowFont());
  p->setPen(QColor(DeviceRowTextColour(v)));
  p->setBackgroundMode(Qt::TransparentMode);

  const QRect thumb(rect.left() + kThumbLeft, rect.top() + kThumbTop, kThumbWidth, kThumbHeight);
  const bool has_thumb = !v.thumbnail.isNull();
  // Beside a thumbnail the texts end where it begins, instead of running under it.
  const int text_width = has_thumb ? kThumbLeft - kRowTextInset - 2 : rect.width() - kRowTextInset;
  const QFontMetrics fm(p->font());
  QStringList lines{fm.elidedText(v.name, Qt::ElideRight, text_width), DeviceRowUuidText(v, fm, text_width),
                    fm.elidedText(v.version, Qt::ElideRight, text_width)};
  // The lines are, in order: name, UUID, version and, when present, tags.
  if (!v.tags.isEmpty()) lines << fm.elidedText(v.tags, Qt::ElideRight, text_width);
  int y = rect.top() + kRowTextInset;
  for (const QString& line : lines) {
    const QRect r(rect.left() + kRowTextInset, y, text_width, kRowLineHeight);
    p->drawText(r, Qt::AlignLeft | Qt::AlignTop, line);
    y += kRowLineHeight;
  }
  // The thumbnail is drawn after the text, and the offline overlay on top of both.
  if (has_thumb) p->drawImage(thumb, v.thumbnail);
  if (!v.online) {
    const QImage overlay = OfflineOverlay();
    // Centred on the thumbnail, or at the right of a row without one.
    const QPoint at = has_thumb ? QPoint(thumb.left() + (thumb.width() - overlay.width()) / 2,
                                         thumb.top() + (thumb.height() - overlay.height()) / 2)
                                : QPoint(rect.right() - overlay.width() - 8,
                                         rect.top() + (rect.height() - overlay.height()) / 2);
    p->drawImage(at, overlay);
  }
  p->restore();
}

void DrawNoItem(QPainter* p, const QRect& rect) {
  p->save();
  p->setFont(DeviceRowFont());
  p->setPen(QColor(kNoItemText));
  const QFontMetrics fm(p->font());
  // The line sits 8 pixels above the exact middle.
  const int middle = rect.top() + rect.height() / 2 - 8;
  const QRect line(rect.left(), middle - fm.height() / 2, rect.width(), fm.height());
  p->drawText(line, Qt::AlignHCenter | Qt::AlignVCenter, QStringLiteral("No Item"));
  p->restore();
}

CDeviceListCtrl::CDeviceListCtrl(QWidget* parent) : QListWidget(parent) {
  setObjectName(QStringLiteral("DeviceList"));
  setItemDelegate(new DeviceRowDelegate(this));
  // Row heights differ with the thumbnail and tags, so each item's own size hint is used.
  setUniformItemSizes(false);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // Rows are tall, so scrolling by pixel avoids whole-row jumps.
  setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  setFrameShape(QFrame::NoFrame);
  setMouseTracking(false);
  QPalette pal = palette();
  pal.setColor(QPalette::Base, QColor(kRowBackground));
  pal.setColor(QPalette::Window, QColor(kRowBackground));
  setPalette(pal);
  // Flat scroll bar, 4 pixels wide, without arrows.
  setStyleSheet(QStringLiteral(
      "QListWidget { background: #262626; border: none; outline: none; }"
      "QScrollBar:vertical { width: 4px; background: #262626; margin: 0; }"
      "QScrollBar::handle:vertical { background: #5A5A5A; min-height: 24px; border-radius: 2px; }"
      "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
      "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }"));
  // The devices of cleared rows may be freed: what was known of them goes too.
  connect(model(), &QAbstractItemModel::modelReset, this, [this] {
    lost_.clear();
    drawn_.clear();
  });
  lookup_ = [](int index) -> DeviceNode* {
    DeviceNodeList& nodes = ProcessDeviceNodes();
    // An index outside the current node list gives null, so the row falls back to showing the UUID
    // only.
    return index >= 0 && index < static_cast<int>(nodes.size()) ? nodes[index] : nullptr;
  };
}

// The model outlives the members its reset clears.
CDeviceListCtrl::~CDeviceListCtrl() { disconnect(model(), nullptr, this, nullptr); }

void CDeviceListCtrl::AppendRow(const QString& uuid, int device_index) {
  auto* item = new QListWidgetItem(uuid);
  item->setData(kIndexRole, device_index);
  addItem(item);
  // RowView runs after addItem, since it needs the item's row number.
  const DeviceRowView v = RowView(row(item));
  // The width is 0 because the delegate always takes the view's width.
  item->setSizeHint(QSize(0, DeviceRowHeight(v)));
  // The whole name and uuid, which the row may have to elide.
  item->setToolTip(v.name.isEmpty() ? v.uuid : v.name + QLatin1Char('\n') + v.uuid);
  // The other rows' uuids may now be told apart by other characters.
  viewport()->update();
}

int CDeviceListCtrl::RowDeviceIndex(int row) const {
  const QListWidgetItem* it = item(row);
  // -1 when there is no item at that row.
  return it ? it->data(kIndexRole).toInt() : -1;
}

DeviceNode* CDeviceListCtrl::RowDevice(int row) const {
  const int index = RowDeviceIndex(row);
  // Null when the row has no index or no lookup is set.
  return index >= 0 && lookup_ ? lookup_(index) : nullptr;
}

QImage CDeviceListCtrl::Thumbnail(const std::string& path) const {
  if (path.empty()) return QImage();
  const QFileInfo fi(QString::fromStdString(path));
  if (!fi.isFile()) {
    // A vanished file drops its cache entry.
    thumbs_.erase(path);
    return QImage();
  }
  CachedThumb& c = thumbs_[path];
  // The image is reloaded only when the file's size or modification time differs from the cached
  // ones. An unreadable file caches a null image until the file changes.
  if (c.size != fi.size() || c.modified != fi.lastModified()) {
    QImage img(fi.filePath());
    c.image = img.isNull()
                  ? QImage()
                  : img.scaled(kThumbWidth, kThumbHeight, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    c.size = fi.size();
    c.modified = fi.lastModified();
  }
  return c.image;
}

DeviceRowView CDeviceListCtrl::RowView(int row) const {
  DeviceRowView v;
  const QListWidgetItem* it = item(row);
  if (!it) return v;
  v.selected = it->isSelected();
  DeviceNode* node = RowDevice(row);
  if (!node) {
    // Without a device node, only the item's UUID text is shown.
    v.uuid = it->text();
    return v;
  }
  const DeviceInfo& info = node->Info();
  v.name = QString::fromStdString(Utf8ToLocal(info.name.data(), info.name.size()));
  v.uuid = QString::fromStdString(info.uuid);
  v.version = QString::fromStdString(DeviceVersionText(info.current_version));
  v.tags = QString::fromStdString(DeviceTagText(info));
  // A device counts as online only if its info says so and it is not marked lost.
  v.online = info.is_online != 0 && !DeviceLost(node);
  CP2pClient* client = node->PeekP2pClient();
  v.alive = client && client->IsAlive();
  // Records the pair as painted, for RefreshRowStates to compare against.
  drawn_[row] = {v.alive, v.online};
  v.thumbnail = Thumbnail(ThumbnailCachePath(info));
  QStringList uuids;
  // The distinct part is computed against every row's item text, so it can change whenever a row
  // is added.
  for (int r = 0; r < count(); ++r) uuids << item(r)->text();
  DistinctUuidPart(uuids, row, &v.uuid_distinct_begin, &v.uuid_distinct_end);
  return v;
}

void CDeviceListCtrl::RedrawRow(int row) {
  QListWidgetItem* it = item(row);
  if (!it) return;
  const DeviceRowView v = RowView(row);
  const int height = DeviceRowHeight(v);
  // The size hint is reset only when the height differs, which avoids a relayout on every repaint.
  if (it->sizeHint().height() != height) it->setSizeHint(QSize(0, height));
  it->setToolTip(v.name.isEmpty() ? v.uuid : v.name + QLatin1Char('\n') + v.uuid);
  // Only this row's rectangle is repainted.
  viewport()->update(visualItemRect(it));
}

void CDeviceListCtrl::SetDeviceLost(const DeviceNode* device, bool lost) {
  // Does nothing for null or for a device already in the wanted state.
  if (!device || DeviceLost(device) == lost) return;
  if (lost)
    lost_.insert(device);
  else
    lost_.erase(device);
  // The same device may appear in more than one row; each of them is redrawn.
  for (int r = 0; r < count(); ++r)
    if (RowDevice(r) == device) RedrawRow(r);
}

void CDeviceListCtrl::RefreshRowStates() {
  for (int r = 0; r < count(); ++r) {
    DeviceNode* node = RowDevice(r);
    if (!node) continue;
    CP2pClient* client = node->PeekP2pClient();
    const std::pair<bool, bool> now{client && client->IsAlive(),
                                    node->Info().is_online != 0 && !DeviceLost(node)};
    auto it = drawn_.find(r);
    // A row never built before, or whose alive or online state changed, is redrawn; the rest are
    // left alone.
    if (it == drawn_.end() || it->second != now) RedrawRow(r);
  }
}

QImage CDeviceListCtrl::RenderRow(int row) const {
  // Before the viewport has a width, the image is just wide enough to reach the thumbnail's right
  // edge.
  const int w = viewport()->width() > 0 ? viewport()->width() : kThumbLeft + kThumbWidth;
  QImage img(w, kDeviceRowHeight, QImage::Format_RGB32);
  img.fill(Qt::black);
  QPainter p(&img);
  DrawDeviceRow(&p, img.rect(), RowView(row));
  return img;
}

void CDeviceListCtrl::paintEvent(QPaintEvent* e) {
  // An empty list shows "No Item" on the row background instead of the default blank view.
  if (count() == 0) {
    QPainter p(viewport());
    p.fillRect(viewport()->rect(), QColor(kRowBackground));
    DrawNoItem(&p, viewport()->rect());
    return;
  }
  QListWidget::paintEvent(e);
}

void CDeviceListCtrl::mousePressEvent(QMouseEvent* e) {
  press_ = e->position().toPoint();
  QListWidgetItem* it = itemAt(press_);
  // Only a left press on an item can start a drag; any other press clears it with -1.
  press_row_ = e->button() == Qt::LeftButton && it ? row(it) : -1;
  QListWidget::mousePressEvent(e);
}

void CDeviceListCtrl::mouseMoveEvent(QMouseEvent* e) {
  if (press_row_ >= 0 && (e->buttons() & Qt::LeftButton) &&
      (e->position().toPoint() - press_).manhattanLength() >= QApplication::startDragDistance()) {
    const int r = press_row_;
    // Cleared first so one press starts at most one drag. The move is not passed to the base
    // class.
    press_row_ = -1;
    if (on_begin_drag) on_begin_drag(r);
    return;
  }
  QListWidget::mouseMoveEvent(e);
}
