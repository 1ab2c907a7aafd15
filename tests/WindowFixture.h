// The main window in a temporary folder, with a stand-in for the dialogs.
#pragma once

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>

#include "ImageWin.h"
#include "JpegFixture.h"
#include "TempDir.h"
#include "platform/Application.h"
#include "platform/Dialogs.h"
#include "platform/DirectoryListBox.h"
#include "platform/FileListBox.h"
#include "platform/PictureView.h"
#include "platform/PreviewLoader.h"

// The title message boxes carry: the test program's name up to its first dot.
inline QString ProgramTitle() {
  return QString::fromLocal8Bit(program_invocation_short_name).section(QLatin1Char('.'), 0, 0);
}

// Records what the program shows and answers its questions.
class StandInDialogs : public TDialogs {
 public:
  std::optional<QString> answer;  // what the user types; nullopt presses Cancel
  QString caption, prompt, offered;
  QStringList messages, errors, titles;

  bool InputQuery(const QString& c, const QString& p, QString& value) override {
    caption = c;
    prompt = p;
    offered = value;
    if (!answer) return false;
    value = *answer;
    return true;
  }
  void ShowMessage(const QString& title, const QString& message) override {
    titles << title;
    messages << message;
  }
  void ShowError(const QString& title, const QString& message) override {
    titles << title;
    errors << message;
  }
};

class WindowTest : public ::testing::Test {
 protected:
  // Far above any load of a test's small pictures, even under a sanitizer.
  static constexpr int kSettleMilliseconds = 20000;

  static void SetUpTestSuite() {
    static int argc = 1;
    static char name[] = "window_tests";
    static char* argv[] = {name, nullptr};
    if (!QApplication::instance()) new TApplication(argc, argv);
  }

  void SetUp() override {
    previousDirectory_ = std::filesystem::current_path();
    std::filesystem::current_path(dir.Path());
    SetDialogs(&dialogs);
  }

  void TearDown() override {
    form.reset();
    SetDialogs(nullptr);
    std::filesystem::current_path(previousDirectory_);
  }

  // The window, opened on the test's folder.
  TImageForm& Form() {
    if (!form) {
      form = std::make_unique<TImageForm>();
      form->show();
    }
    return *form;
  }

  template <typename Control>
  Control* Find(const char* name) {
    auto* control = Form().findChild<Control*>(QString::fromLatin1(name));
    if (!control) ADD_FAILURE() << "no control " << name;
    return control;
  }

  // Clicks on a file in the file list, as the user does, and leaves its
  // preview loading.
  void Click(const QString& name) {
    auto* list = Find<TFileListBox>("FileListBox1");
    const auto items = list->findItems(name, Qt::MatchExactly);
    ASSERT_EQ(items.size(), 1) << "not listed: " << name.toStdString();
    list->scrollToItem(items.front());
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                      list->visualItemRect(items.front()).center());
  }

  // Clicks on a file and waits until its preview is accepted or refused.
  void Select(const QString& name) {
    Click(name);
    Settle();
  }

  TPreviewLoader* Loader() { return Find<TPreviewLoader>("PreviewLoader1"); }

  // Waits, taking events, until no preview is loading.
  void Settle() {
    TPreviewLoader* loader = Loader();
    ASSERT_NE(loader, nullptr);
    EXPECT_TRUE(QTest::qWaitFor([loader] { return !loader->Busy(); }, kSettleMilliseconds))
        << "a preview is still loading";
  }

  // The same, for the entry whose name is `bytes`; shown names need not
  // tell entries apart when their bytes are not UTF-8.
  void SelectNamed(const QByteArray& bytes) {
    auto* list = Find<TFileListBox>("FileListBox1");
    for (int row = 0; row < list->count(); ++row) {
      QListWidgetItem* item = list->item(row);
      if (item->data(TFileListBox::NameRole).toByteArray() != bytes) continue;
      list->scrollToItem(item);
      QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(item).center());
      Settle();
      return;
    }
    ADD_FAILURE() << "not listed: " << bytes.toStdString();
  }

  void Press(const char* button) { QTest::mouseClick(Find<QPushButton>(button), Qt::LeftButton); }

  QString Caption() { return Find<QLabel>("Label1")->text(); }

  TempDir dir;
  StandInDialogs dialogs;
  std::unique_ptr<TImageForm> form;

 private:
  std::filesystem::path previousDirectory_;
};
