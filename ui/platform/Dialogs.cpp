/*
 * Sends the program's questions and messages to one replaceable TDialogs object. The free
 * functions look up the current object at each call and take the application's name as the title
 * of messages and errors. With no replacement set, the real dialogs answer, made on first use.
 */
#include "platform/Dialogs.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include "platform/MessageBox.h"

namespace {

TDialogs& RealDialogs() {
  static TDialogs dialogs;
  return dialogs;
}

// Not owned: a replacement has to outlive its use here, until SetDialogs is given another object
// or nullptr.
TDialogs* current = nullptr;

TDialogs& Dialogs() { return current ? *current : RealDialogs(); }

void CentreOnScreen(QWidget& window) {
  // The size has to be settled before the frame is measured, or the centre would be worked out
  // from the wrong rectangle.
  window.adjustSize();
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect frame = window.frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    window.move(frame.topLeft());
  }
}

}  // namespace

// Leaves `value` untouched unless the dialog is accepted.
bool TDialogs::InputQuery(const QString& caption, const QString& prompt, QString& value) {
  QDialog dialog(DialogOwner());
  dialog.setWindowTitle(caption);
  dialog.setMinimumWidth(TitleBarWidth(caption, dialog));
  auto* label = new QLabel(prompt, &dialog);
  // Without this the label guesses the format, and a prompt that looks like HTML would be rendered
  // instead of shown as written.
  label->setTextFormat(Qt::PlainText);
  auto* edit = new QLineEdit(&dialog);
  edit->setObjectName("InputEdit");
  // Applies to the prefilled text too: of 300 characters the edit keeps the first 255.
  edit->setMaxLength(kInputQueryMaxLength);
  edit->setText(value);
  edit->selectAll();
  // The prompt labels the edit for screen readers: its name, and the
  // labelled-by link between the two.
  label->setBuddy(edit);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
  buttons->button(QDialogButtonBox::Ok)->setDefault(true);
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);

  auto* layout = new QVBoxLayout(&dialog);
  layout->addWidget(label);
  layout->addWidget(edit);
  layout->addWidget(buttons);
  CentreOnScreen(dialog);
  if (dialog.exec() != QDialog::Accepted) return false;
  value = edit->text();
  return true;
}

void TDialogs::ShowMessage(const QString& title, const QString& message) {
  ShowMessageBox(QMessageBox::NoIcon, title, message);
}

void TDialogs::ShowError(const QString& title, const QString& message) {
  ShowMessageBox(QMessageBox::Critical, title, message);
}

void SetDialogs(TDialogs* dialogs) { current = dialogs; }

bool InputQuery(const QString& caption, const QString& prompt, QString& value) {
  return Dialogs().InputQuery(caption, prompt, value);
}

void ShowMessage(const QString& message) {
  Dialogs().ShowMessage(QCoreApplication::applicationName(), message);
}

void ShowErrorBox(const QString& message) {
  Dialogs().ShowError(QCoreApplication::applicationName(), message);
}
