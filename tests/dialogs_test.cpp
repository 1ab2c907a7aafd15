// The real dialogs, driven while they are open.
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QTimer>

#include "WindowFixture.h"

namespace {

// Runs `check` on the modal dialog once it is open, then lets `finish` close it.
template <typename Check>
void WhenOpen(Check check) {
  QTimer::singleShot(0, [check] {
    QWidget* dialog = QApplication::activeModalWidget();
    ASSERT_NE(dialog, nullptr) << "no dialog opened";
    check(dialog);
  });
}

class RealDialogs : public WindowTest {
 protected:
  void SetUp() override {
    WindowTest::SetUp();
    SetDialogs(nullptr);
  }
};

TEST_F(RealDialogs, InputQueryOffersItsTextSelectedAndTakesAtMost255Characters) {
  WhenOpen([](QWidget* dialog) {
    auto* edit = dialog->findChild<QLineEdit*>();
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(dialog->windowTitle(), "Input Data");
    EXPECT_EQ(dialog->findChild<QLabel*>()->text(), "Please Input Data: ");
    EXPECT_EQ(edit->text(), "zentok");
    EXPECT_EQ(edit->selectedText(), "zentok");
    EXPECT_EQ(edit->maxLength(), 255);
    QTest::keyClicks(edit, QString(300, QLatin1Char('x')));
    QTest::keyClick(edit, Qt::Key_Return);  // OK is the default button
  });
  QString value = "zentok";
  EXPECT_TRUE(InputQuery("Input Data", "Please Input Data: ", value));
  EXPECT_EQ(value, QString(255, QLatin1Char('x')));

  WhenOpen([](QWidget* dialog) {
    dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Cancel)->click();
  });
  value = "zentok";
  EXPECT_FALSE(InputQuery("Input Data", "Please Input Data: ", value));
  EXPECT_EQ(value, "zentok");
}

TEST_F(RealDialogs, MessagesShowOutsideTextAsPlainTextWithOneOkButton) {
  WhenOpen([](QWidget* dialog) {
    auto* box = qobject_cast<QMessageBox*>(dialog);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowTitle(), ProgramTitle());
    EXPECT_EQ(box->text(), "<img src=x>");
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    EXPECT_EQ(box->buttons().size(), 1);
    box->button(QMessageBox::Ok)->click();
  });
  ShowMessage("<img src=x>");
}

TEST_F(RealDialogs, ClosingTheWindowEndsTheEventLoopWithZero) {
  Form();
  QTimer::singleShot(0, [this] { Form().close(); });
  EXPECT_EQ(QApplication::exec(), 0);
}

}  // namespace
