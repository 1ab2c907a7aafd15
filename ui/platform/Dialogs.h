// The dialogs the program asks the user through. Tests put a stand-in in
// place of the real dialogs with SetDialogs.
#pragma once

#include <QString>

class TDialogs {
 public:
  virtual ~TDialogs() = default;
  // Asks for one line of text, `value` prefilled; false on Cancel.
  virtual bool InputQuery(const QString& caption, const QString& prompt, QString& value);
  virtual void ShowMessage(const QString& title, const QString& message);
  virtual void ShowError(const QString& title, const QString& message);
};

// Replaces the dialogs; nullptr brings back the real ones.
void SetDialogs(TDialogs* dialogs);

// The edit takes at most this many characters.
constexpr int kInputQueryMaxLength = 255;

bool InputQuery(const QString& caption, const QString& prompt, QString& value);
// A modal message titled with the application's name, with one OK button.
void ShowMessage(const QString& message);
// The default failure handler's box.
void ShowErrorBox(const QString& message);
