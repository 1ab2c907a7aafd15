// The real dialogs, driven while they are open.
#include <QAccessible>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QTimer>

#include "WindowFixture.h"

namespace {

// Runs `check` on the modal dialog once it is open; `check` closes it, or
// else it is closed after, so that a failed check cannot leave the test waiting.
template <typename Check>
void WhenOpen(Check check) {
  QTimer::singleShot(0, [check] {
    QWidget* dialog = QApplication::activeModalWidget();
    ASSERT_NE(dialog, nullptr) << "no dialog opened";
    check(dialog);
    if (dialog->isVisible()) dialog->close();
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
    // A screen reader names the edit by the prompt that labels it.
    QAccessibleInterface* field = QAccessible::queryAccessibleInterface(edit);
    QAccessibleInterface* prompt =
        QAccessible::queryAccessibleInterface(dialog->findChild<QLabel*>());
    EXPECT_EQ(field->text(QAccessible::Name), "Please Input Data: ");
    EXPECT_TRUE(field->relations(QAccessible::Label).contains({prompt, QAccessible::Label}));
    EXPECT_TRUE(prompt->relations(QAccessible::Labelled).contains({field, QAccessible::Labelled}));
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

// The width a window manager's title bar needs for the box's title: the
// title in bold, and room for four buttons.
int TitleBarWidth(const QWidget& box) {
  QFont bold = QApplication::font();
  bold.setBold(true);
  return QFontMetrics(bold).horizontalAdvance(box.windowTitle()) +
         4 * box.style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, &box);
}

// A message and an error box: plain text, one OK button, wide enough for the
// title, and an icon a screen reader can name.
TEST_F(RealDialogs, MessagesShowOutsideTextAsPlainTextWithOneOkButton) {
  const struct {
    void (*show)(const QString&);
    const char* icon;  // the icon's accessible name; nullptr for none
  } cases[] = {{ShowMessage, nullptr}, {ShowErrorBox, "Error"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.icon ? c.icon : "no icon");
    WhenOpen([&c](QWidget* dialog) {
      auto* box = qobject_cast<QMessageBox*>(dialog);
      ASSERT_NE(box, nullptr);
      EXPECT_EQ(box->windowTitle(), ProgramTitle());
      EXPECT_EQ(box->text(), "<img src=x>");
      EXPECT_EQ(box->textFormat(), Qt::PlainText);
      EXPECT_EQ(box->buttons().size(), 1);
      EXPECT_GE(box->width(), TitleBarWidth(*box));
      QStringList images;
      for (QLabel* label : box->findChildren<QLabel*>()) {
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(label);
        if (accessible->role() == QAccessible::Graphic && label->isVisible())
          images << accessible->text(QAccessible::Name);
      }
      EXPECT_EQ(images, c.icon ? QStringList{c.icon} : QStringList());
      box->button(QMessageBox::Ok)->click();
    });
    c.show("<img src=x>");
  }
}

QString Repeated(const QString& piece, int times) {
  QString text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

// A comment of many kilobytes, as other programs write them: the box stays on
// the screen with its OK button, and the text scrolls inside it.
TEST_F(RealDialogs, LongTextScrollsInABoxThatFitsOnTheScreen) {
  const struct {
    const char* name;
    QString text;
    void (*show)(const QString&);
  } cases[] = {
      {"Prose", Repeated("Sunset over the <b>bay</b> &amp; the old harbour, ", 540), ShowMessage},
      {"OneUnbrokenLine", QString(27000, QLatin1Char('x')), ShowErrorBox},
      {"ManyShortLines", Repeated("line\n", 3000), ShowMessage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WhenOpen([&c](QWidget* dialog) {
      const QRect area = dialog->screen()->availableGeometry();
      EXPECT_TRUE(area.contains(dialog->frameGeometry())) << dialog->frameGeometry().height();
      const QList<QPushButton*> buttons = dialog->findChildren<QPushButton*>();
      ASSERT_EQ(buttons.size(), 1);
      QPushButton* ok = buttons.front();
      EXPECT_TRUE(ok->isVisible());
      EXPECT_TRUE(ok->isDefault());
      EXPECT_TRUE(dialog->rect().contains(QRect(ok->mapTo(dialog, QPoint()), ok->size())));
      auto* text = dialog->findChild<QPlainTextEdit*>();
      ASSERT_NE(text, nullptr);
      EXPECT_TRUE(text->isReadOnly());
      EXPECT_EQ(text->toPlainText(), c.text);
      EXPECT_GT(text->verticalScrollBar()->maximum(), 0);
      EXPECT_EQ(text->horizontalScrollBar()->maximum(), 0) << "long lines wrap";
      QTest::keyClick(dialog, Qt::Key_Return);
      EXPECT_FALSE(dialog->isVisible()) << "Return presses OK";
    });
    c.show(c.text);
  }
}

TEST_F(RealDialogs, ClosingTheWindowEndsTheEventLoopWithZero) {
  Form();
  QTimer::singleShot(0, [this] { Form().close(); });
  EXPECT_EQ(QApplication::exec(), 0);
}

}  // namespace
