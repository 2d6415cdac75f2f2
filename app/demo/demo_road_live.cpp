/*
 * Runs the live road as a step machine driven by the demo's ticks. It clicks the first pane,
 * presses snapshot and waits for a new settled picture, then starts recording. While recording,
 * Recording drives talk, pan-tilt and a screenshot as sub-steps; the road then stops the recording
 * and waits for a settled video file. Every mouse input is queued through GiveInput, and Tick
 * returns false without acting while any queued input is still pending (giving_ > 0). Each outcome
 * is appended to steps_, and each failure is also joined into failure_.
 */
#include "app/demo/demo_road_live.h"

#include <dirent.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QCursor>
#include <QMouseEvent>
#include <QPixmap>
#include <chrono>
#include <cstdlib>

#include "app/demo/demo_driver.h"
#include "app/gui/play_controls.h"
#include "app/gui/video_grid.h"
#include "app/gui/video_pane.h"
#include "app/main_window.h"
#include "app/settings.h"
#include "app/ui/blocking_runner.h"
#include "sdk/node/device_node.h"
#include "util/log.h"

namespace {

// The steady clock is monotonic, so the differences used for timeouts cannot jump when the wall
// clock changes.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// QCoreApplication::sendEvent delivers synchronously, so the widget has handled the event before
// this returns; a null target is ignored.
void SendMouse(QWidget* target, QEvent::Type type, const QPoint& local, Qt::MouseButton button,
               Qt::MouseButtons buttons) {
  if (!target) return;
  QMouseEvent e(type, QPointF(local), QPointF(target->mapToGlobal(local)), button, buttons, Qt::NoModifier);
  QCoreApplication::sendEvent(target, &e);
}

// Returns -1 when stat fails, so a vanished file never matches the positive size that
// SettledNewFile requires.
int64_t FileSize(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

std::string Seconds(int64_t ms) {
  return std::to_string(ms / 1000) + "." + std::to_string(ms % 1000 / 100) + " s";
}

}  // namespace

DemoRoadLive::DemoRoadLive(CVelmoraDlg* window, std::string report_path)
    : window_(window), report_path_(std::move(report_path)) {
  // Only a value made entirely of digits in 1..86400 is taken: "30" sets 30000 ms, while "30s"
  // (end not at '\0'), "0" or an empty value keep the default.
  if (const char* text = std::getenv("DEMO_RECORD_SECONDS")) {
    char* end = nullptr;
    const long seconds = std::strtol(text, &end, 10);
    if (end != text && *end == '\0' && seconds > 0 && seconds <= 86400) timing_.record_ms = seconds * 1000;
  }
}

void DemoRoadLive::Ok(const std::string& step, const std::string& detail) {
  steps_.push_back(step + ": ok" + (detail.empty() ? "" : " " + detail));
}

void DemoRoadLive::Fail(const std::string& step, const std::string& why) {
  std::string text = why;
  // A notice the controls showed tells why an operation failed.
  if (window_ && window_->play_controls() && !window_->play_controls()->last_notice().isEmpty())
    text += " (notice: " + window_->play_controls()->last_notice().toStdString() + ")";
  steps_.push_back(step + ": failed: " + text);
  // Failures from several steps accumulate into one line, separated by "; ".
  failure_ += (failure_.empty() ? "" : "; ") + step + ": " + text;
}

void DemoRoadLive::GiveInput(std::function<void()> give) {
  // Counted before scheduling, so the very next Tick already stands still; the count drops only
  // once the lambda has run.
  ++giving_;
  // From the event loop, not from a tick: a box the input opens waits in its own loop while the ticks go on.
  WhenTakesInput(&input_, [this, give = std::move(give)] {
    if (window_) give();
    // Stamped even when the window is gone, because the rest_late test in kRecording measures
    // quiet time from this moment.
    given_ms_ = NowMs();
    --giving_;
  });
}

void DemoRoadLive::ClickAt(const QPoint& pt, std::function<void(int64_t)> pressed) {
  GiveInput([this, pt, pressed = std::move(pressed)] {
    // childAt picks the deepest widget under the point; with none, the window itself receives the
    // click, and the point is converted to that widget's coordinates.
    QPointer<QWidget> target = window_->childAt(pt);
    if (!target) target = window_.data();
    const QPoint local = target->mapFrom(window_.data(), pt);
    SendMouse(target, QEvent::MouseButtonPress, local, Qt::LeftButton, Qt::LeftButton);
    SendMouse(target, QEvent::MouseButtonRelease, local, Qt::LeftButton, Qt::NoButton);
    pressed(NowMs());
  });
}

// An unknown id or a missing window reads as 0, so the checked (1), enabled (4) and hidden (8)
// tests all come out false.
int DemoRoadLive::ButtonState(int id) const {
  const int index = window_ ? window_->IndexFromId(id) : -1;
  return index >= 0 ? window_->GetButtonState(index) : 0;
}

// All checks run now, on the tick, and return an error text; an empty result means only that the
// press was queued, and callers confirm its effect on later ticks through the button state.
std::string DemoRoadLive::PressButton(int id, std::function<void(int64_t)> pressed) {
  const int index = window_->IndexFromId(id);
  SkinRect r;
  if (index < 0 || !window_->GetButtonRect(index, &r, nullptr))
    return "the window has no button " + std::to_string(id);
  const int state = window_->GetButtonState(index);
  if (state & 8) return "button " + std::to_string(id) + " is hidden";
  if (!(state & 4)) return "button " + std::to_string(id) + " is disabled";
  // The centre of the skin rectangle: left 100, right 140, top 20, bottom 40 gives (120, 30).
  const QPoint pt((r.left + r.right) / 2, (r.top + r.bottom) / 2);
  // A child widget at that point would receive the real click instead of the skin-drawn button, so
  // the press is refused.
  if (QWidget* over = window_->childAt(pt))
    return "button " + std::to_string(id) + " is covered by " + over->metaObject()->className();
  GiveInput([this, pt, pressed = std::move(pressed)] {
    // The first move leaves the button last used, the second one enters this one.
    SendMouse(window_.data(), QEvent::MouseMove, pt, Qt::NoButton, Qt::NoButton);
    SendMouse(window_.data(), QEvent::MouseMove, pt, Qt::NoButton, Qt::NoButton);
    SendMouse(window_.data(), QEvent::MouseButtonPress, pt, Qt::LeftButton, Qt::LeftButton);
    SendMouse(window_.data(), QEvent::MouseButtonRelease, pt, Qt::LeftButton, Qt::NoButton);
    pressed(NowMs());
  });
  return "";
}

std::set<std::string> DemoRoadLive::MediaFiles(const char* ext) const {
  std::set<std::string> out;
  const std::string folder = GetMediaFolder();
  DIR* dir = opendir(folder.c_str());
  if (!dir) return out;
  // A match must start with "UUID-", end with ext and be strictly longer than both; full paths go
  // into an ordered set.
  const std::string prefix = uuid_ + "-";
  const std::string suffix = ext;
  while (const dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name.size() > prefix.size() + suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      out.insert(folder + "/" + name);
  }
  closedir(dir);
  return out;
}

// A file counts as settled only when two successive calls see the same positive size for it: a
// first sighting of 4096 bytes returns "", and a second 4096 returns the path. Only the first new
// file in set order is examined per call.
std::string DemoRoadLive::SettledNewFile(const char* ext) {
  for (const std::string& f : MediaFiles(ext)) {
    if (files_before_.count(f)) continue;
    const int64_t size = FileSize(f);
    if (size > 0 && f == growing_ && size == growing_size_) {
      // Cleared on return so the next search starts fresh.
      growing_.clear();
      growing_size_ = -1;
      return f;
    }
    growing_ = f;
    growing_size_ = size;
    return "";
  }
  return "";
}

// at is milliseconds since the record button was seen checked; the talk chain advances at most one
// sub-step per call, while pan-tilt and the screenshot run independently.
void DemoRoadLive::Recording(int64_t at) {
  const int64_t now = NowMs();
  // Talk: pressed, checked, pressed again, unchecked.
  if (!talk_started_ && at >= timing_.talk_from_ms) {
    talk_started_ = true;
    if (const std::string err = PressButton(kBtnTalk, [this](int64_t t) { talk_press_ms_ = t; }); !err.empty()) {
      Fail("talk", err);
      talk_done_ = true;
    }
  } else if (talk_started_ && !talk_checked_ && !talk_done_) {
    if (ButtonChecked(kBtnTalk)) {
      talk_checked_ = true;
      talk_on_ms_ = now;
    } else if (now - talk_press_ms_ > timing_.wait_ms) {
      Fail("talk", "the talk button did not turn on");
      talk_done_ = true;
    }
  } else if (talk_checked_ && !talk_stopped_ && at >= timing_.talk_until_ms) {
    talk_stopped_ = true;
    const std::string err = PressButton(kBtnTalk, [this](int64_t t) {
      talk_press_ms_ = t;
      // Turns the stored moment the button was seen on into a duration: on at 2000 and pressed at
      // 9000 gives 7000, reported as "7.0 s".
      talk_on_ms_ = t - talk_on_ms_;
    });
    if (!err.empty()) {
      Fail("talk", "stopping: " + err);
      talk_done_ = true;
    }
  } else if (talk_stopped_ && !talk_done_) {
    if (!ButtonChecked(kBtnTalk)) {
      // Ending a talk gives the pane its sound back.
      if (ButtonChecked(kBtnAudio))
        Fail("talk", "the pane's sound stayed off after the talk");
      else
        Ok("talk", "for " + Seconds(talk_on_ms_) + ", sound on after it");
      talk_done_ = true;
    } else if (now - talk_press_ms_ > timing_.wait_ms) {
      Fail("talk", "the talk button stayed on after the second press");
      talk_done_ = true;
    }
  }

  // Pan-tilt: the pointer on the right of the pad, pressed and held, released.
  const int pad = window_->IndexFromId(kBtnPtzPad);
  if (!ptz_pressed_ && at >= timing_.ptz_at_ms) {
    ptz_pressed_ = true;
    SkinRect r;
    const int state = ButtonState(kBtnPtzPad);
    if (pad < 0 || !window_->GetButtonRect(pad, &r, nullptr) || (state & 8) || !(state & 4)) {
      Fail("pan-tilt", "the pan-tilt pad is missing, hidden or disabled");
      ptz_released_ = true;
    } else {
      // Right quarter of the pad: left 0, right 80 gives x = 40 + 20 = 60.
      const QPoint pt((r.left + r.right) / 2 + (r.right - r.left) / 4, (r.top + r.bottom) / 2);
      // The real cursor is moved first so the controls can report the direction under it before
      // any press is queued.
      QCursor::setPos(window_->mapToGlobal(pt));
      if (window_->play_controls()->GetPtzDirection() != kPtzRight) {
        Fail("pan-tilt", "the pointer could not be put on the right of the pad");
        ptz_released_ = true;
      } else {
        GiveInput([this, pt] {
          SendMouse(window_.data(), QEvent::MouseMove, pt, Qt::NoButton, Qt::NoButton);
          SendMouse(window_.data(), QEvent::MouseMove, pt, Qt::NoButton, Qt::NoButton);
          SendMouse(window_.data(), QEvent::MouseButtonPress, pt, Qt::LeftButton, Qt::LeftButton);
          ptz_press_ms_ = NowMs();
        });
      }
    }
  } else if (ptz_pressed_ && !ptz_released_ && now >= ptz_press_ms_ + timing_.ptz_hold_ms) {
    ptz_released_ = true;
    SkinRect r;
    // The rectangle is read again because this branch runs on a later call than the press.
    window_->GetButtonRect(pad, &r, nullptr);
    const QPoint pt((r.left + r.right) / 2 + (r.right - r.left) / 4, (r.top + r.bottom) / 2);
    GiveInput([this, pt] {
      SendMouse(window_.data(), QEvent::MouseButtonRelease, pt, Qt::LeftButton, Qt::NoButton);
      Ok("pan-tilt", "right pressed for " + std::to_string(NowMs() - ptz_press_ms_) + " ms");
    });
  }

  // The window while it records and talks.
  if (!shot_taken_ && at >= timing_.shot_at_ms) {
    shot_taken_ = true;
    std::string shot = DemoScreenshotPath(report_path_);
    // ".png" is four characters, so "run/report.txt" becomes "run/report.png" and then
    // "run/report-live.png".
    shot.insert(shot.size() - 4, "-live");
    if (window_->grab().save(QString::fromStdString(shot), "PNG"))
      Ok("screenshot while recording", shot);
    else
      Fail("screenshot while recording", "could not write " + shot);
  }
}

bool DemoRoadLive::Tick() {
  if (!window_) {
    Fail("window", "the main window went away");
    return true;
  }
  // Input not yet given: the road waits with the user for the window to take it.
  if (giving_ > 0) return false;
  const int64_t now = NowMs();
  // The first tick starts the step clock; later, press callbacks overwrite step_ms_ with the
  // moment the input was actually given, so waits count from then.
  if (step_ms_ == 0) step_ms_ = now;
  const int64_t waited = now - step_ms_;
  auto next = [&](Step s) {
    step_ = s;
    step_ms_ = now;
  };
  CVideoListPane* grid = window_->grid();
  switch (step_) {
    case Step::kSelect: {
      CVideoWnd* pane = grid ? grid->Pane(0) : nullptr;
      if (!pane || !pane->GetDevice()) {
        Fail("select", "the first pane shows no device");
        return true;
      }
      // Kept before the click because MediaFiles filters by this device's name prefix.
      uuid_ = pane->GetDevice()->Info().uuid;
      ClickAt(pane->mapTo(window_.data(), pane->rect().center()), [this](int64_t t) { step_ms_ = t; });
      next(Step::kSelected);
      break;
    }
    case Step::kSelected:
      if (grid->SelectedIndex() == 0 && (ButtonState(kBtnSnapshot) & 4)) {
        Ok("select", "pane 0: " + grid->Pane(0)->GetDevice()->Info().name + " (" + uuid_ + ")");
        // Listing taken before the press, so only pictures made after it count as new.
        files_before_ = MediaFiles(".jpg");
        const std::string err = PressButton(kBtnSnapshot, [this](int64_t t) { step_ms_ = t; });
        snapshot_pressed_ = err.empty();
        if (!snapshot_pressed_) Fail("snapshot", err);
        next(Step::kSnapshot);
      } else if (waited > timing_.wait_ms) {
        Fail("select", "a click on the first pane did not select it with its buttons enabled");
        return true;
      }
      break;
    case Step::kSnapshot: {
      // When the snapshot press could not be queued, the road skips waiting and goes straight on
      // to recording.
      const std::string file = snapshot_pressed_ ? SettledNewFile(".jpg") : "";
      if (!file.empty() || !snapshot_pressed_ || waited > timing_.wait_ms) {
        if (!file.empty())
          Ok("snapshot", file);
        else if (snapshot_pressed_)
          Fail("snapshot", "no new picture of the device in " + GetMediaFolder());
        files_before_ = MediaFiles(".mp4");
        // A picture seen growing must not be mistaken for a video candidate.
        growing_.clear();
        if (const std::string err = PressButton(kBtnRecord, [this](int64_t t) { step_ms_ = t; }); !err.empty()) {
          Fail("record", err);
          return true;
        }
        next(Step::kRecordStart);
      }
      break;
    }
    case Step::kRecordStart:
      if (ButtonChecked(kBtnRecord)) {
        record_ms_ = now;
        // Seen from outside: the recording runs, and its file.
        {
          std::string file;
          // Logs the last new video in set order, or "(no file yet)" when none has appeared.
          for (const std::string& f : MediaFiles(".mp4"))
            if (!files_before_.count(f)) file = f;
          LogPrintf(kLogInfo, nullptr, "DemoRoadLive", "recording %s for %s\n",
                    file.empty() ? "(no file yet)" : file.c_str(), Seconds(timing_.record_ms).c_str());
        }
        next(Step::kRecording);
      } else if (waited > timing_.wait_ms) {
        Fail("record", "the record button did not turn on");
        return true;
      }
      break;
    case Step::kRecording: {
      const int64_t at = now - record_ms_;
      Recording(at);
      // During this step only the road's own press may turn recording off, so an unchecked button
      // means it stopped by itself.
      if (!ButtonChecked(kBtnRecord)) {
        Fail("record", "the recording stopped by itself after " + Seconds(at));
        return true;
      }
      const bool rest_done = talk_done_ && ptz_released_ && shot_taken_;
      // What did not answer in time counts from the last input the window took.
      const bool rest_late = at >= timing_.record_ms + timing_.wait_ms && now - given_ms_ > timing_.wait_ms;
      if (at >= timing_.record_ms && (rest_done || rest_late)) {
        // Any sub-step still unfinished at this point is reported under "talk".
        if (!rest_done) Fail("talk", "the talk button did not answer in time");
        const std::string err = PressButton(kBtnRecord, [this](int64_t t) {
          recorded_ms_ = t - record_ms_;
          step_ms_ = t;
        });
        if (!err.empty()) {
          Fail("record", "stopping: " + err);
          return true;
        }
        next(Step::kRecordStop);
      }
      break;
    }
    case Step::kRecordStop:
      if (!ButtonChecked(kBtnRecord)) {
        next(Step::kRecordFile);
      } else if (waited > timing_.wait_ms) {
        Fail("record", "the record button stayed on after the second press");
        return true;
      }
      break;
    case Step::kRecordFile: {
      // Ending here with true finishes the road; its steps and failure go into the demo report.
      const std::string file = SettledNewFile(".mp4");
      if (!file.empty()) {
        Ok("record", file + " for " + Seconds(recorded_ms_));
        return true;
      }
      if (waited > timing_.wait_ms) {
        Fail("record", "no new recording of the device in " + GetMediaFolder());
        return true;
      }
      break;
    }
    case Step::kDone:
      return true;
  }
  return false;
}
