/*
 * Lays out a fixed pool of kGridPanes video panes in a rows-by-columns grid, hides the panes past
 * the layout's count, and paints a one-pixel frame around each shown pane. A frame's colour comes
 * from the selection, the pane's drop highlight or the colour stored in frames_. Dragging a pane
 * makes the grid grab the mouse and highlight the pane under the pointer. On a left-button release
 * the grid hands that target to the drag's callback, which for panes is PaneDropCallback swapping
 * the two slots.
 */
#include "app/gui/video_grid.h"

#include <QMouseEvent>
#include <QPainter>

CVideoListPane::CVideoListPane(QWidget* parent, PaneHost* host) : QWidget(parent), UiWindow(this) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  for (int i = 0; i < kGridPanes; ++i) {
    panes_[i] = new CVideoWnd(this, i, host);
    frames_[i] = kGridFrameNormal;
  }
}

CVideoListPane::~CVideoListPane() {
  // A pane in full screen is a window of its own; it comes back so it goes with the grid.
  for (CVideoWnd* p : panes_) p->LeaveFullScreen();
}

bool CVideoListPane::LayoutPanes(int rows, int columns) {
  if (!LayoutIsValid(rows, columns)) return false;
  // The selected frame goes back to normal while the pane is still inside the layout: a smaller layout
  // would leave it lit outside, to show again beside the new selection once the layout grows.
  DrawPaneBorder(selected_, kBorderNormal);
  rows_ = rows;
  columns_ = columns;
  const int count = GetPaneCount();
  setUpdatesEnabled(false);
  // Panes past the count leave full screen before hiding; otherwise a hidden pane could stay on as
  // a top-level window of its own.
  for (int i = count; i < kGridPanes; ++i) {
    panes_[i]->LeaveFullScreen();
    panes_[i]->hide();
  }
  const std::vector<QRect> rects = LayoutPaneRects(rows_, columns_, width(), height());
  // Only as many panes as LayoutPaneRects returned rectangles for are placed and shown; any others
  // keep their old geometry and visibility.
  for (int i = 0; i < count && i < static_cast<int>(rects.size()); ++i) {
    panes_[i]->PlaceInGrid(rects[i]);
    panes_[i]->show();
  }
  setUpdatesEnabled(true);
  // A selection outside the new layout moves to the last shown pane: with selected_ at 5 and a
  // count of 4, pane 3 becomes selected.
  if (selected_ < count) {
    DrawPaneBorder(selected_, static_cast<int>(kGridFrameDropTarget));
  } else {
    SelectPane(count - 1);
  }
  update();
  return true;
}

// Out-of-range indices are ignored. The old frame is reset before selected_ moves, and notify_,
// when set, gets WM_PANE_SELECTED with the pane's pointer as wparam.
void CVideoListPane::SelectPane(int index) {
  if (index < 0 || index >= GetPaneCount()) return;
  DrawPaneBorder(selected_, kBorderNormal);
  selected_ = index;
  DrawPaneBorder(index, static_cast<int>(kGridFrameSelected));
  if (notify_) PostMessage(notify_, WM_PANE_SELECTED, reinterpret_cast<WPARAM>(panes_[index]), 0);
}

CVideoWnd* CVideoListPane::FindFreePane() const {
  const int count = GetPaneCount();
  for (int i = 0; i < count; ++i)
    if (!panes_[i]->GetDevice()) return panes_[i];
  return nullptr;
}

// Drop highlights are cleared even when i equals j, so a drag released on its own pane leaves no
// highlight.
void CVideoListPane::SwapPanes(int i, int j) {
  if (i < 0 || j < 0 || i >= kGridPanes || j >= kGridPanes) return;
  panes_[i]->SetDropHighlight(false);
  panes_[j]->SetDropHighlight(false);
  if (i == j) return;
  // The two panes trade grid rectangles, indices, slots in panes_ and stored frame colours, so
  // each pane's index again matches its slot. The selection follows the pane that moved.
  const QRect ri = panes_[i]->GridRect();
  const QRect rj = panes_[j]->GridRect();
  panes_[i]->PlaceInGrid(rj);
  panes_[j]->PlaceInGrid(ri);
  panes_[i]->SetIndex(j);
  panes_[j]->SetIndex(i);
  std::swap(panes_[i], panes_[j]);
  std::swap(frames_[i], frames_[j]);
  if (selected_ == i) {
    selected_ = j;
  } else if (selected_ == j) {
    selected_ = i;
  }
  update();
}

// colour may be a sentinel: kBorderByState picks the drop or normal colour from the pane's
// highlight, and kBorderNormal picks the normal colour. Any other value is an RGB colour whose top
// byte is masked off before it is stored. Indices outside the current layout are ignored.
void CVideoListPane::DrawPaneBorder(int index, int colour) {
  if (index < 0 || index >= GetPaneCount() || index >= kGridPanes) return;
  QRgb c;
  if (colour == kBorderByState) {
    c = panes_[index]->DropHighlight() ? kGridFrameDropTarget : kGridFrameNormal;
  } else if (colour == kBorderNormal) {
    c = kGridFrameNormal;
  } else {
    c = static_cast<QRgb>(colour) & 0xFFFFFF;
  }
  frames_[index] = c;
  update();
}

// A drop highlight overrides the stored colour; an index outside the pool gives the normal colour.
QRgb CVideoListPane::FrameColour(int i) const {
  if (i < 0 || i >= kGridPanes) return kGridFrameNormal;
  if (panes_[i]->DropHighlight()) return kGridFrameDropTarget;
  return frames_[i];
}

bool CVideoListPane::event(QEvent* e) {
  if (DispatchUiMessage(e)) return true;
  return QWidget::event(e);
}

void CVideoListPane::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor(kGridFrameNormal));
  // The selected pane's frame is always painted in the selected colour.
  if (selected_ < GetPaneCount()) frames_[selected_] = kGridFrameSelected;
  const int count = GetPaneCount();
  p.setBrush(Qt::NoBrush);
  // Neighbours share the gap between them: the selected frame goes last, on top.
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i < count; ++i) {
      // Pass 0 draws every pane except the selected one; pass 1 draws only the selected one.
      if ((i == selected_) != (pass == 1)) continue;
      p.setPen(QColor(FrameColour(i)));
      p.drawRect(panes_[i]->GridRect().adjusted(-1, -1, 0, 0));
    }
  }
}

void CVideoListPane::resizeEvent(QResizeEvent*) { LayoutPanes(rows_, columns_); }

void CVideoListPane::BeginDragCapture(DropCallback callback, void* data) {
  drop_callback_ = callback;
  drop_data_ = data;
  drop_target_ = nullptr;
  capturing_ = true;
  grabMouse();
}

// Maps the pointer into the grid and moves the highlight to the visible, non-full-screen pane
// under it. Staying inside the current target changes nothing.
void CVideoListPane::CaptureMove(const QPoint& global) {
  if (!capturing_) return;
  const QPoint pt = mapFromGlobal(global);
  if (!rect().contains(pt)) {
    // Dropped outside the grid, nothing is swapped.
    if (drop_target_) drop_target_->SetDropHighlight(false);
    drop_target_ = nullptr;
    return;
  }
  if (drop_target_ && drop_target_->GridRect().contains(pt)) return;
  if (drop_target_) drop_target_->SetDropHighlight(false);
  drop_target_ = nullptr;
  const int count = GetPaneCount();
  for (int i = 0; i < count; ++i) {
    if (!panes_[i]->isHidden() && !panes_[i]->IsFullScreen() && panes_[i]->GridRect().contains(pt)) {
      drop_target_ = panes_[i];
      drop_target_->SetDropHighlight(true);
      break;
    }
  }
}

void CVideoListPane::EndCapture() {
  unsetCursor();
  releaseMouse();
  capturing_ = false;
}

// The target is taken and cleared before the callback runs. After a swap, the target's index is
// the dragged pane's old slot, and that frame goes back to normal before the selected frame is
// drawn again.
void CVideoListPane::CaptureRelease() {
  if (!capturing_) return;
  EndCapture();
  CVideoWnd* target = drop_target_;
  drop_target_ = nullptr;
  if (target) {
    target->SetDropHighlight(false);
    if (drop_callback_) drop_callback_(drop_data_, target);
    DrawPaneBorder(target->GetIndex(), kBorderNormal);
  }
  DrawPaneBorder(selected_, static_cast<int>(kGridFrameSelected));
}

void CVideoListPane::CaptureCancel() {
  if (!capturing_) return;
  EndCapture();
  if (drop_target_) drop_target_->SetDropHighlight(false);
  drop_target_ = nullptr;
  DrawPaneBorder(selected_, static_cast<int>(kGridFrameSelected));
}

void CVideoListPane::mouseMoveEvent(QMouseEvent* e) {
  if (capturing_) CaptureMove(e->globalPosition().toPoint());
}

void CVideoListPane::mouseReleaseEvent(QMouseEvent* e) {
  if (capturing_ && e->button() == Qt::LeftButton) {
    CaptureMove(e->globalPosition().toPoint());
    CaptureRelease();
  }
}

void CVideoListPane::mousePressEvent(QMouseEvent* e) {
  if (capturing_ && e->button() == Qt::RightButton) CaptureCancel();
}
