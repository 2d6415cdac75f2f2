/*
 * Builds four small modal dialogs on two shared helpers. MakeLayout gives each dialog a fixed-size
 * vertical layout. MakeButtons adds OK, and optionally Cancel, wiring only Cancel; each dialog
 * connects OK's accepted signal itself, so its own OnOK can keep it open. The idle-time and UUID
 * dialogs keep OK disabled until the input is acceptable. The idle dialog applies its choice and
 * writes it to the config; the UUID dialog copies its public m_ fields into the controls before
 * exec and back on OK. Each DoModal maps exec's result to IDOK or IDCANCEL.
 */
#include "app/dialogs/small_dialogs.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/app_state.h"
#include "app/settings.h"
#include "app/ui/message_box.h"
#include "app/ui/strings.h"
#include "app/ui/style.h"

namespace {

// OK and Cancel in the dialog's language; OK is the default button.
QDialogButtonBox* MakeButtons(QDialog* dlg, bool cancel, QPushButton** ok_out) {
  auto* box = new QDialogButtonBox(dlg);
  QPushButton* ok = box->addButton(UiText("OK", "确定"), QDialogButtonBox::AcceptRole);
  ok->setObjectName(QStringLiteral("ok"));
  ok->setDefault(true);
  ok->setProperty("primary", true);
  if (cancel) {
    QPushButton* c = box->addButton(UiText("Cancel", "取消"), QDialogButtonBox::RejectRole);
    c->setObjectName(QStringLiteral("cancel"));
  }
  QObject::connect(box, &QDialogButtonBox::rejected, dlg, &QDialog::reject);
  // ok_out may be null when the caller needs no handle on the OK button.
  if (ok_out) *ok_out = ok;
  return box;
}

QVBoxLayout* MakeLayout(QDialog* dlg) {
  auto* layout = new QVBoxLayout(dlg);
  layout->setContentsMargins(24, 20, 24, 18);
  layout->setSpacing(12);
  // SetFixedSize makes the dialog follow the layout's size hint, so it grows when the UUID hint
  // label appears and the user cannot resize it.
  layout->setSizeConstraint(QLayout::SetFixedSize);
  return layout;
}

}  // namespace

// Rounds down to whole minutes, then maps to the list: 540 s is 9 minutes, index 1 ("8"); 420 s is
// 7 minutes, index 0; anything from 600 s up is index 2. Limits under 300 s also give index 0.
int IdleMinutesIndex(int max_idle_seconds) {
  int minutes = max_idle_seconds / 60;
  if (minutes <= 7) return 0;
  if (minutes < 10) return 1;
  return 2;
}

CSetIdleDlg::CSetIdleDlg(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("CSetIdleDlg"));
  setWindowTitle(UiText("Set The Auto-Close Time", "自动关闭时间设置"));
  setWindowIcon(GetAppIcon());
  minutes_ = new QComboBox(this);
  for (int m : kIdleMinutes) minutes_->addItem(QString::number(m));
  minutes_->setCurrentIndex(IdleMinutesIndex(GetMaxIdleTime()));
  auto* row = new QHBoxLayout;
  row->setSpacing(10);
  row->addWidget(new QLabel(UiText("Idle time before disconnection", "自动断开前无操作的时间:"), this));
  row->addWidget(minutes_);
  row->addWidget(new QLabel(UiText("Minutes", "分钟"), this));
  QVBoxLayout* layout = MakeLayout(this);
  layout->addLayout(row);
  QDialogButtonBox* buttons = MakeButtons(this, true, &ok_);
  layout->addWidget(buttons);
  ok_->setEnabled(false);
  // activated is emitted only on a user choice, not by setCurrentIndex above, so OK turns on once
  // the user picks an entry, even the one already shown.
  connect(minutes_, qOverload<int>(&QComboBox::activated), this, [this] { ok_->setEnabled(true); });
  connect(buttons, &QDialogButtonBox::accepted, this, [this] { OnOK(); });
}

int CSetIdleDlg::DoModal() { return exec() == QDialog::Accepted ? IDOK : IDCANCEL; }

void CSetIdleDlg::OnOK() {
  int index = minutes_->currentIndex();
  // -1 means no entry is current; the dialog then stays open.
  if (index < 0) return;
  // Index 2 gives 10 * 60 = 600 seconds, which is applied at once and also written to the config
  // file.
  int seconds = kIdleMinutes[index] * 60;
  SetMaxIdleTime(seconds);
  WriteConfigInt("config", "max_idle_time", seconds);
  accept();
}

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("CAboutDlg"));
  setWindowTitle(UiText("About Velmora", "关于 Velmora"));
  QIcon icon = GetAppIcon();
  setWindowIcon(icon);
  auto* picture = new QLabel(this);
  picture->setObjectName(QStringLiteral("icon"));
  // Without an application icon, a 48-pixel logo is drawn at the screen's pixel ratio instead.
  picture->setPixmap(icon.isNull() ? MakeLogoPixmap(48, devicePixelRatioF()) : icon.pixmap(48, 48));
  text_ = new QLabel(QString::fromStdString(GetWindowTitle() + " " + GetFileVersionText()), this);
  text_->setObjectName(QStringLiteral("version"));
  QFont f = text_->font();
  f.setWeight(QFont::DemiBold);
  text_->setFont(f);
  auto* line = new QLabel(UiText("Desktop client for cloud cameras.", "云摄像机桌面客户端。"), this);
  line->setStyleSheet(QStringLiteral("color: #8C95A1;"));
  auto* texts = new QVBoxLayout;
  texts->addWidget(text_);
  texts->addWidget(line);
  auto* row = new QHBoxLayout;
  row->setSpacing(16);
  row->addWidget(picture);
  row->addLayout(texts, 1);
  QVBoxLayout* layout = MakeLayout(this);
  layout->addLayout(row);
  QDialogButtonBox* buttons = MakeButtons(this, false, nullptr);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  layout->addWidget(buttons);
}

int CAboutDlg::DoModal() { return exec() == QDialog::Accepted ? IDOK : IDCANCEL; }

CAccessByUuidDlg::CAccessByUuidDlg(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("CAccessByUuidDlg"));
  setWindowTitle(UiText("Access by UUID", "Access by UUID"));
  uuid_ = new QLineEdit(this);
  uuid_->setObjectName(QStringLiteral("uuid"));
  uuid_->setMinimumWidth(280);
  g4_ = new QCheckBox(QStringLiteral("4G"), this);
  low_power_ = new QCheckBox(UiText("Low power", "低功耗"), this);
  rvs_ = new QCheckBox(QStringLiteral("RVS"), this);
  webrtc_ = new QCheckBox(QStringLiteral("WEBRTC"), this);
  webrtc2_ = new QCheckBox(QStringLiteral("WEBRTC2"), this);
  relay_ = new QCheckBox(UiText("Force relay", "强制转发"), this);
  // The placeholder shows the smallest allowed length, kUuidMinExclusive + 1, that is 10.
  uuid_->setPlaceholderText(UiText("%1 characters or more", "至少 %1 个字符").arg(kUuidMinExclusive + 1));
  auto* top = new QHBoxLayout;
  top->addWidget(new QLabel(QStringLiteral("UUID:"), this));
  top->addWidget(uuid_, 1);
  hint_ = new QLabel(this);
  hint_->setObjectName(QStringLiteral("hint"));
  hint_->setStyleSheet(QStringLiteral("color: #F2B33D;"));
  hint_->hide();
  auto* checks = new QGridLayout;
  checks->setHorizontalSpacing(18);
  checks->addWidget(g4_, 0, 0);
  checks->addWidget(low_power_, 0, 1);
  checks->addWidget(rvs_, 0, 2);
  checks->addWidget(webrtc_, 1, 0);
  checks->addWidget(webrtc2_, 1, 1);
  checks->addWidget(relay_, 1, 2);
  QVBoxLayout* layout = MakeLayout(this);
  layout->addLayout(top);
  layout->addWidget(hint_);
  layout->addLayout(checks);
  QDialogButtonBox* buttons = MakeButtons(this, true, &ok_);
  layout->addWidget(buttons);
  ok_->setEnabled(false);
  connect(uuid_, &QLineEdit::textChanged, this, [this] { UpdateOk(); });
  // Enter while OK is disabled does nothing by itself: the hint says why.
  connect(uuid_, &QLineEdit::returnPressed, this, [this] {
    // When OK is enabled, Enter is left to the default OK button and no hint is needed.
    if (ok_->isEnabled()) return;
    // Counts trimmed characters, as UpdateOk does: "abc" gives "at least 10; this one has 3".
    hint_->setText(UiText("A UUID has at least %1 characters; this one has %2.", "UUID 至少 %1 个字符，现在只有 %2 个。")
                       .arg(kUuidMinExclusive + 1)
                       .arg(uuid_->text().trimmed().size()));
    hint_->show();
  });
  // clicked, unlike toggled, is not emitted by setChecked in OnInitDialog; only a user click on
  // RVS changes whether Force relay can be used.
  connect(rvs_, &QCheckBox::clicked, this, [this] { relay_->setEnabled(rvs_->isChecked()); });
  connect(buttons, &QDialogButtonBox::accepted, this, [this] { OnOK(); });
}

// Spaces around the UUID (a pasted one) are not part of it.
void CAccessByUuidDlg::UpdateOk() {
  // " ABCDEFGHIJ " trims to 10 characters, more than 9, so OK is enabled; 9 characters leave it
  // disabled.
  ok_->setEnabled(uuid_->text().trimmed().size() > kUuidMinExclusive);
  // Once the length is enough, the hint no longer applies.
  if (ok_->isEnabled()) hint_->hide();
}

void CAccessByUuidDlg::OnInitDialog() {
  uuid_->setText(QString::fromStdString(m_uuid));
  g4_->setChecked(m_4g);
  low_power_->setChecked(m_low_power);
  rvs_->setChecked(m_rvs);
  webrtc_->setChecked(m_webrtc);
  webrtc2_->setChecked(m_webrtc2);
  relay_->setChecked(m_force_relay);
  // setText emits textChanged only when the text actually changes, so OK's state for the preset
  // UUID is set here explicitly.
  UpdateOk();
}

int CAccessByUuidDlg::DoModal() {
  // The controls are reloaded from the m_ fields before every showing.
  OnInitDialog();
  return exec() == QDialog::Accepted ? IDOK : IDCANCEL;
}

void CAccessByUuidDlg::OnOK() {
  // OnOK is public and may be called while OK is disabled; the length rule is checked here too.
  if (!ok_->isEnabled()) return;
  // The stored UUID is trimmed, matching the length check.
  m_uuid = uuid_->text().trimmed().toStdString();
  m_4g = g4_->isChecked();
  m_low_power = low_power_->isChecked();
  m_rvs = rvs_->isChecked();
  m_webrtc = webrtc_->isChecked();
  m_webrtc2 = webrtc2_->isChecked();
  m_force_relay = relay_->isChecked();
  accept();
}

CGetTextDlg::CGetTextDlg(QWidget* parent, const QString& caption, const QString& prompt, const QString& text)
    : QDialog(parent) {
  setObjectName(QStringLiteral("CGetTextDlg"));
  setWindowTitle(UiText("Input", "输入"));
  prompt_ = new QLabel(QStringLiteral("What this:"), this);
  edit_ = new QLineEdit(text, this);
  edit_->setMinimumWidth(280);
  QVBoxLayout* layout = MakeLayout(this);
  layout->addWidget(prompt_);
  layout->addWidget(edit_);
  QDialogButtonBox* buttons = MakeButtons(this, true, nullptr);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  layout->addWidget(buttons);
  // OnInitDialog: the prompt and caption replace the template's.
  prompt_->setText(prompt);
  setWindowTitle(caption);
}

int CGetTextDlg::GetText(QWidget* parent, int caption_id, int prompt_id, std::string* text) {
  // text must point to a string: it is read for the edit's initial contents before the dialog
  // shows.
  CGetTextDlg dlg(parent, LoadUiString(caption_id), LoadUiString(prompt_id), QString::fromStdString(*text));
  // On cancel, *text is left unchanged.
  if (dlg.exec() != QDialog::Accepted) return 0;
  *text = dlg.edit_->text().toStdString();
  // The edited text is stored untrimmed, unlike the UUID dialog's.
  return 1;
}
