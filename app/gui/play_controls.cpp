/*
 * Turns toolbar button events into actions on the selected video pane and keeps the buttons'
 * enabled, checked and visible states in step with what plays. CPlayControls sees the pane only
 * through its PaneControl interface: live and SD modes go to the device's P2P session and read its
 * state flags, while the remaining mode goes to the cloud player. DevicePaneControl implements
 * that interface by looking up the device's session or player afresh on each call, and leaves the
 * window-side work to optional hooks. Most actions end with UpdateToolbarState, so the bar always
 * shows the state that follows the action.
 */
#include "app/gui/play_controls.h"

#include <unistd.h>

#include <QCursor>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/gui/bmpbtn_container.h"
#include "app/settings.h"
#include "app/ui/message_box.h"
#include "app/ui/strings.h"
#include "sdk/cloudplay/cs_player.h"
#include "sdk/node/device_node.h"
#include "sdk/device/p2p_client.h"
#include "util/log.h"

namespace {

// How long a notice toast stays up, in milliseconds.
constexpr int kNoticeMs = 3000;
// Flags of the session's state and of the player's.
constexpr int kSessionSound = 0x04;
constexpr int kSessionRecording = 0x08;
constexpr int kSessionPip = 0x20;
constexpr int kPlayerSound = 0x02;
constexpr int kPlayerRecording = 0x04;

// Control characters, DEL, both slashes and the colon are replaced in file names so that a uuid
// can neither leave the media folder nor break the name.
bool UnsafeNameChar(unsigned char c) { return c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == ':'; }

}  // namespace

// The pad is half-open: a cursor on the right or bottom edge counts as outside.
int GetPtzDirection(const QRect& pad, const QPoint& cursor) {
  const int left = pad.x(), top = pad.y(), right = pad.x() + pad.width(), bottom = pad.y() + pad.height();
  if (cursor.x() < left || cursor.x() >= right || cursor.y() < top || cursor.y() >= bottom)
    return kPtzOutside;
  const int dx = cursor.x() - (left + (right - left) / 2);
  const int dy = cursor.y() - (top + (bottom - top) / 2);
  // The larger offset from the centre wins, and a tie goes vertical; e.g. on a 100x100 pad at 0,0,
  // cursor (80,60) gives dx 30, dy 10 and returns right, while (60,60) gives 10 and 10 and returns
  // down.
  if (std::abs(dy) < std::abs(dx)) return dx >= 0 ? kPtzRight : kPtzLeft;
  return dy >= 0 ? kPtzDown : kPtzUp;
}

int PtzCodeOfQuadrant(int quadrant) {
  switch (quadrant) {
    case kPtzLeft:
      return 3;
    case kPtzRight:
      return 6;
    case kPtzUp:
      return 1;
    case kPtzDown:
      return 2;
    default:
      return -1;
  }
}

// Builds folder/uuid-YYYYMMDDhhmmss plus ext in local time; e.g. uuid "ab:c" with ext ".jpg" gives
// folder/ab_c-<stamp>.jpg, and a null ext gives no extension.
std::string MakeMediaFileName(const std::string& folder, time_t t, const std::string& uuid, const char* ext) {
  std::string safe = uuid;
  for (char& c : safe)
    if (UnsafeNameChar(static_cast<unsigned char>(c))) c = '_';
  struct tm lt {};
  localtime_r(&t, &lt);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d%02d%02d%02d", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday,
                lt.tm_hour, lt.tm_min, lt.tm_sec);
  return folder + "/" + safe + "-" + stamp + (ext ? ext : "");
}

std::string UniqueMediaFileName(const std::string& name) {
  if (access(name.c_str(), F_OK) != 0) return name;
  const size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  // A dot before the last slash belongs to a directory, so the counter goes at the end; e.g.
  // "d.x/file" becomes "d.x/file-1".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) dot = name.size();
  // Counters run from 1 to 9999, e.g. "a/b.jpg" becomes "a/b-1.jpg" and then "a/b-2.jpg"; when all
  // of them exist, the name is returned as given, and the existing file may be overwritten.
  for (int n = 1; n < 10000; ++n) {
    std::string candidate = name.substr(0, dot) + "-" + std::to_string(n) + name.substr(dot);
    if (access(candidate.c_str(), F_OK) != 0) return candidate;
  }
  return name;
}

CPlayControls::CPlayControls(CBmpbtnContainer* bar, PaneControl* pane, QWidget* owner)
    : bar_(bar), pane_(pane), owner_(owner) {
  // Default sources of the time, of the cursor in bar coordinates and of the media folder; the
  // code below reads these only through the members.
  clock_ = [] { return time(nullptr); };
  cursor_ = [this] { return bar_ ? bar_->mapFromGlobal(QCursor::pos()) : QPoint(); };
  folder_ = [] { return GetMediaFolder(); };
}

CPlayControls::~CPlayControls() { delete toast_; }

// A negative index (no bar, or an id the bar does not hold) makes Enable, Check and Show do
// nothing.
int CPlayControls::Index(int id) const { return bar_ ? bar_->IndexFromId(id) : -1; }

void CPlayControls::Enable(int id, bool on) {
  const int i = Index(id);
  if (i >= 0) bar_->SetButtonEnabled(i, on);
}

void CPlayControls::Check(int id, bool on) {
  const int i = Index(id);
  if (i >= 0) bar_->SetButtonChecked(i, on);
}

void CPlayControls::Show(int id, bool on) {
  const int i = Index(id);
  if (i >= 0) bar_->SetButtonVisible(i, on);
}

void CPlayControls::Notice(const QString& text) {
  last_notice_ = text;
  LogPrintf(kLogWarning, nullptr, "CPlayControls::Notice", "%s\n", text.toUtf8().constData());
  // The toast is created on the first notice and reused after that; the destructor deletes it.
  if (!toast_) toast_ = new CToast();
  toast_->Show(text, kNoticeMs, owner_);
}

// Returns false for ids it does not handle, so the caller can pass them on.
bool CPlayControls::OnButtonEvent(int id, int event) {
  switch (id) {
    case kBtnPtzPad:
      OnPtzButton(event);
      return true;
    case kBtnAudio:
    case kBtnSnapshot:
    case kBtnRecord:
      CaptureOrRecord(id);
      return true;
    case kBtnCloseVideo:
      if (pane_->HasDevice()) pane_->CloseSelected();
      UpdateToolbarState();
      return true;
    case kBtnSpeed0:
    case kBtnSpeed1:
    case kBtnSpeed2:
      SetPlaybackSpeed(id);
      return true;
    case kBtnPip:
      TogglePip();
      return true;
    case kBtnExchange:
      // The pane is told about the exchange only when the swap went through.
      if (ExchangePicture(0, 1)) pane_->ChannelsExchanged(0, 1);
      return true;
    case kBtnTalk:
      ToggleTalk();
      return true;
    case kBtnLens:
      SwitchLens();
      return true;
    default:
      return false;
  }
}

void CPlayControls::UpdateToolbarState() {
  // With no selected pane the bar keeps whatever state it had.
  if (!pane_->HasSelectedPane()) return;
  static const int kEight[] = {kBtnAudio,      kBtnSnapshot, kBtnRecord, kBtnTalk,
                               kBtnCloseVideo, kBtnSpeed0,   kBtnSpeed1, kBtnSpeed2};
  if (!pane_->HasDevice()) {
    for (int id : kEight) Enable(id, false);
    for (int id : {kBtnLens, kBtnPip, kBtnExchange}) Show(id, false);
    Enable(kBtnPtzPad, false);
    return;
  }
  // The device can be closed whatever it does; the other buttons act on what plays, and with nothing
  // playing (connecting, a failed reconnect, an idle close) they are disabled and unlit.
  Enable(kBtnCloseVideo, true);
  DeviceFeatures f{};
  const bool known = pane_->Features(&f);
  // When the features cannot be read, one channel and no lenses are assumed, which hides PiP,
  // exchange and lens.
  const uint32_t channels = known ? f.channel_count : 1;
  const uint32_t lenses = known ? f.zoom.lens_count : 0;
  if (mode_ == kPlayLive || mode_ == kPlaySd) {
    const int flags = pane_->SessionState();
    // Any nonzero session flag counts as playing.
    const bool plays = flags != 0;
    for (int id : {kBtnAudio, kBtnSnapshot, kBtnRecord, kBtnTalk}) Enable(id, plays);
    if (mode_ == kPlayLive) {
      Enable(kBtnPtzPad, plays);
      if (channels > 1 && known && f.combined_streams) {
        Show(kBtnPip, true);
        Show(kBtnExchange, true);
        Enable(kBtnPip, plays);
        Check(kBtnPip, (flags & kSessionPip) != 0);
        // Exchange works only while PiP runs, see ExchangePicture.
        Enable(kBtnExchange, (flags & kSessionPip) != 0);
      } else {
        Show(kBtnPip, false);
        Show(kBtnExchange, false);
      }
      Show(kBtnLens, channels == 1 && lenses == 2);
      Enable(kBtnLens, plays);
      Check(kBtnTalk, plays && pane_->SessionTalks());
    } else {
      // In SD mode the speed buttons show only when the device reports EXT_PBRATE, and the lit one
      // is the session's current step, 0 to 2.
      const bool pbrate = known && (f.ext_instructions & EXT_PBRATE);
      const int step = pane_->SessionSpeed();
      for (int k = 0; k < 3; ++k) {
        Show(kBtnSpeed0 + k, pbrate);
        Enable(kBtnSpeed0 + k, plays);
        Check(kBtnSpeed0 + k, pbrate && plays && k == step);
      }
      for (int id : {kBtnLens, kBtnPip, kBtnExchange}) Show(id, false);
    }
    // The audio button is lit while the sound flag is clear, and only while something plays.
    Check(kBtnAudio, plays && (flags & kSessionSound) == 0);
    Check(kBtnRecord, (flags & kSessionRecording) != 0);
    return;
  }
  // The remaining mode reads the player's flags; talk is always disabled here and the speed
  // buttons always shown.
  const int ps = pane_->PlayerState();
  const bool plays = ps != 0;
  for (int id : {kBtnAudio, kBtnSnapshot, kBtnRecord}) Enable(id, plays);
  Enable(kBtnTalk, false);
  Check(kBtnAudio, plays && (ps & kPlayerSound) == 0);
  Check(kBtnRecord, (ps & kPlayerRecording) != 0);
  const int step = pane_->PlayerSpeed();
  for (int k = 0; k < 3; ++k) {
    Show(kBtnSpeed0 + k, true);
    Enable(kBtnSpeed0 + k, plays);
    // Only the step playing now is lit (a new day starts again at 1x).
    Check(kBtnSpeed0 + k, plays && k == step);
  }
  for (int id : {kBtnLens, kBtnPip, kBtnExchange}) Show(id, false);
}

void CPlayControls::UpdateTalkButtons() {
  // Outside live mode talk is hidden; the lens button is left as it is.
  if (mode_ != kPlayLive) {
    Show(kBtnTalk, false);
    return;
  }
  DeviceFeatures f{};
  if (pane_->Features(&f) && f.channel_count == 1 && f.zoom.lens_count == 2) {
    float lens[3] = {0, 0, 0};
    // A failed lens read counts as unlit.
    if (pane_->GetLensParam(lens) < 0) lens[2] = 0;
    Show(kBtnLens, true);
    Check(kBtnLens, lens[2] > 0.9f);
  }
  Show(kBtnTalk, true);
}

std::string CPlayControls::NewFileName(time_t t, const char* ext) {
  // Nothing is written outside the media folder: without one there is no name.
  const std::string folder = folder_();
  if (folder.empty()) return std::string();
  return UniqueMediaFileName(MakeMediaFileName(folder, t, pane_->DeviceUuid(), ext));
}

void CPlayControls::SaveFailed(bool recording) {
  // An empty last_file_ means NewFileName had no folder, so the notice adds that the folder cannot
  // be created; otherwise the device's save failed.
  QString text = recording ? UiText("Recording failed", "录像失败") : UiText("Snapshot failed", "抓图失败");
  if (last_file_.empty()) {
    text += UiText(": the media folder %1 cannot be created", "：无法创建媒体文件夹 %1")
                .arg(QString::fromStdString(MediaFolderPath()));
  }
  Notice(text);
}

void CPlayControls::CaptureOrRecord(int id) {
  if (!pane_->HasDevice()) return;
  if (mode_ == kPlayLive || mode_ == kPlaySd) {
    if (id == kBtnAudio) {
      pane_->SessionMute(!pane_->SessionIsMuted());
    } else if (id == kBtnSnapshot) {
      // Live and SD names are stamped with the clock's time.
      last_file_ = NewFileName(clock_(), ".jpg");
      if (last_file_.empty() || !pane_->SessionSnapshot(last_file_)) SaveFailed(false);
    } else if (id == kBtnRecord) {
      const int flags = pane_->SessionState();
      if (flags & kSessionRecording) {
        pane_->SessionStopRecord();
      } else if (flags != 0) {
        last_file_ = NewFileName(clock_(), ".mp4");
        if (last_file_.empty() || !pane_->SessionStartRecord(last_file_)) SaveFailed(true);
      }
    }
  } else {
    const int ps = pane_->PlayerState();
    if (id == kBtnAudio) {
      // Mutes when the sound flag is set and unmutes when it is clear, so each press flips it.
      pane_->PlayerMute((ps & kPlayerSound) != 0);
    } else if (id == kBtnSnapshot) {
      // Playback names are stamped with the timeline cursor's time instead of the wall clock.
      last_file_ = NewFileName(static_cast<time_t>(pane_->TimelineCursor()), ".jpg");
      if (last_file_.empty() || !pane_->PlayerSnapshot(last_file_)) SaveFailed(false);
    } else if (id == kBtnRecord) {
      if (ps & kPlayerRecording) {
        pane_->PlayerStopRecord();
      } else {
        last_file_ = NewFileName(static_cast<time_t>(pane_->TimelineCursor()), ".mp4");
        if (last_file_.empty() || !pane_->PlayerStartRecord(last_file_)) SaveFailed(true);
      }
    }
  }
  UpdateToolbarState();
}

void CPlayControls::ToggleTalk() {
  if (!pane_->HasDevice()) return;
  if (pane_->SessionTalks()) {
    pane_->TalkStop();
  } else {
    // One session talks at a time: while another one holds the capture this start fails.
    const bool held = pane_->TalkCaptureExists();
    // The capture is created only when none exists; a failed create is told apart from one already
    // held.
    const bool no_microphone = !held && !pane_->TalkCaptureCreate();
    bool ok = !held && !no_microphone;
    if (ok && !pane_->TalkCaptureAttach()) {
      // A capture that was made but could not attach is freed again, so the next try can create
      // one.
      pane_->TalkCaptureFree();
      ok = false;
    }
    if (!ok) {
      // A capture that cannot be made at all means no microphone opens, not another talker.
      last_notice_ = no_microphone ? UiText("No microphone could be opened.", "无法打开麦克风。")
                                   : LoadUiString(IDS_SOMEONE_TALKING);
      Check(kBtnTalk, false);
      ShowMessage(owner_, last_notice_, LoadUiString(IDS_ERROR), kBoxError);
    }
  }
  UpdateToolbarState();
}

void CPlayControls::SetPlaybackSpeed(int id) {
  // The button's offset from kBtnSpeed0 is the step; e.g. kBtnSpeed2 gives 2, and anything outside
  // 0 to 2 is ignored. In live mode nothing is set and the bar is only refreshed.
  const int step = id - kBtnSpeed0;
  if (step < 0 || step > 2) return;
  if (mode_ == kPlaySd) {
    if (pane_->SessionState() != 0) pane_->SessionSetSpeed(step);
  } else if (mode_ == kPlayCloud) {
    if (pane_->PlayerState() != 0) pane_->PlayerSetSpeed(step);
  }
  UpdateToolbarState();
}

void CPlayControls::TogglePip() {
  if (!pane_->HasDevice()) return;
  if (pane_->SessionState() & kSessionPip) {
    // Channel 0 goes back to the main picture first: the PiP channels stop and their windows hide, so a
    // main picture left to one of them would stay empty.
    const int main = pane_->MainPictureChannel();
    if (main > 0 && ExchangePicture(0, main)) pane_->ChannelsExchanged(0, main);
    pane_->StopPipChannels();
    pane_->ShowPipWindows(false);
  } else {
    // Channels are started before their windows are shown, the reverse of the stop path.
    pane_->StartPipChannels();
    pane_->ShowPipWindows(true);
  }
  UpdateToolbarState();
}

bool CPlayControls::ExchangePicture(int first, int second) {
  if (first == second || !pane_->HasDevice()) return false;
  // Live swaps need PiP running and the session's swap to succeed; SD never swaps; the player's
  // swap is taken as done.
  if (mode_ == kPlayLive) return (pane_->SessionState() & kSessionPip) && pane_->SwapChannels(first, second);
  if (mode_ == kPlayCloud) {
    pane_->PlayerSwapChannels(first, second);
    return true;
  }
  return false;
}

void CPlayControls::SwitchLens() {
  if (!pane_->HasDevice()) return;
  float lens[3] = {0, 0, 0};
  if (pane_->GetLensParam(lens) < 0) lens[2] = 0;
  // The first two entries go as -1, and the third flips between 0 and 1 by the same 0.9 threshold
  // UpdateTalkButtons lights the button with.
  const float next[3] = {-1.0f, -1.0f, lens[2] > 0.9f ? 0.0f : 1.0f};
  pane_->SetLensParam(next);
  UpdateToolbarState();
  // The lens button's checked state is set only in UpdateTalkButtons, so it runs after the general
  // refresh.
  UpdateTalkButtons();
}

int CPlayControls::GetPtzDirection() const {
  SkinRect r;
  // Outside when there is no bar or the pad's rectangle cannot be read.
  if (!bar_ || !bar_->GetButtonRect(Index(kBtnPtzPad), &r, nullptr)) return kPtzOutside;
  // SkinRect edges become a QRect of width right-left and height bottom-top.
  return ::GetPtzDirection(QRect(r.left, r.top, r.right - r.left, r.bottom - r.top), cursor_());
}

void CPlayControls::OnPtzButton(int event) {
  if (!pane_->HasDevice()) return;
  // Event 1 sends the code of the cursor's quadrant, and event 2 sends 0; a cursor outside the pad
  // maps to -1 and sends nothing.
  if (event == 1) {
    const int code = PtzCodeOfQuadrant(GetPtzDirection());
    if (code >= 0) pane_->PtzControl(code);
  } else if (event == 2) {
    pane_->PtzControl(0);
  }
}

// --- DevicePaneControl ---

CP2pClient* DevicePaneControl::Session() {
  // Every call resolves the device again, so a closed device yields null instead of a stale
  // session.
  DeviceNode* d = Device();
  return d ? d->GetP2pClient() : nullptr;
}

CCsPlayerFw* DevicePaneControl::Player() {
  DeviceNode* d = Device();
  return d ? d->GetPlayer() : nullptr;
}

// Missing hooks answer false, 0 or do nothing, as do calls without a session or player.
bool DevicePaneControl::HasSelectedPane() { return hooks_.has_selected_pane && hooks_.has_selected_pane(); }
bool DevicePaneControl::HasDevice() { return Device() != nullptr; }

std::string DevicePaneControl::DeviceUuid() {
  DeviceNode* d = Device();
  return d ? d->Info().uuid : std::string();
}

bool DevicePaneControl::Features(DeviceFeatures* out) {
  CP2pClient* s = Session();
  // Only a session that is up answers; the features are read once and kept.
  return s && s->HasSession() && s->GetFeatures(out) == 0;
}

int DevicePaneControl::SessionState() {
  CP2pClient* s = Session();
  return s ? s->GetState() : 0;
}

bool DevicePaneControl::SessionIsMuted() {
  CP2pClient* s = Session();
  return s && s->IsMuted();
}

void DevicePaneControl::SessionMute(bool mute) {
  if (CP2pClient* s = Session()) mute ? s->MuteAudio() : s->UnmuteAudio();
}

bool DevicePaneControl::SessionSnapshot(const std::string& path) {
  CP2pClient* s = Session();
  return s && s->Snapshot(path.c_str());
}

bool DevicePaneControl::SessionStartRecord(const std::string& path) {
  CP2pClient* s = Session();
  // Only a return of exactly 1 counts as started; the same holds for the player.
  return s && s->StartRecord(path.c_str()) == 1;
}

void DevicePaneControl::SessionStopRecord() {
  if (CP2pClient* s = Session()) s->StopRecord();
}

int DevicePaneControl::SessionSpeed() {
  CP2pClient* s = Session();
  return s ? s->GetPlaybackSpeed() : 0;
}

int DevicePaneControl::SessionSetSpeed(int step) {
  CP2pClient* s = Session();
  return s ? s->SetPlaybackSpeed(step) : -1;
}

int DevicePaneControl::StartPipChannels() {
  CP2pClient* s = Session();
  return s ? s->StartPipChannels() : -1;
}

int DevicePaneControl::StopPipChannels() {
  CP2pClient* s = Session();
  return s ? s->StopPipChannels() : -1;
}

void DevicePaneControl::ShowPipWindows(bool show) {
  if (hooks_.show_pip_windows) hooks_.show_pip_windows(show);
}

bool DevicePaneControl::SwapChannels(int first, int second) {
  CP2pClient* s = Session();
  return s && s->SwapChannels(first, second);
}

int DevicePaneControl::MainPictureChannel() {
  return hooks_.main_picture_channel ? hooks_.main_picture_channel() : 0;
}

void DevicePaneControl::ChannelsExchanged(int first, int second) {
  if (hooks_.channels_exchanged) hooks_.channels_exchanged(first, second);
}

int DevicePaneControl::GetLensParam(float lens[3]) {
  CP2pClient* s = Session();
  if (!s) return -1;
  uint8_t raw[12] = {};
  const int r = s->GetLensParam(raw);
  // The session fills a 12-byte buffer that is copied into the three floats only on success; on
  // failure lens keeps what the caller put there.
  if (r >= 0) std::memcpy(lens, raw, sizeof raw);
  return r;
}

int DevicePaneControl::SetLensParam(const float lens[3]) {
  CP2pClient* s = Session();
  if (!s) return -1;
  uint8_t raw[12];
  std::memcpy(raw, lens, sizeof raw);
  return s->SetLensParam(raw);
}

int DevicePaneControl::PtzControl(int code) {
  CP2pClient* s = Session();
  return s ? s->PtzControl(code) : -1;
}

int DevicePaneControl::PlayerState() {
  CCsPlayerFw* p = Player();
  return p ? p->GetState() : 0;
}

void DevicePaneControl::PlayerMute(bool mute) {
  if (CCsPlayerFw* p = Player()) mute ? p->Mute() : p->Unmute();
}

bool DevicePaneControl::PlayerSnapshot(const std::string& path) {
  CCsPlayerFw* p = Player();
  return p && p->Snapshot(path.c_str());
}

bool DevicePaneControl::PlayerStartRecord(const std::string& path) {
  CCsPlayerFw* p = Player();
  return p && p->StartRecord(path.c_str()) == 1;
}

void DevicePaneControl::PlayerStopRecord() {
  if (CCsPlayerFw* p = Player()) p->StopRecord();
}

int DevicePaneControl::PlayerSpeed() {
  CCsPlayerFw* p = Player();
  return p ? p->GetSpeed() : 0;
}

int DevicePaneControl::PlayerSetSpeed(int step) {
  CCsPlayerFw* p = Player();
  return p ? p->SetSpeed(step) : -1;
}

void DevicePaneControl::PlayerSwapChannels(int first, int second) {
  if (CCsPlayerFw* p = Player()) p->SwapChannels(first, second);
}

bool DevicePaneControl::SessionTalks() {
  CP2pClient* s = Session();
  // False without a session, even when the hook exists.
  return s && hooks_.session_talks && hooks_.session_talks(s);
}

bool DevicePaneControl::TalkCaptureExists() { return hooks_.capture_exists && hooks_.capture_exists(); }
bool DevicePaneControl::TalkCaptureCreate() { return hooks_.capture_create && hooks_.capture_create(); }

bool DevicePaneControl::TalkCaptureAttach() {
  CP2pClient* s = Session();
  return s && hooks_.capture_attach && hooks_.capture_attach(s);
}

void DevicePaneControl::TalkStop() {
  CP2pClient* s = Session();
  if (s && hooks_.talk_stop) hooks_.talk_stop(s);
  // Audio is unmuted after the talk stops, whether or not a talk_stop hook ran.
  if (s) s->UnmuteAudio();
}

void DevicePaneControl::TalkCaptureFree() {
  if (hooks_.capture_free) hooks_.capture_free();
}

void DevicePaneControl::CloseSelected() {
  if (hooks_.close_selected) hooks_.close_selected();
}

// With no hook the timeline reads 0, which stamps playback files with the epoch.
int64_t DevicePaneControl::TimelineCursor() { return hooks_.timeline_cursor ? hooks_.timeline_cursor() : 0; }
