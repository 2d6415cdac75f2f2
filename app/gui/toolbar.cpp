#include "app/gui/toolbar.h"

#include <QApplication>
#include <QChildEvent>
#include <QCursor>
#include <QEnterEvent>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include "app/ui/strings.h"
#include "platform/tsan_sync.h"

namespace {

HWND g_command_target = 0;

QRect ScreenArea(const QPoint& at) {
  QScreen* s = QGuiApplication::screenAt(at);
  if (!s) s = QGuiApplication::primaryScreen();
  return s ? s->availableGeometry() : QRect(0, 0, 1280, 800);
}

// The application's own (sans) face: a missing SimSun would fall back to a serif one.
QFont TipFont() {
  QFont f = QApplication::font();
  f.setPointSize(9);
  return f;
}

}  // namespace

void SetToolbarCommandTarget(HWND hwnd) { g_command_target = hwnd; }

void DrawTextAligned(QPainter* p, const QRect& rect, const QString& text, uint32_t flags, bool word_wrap) {
  int qt = Qt::AlignTop;
  if (flags & 0x1)
    qt |= Qt::AlignHCenter;
  else if (flags & 0x2)
    qt |= Qt::AlignRight;
  else
    qt |= Qt::AlignLeft;
  if (word_wrap) qt |= Qt::TextWordWrap;
  QRect r = rect;
  if (flags & (0x4 | 0x8)) {
    int h = p->fontMetrics().boundingRect(rect, qt, text).height();
    if (h < r.height()) {
      if (flags & 0x4) {
        r.setTop(r.top() + (r.height() - h) / 2);
        r.setHeight(h);
      } else {
        r.setTop(r.bottom() + 1 - h);
      }
    }
  }
  if (!word_wrap && !text.contains(QLatin1Char('\n'))) {
    p->drawText(r, qt, p->fontMetrics().elidedText(text, Qt::ElideRight, r.width()));
  } else {
    p->drawText(r, qt, text);
  }
}

// ---- tooltip ----

CToolTipWnd::CToolTipWnd(QWidget* owner)
    : QWidget(owner, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                         Qt::WindowTransparentForInput),
      UiWindow(this) {
  setAttribute(Qt::WA_ShowWithoutActivating);
  // The pointer passes through to the window below (the tip may lie over the bar).
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setFont(TipFont());
}

void CToolTipWnd::ShowTip(const QString& text, const QPoint* point, int hide_ms) {
  text_ = text;
  setWindowTitle(text);
  QFontMetrics fm(font());
  QSize size(fm.horizontalAdvance(text) + 2 * kTipPadX, fm.height() + 2 * kTipPadY);
  QPoint at = point ? *point : QCursor::pos();
  QRect screen = ScreenArea(at);
  int x = at.x(), y = at.y();
  if (x + size.width() > screen.right() + 1) x = screen.right() + 1 - size.width();
  if (y + size.height() + kTipOffsetY > screen.bottom() + 1)
    y = screen.bottom() + 1 - size.height();
  else
    y += kTipOffsetY;
  setGeometry(x, y, size.width(), size.height());
  show();
  raise();
  update();
  if (hide_ms) SetTimer(kTipHideTimer, hide_ms);
}

void CToolTipWnd::HideTip() {
  KillTimer(kTipHideTimer);
  hide();
}

bool CToolTipWnd::event(QEvent* e) {
  if (DispatchUiMessage(e)) return true;
  return QWidget::event(e);
}

void CToolTipWnd::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor(kTipBackground));
  p.setPen(QColor(kTipBorder));
  p.drawRect(rect().adjusted(0, 0, -1, -1));
  p.setPen(QColor(kTipText));
  p.setFont(font());
  p.drawText(QPoint(kTipPadX, kTipPadY + p.fontMetrics().ascent()), text_);
}

void CToolTipWnd::OnTimer(int) { HideTip(); }

// ---- toast ----

CToast::CToast()
    : QWidget(nullptr, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint), UiWindow(this) {
  setAttribute(Qt::WA_ShowWithoutActivating);
  setAttribute(Qt::WA_OpaquePaintEvent);
  resize(480, 40);
}

void CToast::Show(const QString& text, int hide_ms, QWidget* owner) {
  text_ = text;
  QFontMetrics fm(font());
  QRect t = fm.boundingRect(QRect(0, 0, 480, 40), Qt::AlignLeft | Qt::AlignTop, text);
  QRect area = owner ? owner->frameGeometry() : ScreenArea(QCursor::pos());
  QRect r(0, 0, t.width() + 64, t.height() + 32);
  r.moveCenter(area.center());
  setGeometry(r);
  show();
  raise();
  update();
  if (hide_ms) SetTimer(kToastHideTimer, hide_ms);
}

void CToast::ShowString(int string_id, int hide_ms, QWidget* owner) {
  Show(LoadUiString(string_id), hide_ms, owner);
}

void CToast::HideToast() {
  KillTimer(kToastHideTimer);
  hide();
}

bool CToast::event(QEvent* e) {
  if (DispatchUiMessage(e)) return true;
  return QWidget::event(e);
}

void CToast::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), Qt::black);
  p.setPen(QColor(0xFF, 0xFF, 0x00));
  p.setFont(font());
  DrawTextAligned(&p, rect(), text_, 0x1 | 0x4, true);
}

void CToast::OnTimer(int) { HideToast(); }

// ---- bar ----

CVToolbar::CVToolbar(QWidget* parent) : QWidget(parent), UiWindow(this) { setMouseTracking(true); }

CVToolbar::~CVToolbar() = default;

int CVToolbar::GetButtonState(int) const { return 4; }
int CVToolbar::GetButtonStyle(int) const { return 1; }
int CVToolbar::GetButtonCount() const { return 0; }
int CVToolbar::IndexFromId(int id) const { return id; }
int CVToolbar::IdFromIndex(int index) const { return index; }
QString CVToolbar::GetTooltipText(int) const { return QString(); }
void CVToolbar::SetButtonState(int, int) {}
void CVToolbar::ClearButtonState(int, int) {}
void CVToolbar::InvalidateButton(int) {}

void CVToolbar::OnButtonEvent(int index, int event) {
  if (event != kBtnEventClick) return;
  WPARAM id = static_cast<WPARAM>(static_cast<uint32_t>(IdFromIndex(index)));
  if (!g_command_target || !PostMessage(g_command_target, WM_COMMAND, id, 0))
    PostMessage(hwnd(), WM_COMMAND, id, 0);
}

int CVToolbar::ShownState(int index) const {
  auto it = shown_.find(index);
  return it == shown_.end() ? DrawStateByFlags(index) : it->second;
}

void CVToolbar::DrawButtonNow(int index, int draw_state) {
  if (index < 0 || index >= GetButtonCount()) return;
  shown_[index] = draw_state;
  update(ButtonRect(index));
}

int CVToolbar::DrawStateByFlags(int index) const {
  int st = GetButtonState(index);
  if (st & 8) return -1;
  if (!(st & 4)) return kDrawDisabled;
  int kind = GetButtonStyle(index) & 0x0F;
  if ((kind == 2 || kind == 4) && (st & 1)) return kDrawPressed;
  return kDrawNormal;
}

void CVToolbar::DrawButtonByState(QPainter* p, int index) {
  int s = DrawStateByFlags(index);
  shown_[index] = s;
  if (s >= 0 && p) DrawButton(p, index, s);
}

void CVToolbar::PaintButtons(QPainter* p, const QRect& clip) {
  for (int i = 0; i < GetButtonCount(); ++i) {
    if (GetButtonState(i) & 8) continue;
    if (!ButtonRect(i).intersects(clip)) continue;
    int s = ShownState(i);
    if (s >= 0) DrawButton(p, i, s);
  }
}

void CVToolbar::UncheckGroup(int index) {
  int group = (GetButtonStyle(index) >> 16) & 0xFF;
  for (int i = 0; i < GetButtonCount(); ++i) {
    if (i == index) continue;
    int style = GetButtonStyle(i);
    if ((style & 0x0F) != 4 || ((style >> 16) & 0xFF) != group) continue;
    if (GetButtonState(i) & 1) {
      ClearButtonState(i, 1);
      DrawButtonNow(i, kDrawNormal);
    }
  }
}

void CVToolbar::SetButtonEnabled(int index, bool on) {
  bool is = GetButtonState(index) & 4;
  if (is == on) return;
  if (on)
    SetButtonState(index, 4);
  else
    ClearButtonState(index, 4);
  DrawButtonNow(index, DrawStateByFlags(index));
}

void CVToolbar::SetButtonChecked(int index, bool on) {
  bool is = GetButtonState(index) & 1;
  if (is == on) return;
  if (on) {
    UncheckGroup(index);
    SetButtonState(index, 1);
  } else {
    ClearButtonState(index, 1);
  }
  if (!(GetButtonState(index) & 8)) DrawButtonNow(index, DrawStateByFlags(index));
}

void CVToolbar::SetButtonVisible(int index, bool on) {
  // Only a change acts: showing a shown button again keeps its look (its hover, while the pointer is on it).
  const bool is = !(GetButtonState(index) & 8);
  if (is == on) return;
  if (on) {
    ClearButtonState(index, 8);
    DrawButtonNow(index, DrawStateByFlags(index));
  } else {
    // A hidden button under the pointer reacts to nothing: its hover, press and tip end.
    if (index == current_) LeaveCurrent();
    SetButtonState(index, 8);
    shown_.erase(index);
    InvalidateButton(index);
  }
}

void CVToolbar::EnableToolTips(bool on) {
  if (tips_on_ == on) return;
  tips_on_ = on;
  if (on && !tip_) tip_ = new CToolTipWnd(this);
}

void CVToolbar::Capture(bool on) { captured_ = on; }

void CVToolbar::HideTipIfShown() {
  if (tip_ && tip_->isVisible()) tip_->HideTip();
}

void CVToolbar::OnMouseMove(const QPoint& pt) {
  if (current_ >= 0) {
    int st = GetButtonState(current_);
    if (HitTestButton(current_, pt)) {
      if ((st & 4) && tracking_ == 0) {
        if (!(st & 1)) DrawButtonNow(current_, kDrawPressed);
        tracking_ = 1;
      }
      return;
    }
    if ((st & 4) && (tracking_ == 1 || tracking_ == 2)) {
      if (!(st & 1)) DrawButtonNow(current_, kDrawNormal);
    }
    const bool hovered = tracking_ == 2;
    tracking_ = 0;
    if (!hovered) return;
    // Hovering ends: the same motion may have come onto another button.
    current_ = -1;
    Capture(false);
    KillTimer(kRepeatTimer);
    if (tip_target_ >= 0) {
      KillTimer(kTooltipDelayTimer);
      tip_target_ = -1;
    }
    HideTipIfShown();
  }
  current_ = ButtonFromPoint(pt);
  if (current_ < 0) {
    Capture(false);
    return;
  }
  int st = GetButtonState(current_);
  if (st & 8) {
    current_ = -1;
    return;
  }
  if (tips_on_) {
    SetTimer(kTooltipDelayTimer, kTooltipDelayMs);
    tip_target_ = current_;
  }
  if ((st & 4) && !(st & 1)) DrawButtonNow(current_, kDrawHover);
  tracking_ = 2;
}

void CVToolbar::PointerLeft() {
  if (current_ >= 0) LeaveCurrent();
  Capture(false);
}

void CVToolbar::HoverUnderCursor(const QPoint* at) {
  if (!isVisible() || current_ >= 0 || QGuiApplication::mouseButtons() != Qt::NoButton) return;
  // Not while a popup or a modal window holds the pointer.
  if (QApplication::activePopupWidget()) return;
  if (QWidget* modal = QApplication::activeModalWidget(); modal && modal != window()) return;
  const QPoint global = at ? *at : QCursor::pos();
  const QPoint local = mapFromGlobal(global);
  if (!rect().contains(local) || childAt(local)) return;
  last_cursor_ = global;
  OnMouseMove(local);
}

void CVToolbar::LeaveCurrent() {
  const int index = current_;
  const int st = GetButtonState(index);
  // A button held down when the pointer jumped away (or its release went elsewhere) lets go as if released
  // off it.
  if (captured_ && tracking_ != 2 && (st & 4)) {
    const int style = GetButtonStyle(index);
    if ((style & 0x0F) == 1 && (style & 0x100)) OnButtonEvent(index, kBtnEventRelease);
  }
  if ((st & 4) && !(st & 1)) DrawButtonNow(index, kDrawNormal);
  KillTimer(kRepeatTimer);
  if (tip_target_ == index) {
    KillTimer(kTooltipDelayTimer);
    tip_target_ = -1;
  }
  HideTipIfShown();
  current_ = -1;
  tracking_ = 0;
}

void CVToolbar::OnLButtonDown(const QPoint& pt) {
  // The press acts on the button under its own point, whatever motion came before it (a pointer that
  // jumped, a touch, a remote desktop): the button of the last motion is left first.
  int under = ButtonFromPoint(pt);
  if (under >= 0 && (GetButtonState(under) & 8)) under = -1;
  if (under != current_) {
    if (current_ >= 0) LeaveCurrent();
    current_ = under;
  }
  if (current_ < 0) return;
  if (tips_on_) {
    KillTimer(kTooltipDelayTimer);
    HideTipIfShown();
  }
  if (GetButtonState(current_) & 4) {
    tracking_ = 1;
    DrawButtonNow(current_, kDrawPressed);
    int style = GetButtonStyle(current_);
    if ((style & 0x0F) == 1) {
      if (style & 0x80)
        SetTimer(kRepeatTimer, kRepeatMs);
      else if (style & 0x100)
        OnButtonEvent(current_, kBtnEventPress);
    }
  }
  Capture(true);
}

void CVToolbar::OnLButtonUp(const QPoint& pt) {
  if (current_ < 0 || !(GetButtonState(current_) & 4)) return;
  Capture(false);
  int index = current_;
  int style = GetButtonStyle(index);
  // Released outside the pressed button (with no motion that said so before): no click.
  if (tracking_ == 1 && !HitTestButton(index, pt)) {
    tracking_ = 0;
    if (!(GetButtonState(index) & 1)) DrawButtonNow(index, kDrawNormal);
  }
  if (tracking_ != 1) {
    KillTimer(kRepeatTimer);
    if ((style & 0x0F) == 1 && (style & 0x100)) OnButtonEvent(index, kBtnEventRelease);
    tracking_ = 0;
    current_ = -1;
    return;
  }
  switch (style & 0x0F) {
    case 2:
      if (GetButtonState(index) & 1) {
        ClearButtonState(index, 1);
        DrawButtonNow(index, kDrawHover);
      } else {
        SetButtonState(index, 1);
        DrawButtonNow(index, kDrawPressed);
      }
      OnButtonEvent(index, kBtnEventClick);
      break;
    case 4:
      if (!(GetButtonState(index) & 1)) {
        UncheckGroup(index);
        SetButtonState(index, 1);
        DrawButtonNow(index, kDrawPressed);
        OnButtonEvent(index, kBtnEventClick);
      }
      break;
    default:
      KillTimer(kRepeatTimer);
      OnButtonEvent(index, (style & 0x100) ? kBtnEventRelease : kBtnEventClick);
      if (current_ == index && HitTestButton(index, pt)) DrawButtonNow(index, kDrawHover);
      break;
  }
  // The click's work may have run a modal window, which ended the press (and the bar hovers what the
  // pointer rests on now): then the button is no longer current.
  if (current_ == index) tracking_ = 2;
}

void CVToolbar::OnTimer(int id) {
  if (id == kTooltipDelayTimer) {
    KillTimer(kTooltipDelayTimer);
    if (tip_ && current_ >= 0 && current_ == tip_target_) {
      QString text = GetTooltipText(current_);
      if (!text.isEmpty()) tip_->ShowTip(text, &last_cursor_, 0);
    }
    tip_target_ = -1;
  } else if (id == kRepeatTimer) {
    if (current_ >= 0) OnButtonEvent(current_, kBtnEventClick);
  }
}

void CVToolbar::OnCaptureChanged() {
  if (current_ >= 0 && (GetButtonState(current_) & 4) && tracking_ != 0) DrawButtonNow(current_, kDrawNormal);
  HideTipIfShown();
}

void CVToolbar::OnCancelMode() {
  // The hover or press ends, not only its look: the next motion onto the button hovers it again.
  if (current_ >= 0) LeaveCurrent();
  HideTipIfShown();
  Capture(false);
}

bool CVToolbar::event(QEvent* e) {
  if (DispatchUiMessage(e)) return true;
  switch (e->type()) {
    case QEvent::WindowDeactivate:
      // Another window (a menu, a dialog) taking over cancels the bar's mode.
      OnCancelMode();
      break;
    case QEvent::WindowBlocked:
      // A modal window takes the pointer: what the bar hovered or held ends now, not at some later motion
      // (whose release may never come here).
      PointerLeft();
      break;
    case QEvent::WindowUnblocked:
      // The modal window is gone: a pointer resting on a button hovers it without waiting for a motion.
      HoverUnderCursor();
      break;
    case QEvent::Leave:
      // The pointer left the window, however far it jumped.
      PointerLeft();
      break;
    case QEvent::Enter: {
      // The pointer came back (from a child window, from outside, from under a popup's grab): the button it
      // rests on hovers without waiting for a motion.
      const QPoint at = static_cast<QEnterEvent*>(e)->globalPosition().toPoint();
      HoverUnderCursor(&at);
      break;
    }
    case QEvent::Show:
      WatchWindow();
      break;
    case QEvent::ChildAdded:
      // The pointer going into a child window (the grid, a list) leaves the bar's buttons: the bar itself
      // sees no motion there.
      if (QObject* child = static_cast<QChildEvent*>(e)->child(); child && child->isWidgetType())
        child->installEventFilter(this);
      break;
    default:
      break;
  }
  return QWidget::event(e);
}

bool CVToolbar::eventFilter(QObject* watched, QEvent* e) {
  // It sees the events posted to a child window from other threads before the window does.
  TsanAcquire(e);
  if (watched == window_.data()) {
    switch (e->type()) {
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonDblClick:
      case QEvent::MouseButtonRelease:
      case QEvent::MouseMove:
        OnWindowMouse(static_cast<QMouseEvent*>(e));
        break;
      default:
        break;
    }
    return QWidget::eventFilter(watched, e);
  }
  if (watched != this && watched->isWidgetType()) {
    auto* w = static_cast<QWidget*>(watched);
    if (!w->isWindow()) {
      if (e->type() == QEvent::Enter && current_ >= 0) PointerLeft();
    } else if (w->windowType() == Qt::Popup) {
      // A popup of the bar (a menu, the date picker) takes the pointer while it shows and gives it back when
      // it goes: a pointer resting on a button then hovers it.
      if (e->type() == QEvent::Show) {
        PointerLeft();
      } else if (e->type() == QEvent::Hide) {
        QPointer<CVToolbar> self(this);
        QTimer::singleShot(0, this, [self] {
          if (self) self->HoverUnderCursor();
        });
      }
    }
  }
  return QWidget::eventFilter(watched, e);
}

void CVToolbar::WatchWindow() {
  QWindow* w = window()->windowHandle();
  if (!w || w == window_.data()) return;
  if (window_) window_->removeEventFilter(this);
  window_ = w;
  window_held_ = Qt::NoButton;
  w->installEventFilter(this);
}

void CVToolbar::OnWindowMouse(QMouseEvent* e) {
  if (giving_release_) return;
  if (e->type() != QEvent::MouseMove) {
    window_held_ = e->buttons();
    return;
  }
  const Qt::MouseButtons lost = window_held_ & ~e->buttons();
  window_held_ &= e->buttons();
  // While a popup shows, the window's events are its; it ends what it was given itself.
  if (!lost || QApplication::activePopupWidget()) return;
  // The bar's own press ends without a click (a held track button gets its release).
  if (current_ >= 0 && tracking_ != 2) LeaveCurrent();
  Capture(false);
  // The window is given the release it missed, where the pointer is now, before this motion: the window that
  // took the press lets go of it, and motions reach the widget under the pointer again (the bar's buttons
  // among them) instead of the one that was pressed.
  giving_release_ = true;
  Qt::MouseButtons held = window_held_ | lost;
  for (Qt::MouseButton b :
       {Qt::LeftButton, Qt::RightButton, Qt::MiddleButton, Qt::BackButton, Qt::ForwardButton}) {
    if (!(lost & b) || !window_) continue;
    held &= ~b;
    QMouseEvent release(QEvent::MouseButtonRelease, e->position(), e->scenePosition(), e->globalPosition(), b,
                        held, e->modifiers(), e->pointingDevice());
    QCoreApplication::sendEvent(window_.data(), &release);
  }
  giving_release_ = false;
}

void CVToolbar::mouseMoveEvent(QMouseEvent* e) {
  last_cursor_ = e->globalPosition().toPoint();
  // A press whose release never reached the bar (it went to a window that took the pointer meanwhile) is
  // over: it neither stays pressed nor blocks the hover of the buttons.
  if (current_ >= 0 && tracking_ != 2 && !(e->buttons() & Qt::LeftButton)) LeaveCurrent();
  OnMouseMove(e->position().toPoint());
}

void CVToolbar::mousePressEvent(QMouseEvent* e) {
  last_cursor_ = e->globalPosition().toPoint();
  if (e->button() == Qt::LeftButton)
    OnLButtonDown(e->position().toPoint());
  else
    QWidget::mousePressEvent(e);
}

void CVToolbar::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() == Qt::LeftButton)
    OnLButtonUp(e->position().toPoint());
  else
    QWidget::mouseReleaseEvent(e);
}
