/*
 * Drives one pane of the video grid. It turns media-sink events into a pane state with status text
 * and colour, and runs a five-second countdown before asking the host to reconnect a broken link.
 * It also keeps the picture-in-picture windows and the four render targets the sink draws into.
 * Events naming a session arrive as WM_AV_EVENT and must match the session PaneHost reports for
 * the pane's device. A transparent PaneNotice child draws the status text over the picture while
 * the pane counts down, reconnects or waits after a failed reconnect; otherwise paintEvent draws
 * it.
 */
#include "app/gui/video_pane.h"

#include <QFont>
#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>
#include <QPen>
#include <QScreen>
#include <QThread>
#include <QTimer>
#include <cstdlib>
#include <utility>

#include "app/gui/video_grid.h"
#include "app/gui/video_layout.h"
#include "app/ui/error_text.h"
#include "app/ui/strings.h"
#include "media/sink/av_render.h"
#include "sdk/node/device_node.h"
#include "sdk/device/kivo_p2p.h"
#include "sdk/device/p2p_client.h"

namespace {

constexpr QRgb kPaneBackground = 0x262626;
// Device-link codes the pane tells apart.
constexpr int kErrAuth = -10002;
constexpr int kErrBroken = -10004;
constexpr int kErrOffline = -10008;
constexpr int kErrTimeout = -10011;
constexpr int kErrMaxConnections = -10014;
// The media sink's "cannot be decoded here" (value: the codec), also a device-link code.
constexpr int kErrUnsupported = -10003;

// Maps a negative device-link code to the pane state that names it; any other code becomes
// kPaneError, whose text shows the code itself.
int StateOfError(int code) {
  switch (code) {
    case kErrMaxConnections: return kPaneMaxConnections;
    case kErrTimeout: return kPaneSessionTimeout;
    case kErrOffline: return kPaneOffline;
    case kErrBroken: return kPaneConnectionBroken;
    case kErrAuth: return kPaneAuthFailed;
    default: return kPaneError;
  }
}

// The countdown's notice: the pane's status text in a transparent child over the picture (the renderer
// paints the pane itself while it holds a picture, which would hide the pane's own text).
class PaneNotice : public QWidget {
 public:
  explicit PaneNotice(CVideoWnd* pane) : QWidget(pane), pane_(pane) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    hide();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    const QString text = pane_->StatusText();
    if (text.isEmpty()) return;
    QPainter p(this);
    QFont f = font();
    f.setPointSize(16);
    p.setFont(f);
    // Wrapped, so the seconds left stay in sight in a small pane, on a dark band over the picture.
    const QRect area = rect().adjusted(12, 8, -12, -8);
    const int flags = Qt::AlignCenter | Qt::TextWordWrap;
    const QRect used = p.boundingRect(area, flags, text);
    // The dark band is the text's bounding box widened by 10 pixels on each side and by 6 above
    // and below.
    p.fillRect(used.adjusted(-10, -6, 10, 6), QColor(0, 0, 0, 200));
    p.setPen(pane_->StatusColour());
    p.drawText(area, flags, text);
  }

 private:
  CVideoWnd* pane_;
};

// Shared host for panes built without one: its callbacks do nothing, and its session calls use the
// PaneHost defaults below.
PaneHost& DefaultHost() {
  static PaneHost host;
  return host;
}

}  // namespace

// OnAvStatus compares this with an event's value to tell whether the event belongs to the session
// the device holds now.
int32_t SessionEventValue(const CP2pClient* session) {
  return static_cast<int32_t>(reinterpret_cast<intptr_t>(session));
}

// Each default accepts a null device or session, giving a null session, a state of 0 or no close.
CP2pClient* PaneHost::SessionOf(DeviceNode* device) { return device ? device->GetP2pClient() : nullptr; }
int PaneHost::SessionState(CP2pClient* session) { return session ? session->GetState() : 0; }
void PaneHost::CloseSession(CP2pClient* session) {
  if (session) session->Close();
}
// True only when a session exists, GetFeatures returns 0 and the reported cellular field is
// nonzero.
bool PaneHost::IsCellular(DeviceNode* device) {
  CP2pClient* s = SessionOf(device);
  DeviceFeatures f{};
  return s && s->GetFeatures(&f) == 0 && f.cellular != 0;
}

QString PaneErrorText(int code) { return CodeWithMeaning(code, DeviceErrorMeaning(code)); }

QString PaneCloudErrorText(int code) { return CodeWithMeaning(code, ServiceErrorMeaning(code)); }

// ---- picture-in-picture window ----

CPipWnd::CPipWnd(CVideoWnd* pane, int id) : QWidget(pane), UiWindow(this), pane_(pane), id_(id) {
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Qt::black);
  setPalette(pal);
  hide();
}

bool CPipWnd::event(QEvent* e) {
  if (DispatchUiMessage(e)) return true;
  return QWidget::event(e);
}

void CPipWnd::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setPen(QPen(QColor(255, 0, 0), 5));
  p.setBrush(Qt::NoBrush);
  p.drawRect(rect());
  p.setPen(Qt::white);
  p.drawText(QPoint(width() / 2 - 40, height() / 2 - 8 + p.fontMetrics().ascent()), QStringLiteral("Waiting..."));
}

void CPipWnd::mouseDoubleClickEvent(QMouseEvent*) { pane_->OnPipDblClk(id_); }

// ---- pane ----

CVideoWnd::CVideoWnd(QWidget* parent, int index, PaneHost* host)
    : QWidget(parent), UiWindow(this), index_(index), host_(host ? host : &DefaultHost()) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  // PiP windows get ids 1..3, matching the channel_map_ values and render targets 1..3; 0 stands
  // for the main picture.
  for (int k = 0; k < kPanePipWindows; ++k) pips_[k] = new CPipWnd(this, k + 1);
  notice_ = new PaneNotice(this);
  targets_.reset(new RenderTarget[4]);
  RebuildTargets();
  hide();
}

CVideoWnd::~CVideoWnd() = default;

void CVideoWnd::StopCountdown() {
  KillTimer(kPaneCountdownTimer);
  countdown_ = 0;
  UpdateNotice();
}

void CVideoWnd::UpdateNotice() {
  const bool show = countdown_ > 0 || reconnecting_ || state_ == kPaneReconnectFailed;
  if (!show) {
    notice_->hide();
    return;
  }
  notice_->setGeometry(rect());
  notice_->raise();
  notice_->show();
  notice_->update();
}

// A new device drops any running countdown, so the pending reconnect does not fire for it.
void CVideoWnd::SetDevice(DeviceNode* device) {
  device_ = device;
  StopCountdown();
}

// Returns the pane to empty: no state or code, no countdown or reconnect text, hidden PiP windows
// and the identity channel map. detach also forgets the device, and repaint() paints at once.
void CVideoWnd::Reset(bool detach) {
  state_ = kPaneNone;
  code_ = 0;
  if (detach) device_ = nullptr;
  StopCountdown();
  for (CPipWnd* w : pips_) w->hide();
  channel_map_ = {0, 1, 2, 3};
  reconnecting_ = false;
  UpdateNotice();
  repaint();
}

void CVideoWnd::SetState(int state, int code) {
  // States below 13 (none, playing, connecting, waiting, fetching, device status) are repainted
  // before the change. The second update is skipped while reconnecting, when the notice carries
  // the text.
  if (state_ < 13) update();
  state_ = state;
  code_ = code;
  UpdateNotice();
  if (!reconnecting_) update();
}

RenderTarget* CVideoWnd::GetRenderTargets(int channel_count) {
  channel_count_ = channel_count;
  return targets_.get();
}

void CVideoWnd::ShowPipWindows(bool show) {
  // One PiP window per channel beyond the first, at most three: 3 channels show windows 1 and 2,
  // while 0 or 1 channel shows none.
  const int n = std::min(channel_count_ - 1, kPanePipWindows);
  for (int k = 0; k < n; ++k) {
    pips_[k]->setVisible(show);
    if (show) pips_[k]->update();
  }
}

// channel_map_[c] is the window showing channel c; returns the channel in window 0, the main
// picture, or 0 if no channel is.
int CVideoWnd::MainPictureChannel() const {
  for (int c = 0; c < 4; ++c)
    if (channel_map_[c] == 0) return c;
  return 0;
}

void CVideoWnd::ExchangeChannelMap(int first, int second) {
  if (first < 0 || first >= 4 || second < 0 || second >= 4) return;
  std::swap(channel_map_[first], channel_map_[second]);
}

// Finds d, the channel in window_id, and e, the channel in the main picture, asks the host to
// exchange them, then swaps them in the map. From {0,1,2,3}, a double-click on window 2 gives d =
// 2, e = 0, ExchangePicture(2, 0) and the map {2,1,0,3}.
void CVideoWnd::OnPipDblClk(int window_id) {
  int d = -1, e = -1;
  for (int c = 0; c < 4; ++c) {
    if (channel_map_[c] == window_id) d = c;
    if (channel_map_[c] == 0) e = c;
  }
  if (d < 0 || e < 0 || d == e) return;
  host_->ExchangePicture(d, e);
  channel_map_[e] = window_id;
  channel_map_[d] = 0;
}

void CVideoWnd::RebuildTargets() {
  // A sink may be reading them on a media thread.
  std::lock_guard<std::mutex> lock(RenderTargetLock());
  targets_[0] = RenderTarget{this, kPaneAnchorAll, RenderRect{}};
  for (int k = 0; k < kPanePipWindows; ++k) {
    const QRect r = pips_[k]->rect();
    // Each PiP target is inset 5 pixels, inside the red frame CPipWnd paints; a 200x150 window
    // gives 5, 5, 195, 145.
    targets_[k + 1] = RenderTarget{pips_[k], kPaneAnchorAll, RenderRect{5, 5, r.width() - 5, r.height() - 5}};
  }
}

void CVideoWnd::resizeEvent(QResizeEvent*) {
  // A zero-sized pane is skipped, leaving the PiP windows and targets at their last sizes.
  if (width() == 0 || height() == 0) return;
  const std::vector<QRect> r = PipWindowRects(width(), height());
  for (int k = 0; k < kPanePipWindows; ++k) {
    pips_[k]->setGeometry(r[k]);
    pips_[k]->update();
  }
  notice_->setGeometry(rect());
  // Targets are rebuilt after the PiP windows take their new sizes, since the insets come from
  // those sizes.
  RebuildTargets();
}

QString CVideoWnd::StatusText() const {
  // Until the reconnect resets the pane, it says what happens.
  if (reconnecting_) return UiText("Reconnecting ...", "正在重新连接...");
  QString text;
  switch (ShownState()) {
    case kPaneConnecting: text = LoadUiString(IDS_CONNECTING); break;
    case kPaneWaitingStream: text = LoadUiString(IDS_WAITING_STREAM); break;
    case kPaneFetchingPlaylist: text = LoadUiString(IDS_FETCHING_PLAYLIST); break;
    case kPaneNoPlaybackList: text = LoadUiString(IDS_NO_PLAYBACK_LIST); break;
    case kPaneIdleClosed: text = LoadUiString(IDS_IDLE_DISCONNECTED); break;
    case kPaneConnectionBroken: text = LoadUiString(IDS_CONNECTION_BROKEN); break;
    case kPaneOffline: text = LoadUiString(IDS_DEVICE_OFFLINE); break;
    case kPaneAuthFailed: text = LoadUiString(IDS_AUTH_FAILURE); break;
    case kPaneMaxConnections: text = LoadUiString(IDS_MAX_CONNECTIONS); break;
    case kPaneSessionTimeout: text = LoadUiString(IDS_SESSION_TIMEOUT); break;
    case kPaneError: return LoadUiString(IDS_ERROR) + PaneErrorText(code_);
    case kPaneReconnectFailed:
      // A camera that no transport reached is said to be out of reach; the code is the detail after it.
      if (!ConnectReachedDevice(code_))
        return UiText("The camera could not be reached. Double click to try again. ",
                      "无法连接到摄像机。双击重新连接。") +
               CodeWithMeaning(code_, ConnectErrorMeaning(code_));
      return UiText("Could not connect again ", "重新连接失败 ") +
             CodeWithMeaning(code_, ConnectErrorMeaning(code_)) +
             UiText(". Double click to try again.", "。双击重新连接。");
    case kPaneCloudDownload:
      return LoadUiString(IDS_CLOUD_DOWNLOAD_PROBLEM) + PaneCloudErrorText(code_);
    default: return QString();
  }
  // Only the states that break out of the switch get the countdown: with countdown_ at 3, "%d" in
  // the try-later text becomes 3 and is joined after " -- ".
  if (countdown_ > 0) {
    QString later = LoadUiString(IDS_TRY_LATER);
    later.replace(QStringLiteral("%d"), QString::number(countdown_));
    text += QStringLiteral(" -- ") + later;
  }
  return text;
}

int CVideoWnd::ShownState() const {
  // A state without text of its own (a picture was playing) shows the broken link while counting down.
  const bool textless = state_ == kPaneNone || state_ == kPanePlaying || state_ == kPaneDeviceStatus;
  // A playing pane whose link breaks keeps state_ kPanePlaying with countdown_cause_
  // kPaneConnectionBroken, so the broken link's text and red colour show while counting down.
  return countdown_ > 0 && textless ? countdown_cause_ : state_;
}

QColor CVideoWnd::StatusColour() const {
  if (reconnecting_) return QColor(255, 255, 0);
  const int state = ShownState();
  // Below 13 is green (connecting, waiting, fetching); 13 to 17 is yellow (no playback list, idle
  // closed); 18 and up is red (errors, failures, cloud download).
  if (state < 13) return QColor(0, 255, 0);
  if (state < 18) return QColor(255, 255, 0);
  return QColor(255, 0, 0);
}

void CVideoWnd::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), QColor(kPaneBackground));
  const QString text = StatusText();
  // While it shows, the notice draws the text.
  if (text.isEmpty() || notice_->isVisible()) return;
  QFont f = font();
  f.setPointSize(16);
  p.setFont(f);
  p.setPen(StatusColour());
  const QString shown = QFontMetrics(f).elidedText(text, Qt::ElideRight, width());
  p.drawText(rect(), Qt::AlignCenter, shown);
}

bool CVideoWnd::event(QEvent* e) {
  if (DispatchUiMessage(e)) return true;
  return QWidget::event(e);
}

void CVideoWnd::OnMessage(UiMessageEvent* event) {
  if (event->message() == WM_AV_EVENT) {
    OnAvStatus(static_cast<int>(static_cast<intptr_t>(event->wparam())), event->lparam());
    return;
  }
  UiWindow::OnMessage(event);
}

void CVideoWnd::OnAvStatus(int event, LPARAM value) {
  // Events whose value names a session (the first picture and receive errors) are matched against the
  // session the pane's device holds now. One from a session that was closed or replaced, or that arrives
  // after the device left the pane, is dropped: its value is never used as a session.
  CP2pClient* session = nullptr;
  // Negative events and kPanePlaying name a session. Positive events (the PiP picture, states,
  // cloud download) are used as they come.
  if (event < 0 || event == kPanePlaying) {
    if (!device_) return;
    if (host_->Busy()) {
      // A connect or close is running for the GUI thread: look again once it is over.
      const HWND self = hwnd();
      // The retry is posted to the pane's handle, so it goes through OnMessage and this check
      // again.
      QTimer::singleShot(50, this, [self, event, value] {
        PostMessage(self, WM_AV_EVENT, static_cast<WPARAM>(static_cast<intptr_t>(event)), value);
      });
      return;
    }
    session = host_->SessionOf(device_);
    if (!session || SessionEventValue(session) != static_cast<int32_t>(value)) {
      // The sink's report of a codec it cannot decode names the codec, not a session: shown, nothing closed.
      if (event == kErrUnsupported && value > 0 && value < 256) SetState(kPaneError, kErrUnsupported);
      return;
    }
  }
  // Event 1: the sink has a picture for PiP window number value (1..3), which then shows.
  if (event == 1) {
    const int n = static_cast<int>(value);
    if (n >= 1 && n <= kPanePipWindows && pips_[n - 1]->isHidden()) pips_[n - 1]->show();
    return;
  }
  if (event == kPaneCloudDownload) {
    SetState(kPaneCloudDownload, static_cast<int>(value));
    return;
  }
  if (event > 0) {
    SetState(event, 0);
    return;
  }
  if (event == 0) return;
  const int state = StateOfError(event);
  for (CPipWnd* w : pips_) w->hide();
  // A timeout or broken link on a session that still reports state flags, on a device that is not
  // cellular, starts the countdown; state_ stays as it was. With no flags the session is closed; a
  // cellular one is left open. Both then show the error state.
  if (event == kErrTimeout || event == kErrBroken) {
    const int flags = host_->SessionState(session);
    if (flags != 0 && !host_->IsCellular(device_)) {
      countdown_ = kPaneCountdownSeconds;
      countdown_cause_ = state;
      SetTimer(kPaneCountdownTimer, 1000);
      UpdateNotice();
      update();
      return;
    }
    if (flags == 0) host_->CloseSession(session);
    SetState(state, 0);
    return;
  }
  host_->CloseSession(session);
  // Every other error closes the session; only kPaneError keeps the raw code for its text.
  SetState(state, state == kPaneError ? event : 0);
}

// Each second lowers countdown_ and repaints the pane and notice. At 0 the timer stops, the notice
// switches to the reconnect text and the host reconnects the pane.
void CVideoWnd::OnTimer(int id) {
  if (id != kPaneCountdownTimer) return;
  if (countdown_ > 0) --countdown_;
  if (countdown_ > 0) {
    update();
    notice_->update();
    return;
  }
  KillTimer(kPaneCountdownTimer);
  // The pane keeps drawing while the reconnect runs (it waits for the device with the window live), so it
  // says so instead of the last second of the countdown.
  reconnecting_ = true;
  UpdateNotice();
  host_->ReconnectPane(index_);
}

void CVideoWnd::SetDropHighlight(bool on) {
  if (drop_highlight_ == on) return;
  drop_highlight_ = on;
  // The grid paints the frames, so the parent repaints, not the pane.
  if (parentWidget()) parentWidget()->update();
}

// ---- mouse, keys and full screen ----

void CVideoWnd::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  setFocus(Qt::MouseFocusReason);
  // In full screen a press only takes focus: no selection and no drag.
  if (full_screen_) return;
  if (auto* grid = dynamic_cast<CVideoListPane*>(parentWidget())) grid->SelectPane(index_);
  armed_ = true;
  press_ = e->position().toPoint();
}

void CVideoWnd::mouseMoveEvent(QMouseEvent* e) {
  auto* grid = dynamic_cast<CVideoListPane*>(parentWidget());
  // While the grid captures a drag, moves that reach the pane are passed on to the grid.
  if (grid && grid->Capturing()) {
    grid->CaptureMove(e->globalPosition().toPoint());
    return;
  }
  if (!armed_) return;
  const QPoint d = e->position().toPoint() - press_;
  // A drag starts only once the pointer moves more than 4 pixels along an axis: an offset of (4,
  // 4) stays a click, (5, 0) starts a drag.
  if (std::abs(d.x()) <= 4 && std::abs(d.y()) <= 4) return;
  armed_ = false;
  if (!grid) return;
  setCursor(Qt::SizeAllCursor);
  // The pane itself is the callback's data, so PaneDropCallback swaps it with the drop target.
  grid->BeginDragCapture(PaneDropCallback, this);
}

void CVideoWnd::mouseReleaseEvent(QMouseEvent* e) {
  auto* grid = dynamic_cast<CVideoListPane*>(parentWidget());
  if (grid && grid->Capturing()) {
    if (e->button() == Qt::LeftButton) {
      unsetCursor();
      grid->CaptureMove(e->globalPosition().toPoint());
      grid->CaptureRelease();
    }
    return;
  }
  if (e->button() != Qt::LeftButton || !armed_) return;
  host_->PaneClicked();
  if (!full_screen_) armed_ = false;
}

void CVideoWnd::mouseDoubleClickEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) return;
  // These three states mean a closed or failed link, so a double-click reconnects instead of
  // toggling full screen.
  if (state_ == kPaneIdleClosed || state_ == kPaneSessionTimeout || state_ == kPaneReconnectFailed) {
    host_->ReconnectPane(index_);
  } else if (full_screen_) {
    LeaveFullScreen();
    host_->SetFullScreenStream(device_, false);
  } else if (device_) {
    EnterFullScreen();
    host_->SetFullScreenStream(device_, true);
  }
}

void CVideoWnd::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Escape && full_screen_) {
    LeaveFullScreen();
    return;
  }
  QWidget::keyPressEvent(e);
}

void CVideoWnd::EnterFullScreen() {
  if (full_screen_) return;
  // The parent and grid rectangle are kept for LeaveFullScreen. The screen's geometry is used, or
  // 1024x768 at the origin when the pane has no screen.
  saved_parent_ = parentWidget();
  saved_rect_ = geometry();
  QScreen* s = screen();
  const QRect area = s ? s->geometry() : QRect(0, 0, 1024, 768);
  setParent(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  setGeometry(area);
  full_screen_ = true;
  show();
  raise();
  activateWindow();
  QThread::msleep(10);
}

void CVideoWnd::LeaveFullScreen() {
  if (!full_screen_) return;
  // Returns to the saved parent at the saved rectangle, which PlaceInGrid may have changed during
  // full screen.
  setParent(saved_parent_, Qt::Widget);
  setGeometry(saved_rect_);
  full_screen_ = false;
  show();
  update();
}

void CVideoWnd::PlaceInGrid(const QRect& r) {
  // In full screen only the remembered rectangle changes, so a new layout takes effect when the
  // pane returns.
  if (full_screen_) {
    saved_rect_ = r;
  } else {
    setGeometry(r);
  }
}

void PaneDropCallback(void* data, CVideoWnd* target) {
  auto* source = static_cast<CVideoWnd*>(data);
  auto* grid = target ? dynamic_cast<CVideoListPane*>(target->parentWidget()) : nullptr;
  if (!source || !grid) return;
  grid->SwapPanes(source->GetIndex(), target->GetIndex());
}
